/*
 * Checks whether the program has what it needs (protected file access, leave to manage other
 * applications, an external drive, its place on disk) and turns each answer into a titled item
 * with a level, a text and sometimes an action. Probe supplies the raw answers, and static
 * functions map them to items, so the mapping works without touching the system.
 * ReadinessCheckModel runs the checks on a background thread, stores the items and by default
 * hands them to PermissionReadiness, which condenses the two permission items into one level and
 * one line of text. Both keep observers under a mutex and call them outside it.
 */
#include "platform/portable/TextKey.hpp"
#include "privileged/LaunchReadinessChecker.hpp"

#include "agents/ContainerMountAgentInstaller.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/l10n/Localization.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/privacy/FullDiskAccessProbe.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/Whitespace.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace moorwick {
namespace {

using Item = LaunchReadinessChecker::Item;
using Level = Item::Level;

// Titles are stored as lookup keys and translated in item(), when an item is made.
constexpr const char* fullDiskAccessTitle = textKey("完全磁盘访问权限");
constexpr const char* appManagementTitle = textKey("App 管理权限");
constexpr const char* externalDriveTitle = textKey("外部存储");
constexpr const char* installationTitle = textKey("安装位置");

// Only the title is translated here; the detail must arrive already localized.
Item item(const char* id, Level level, const char* title, std::string detail, std::optional<Item::Action> action) {
    return Item{id, level, localized(title), std::move(detail), action};
}

std::string infoValue(const plist::Value& info, const char* key) {
    auto value = info.string(key);
    return value ? *value : "—";
}

}  // namespace

// Addresses in the order they should be tried. App management has the general privacy pane as a
// second choice, and the applications folder has no pane, so its list is empty.
std::vector<std::string> LaunchReadinessChecker::Item::settingsURLs(Action action) {
    if (action == Action::openApplicationsFolder) return {};
    if (action == Action::fullDiskAccess)
        return {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"};
    return {"x-apple.systempreferences:com.apple.preference.security?Privacy_AppBundles",
            "x-apple.systempreferences:com.apple.preference.security"};
}

// Connects the probe to the real system. Nothing is asked yet: the functions run when check()
// calls them.
LaunchReadinessChecker::Probe LaunchReadinessChecker::Probe::live() {
    Probe p;
    p.fullDiskAccessState = [] {
        return LaunchReadinessChecker::fullDiskAccessState(defaultCandidatePaths(), &defaultOpenProbe);
    };
    p.appManagementState = [] { return AppManagementPermission::currentState(); };
    p.externalDrivePath = [] { return UserDefaults::standard().string("ExternalDrivePath"); };
    p.externalDriveState = [](const std::string& path) {
        return LaunchReadinessChecker::externalDriveState(path, DiskUtility(nullptr, 180));
    };
    p.isInstalled = &LaunchAgentTools::runsFromApplicationsFolder;
    return p;
}

// The location is stored with symlinks resolved, while Info.plist is read through the path as
// given. A file that cannot be read or parsed leaves an empty value, not an error.
LaunchReadinessChecker::RunningApplication::RunningApplication(const std::string& bundle)
    : url(volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(bundle))) {
    plist::Value info;
    if (auto bytes = small_file::read(bundle + "/Contents/Info.plist"))
        info = plist::Value::tryParse(*bytes).value_or(plist::Value());
    version = infoValue(info, "CFBundleShortVersionString");
    build = infoValue(info, "CFBundleVersion");
}

LaunchReadinessChecker::LaunchReadinessChecker(Probe probe) : probe_(std::move(probe)) {}

// Runs the probes one after another on the calling thread, which may take a while because the
// drive probe queries the disk. The result has four items in a fixed order.
std::vector<LaunchReadinessChecker::Item> LaunchReadinessChecker::check() const {
    ExternalDriveState drive;
    auto path = probe_.externalDrivePath();
    // With no path chosen, drive keeps its default state and the disk is not queried.
    if (path && !path->empty()) drive = probe_.externalDriveState(*path);
    auto fullDiskAccess = probe_.fullDiskAccessState();
    auto appManagement = probe_.appManagementState();
    return {fullDiskAccessItem(fullDiskAccess), appManagementItem(appManagement), externalDriveItem(drive),
            installationItem(probe_.isInstalled())};
}

// One file that opens proves the access, whatever the others answer. Answers ENOENT and EPERM give
// denied, EPERM and then 0 give granted, and ENOENT alone gives unknown, because a missing file
// says nothing about the permission.
LaunchReadinessChecker::FullDiskAccessState LaunchReadinessChecker::fullDiskAccessState(
    const std::vector<std::string>& candidatePaths, const std::function<int(const std::string&)>& openProbe) {
    if (candidatePaths.empty()) return FullDiskAccessState::unknown;
    bool denied = false;
    for (const auto& path : candidatePaths) {
        int answer = openProbe(path);
        if (answer == 0) return FullDiskAccessState::granted;
        if (answer == EPERM || answer == EACCES) denied = true;
    }
    return denied ? FullDiskAccessState::denied : FullDiskAccessState::unknown;
}

