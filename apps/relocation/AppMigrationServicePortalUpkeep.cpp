// Portal upkeep outside a transfer: removing a portal the user no longer
// wants (only one proven to be this program's), Dock tiles that follow an
// application, locking an external application against its own updater, and
// the write probe every change of a folder starts with.
#include "apps/relocation/AppMigrationService.hpp"
#include "core/jobs/Probe.hpp"

#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/fs/TreeRemoval.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using volume_facts::standardized;

Error dockError(int code) { return Error("Moorwick.Dock", code, code == 1 ? "找不到应用入口的目标。" : "此项目不是应用入口。"); }

bool portalOfFolder(const AppItem& app) {
    return app.isFolder || app.containerKind == AppContainerKind::singleAppContainer;
}

using path_entry::isSymbolicLink;

// Every entry of a folder mirror is either its marker, ".DS_Store", a link
// to the same name in the external folder or a portal of that application.
bool holdsOnlyManagedEntries(const std::string& mirror, const std::string& external) {
    return probeOr(
        [&] {
            AppMigrationService::requireOnlyManagedFolderEntries(mirror, external);
            return true;
        },
        false);
}

}  // namespace

// --- Write probe and Finder ---------------------------------------------------------------

void AppMigrationService::checkWritePermission(const std::string& path) {
    // Only whether the folder takes a new entry is asked: an empty file made
    // exclusively and removed at once. It needs no durability, and a durable
    // write, cut off between its temporary name and the probe's, would leave
    // a hidden file in the applications folder for good. A probe that an
    // earlier run was killed with (an empty file of this user under the
    // probe's own name) is taken away first.
    const std::string folder = path_components::parent(path);
    if (auto names = folder_names::list(folder)) {
        for (const auto& name : *names) {
            if (name.rfind(writeProbePrefix, 0) != 0) continue;
            const std::string stale = path_components::appending(folder, name);
            struct stat st {};
            if (::lstat(stale.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == ::geteuid())
                ::unlink(stale.c_str());
        }
    }
    const std::string probe = path_components::appending(folder, writeProbePrefix + uuid_text::random());
    UniqueFd file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) throw BrackwellError::permissionDenied(lastPosixError(probe));
    file = UniqueFd(-1);
    if (::unlink(probe.c_str()) != 0) throw BrackwellError::permissionDenied(lastPosixError(probe));
}

const char* const AppMigrationService::finderNotAuthorized =
    textKey("Moorwick 未获准控制「访达」，项目未移到废纸篓，仍在原处。请在「系统设置 > 隐私与安全性 > 自动化」中允许 Moorwick 控制「访达」，然后重试。");

