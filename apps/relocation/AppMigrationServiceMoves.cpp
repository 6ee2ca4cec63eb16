// Moving an application out and back, and linking one that already lives
// outside. Each admits the change, makes every refusal it can before
// anything is touched, and leaves the move itself to the journaled transfer.
#include "apps/relocation/AppMigrationService.hpp"
#include "core/jobs/Probe.hpp"

#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppMigrationStartBlockChecks.hpp"
#include "apps/relocation/HomebrewCaskRouting.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "apps/transfer/AppTransferError.hpp"
#include "core/fs/TreeRemoval.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick {
namespace {

// A container that holds a single app counts as a folder here even when isFolder is false. The
// answer selects the mirror portal, the recursive Launch Services refresh and the search for older
// inner portals, so callers must ask this function rather than read isFolder alone.
bool folderOperation(const AppItem& app) {
    return app.isFolder || app.containerKind == AppContainerKind::singleAppContainer;
}

using volume_facts::standardized;

}  // namespace

// --- Moving out -----------------------------------------------------------------------------

AppTransferResult AppMigrationService::moveAndLink(const AppItem& appToMove, const std::string& destinationPath,
                                                   const MoveOutOptions& options) const {
    // The named object stays in scope until the function returns, so the checks and the transfer
    // all run inside one portal change. A temporary would end with this statement.
    PortalChange change = beginPortalChange(appToMove.path);
    if (auto own = moorwickBundle(appToMove))
        throw AppTransferError("Moorwick 使用自有更新机制，不支持迁移到外部存储。请将它保留在本机的“应用程序”文件夹中。",
                               *own);
    // Applies only when the move runs as a task whose control carries an expected start state; a
    // direct call has none and skips the check.
    if (auto control = MigrationExecution::control(); control && control->expectedAppStart())
        app_migration_start_block::validate(*control->expectedAppStart());
    if (options.isRunning) {
        // The transaction hands the refusal back as an exception pointer, and rethrowing it here
        // means that nothing below runs for an app flagged as running.
        std::exception_ptr running = transferTransaction(false, std::nullopt).runningBeforeStart(appToMove, destinationPath);
        std::rethrow_exception(running);
    }
    // Consent is per bundle. If two bundles are at risk and only the first was accepted, the loop
    // passes the first and throws with the second as the detail.
    for (const auto& bundle : migrationRiskBundles(appToMove))
        if (!options.acceptedRiskBundles.count(bundle)) throw AppTransferError("应用本体迁移需要确认", bundle);

    const std::string library = path_components::parent(destinationPath);
    // Only the direct parent of the destination is compared, so a destination deeper inside such a
    // library does not trigger this preparation. The refusal comes before prepareLibrary, so an
    // unsupported app leaves the library untouched.
    if (path_components::lastComponent(library) == AppSearchExclusionService::libraryFolderName) {
        if (auto reason = AppSearchExclusionService::unsupportedReason(appToMove))
            throw AppSearchExclusionService::failure(*reason);
        AppSearchExclusionService::prepareLibrary(library);
    }
    checkWritePermission(appToMove.path);

    // Ends up in one of three states: a confirmed choice that still matches the disk, a choice
    // computed now because replacing the same application was allowed, or empty when neither
    // option was given.
    std::optional<ReplacementChoice> choice;
    if (!options.replacementChoice) {
        if (options.replaceExistingSameApplication) choice = replacementChoice(appToMove, destinationPath);
    } else {
        // Time may have passed since the confirmation, so the pair is computed again. Both paths,
        // both file identities and the application identifiers must agree; a different object now
        // standing at the same path is refused even though its path matches.
        auto fresh = replacementChoice(appToMove, destinationPath);
        const ReplacementChoice& confirmed = *options.replacementChoice;
        const bool same = fresh && fresh->sourcePath == confirmed.sourcePath &&
                          fresh->destinationPath == confirmed.destinationPath &&
                          confirmed.sourceIdentity.matchesFilesystemObject(fresh->sourceIdentity) &&
                          confirmed.destinationIdentity.matchesFilesystemObject(fresh->destinationIdentity) &&
                          fresh->applicationIdentifiers == confirmed.applicationIdentifiers;
        if (!same) throw AppTransferError("确认后源应用或目标应用已改变，请重新选择替换。", destinationPath);
        // The confirmed identities are kept rather than the fresh ones, so the transfer receives
        // exactly what was agreed to.
        choice = confirmed;
    }
    // Either ground is enough: a reason found for the existing target, or a replacement choice.
    // With neither, the request tells the transfer not to replace the destination.
    const bool mayReplace = externalTargetReplacementReason(appToMove, destinationPath).has_value() || choice.has_value();
    if (choice) adoptLegacyLockOnReplacement(appToMove.path, destinationPath);

    // The order of the tests decides. An explicit whole-bundle request wins even for folders, then
    // folders get a mirror, then a path such as Tool.app gets a stub. An item with another
    // extension keeps the symlink set here.
    LocalPortalKind kind = LocalPortalKind::wholeAppSymlink;
    if (options.wholeBundlePortal) kind = LocalPortalKind::wholeAppSymlink;
    else if (folderOperation(appToMove)) kind = LocalPortalKind::folderMirror;
    else if (path_components::pathExtension(appToMove.path) == "app") kind = LocalPortalKind::stubPortal;

    retireUnrecoverableTransfersWhileLocked();
    AppTransferTransaction transaction = transferTransaction(false, std::nullopt);
    AppTransferRequest request;
    request.app = appToMove;
    request.destination = destinationPath;
    request.direction = AppTransferRecord::Direction::migrate;
    request.portalKind = rawValue(kind);
    // Both halves must hold: asking for a lock has no effect on an app that does not need update
    // protection.
    request.protectDestination = options.lockExternal && needsUpdateProtection(appToMove);
    request.mayReplaceDestination = mayReplace;
    // This stays unset when replacement is allowed only by the target's own reason, so
    // mayReplaceDestination can be true without a choice beside it.
    if (choice)
        request.replacementChoice = AppTransferRequest::ReplacementChoice{choice->sourcePath, choice->destinationPath,
                                                                          choice->sourceIdentity,
                                                                          choice->destinationIdentity};
    AppTransferResult result = transaction.start(request, options.progressHandler);
    // Launch Services is refreshed at the local path only once the switch is complete. The result
    // is returned either way, so a caller must read isSwitchComplete and not take a normal return
    // as a finished switch.
    if (result.isSwitchComplete) {
        if (folderOperation(appToMove)) refreshLaunchServicesRecursive(appToMove.path);
        else refreshLaunchServices(appToMove.path);
    }
    return result;
}