std::vector<std::string> LaunchReadinessChecker::defaultCandidatePaths() { return full_disk_access::candidatePaths(); }

int LaunchReadinessChecker::defaultOpenProbe(const std::string& path) { return full_disk_access::openProbe(path); }

LaunchReadinessChecker::Item LaunchReadinessChecker::fullDiskAccessItem(FullDiskAccessState state) {
    switch (state) {
        case FullDiskAccessState::granted:
            return item(fullDiskAccessID, Level::ok, fullDiskAccessTitle,
                        localized("当前 Moorwick 已通过受保护文件读取检查；个别目录仍可能有其他访问限制。"),
                        std::nullopt);
        case FullDiskAccessState::denied:
            return item(fullDiskAccessID, Level::failed, fullDiskAccessTitle,
                        localized("当前 Moorwick 读取受保护文件时被系统拒绝。若已开启权限，请核对授权的是否为当前这份应用，并退出重开。"),
                        Item::Action::fullDiskAccess);
        // Leaves the switch for the warning below: an answer that could not be obtained is shown
        // as less serious than a refusal.
        case FullDiskAccessState::unknown: break;
    }
    return item(fullDiskAccessID, Level::warning, fullDiskAccessTitle,
                localized("无法确认当前 Moorwick 的访问权限：检查文件不可用或发生其他读取错误。请在系统设置中核对。"),
                Item::Action::fullDiskAccess);
}

LaunchReadinessChecker::Item LaunchReadinessChecker::appManagementItem(AppManagementPermission::State state) {
    switch (state) {
        case AppManagementPermission::State::granted:
            return item(appManagementID, Level::ok, appManagementTitle,
                        localized("当前 Moorwick 已获准更新或删除其他应用。"), std::nullopt);
        case AppManagementPermission::State::denied:
            return item(appManagementID, Level::failed, appManagementTitle,
                        localized("当前 Moorwick 未获准更新或删除其他应用。请在系统设置的「App 管理」中开启权限。"),
                        Item::Action::appManagement);
        case AppManagementPermission::State::unknown: break;
    }
    return item(appManagementID, Level::warning, appManagementTitle,
                localized("无法读取当前 Moorwick 的 App 管理授权状态。请在系统设置中核对。"), Item::Action::appManagement);
}

// No state here gives the failed level or an action: a missing or unsuitable drive is only a
// warning.
LaunchReadinessChecker::Item LaunchReadinessChecker::externalDriveItem(const ExternalDriveState& state) {
    using Kind = ExternalDriveState::Kind;
    switch (state.kind) {
        // The one kind whose text uses state.path, so whoever builds this state must fill it in.
        case Kind::unavailable:
            return item(externalDriveID, Level::warning, externalDriveTitle,
                        localizedFormat("读不到外部存储路径：%@。请连接外部存储后重新检查。", {state.path}), std::nullopt);
        case Kind::notAPFS: {
            auto name = filesystemDisplayName(state.filesystem);
            // Two texts for drives that are not APFS: some formats cannot keep permissions, owners
            // and extended attributes, so no data folder may go there, while on the others only
            // the data of sandboxed applications is ruled out.
            if (OwnershipStorageAdvisory::refusesLinkedDataFolders(state.filesystem.value_or("")))
                return item(externalDriveID, Level::warning, externalDriveTitle,
                            localizedFormat("当前格式：%@。应用可以迁移到这里，但这种格式无法保存数据目录的文件权限、所有者和扩展属性，"
                                            "数据目录不能迁移到这里，会继续留在本机。需要迁移数据目录时，请改用 APFS 格式的外部存储。",
                                            {name ? *name : localized("未知格式")}),
                            std::nullopt);
            return item(externalDriveID, Level::warning, externalDriveTitle,
                        localizedFormat("当前格式：%@。应用和普通数据目录可以照常迁移到这里。只有沙盒应用的数据（如聊天记录）需要 "
                                        "APFS 格式；这部分留在本机也不影响使用，不需要为此改动这块盘。",
                                        {name ? *name : localized("未知格式")}),
                        std::nullopt);
        }
        case Kind::notSelected:
            return item(externalDriveID, Level::warning, externalDriveTitle,
                        localized("可以先开始使用，之后再选择存放应用的外部存储。"), std::nullopt);
        case Kind::apfs:
            return item(externalDriveID, Level::ok, externalDriveTitle,
                        localized("格式为 APFS。应用和数据目录都可以迁移到这里，包括沙盒应用的数据（如聊天记录）。"),
                        std::nullopt);
        case Kind::encryptedAPFS: break;
    }
    return item(externalDriveID, Level::ok, externalDriveTitle,
                localized("格式为 APFS（已加密）。可以迁移沙盒应用数据；首次迁移时需为新数据卷设置密码，可选择保存到本机钥匙串。"),
                std::nullopt);
}

