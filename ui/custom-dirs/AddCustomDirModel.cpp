/*
 * Holds the choices of the add sheet and turns them into one stored pair. The choosers check each
 * folder as it comes in and keep either the path or an error; add() checks the pair as a whole,
 * builds the config and hands it to onMigrate_. Disk listing, the startup disk test and the
 * ownership test go through services_.run, and their answers come back through the shared alive_
 * token, which the destructor empties. Answers about a path are dropped if the choice has changed
 * meanwhile. Changes that a view must redraw end in changed().
 */
#include "ui/custom-dirs/AddCustomDirModel.hpp"

#include "core/l10n/Localization.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/custom-dirs/CustomDirsModelSupport.hpp"

#include <chrono>

namespace moorwick {

using custom_dirs_support::standardized;

namespace {
// A link pair's external side on the disk the system runs from frees nothing.
std::string startupDiskRefusal() { return localized("外部目标必须位于外置磁盘上：放在启动磁盘上腾不出空间"); }
// Seconds between 1970-01-01 and 2001-01-01, the reference date of the stored pairs.
constexpr double referenceDateOffset = 978307200;
}  // namespace

AddCustomDirModel::AddCustomDirModel(std::vector<CustomDirConfig> existingConfigs, Migrate onMigrate, Services services)
    : existingConfigs_(std::move(existingConfigs)),
      onMigrate_(std::move(onMigrate)),
      services_(std::move(services)),
      alive_(std::make_shared<Alive>(Alive{this})) {
    // The home folder is captured by value, not through this: refuseOnStartupDisk() copies the
    // probe into background work that can outlast the model.
    if (!services_.onStartupDisk)
        services_.onStartupDisk = [home = services_.homeDirectory](const std::string& folder) {
            return CustomDirValidator::liesOnStartupDisk(folder, home);
        };
    if (!services_.makeID) services_.makeID = [] { return ascii_case::uppercased(uuid_text::random()); };
    if (!services_.now)
        services_.now = [] {
            using namespace std::chrono;
            // The stored times count from 2001, so a Unix time of 978307260 becomes 60.
            return duration<double>(system_clock::now().time_since_epoch()).count() - referenceDateOffset;
        };
}

// Background answers hold only a weak reference to the token, and one that has already locked it
// still finds a null model. This is a check, not a lock, so the answers must be delivered on the
// thread that destroys the model.
AddCustomDirModel::~AddCustomDirModel() { alive_->model = nullptr; }

// Calls the view at once, inside the caller, so callers settle their fields first and notify last.
void AddCustomDirModel::changed() {
    if (onChange) onChange();
}

void AddCustomDirModel::appeared() { loadVolumes(); }

void AddCustomDirModel::setCarrier(Carrier carrier) {
    if (carrier == carrier_) return;
    carrier_ = carrier;
    // Coming back to the volume carrier reads the disks again, so one plugged in since the last
    // load turns up; until the answer arrives the old list stays on show.
    if (carrier == Carrier::volume) loadVolumes();
    changed();
}

void AddCustomDirModel::loadVolumes() {
    if (!services_.listVolumes) return;
    auto list = services_.listVolumes;
    // Shared between the two callables because loadVolumes() has returned by the time either may
    // run: the first fills it, the second copies it into the model.
    auto found = std::make_shared<std::vector<Candidate>>();
    std::weak_ptr<Alive> alive = alive_;
    // Earlier loads are not cancelled: the last to finish replaces the list.
    services_.run([list, found] { *found = list(); },
                  [alive, found] {
                      auto a = alive.lock();
                      if (!a || !a->model) return;
                      a->model->volumeCandidates_ = *found;
                      a->model->changed();
                  });
}

std::optional<std::string> AddCustomDirModel::finalDestination() const {
    if (!localPath_ || !externalBasePath_) return std::nullopt;
    // Local /Users/me/Movies with base /Volumes/Disk gives /Volumes/Disk/Movies. The local path is
    // standardized before its last component is taken, so the name comes from the cleaned path.
    return standardized(path_components::appending(*externalBasePath_, path_components::lastComponent(standardized(*localPath_))));
}

// Picks the disk in order of preference: the row the user clicked, then the disk holding the
// sidebar's folder, then the first one left. Encrypted disks are out from the start. A clicked
// disk that has vanished from the list simply falls through to the next rule.
std::optional<AddCustomDirModel::Candidate> AddCustomDirModel::volumeTarget() const {
    std::vector<Candidate> eligible;
    for (const auto& c : volumeCandidates_)
        if (!c.isEncrypted) eligible.push_back(c);
    if (selectedVolumeUUID_)
        for (const auto& c : eligible)
            if (c.deviceIdentifier == *selectedVolumeUUID_) return c;
    if (services_.selectedExternalFolder) {
        if (const auto folder = services_.selectedExternalFolder(); folder && !folder->empty()) {
            const std::string p = standardized(*folder);
            for (const auto& c : eligible) {
                const std::string mount = standardized(c.url);
                // The slash marks a component boundary: for mount /Volumes/Disk the first 14
                // characters must be "/Volumes/Disk/", so /Volumes/Disk2/x does not match.
                if (p == mount || p.compare(0, mount.size() + 1, mount + "/") == 0) return c;
            }
        }
    }
    if (!eligible.empty()) return eligible.front();
    return std::nullopt;
}

bool AddCustomDirModel::canSubmit() const {
    return carrier_ == Carrier::volume ? volumeTarget().has_value() : externalBasePath_.has_value();
}

bool AddCustomDirModel::migrateEnabled() const {
    // Without an operation state nothing counts as blocking.
    const bool blocked = services_.operationState && services_.operationState->blocksInteraction();
    return !blocked && localPath_ && canSubmit();
}

bool AddCustomDirModel::isSelected(const Candidate& candidate) const {
    const auto target = volumeTarget();
    return target && target->deviceIdentifier == candidate.deviceIdentifier;
}

bool AddCustomDirModel::isSelectable(const Candidate& candidate) const {
    // Encrypted disks count towards the two. With a single disk there is nothing to choose, as
    // volumeTarget() already falls back to it.
    return volumeCandidates_.size() >= 2 && !candidate.isEncrypted;
}

bool AddCustomDirModel::isHovered(const Candidate& candidate) const {
    return isSelectable(candidate) && hoveredDeviceID_ == candidate.deviceIdentifier;
}

void AddCustomDirModel::selectVolume(const Candidate& candidate) {
    if (!isSelectable(candidate)) return;
    selectedVolumeUUID_ = candidate.deviceIdentifier;
    changed();
}

void AddCustomDirModel::setHovered(const std::optional<std::string>& deviceIdentifier) {
    // Only the rows' look follows the pointer; nothing is rebuilt for it.
    hoveredDeviceID_ = deviceIdentifier;
}

void AddCustomDirModel::chooseLocalDirectory() {
    if (!services_.chooseDirectory) return;
    const CustomDirLocalOpenPanelGuard guard{services_.homeDirectory, existingConfigs_};
    const auto chosen = services_.chooseDirectory(localized("选择要迁移的本地文件夹"), services_.homeDirectory, guard);
    // Cancelling leaves the earlier choice and any message as they were.
    if (!chosen) return;
    try {
        CustomDirValidator::validateLocalDirectory(*chosen, existingConfigs_, services_.homeDirectory);
        localPath_ = *chosen;
        errorMessage_.reset();
    } catch (const Error& error) {
        // A refused folder also clears the one chosen before, which turns migrateEnabled() off.
        localPath_.reset();
        errorMessage_ = localizedDescription(error);
    }
    refreshOwnershipNotice();
    changed();
}

void AddCustomDirModel::chooseExternalBaseDirectory() {
    if (!services_.chooseDirectory) return;
    const auto chosen = services_.chooseDirectory(localized("选择外部目标父文件夹"), std::nullopt, std::nullopt);
    if (!chosen) return;
    try {
        CustomDirValidator::validateExternalBaseDirectory(*chosen, services_.homeDirectory);
        // The pair can be checked here only if the local folder came first. In the other order
        // chooseLocalDirectory() checks the local side alone, and add() catches a clash between
        // the two.
        if (localPath_)
            CustomDirValidator::validate(standardized(*localPath_), standardized(*chosen), existingConfigs_,
                                         services_.homeDirectory);
        externalBasePath_ = *chosen;
        errorMessage_.reset();
        // The choice stands for now, and the background answer may still withdraw it.
        refuseOnStartupDisk(*chosen);
    } catch (const Error& error) {
        externalBasePath_.reset();
        errorMessage_ = localizedDescription(error);
    }
    refreshOwnershipNotice();
    changed();
}

void AddCustomDirModel::refuseOnStartupDisk(const std::string& base) {
    auto probe = services_.onStartupDisk;
    auto onStartup = std::make_shared<bool>(false);
    std::weak_ptr<Alive> alive = alive_;
    // The mount table is read away from the interface thread; the choice is
    // withdrawn when the answer comes back, if it is still the choice.
    services_.run([probe, onStartup, base] { *onStartup = probe(base); },
                  [alive, onStartup, base] {
                      auto a = alive.lock();
                      if (!a || !a->model || !*onStartup) return;
                      AddCustomDirModel& self = *a->model;
                      if (self.externalBasePath_ != base) return;
                      self.externalBasePath_.reset();
                      self.errorMessage_ = startupDiskRefusal();
                      // With the base gone finalDestination() is empty, so this clears the notice
                      // for the withdrawn place.
                      self.refreshOwnershipNotice();
                      self.changed();
                  });
}

// Nothing is validated here; add() still checks the pair.
void AddCustomDirModel::setChosenFolders(std::optional<std::string> local, std::optional<std::string> externalBase) {
    localPath_ = std::move(local);
    externalBasePath_ = std::move(externalBase);
    refreshOwnershipNotice();
    changed();
}

void AddCustomDirModel::refreshOwnershipNotice() {
    const auto destination = finalDestination();
    // Recorded before the early return, so that an answer still under way for an earlier path no
    // longer matches and cannot bring back a cleared notice.
    noticeFor_ = destination;
    if (!destination || !services_.ownership) {
        ownershipNotice_.reset();
        return;
    }
    auto probe = services_.ownership;
    auto limitation = std::make_shared<std::optional<OwnershipStorageAdvisory::Limitation>>();
    std::weak_ptr<Alive> alive = alive_;
    const std::string path = *destination;
    // statfs of the nearest existing folder is read away from the interface thread.
    services_.run([probe, limitation, path] { *limitation = probe(path); },
                  [alive, limitation, path] {
                      auto a = alive.lock();
                      if (!a || !a->model || a->model->noticeFor_ != path) return;
                      a->model->ownershipNotice_ =
                          *limitation ? std::optional<std::string>((*limitation)->advisoryMessage(
                                            MountMigrationGuidance::driveName(path)))
                                      : std::nullopt;
                      a->model->changed();
                  });
}

// Each refusal leaves the sheet open with its message and the choices intact; onDismiss runs only
// when none applied.
void AddCustomDirModel::add() {
    auto refuse = [this](std::string message) {
        errorMessage_ = std::move(message);
        changed();
    };
    // Asked again because an operation may have begun since the button was last drawn.
    if (services_.operationState && services_.operationState->blocksInteraction())
        return refuse(localized("其他操作正在进行，请稍后重试。"));
    if (!localPath_) return refuse(localized("请选择本地目录"));
    std::string base;
    if (carrier_ == Carrier::volume) {
        const auto target = volumeTarget();
        if (!target) return refuse(localized("尚未选择目标存储，请先在侧栏的目标存储里选一块外置盘。"));
        // For a volume the external side is the disk's own mount folder, not a folder the user
        // picked.
        base = standardized(target->url);
    } else {
        if (!externalBasePath_) return refuse(localized("请选择本地目录和外部目标文件夹"));
        base = *externalBasePath_;
    }
    try {
        CustomDirValidator::validate(standardized(*localPath_), standardized(base), existingConfigs_,
                                     services_.homeDirectory);
    } catch (const Error& error) {
        return refuse(localizedDescription(error));
    }
    const CustomDirConfig config{services_.makeID(), *localPath_, base, services_.now(), carrier_};
    if (onMigrate_) {
        // A returned message means the pair was not taken on, and it is shown like any other
        // refusal.
        if (auto message = onMigrate_(config, carrier_)) return refuse(*message);
    }
    if (onDismiss) onDismiss();
}

}  // namespace moorwick