// --- Moving back ----------------------------------------------------------------------------

AppMigrationService::RestoreResult AppMigrationService::moveBack(const AppItem& app, const std::string& localDestinationPath,
                                                                 const Progress& progressHandler) const {
    // The change is opened on the external path here, whereas moving out and linking open it on
    // the local one.
    PortalChange change = beginPortalChange(app.path);
    if (homebrewRouting_) homebrewRouting_->verifyRestoreSource(localDestinationPath, app.path);
    // An earlier move between these two paths is dealt with before the local item is classified,
    // because finishing it can change what stands there. Reading the kind first could leave a
    // stale answer.
    finishPendingMigration(app.path, localDestinationPath, progressHandler);
    checkWritePermission(localDestinationPath);
    // Empty means that nothing at the destination is a portal to this app, and replacement is then
    // not allowed. A portal may be replaced, so it must first prove to hold nothing but its own
    // entries; otherwise files put there by the user would go with it.
    const auto existing = localPortalKind(localDestinationPath, app.path);
    if (existing == LocalPortalKind::folderMirror) requireOnlyManagedFolderEntries(localDestinationPath, app.path);
    else if (existing) requireOnlyPortalContents(localDestinationPath, *existing, app.name);
    // Pairs of local path and external path, in that order, for portals found beside the
    // destination. The list stays empty for a plain app.
    std::vector<std::pair<std::string, std::string>> legacy;
    if (folderOperation(app))
        for (const auto& snapshot : folderPortalSnapshots(app.path, path_components::parent(localDestinationPath)))
            legacy.emplace_back(snapshot.localPath, snapshot.externalPath);
    retireUnrecoverableTransfersWhileLocked();
    AppTransferTransaction transaction = transferTransaction(false, std::nullopt);
    AppTransferRequest request;
    request.app = app;
    request.destination = localDestinationPath;
    request.direction = AppTransferRecord::Direction::restore;
    request.mayReplaceDestination = existing.has_value();
    request.legacyPortals = legacy;
    AppTransferResult result = transaction.start(request, progressHandler);
    if (result.isSwitchComplete) {
        if (folderOperation(app)) refreshLaunchServicesRecursive(localDestinationPath);
        else refreshLaunchServices(localDestinationPath);
    }
    RestoreResult restored;
    restored.retiredLocalPortalPaths = result.retiredLocalPortalPaths;
    restored.externalSourceRemains = result.externalSourceRemains;
    // The move must come last, since the two fields above are read from result before its contents
    // are taken.
    restored.transferResult = std::move(result);
    return restored;
}