// Running from elsewhere is a warning because only some features depend on the location; moving
// applications still works.
LaunchReadinessChecker::Item LaunchReadinessChecker::installationItem(bool installed) {
    if (installed)
        return item(installationID, Level::ok, installationTitle,
                    localized("Moorwick 从「应用程序」文件夹运行，迁移数据目录、应用库映像与后台代理都可以使用。"),
                    std::nullopt);
    return item(installationID, Level::warning, installationTitle,
                localized("Moorwick 不在「应用程序」文件夹中运行：把它放进「应用程序」文件夹并从那里重新打开后，才能迁移数据目录、"
                          "使用应用库映像与后台代理。迁移应用和将数据迁回本机不受影响。"),
                Item::Action::openApplicationsFolder);
}

// Tells apart a path that cannot be read, a drive that is not APFS, and plain or encrypted APFS. A
// failed disk query is reported like a missing path, not thrown.
LaunchReadinessChecker::ExternalDriveState LaunchReadinessChecker::externalDriveState(const std::string& path,
                                                                                      const DiskUtility& disk) {
    using Kind = ExternalDriveState::Kind;
    struct stat st{};
    // Comes first, so a path that is gone never reaches the disk query.
    if (::lstat(path.c_str(), &st) != 0) return {Kind::unavailable, path, std::nullopt};
    // A path without a known mounted volume is queried as it stands.
    const std::string mountPoint = DiskUtility::mountedVolumePath(path).value_or(path);
    DiskUtility::VolumeInfo info;
    try {
        info = disk.volumeInfo(mountPoint);
    } catch (const Error&) {
        return {Kind::unavailable, path, std::nullopt};
    }
    // A volume that reports no type counts as not APFS and carries no name, so the item shows the
    // text for an unknown format.
    if (!info.filesystemType) return {Kind::notAPFS, {}, std::nullopt};
    if (ascii_case::lowercased(*info.filesystemType) == "apfs")
        return {info.isEncrypted ? Kind::encryptedAPFS : Kind::apfs, {}, std::nullopt};
    return {Kind::notAPFS, {}, info.filesystemType};
}

// Returns nothing for a missing or blank name, and callers then put their own text in its place.
// Case and outer blanks do not matter: " ExFat " gives "ExFAT".
std::optional<std::string> LaunchReadinessChecker::filesystemDisplayName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const std::string trimmed = whitespace::trimmed(*name);
    if (trimmed.empty()) return std::nullopt;
    const std::string lower = ascii_case::lowercased(trimmed);
    if (lower == "apfs") return "APFS";
    if (lower == "hfs") return "HFS+";
    if (lower == "exfat") return "ExFAT";
    if (lower == "msdos" || lower == "fat") return "FAT32";
    if (lower == "ntfs") return "NTFS";
    // A format without an entry above is shown in capitals, such as "EXT4" for "ext4".
    return ascii_case::uppercased(trimmed);
}

// Never freed, so a check still running on a detached thread at exit can report to it.
PermissionReadiness& PermissionReadiness::shared() {
    static PermissionReadiness* instance = new PermissionReadiness();
    return *instance;
}

// Returns a copy taken under the lock, because update may be running on a check thread.
std::optional<LaunchReadinessChecker::Item::Level> PermissionReadiness::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

std::string PermissionReadiness::attentionText() const {
    std::lock_guard lock(mutex_);
    return attentionText_;
}

// Runs only the two permission checks, on the calling thread, and publishes them through update
// like a full check does.
void PermissionReadiness::refresh() {
    auto fullDiskAccess = LaunchReadinessChecker::fullDiskAccessState(LaunchReadinessChecker::defaultCandidatePaths(),
                                                                       &LaunchReadinessChecker::defaultOpenProbe);
    update({LaunchReadinessChecker::fullDiskAccessItem(fullDiskAccess),
            LaunchReadinessChecker::appManagementItem(AppManagementPermission::currentState())});
}