void AppMigrationService::removeItemViaFinder(const std::string& path) {
    std::string quoted;
    for (char c : path) {
        if (c == '\\') quoted += "\\\\";
        else if (c == '"') quoted += "\\\"";
        else quoted += c;
    }
    const std::string command = "tell application \"Finder\" to delete POSIX file \"" + quoted + "\"";
    auto& log = AppLogger::shared();
    log.log("执行 AppleScript: " + log_text::outside(command));
    try {
        ShellCommandResult result = ProcessCommandRunner().run("/usr/bin/osascript", {"-e", command}, toolTimeLimitSeconds());
        if (result.status == 0 && !result.timedOut) {
            log.log("Finder 删除成功");
            return;
        }
        const std::string text = result.stderrText();
        log.log("osascript 退出码: " + log_text::number(result.status) + ", 错误: " + log_text::outside(text), LogLevel::error);
        if (text.empty()) throw Error("AppleScript", result.status, "Finder 删除失败");
        // The user has not allowed (or has refused) this program to control
        // the Finder: only the user can change that, in the system settings.
        if (text.find("(-1743)") != std::string::npos) throw Error("AppleScript", -1743, finderNotAuthorized);
        throw Error("AppleScript", result.status, "%@", {text});
    } catch (const Error& error) {
        log.logContext("Process 执行失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
        throw;
    }
}

// --- Removing a portal ----------------------------------------------------------------------

void AppMigrationService::deleteLink(const AppItem& app) const {
    PortalChange change = beginPortalChangeSynchronously(app.path, true);
    const std::string operationID = "app-unlink-" + uuid_text::random().substr(0, 8);
    const auto startedAt = AppLogger::Clock::now();
    auto& log = AppLogger::shared();
    const LogDetails identity{{"app_name", app.name}, {"path", app.path}, {"status", app.status}};
    auto summary = [&](const std::string& result, const std::optional<std::string>& code) {
        log.logOperationSummary("app_unlink", operationID, result, startedAt, code, identity);
    };
    LogDetails opening{{"operation_id", operationID}};
    opening.insert(opening.end(), identity.begin(), identity.end());
    log.logContext("开始删除应用入口", opening);
    log.logContext("路径状态[删除前-本地入口[" + log_text::identifier(operationID) + "]]", log.pathStateDetails(app.path), LogLevel::diag);
    try {
        checkWritePermission(app.path);
    } catch (const Error& error) {
        LogDetails details{{"operation_id", operationID}, {"error_code", "APP-UNLINK-PERMISSION-DENIED"}};
        for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(d);
        log.logContext("删除应用入口前权限检查失败", details, LogLevel::error);
        log.logContext("路径状态[path]", log.pathStateDetails(app.path), LogLevel::error);
        summary("failed", "APP-UNLINK-PERMISSION-DENIED");
        throw;
    }
    auto refuse = [&]() -> BrackwellError {
        log.logContext("删除应用入口前检查失败：目标不是受支持的 App portal",
                       {{"operation_id", operationID}, {"app_name", app.name}, {"error_code", "APP-UNLINK-NOT-A-PORTAL"}},
                       LogLevel::error);
        log.logContext("路径状态[path]", log.pathStateDetails(app.path), LogLevel::error);
        summary("failed", "APP-UNLINK-NOT-A-PORTAL");
        return BrackwellError::generalError(Error("Brackwell", 5, "尝试删除非链接文件"));
    };
    const auto kind = localPortalKind(app.path);
    if (!kind) throw refuse();
    log.logContext("删除应用入口校验通过", {{"operation_id", operationID}, {"portal_kind", logName(*kind)}}, LogLevel::diag);

    // A mirror or an older hybrid holds real folders: it is removed only
    // when it provably holds nothing but this program's own entries and the
    // external copy it stands for is there and is the recorded one.
    std::optional<std::string> external;
    if (*kind == LocalPortalKind::folderMirror) external = folderMirrorExternalPath(app.path);
    if (*kind == LocalPortalKind::transparentHybrid) external = hybridPortalExternalPath(app.path);
    std::optional<DataPathIdentity> portalIdentity;
    if (*kind == LocalPortalKind::folderMirror || *kind == LocalPortalKind::transparentHybrid) {
        struct stat st {};
        if (!external || ::stat(external->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            localPortalKind(app.path, *external) != kind)
            throw refuse();
        if (*kind == LocalPortalKind::folderMirror && !holdsOnlyManagedEntries(app.path, *external)) throw refuse();
        if (*kind == LocalPortalKind::transparentHybrid) {
            // The hybrid's own bundle may hold only its marker and links.
            for (const auto& entry : SignatureSnapshot::itemsWithInfo(app.path)) {
                const mode_t type = entry.info.st.st_mode & S_IFMT;
                const std::string relative = entry.url.substr(std::min(entry.url.size(), app.path.size()));
                if (type == S_IFDIR || type == S_IFLNK) continue;
                if (relative == "/Contents/.moorwick-hybrid-portal.plist" || relative == "/Contents/.DS_Store" ||
                    relative == "/.DS_Store")
                    continue;
                throw refuse();
            }
        }
        portalIdentity = DataPathIdentity::capture(app.path);
    }
    try {
        recheckWriterAdmission();
    } catch (...) {
        summary("failed", std::nullopt);
        throw;
    }
    try {
        if (portalIdentity) {
            // Identities once more right before anything goes.
            if (!portalIdentity->matchesFilesystemObject(DataPathIdentity::capture(app.path)) ||
                localPortalKind(app.path, *external) != kind ||
                (*kind == LocalPortalKind::folderMirror && !holdsOnlyManagedEntries(app.path, *external)))
                throw AppTransferError("路径对应的对象或磁盘已改变，已保留内容。", app.path);
        }
        if (isSymbolicLink(app.path)) {
            if (::unlink(app.path.c_str()) != 0) throw lastPosixError(app.path);
        } else {
            tree_removal::remove(app.path);
        }
    } catch (...) {
        summary("failed", std::nullopt);
        throw;
    }
    log.logContext("路径状态[删除后-本地入口[" + log_text::identifier(operationID) + "]]", log.pathStateDetails(app.path), LogLevel::diag);
    summary("success", std::nullopt);
}

// --- Dock -------------------------------------------------------------------------------------

bool AppMigrationService::synchronizeDockShortcuts(const std::string& from, const std::string& to,
                                                   const std::string& operationID, const DockUpdater& updater) const {
    auto& log = AppLogger::shared();
    try {
        recheckWriterAdmission();
        DockUpdater use = updater ? updater : effectiveDockUpdater(false);
        const int64_t changed = use ? use(from, to) : 0;
        if (changed > 0)
            log.logContext("已同步 Dock 固定项", {{"operation_id", operationID}, {"updated_count", std::to_string(changed)},
                                                {"source", from}, {"destination", to}});
        return true;
    } catch (const std::exception& e) {
        Error error = asError(e);
        LogDetails details{{"operation_id", operationID}, {"error_code", "APP-DOCK-SYNC-FAILED"}};
        for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(d);
        log.logContext("应用迁移已完成，但 Dock 固定项未能同步，可从应用菜单重试", details, LogLevel::error);
        log.logContext("路径状态[source]", log.pathStateDetails(from), LogLevel::error);
        log.logContext("路径状态[destination]", log.pathStateDetails(to), LogLevel::error);
        return false;
    }
}

int64_t AppMigrationService::repairDockShortcuts(const AppItem& app) const {
    PortalChange change = beginPortalChangeSynchronously(app.path);
    if (!localPortalKind(app.path)) throw dockError(2);
    std::string target;
    if (portalOfFolder(app)) {
        auto found = folderMirrorExternalPath(app.path);
        if (!found) found = resolveSymlinkDestination(app.path);
        struct stat st {};
        if (!found || *found == standardized(app.path) || ::stat(found->c_str(), &st) != 0) throw dockError(1);
        target = *found;
    } else {
        target = CodeSigningQueries::resolveAppPath(app.path);
        if (standardized(target) == standardized(path_components::resolvingExistingSymlinks(app.path))) {
            const std::string contents = app.path + "/Contents";
            if (auto component = legacyHybridSymlinkComponent(contents)) {
                auto destination = resolveSymlinkDestination(contents + "/" + *component);
                if (destination && path_components::lastComponent(*destination) == *component &&
                    path_components::lastComponent(path_components::parent(*destination)) == "Contents")
                    target = CodeSigningQueries::resolveAppPath(path_components::parent(path_components::parent(*destination)));
            }
        }
    }
    if (standardized(target) == standardized(app.path)) throw dockError(2);
    TaskContext::checkCancellation();
    recheckWriterAdmission();
    DockUpdater updater = effectiveDockUpdater(false);
    return updater ? updater(app.path, target) : 0;
}

// --- Update protection of an external application ------------------------------------------

void AppMigrationService::lockExternalApp(const std::string& path) const {
    try {
        PortalChange change = beginPortalChangeSynchronously(path);
        AppUpdateProtectionStore protection(*transferStore_);
        AppTransferStore::Section section(*transferStore_);
        protection.protect(path);
    } catch (const std::exception& e) {
        Error error = asError(e);
        auto& log = AppLogger::shared();
        log.logContext("应用更新保护未完成", AppLogger::errorDetails(error, "error"), LogLevel::error);
        log.logContext("路径状态[app]", log.pathStateDetails(path), LogLevel::error);
    }
}

}  // namespace moorwick