// Proposes a path and changes nothing. A package manager registration for this external path wins,
// then a portal already standing in one of the folders, then the default folder.
std::string AppMigrationService::localDestinationForRestore(const AppItem& app, const std::string& defaultDirectory,
                                                            const std::vector<std::string>& additionalDirectories) const {
    if (homebrewRouting_) {
        std::vector<HomebrewCaskRouting::Registration> registrations;
        // Without the package manager's registrations the usual place holds.
        ignoreFailure<std::exception>([&] { registrations = homebrewRouting_->registrations(); });
        for (const auto& registration : registrations)
            if (registration.external == app.path) return registration.local;
    }
    // The default directory is searched first, so its portal wins when several folders hold one.
    std::vector<std::string> folders{defaultDirectory};
    folders.insert(folders.end(), additionalDirectories.begin(), additionalDirectories.end());
    for (const auto& folder : folders) {
        const std::string named = path_components::appending(folder, app.name);
        if (localPortalKind(named, app.path)) return named;
        // The portal may carry the bundle's name instead of the item's. For an item named Suite
        // whose bundle is Editor.app, the search tries Suite and then Editor.app in each folder. A
        // match on the bundle still returns the Suite path for a folder operation, because the
        // whole folder comes back.
        if (app.bundlePath && path_components::lastComponent(*app.bundlePath) != app.name) {
            const std::string bundle = path_components::appending(folder, path_components::lastComponent(*app.bundlePath));
            if (localPortalKind(bundle, *app.bundlePath)) return folderOperation(app) ? named : bundle;
        }
    }
    // No portal was found, so this path may be free or taken by something else; moveBack makes
    // that check.
    return path_components::appending(defaultDirectory, app.name);
}

std::optional<AppItem> AppMigrationService::externalCounterpart(const AppItem& local,
                                                                const std::vector<AppItem>& external) const {
    // Folders are left out because the comparison below rests on one resolved app path, and only
    // linked or partly linked items are considered.
    if (folderOperation(local)) return std::nullopt;
    if (local.status != app_status::linked && local.status != app_status::partiallyLinked) return std::nullopt;
    auto resolved = probe([&] { return standardized(CodeSigningQueries::resolveAppPath(local.path)); });
    if (!resolved) return std::nullopt;
    const std::string& real = *resolved;
    // An app that resolves to itself has no external copy behind it.
    if (real == standardized(local.path)) return std::nullopt;
    // The item path and its inner bundle path are both compared, so a container is found through
    // the app inside it. The first match in list order is returned.
    for (const auto& item : external)
        if (standardized(item.path) == real || (item.bundlePath && standardized(*item.bundlePath) == real)) return item;
    return std::nullopt;
}

// --- Linking --------------------------------------------------------------------------------

void AppMigrationService::linkAppWhenReady(const AppItem& appToLink, const std::string& destinationPath) const {
    PortalChange change = beginPortalChange(destinationPath);
    const bool finished = finishPendingMigration(appToLink.path, destinationPath, {});
    // Finishing an earlier move may already have made the wanted portal. The disk is checked as
    // well as the flag, so a finished move that left no portal here still goes on to link.
    if (finished && localPortalKind(destinationPath, appToLink.path)) return;
    linkAppWhileLocked(appToLink, destinationPath);
}