// Takes any list of items and picks out the two permissions by id. Level and text change together
// under one lock; a reader who calls level() and attentionText() separately may still see values
// of two different updates.
void PermissionReadiness::update(const std::vector<LaunchReadinessChecker::Item>& items) {
    std::vector<LaunchReadinessChecker::Item> kept;
    for (const auto& i : items)
        if (i.id == LaunchReadinessChecker::fullDiskAccessID || i.id == LaunchReadinessChecker::appManagementID)
            kept.push_back(i);
    // A list without permission items keeps the last known state and wakes no observer.
    if (kept.empty()) return;
    Level worst = Level::ok;
    // Relies on the numeric values of Level rising with severity.
    for (const auto& i : kept)
        if (static_cast<int>(i.level) > static_cast<int>(worst)) worst = i.level;
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        level_ = worst;
        attentionText_ = attentionText(kept);
        // Observers are copied and called after the lock is released, so they may call level() or
        // removeObserver. One removed in the meantime can therefore still be called once more.
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer();
}

// Takes no lock, since update calls it with mutex_ held; the overload without arguments would
// deadlock there. Items at the ok level are left out, so the text is empty when nothing needs
// attention. A failed and a warning item give "title · word；title · word".
std::string PermissionReadiness::attentionText(const std::vector<LaunchReadinessChecker::Item>& items) {
    std::string text;
    for (const auto& i : items) {
        if (i.level == Level::ok) continue;
        std::string word;
        if (i.level == Level::failed) word = localized("需要授权");
        else word = localized(i.id == LaunchReadinessChecker::appManagementID ? "无法确认" : "待核对");
        if (!text.empty()) text += "；";
        text += i.title + " · " + word;
    }
    return text;
}

uint64_t PermissionReadiness::addObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    uint64_t token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

// Tokens are not handed out twice, so removing one again or an unknown one does nothing.
void PermissionReadiness::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

ReadinessCheckModel::ReadinessCheckModel(LaunchReadinessChecker checker, DidCheck didCheck)
    : checker_(std::move(checker)),
      didCheck_(didCheck ? std::move(didCheck) : DidCheck([](const std::vector<LaunchReadinessChecker::Item>& items) {
          PermissionReadiness::shared().update(items);
      })) {}

// The check thread is detached but uses this object, so destruction waits for it. Destroying the
// model from an observer or from didCheck_ would wait for ever, because that thread is still
// counted while it calls them.
ReadinessCheckModel::~ReadinessCheckModel() { waitUntilIdle(); }

std::vector<LaunchReadinessChecker::Item> ReadinessCheckModel::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

bool ReadinessCheckModel::isChecking() const {
    std::lock_guard lock(mutex_);
    return isChecking_;
}

// Returns at once. However many calls arrive during a running pass, they lead to one further pass
// on the same thread, so at most one check runs at a time.
void ReadinessCheckModel::refresh() {
    {
        std::lock_guard lock(mutex_);
        if (isChecking_) {
            needsFollowUpRefresh_ = true;
            return;
        }
        isChecking_ = true;
        needsFollowUpRefresh_ = false;
        // Counted before the thread exists, so waitUntilIdle cannot slip through the gap before it
        // starts.
        ++runningThreads_;
    }
    // Tells observers that checking has begun; they are called on the caller's thread.
    notifyObservers();
    // File opens, the privacy query and the disk commands never hold the caller.
    std::thread([this] { runChecks(); }).detach();
}

// Body of the check thread: it repeats while a refresh was asked for during the pass, and calls
// didCheck_ and the observers from this thread.
void ReadinessCheckModel::runChecks() {
    for (;;) {
        auto items = checker_.check();
        {
            std::lock_guard lock(mutex_);
            // Stored before didCheck_ runs and before isChecking_ falls, so whoever sees the check
            // finished also finds its items.
            items_ = items;
        }
        didCheck_(items);
        bool done = false;
        {
            std::lock_guard lock(mutex_);
            // The flag is tested and isChecking_ cleared under one lock. A refresh either comes
            // before this and is seen here, or comes after and starts its own thread, so no
            // request is lost.
            if (!needsFollowUpRefresh_) {
                isChecking_ = false;
                done = true;
            } else {
                needsFollowUpRefresh_ = false;
            }
        }
        notifyObservers();
        if (done) break;
    }
    // The lock is held across the notification, so a destructor waiting on idle_ cannot go on and
    // destroy it before notify_all has returned.
    std::lock_guard lock(mutex_);
    --runningThreads_;
    idle_.notify_all();
}

void ReadinessCheckModel::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    // isChecking_ alone is not enough: it turns false before the last round of observers, while
    // the thread still uses this object. The count also covers a new thread that starts before the
    // old one has left.
    idle_.wait(lock, [this] { return !isChecking_ && runningThreads_ == 0; });
}

uint64_t ReadinessCheckModel::addObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    const uint64_t token = nextObserver_++;
    observers_[token] = std::move(observer);
    return token;
}

void ReadinessCheckModel::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

// Works on a copy, so an observer may call items(), refresh() or removeObserver without blocking
// on mutex_. It must be called without that lock.
void ReadinessCheckModel::notifyObservers() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer();
}

}  // namespace moorwick