// One portal being made at D for the application at A, logged under one
// operation whose summary says how it ended.
struct AppMigrationService::AppLink {
    // The first four members are filled in by position from linkAppWhileLocked, so their order
    // must not change. Service and app are references and must outlive this object; the later
    // members compute their own defaults, folder from app.
    const AppMigrationService& service;
    const AppItem& app;
    const std::string A;
    const std::string D;
    // The tag is nine fixed characters plus the first eight of a random identifier, and it ties
    // the log lines of one link together.
    const std::string operationID = "app-link-" + uuid_text::random().substr(0, 8);
    const AppLogger::Clock::time_point startedAt = AppLogger::Clock::now();
    const bool folder = folderOperation(app);
    AppLogger& log = AppLogger::shared();
    // Empty means that no older portal was set aside. Recovery and cleanup both go by this value.
    std::optional<std::string> backup;

    void summary(const std::string& result, const std::optional<std::string>& code) const {
        log.logOperationSummary("app_link", operationID, result, startedAt, code,
                                {{"app_name", app.name}, {"source_path", A}, {"destination_path", D},
                                 {"is_folder", folder ? "true" : "false"}});
    }

    // Runs a step; a failure is summarised and goes on.
    template <typename Step>
    void summarizingFailure(Step&& step) const {
        try {
            step();
        } catch (...) {
            // The bare rethrow keeps the original exception type for the caller; the summary adds
            // no code because any step may fail here.
            summary("failed", std::nullopt);
            throw;
        }
    }

    void logStart() const {
        log.logContext("开始创建应用入口",
                       {{"operation_id", operationID}, {"app_name", app.name}, {"source_path", A},
                        {"destination_path", D}, {"status", app.status}});
        log.logContext("路径状态[链接前-外部源[" + log_text::identifier(operationID) + "]]", log.pathStateDetails(A), LogLevel::diag);
        log.logContext("路径状态[链接前-本地目标[" + log_text::identifier(operationID) + "]]", log.pathStateDetails(D), LogLevel::diag);
    }

    void checkPermission() const {
        try {
            service.checkWritePermission(D);
        } catch (const std::exception& e) {
            Error error = asError(e);
            log.logError("创建应用入口前权限检查失败", &error, "APP-LINK-PERMISSION-DENIED", {{"operation_id", operationID}},
                         {{"source", A}, {"destination", D}});
            summary("failed", "APP-LINK-PERMISSION-DENIED");
            throw;
        }
    }

    // A folder already mirrored only gets the entries it lacks; true when so.
    bool completedFolderMirror() const {
        // An empty kind compares unequal too, so a folder without a mirror goes on to the normal
        // build instead of ending here.
        if (!folder || localPortalKind(D, A) != LocalPortalKind::folderMirror) return false;
        summarizingFailure([&] { service.addMissingFolderEntries(D, A); });
        summary("success", std::nullopt);
        return true;
    }

    // An older portal of the application at D is renamed aside until the new one stands.
    void setAsideOlderPortal() {
        // lstat looks at the item itself, so a dangling link still counts as occupying D.
        struct stat st {};
        if (::lstat(D.c_str(), &st) != 0) return;
        auto kind = localPortalKind(D, A);
        // Only a portal that leads to A may be set aside; anything else at D is refused. A mirror
        // reaches this test only when the app is not a folder, since completedFolderMirror has
        // already handled the other case.
        if (!kind || *kind == LocalPortalKind::folderMirror) {
            summary("failed", std::nullopt);
            throw BrackwellError::generalError(Error("Brackwell", 6, "本地已有其他应用或入口，无法自动覆盖"));
        }
        // The backup stays in the same parent folder, so the rename needs no copying across
        // volumes. The random part avoids clashes and the leading dot hides it in Finder.
        backup = path_components::appending(path_components::parent(D), ".moorwick-link-backup-" + uuid_text::random());
        summarizingFailure([&] {
            service.recheckWriterAdmission();
            if (fs_calls::renameExclusive(AT_FDCWD, D, AT_FDCWD, *backup) != 0) throw lastPosixError(D);
        });
    }

    LocalPortalKind chooseKind() const {
        // The folder test comes first, so a folder whose name ends in .app still gets a mirror.
        // Unlike moving out, there is no option here that forces a symlink.
        const LocalPortalKind kind = folder                                        ? LocalPortalKind::folderMirror
                                     : path_components::pathExtension(A) == "app" ? LocalPortalKind::stubPortal
                                                                                   : LocalPortalKind::wholeAppSymlink;
        log.logContext("本地入口策略", {{"operation_id", operationID}, {"portal_kind", logName(kind)}});
        switch (kind) {
        case LocalPortalKind::wholeAppSymlink: log.log("链接策略: iOS 应用 (整体符号链接)", LogLevel::strategy); break;
        case LocalPortalKind::stubPortal: log.log("链接策略: Stub 启动器 (极小壳 + 外部真实 app，无箭头)", LogLevel::strategy); break;
        default: log.log("链接策略: 文件夹镜像 (内部 app 为 Stub，其余符号链接)", LogLevel::strategy); break;
        }
        return kind;
    }

    // Builds the portal; when that fails the older portal comes back.
    void buildPortal(LocalPortalKind kind) const {
        try {
            service.createLocalPortal(D, A, kind, operationID);
        } catch (const std::exception& e) {
            Error buildError = asError(e);
            // The older portal is put back before anything is logged. restoreOlderPortal catches
            // its own standard exceptions, so the bare throw below still raises the build error.
            std::optional<Error> recovery = restoreOlderPortal();
            log.logError("创建应用入口失败", &buildError, "APP-LINK-PORTAL-CREATE-FAILED",
                         {{"operation_id", operationID}, {"portal_kind", logName(kind)}},
                         {{"source", A}, {"destination", D}});
            summary("failed", "APP-LINK-PORTAL-CREATE-FAILED");
            // The recovery error takes precedence because it names where the older portal now
            // lies; the build error has already been logged.
            if (recovery) throw *recovery;
            throw;
        }
    }

    // The error to report instead when the older portal could not come back.
    std::optional<Error> restoreOlderPortal() const {
        if (!backup) return std::nullopt;
        try {
            service.recheckWriterAdmission();
            if (fs_calls::renameExclusive(AT_FDCWD, *backup, AT_FDCWD, D) != 0) throw lastPosixError(D);
            return std::nullopt;
        } catch (const std::exception& restoreFailure) {
            Error underlying = asError(restoreFailure);
            Error made("Moorwick.PortalRecovery", 3, "重新添加入口失败，原入口备份位于：%@", {*backup});
            made.withPath(*backup).withUnderlying(underlying);
            log.logError("重新添加入口失败，原入口保留在备份位置", &underlying, std::nullopt, {},
                         {{"backup", *backup}, {"destination", D}});
            return made;
        }
    }

    void finish() const {
        // This check precedes the deletion, so if it throws, the new portal and the backup both
        // remain on disk.
        summarizingFailure([&] { service.recheckWriterAdmission(); });
        // The move is done: a backup left behind costs space, not data.
        if (backup) ignoreFailure([&] { tree_removal::remove(*backup); });
        ::utimensat(AT_FDCWD, D.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        log.logContext("路径状态[链接完成-本地目标[" + log_text::identifier(operationID) + "]]", log.pathStateDetails(D), LogLevel::diag);
        // A Dock failure does not undo the link: the portal stands, and the summary reports
        // success with a warning code.
        const bool dock = service.synchronizeDockShortcuts(D, A, operationID);
        if (dock) summary("success", std::nullopt);
        else summary("success_with_warning", "APP-DOCK-SYNC-FAILED");
    }
};

// Expects the portal change to be held, as linkAppWhenReady does. Setting aside must precede
// building, because a failed build restores from that backup, and finish must come last because it
// deletes it.
void AppMigrationService::linkAppWhileLocked(const AppItem& appToLink, const std::string& destinationPath) const {
    AppLink link{*this, appToLink, appToLink.path, destinationPath};
    link.logStart();
    link.checkPermission();
    if (link.completedFolderMirror()) return;
    link.setAsideOlderPortal();
    link.buildPortal(link.chooseKind());
    link.finish();
}

}  // namespace moorwick
