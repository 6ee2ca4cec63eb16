// Moving an external application into the non-indexed library beside it and
// re-targeting every local portal, under the exclusion journal. Before the
// portal records follow, a failure undoes what was done in reverse order;
// after it, everything is kept with the journal. A run that stopped (a kill,
// a power cut, a kept ending) is finished or undone from its journal by the
// next exclusion in that library or the next maintenance pass, so portals
// never stay pointing at a place the application left.
#include "apps/relocation/AppMigrationService.hpp"

#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/relocation/HomebrewCaskRouting.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferRename.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/fs/BundleInfo.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/WorkFolderRemoval.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using Service = AppSearchExclusionService;
using Journal = Service::Journal;
using FileIdentity = Service::FileIdentity;

constexpr const char* kSuite = textKey("套件目录可能包含文档，暂不自动排除。");
constexpr const char* kConflict = textKey("应用存储路径存在冲突或已改变，未执行操作。");
constexpr const char* kIdentity = textKey("无法确认真实应用身份，未更改存储位置。");
constexpr const char* kJournal = textKey("转换未完成，已保留应用和恢复记录：%@");
constexpr const char* kNotThisApp = textKey("本地入口并未指向当前外部应用，无法自动覆盖");

using volume_facts::standardized;

std::string shortID() { return uuid_text::random().substr(0, 8); }

// Makes changes to the entry's parent folder durable where possible. An Error is swallowed because
// the change itself has already happened.
void syncPortalFolder(const std::string& local) {
    ignoreFailure<Error>([&] { DurableFile::syncDirectory(path_components::parent(local)); });
}

// An Error is logged as it is, and another exception is converted first. The converted copy lives
// in a variable of the whole function because logError receives a pointer to it.
void logFailure(const LogText& message, const std::exception* error,
                const std::vector<std::pair<std::string, std::string>>& related) {
    const auto* known = dynamic_cast<const Error*>(error);
    std::optional<Error> wrapped;
    if (error && !known) wrapped = AppMigrationService::asError(*error);
    AppLogger::shared().logError(message, known ? known : (wrapped ? &*wrapped : nullptr), std::nullopt, {}, related);
}

// Removes an object the program made or set aside: a link or file is
// unlinked, a folder removed with everything in it (links never followed).
void removeObject(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw lastPosixError(path);
    if (S_ISDIR(st.st_mode)) {
        work_folder::remove(path);
        // The removal's outcome is judged by looking again: a folder that is still there is
        // reported as ENOTEMPTY.
        if (path_entry::exists(path)) throw posixError(ENOTEMPTY, path);
    } else if (::unlink(path.c_str()) != 0) {
        throw lastPosixError(path);
    }
}

}  // namespace

// --- Owned items ----------------------------------------------------------------------

void AppMigrationService::removeExclusionOwnedItem(const std::string& url, const FileIdentity& identity) const {
    // The item is renamed to a random name beside it before it is deleted. A check under the
    // public name alone would leave a gap in which another process could put its own object there;
    // after the rename, the second check and the deletion concern the same quarantined name.
    const std::string quarantine =
        path_components::appending(path_components::parent(url), ".moorwick-cleanup-" + uuid_text::random());
    try {
        if (FileIdentity::read(url) != identity) throw Service::failure(kConflict);
        recheckWriterAdmission();
        AppTransferRename::moveExclusively(url, quarantine);
        // The rename caught a different object, so that object goes back to its own name before
        // the failure is reported.
        if (FileIdentity::tryRead(quarantine) != identity) {
            recheckWriterAdmission();
            AppTransferRename::moveExclusively(quarantine, url);
            throw Service::failure(kConflict);
        }
        recheckWriterAdmission();
        removeObject(quarantine);
    } catch (const std::exception& e) {
        // If the deletion itself failed, the item may still stand under the quarantine name, so
        // both paths are logged.
        logFailure("清理入口时身份改变或删除失败，保留文件", &e, {{"original", url}, {"quarantine", quarantine}});
        throw;
    }
}

// --- The run --------------------------------------------------------------------------------

// One exclusion: what it found, what it journaled and what it has done so
// far, which the rollback needs to undo it.
struct AppMigrationService::SearchExclusionRun {
    // The service, application and store are held by reference, so a run must not outlive the call
    // that received them.
    const AppMigrationService& service;
    const AppItem& app;
    const AppSearchRecordStore& store;
    AppUpdateProtectionStore protection;
    std::string source, folder, library, destination, journalFile;
    std::string volume;
    FileIdentity sourceIdentity;
    Journal journal;
    std::vector<AppSearchRecord> snapshots;
    std::vector<std::string> candidates;
    // Runs parallel to journal.portals, not to candidates, since absent candidates get no entry in
    // either. stagePortals relies on the shared index.
    std::vector<LocalPortalKind> kinds;
    std::optional<AppUpdateProtectionRelocation> relocation;
    std::optional<SignatureFactRelocation> signatureRelocation;
    std::vector<std::string> createdStageFolders;
    // An entry leaves this map once its portal is installed, so a rollback finds here only portals
    // still in their stage folders.
    std::map<std::string, FileIdentity> staged;     // stage -> identity of the new portal
    // Holds indices into journal.portals. The rollback walks them backwards.
    std::vector<size_t> moved;                      // portals set aside, in switch order
    std::map<std::string, FileIdentity> installed;  // local -> identity of the new portal
    bool externalMoved = false;

    SearchExclusionRun(const AppMigrationService& service, const AppItem& app, const AppSearchRecordStore& store)
        : service(service), app(app), store(store), protection(*service.transferStore_) {}

    // Apart from prepared, which is written before the first move, a phase is written after its
    // work is done. The file can therefore lag behind the disk: a run killed right after the
    // application's rename still says prepared.
    void writeJournal(const std::string& phase) {
        journal.phase = phase;
        service.recheckWriterAdmission();
        DurableFile::write(journal.encoded(), journalFile);
    }

    // Checks and capture: nothing on disk changes but the library folder.
    void locate(const std::string& externalRoot) {
        if (auto reason = Service::unsupportedReason(app)) throw Service::failure(*reason);
        source = standardized(app.path);
        const std::string root = standardized(externalRoot);
        library = Service::library(root);
        folder = standardized(path_components::parent(source));
        // The application must lie directly in the external root or in its library. With the root
        // /Volumes/D/Apps, /Volumes/D/Apps/X.app passes and /Volumes/D/Apps/Suite/X.app is
        // refused. The second test refuses a source that is reached through a link.
        if ((folder != root && folder != library) ||
            standardized(path_components::resolvingExistingSymlinks(source)) != source)
            throw Service::failure(kSuite);
        // Comes after the checks, so a refused application does not cause a library folder to be
        // made.
        Service::prepareLibrary(library);
        destination = path_components::appending(library, path_components::lastComponent(source));
    }

    // The local entries named by the caller and those the records remember.
    void gatherCandidates(const std::vector<std::string>& localEntries) {
        const auto records = store.loadRecords();
        // A restored record adds no candidate below, but it stays in the snapshots that are later
        // handed to retarget.
        for (const auto& r : records)
            if (r.externalPath == source) snapshots.push_back(r);
        for (const auto& entry : localEntries) candidates.push_back(standardized(entry));
        for (const auto& r : snapshots)
            if (r.lifecycle != AppSearchLifecycle::restored) candidates.push_back(r.localPath);
        // unique drops only neighbours, hence the sort. An entry named by both the caller and a
        // record would otherwise be journaled twice, and its second switch would fail because the
        // first had already replaced the portal.
        std::stable_sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }

    // Comes after the attempt to finish interrupted runs, so a journal that still blocks one of
    // these paths is one that attempt did not clear away.
    void refuseJournaledPaths() const {
        std::vector<std::string> affected{source, destination};
        affected.insert(affected.end(), candidates.begin(), candidates.end());
        if (auto blocking = Service::blockingJournal(library, affected)) throw Service::failure(kJournal, {*blocking});
    }

    bool alreadyInLibrary() const { return path_components::lastComponent(folder) == Service::libraryFolderName; }

    // Already in the library: only the Dock tiles are brought in step.
    AppSearchExclusionService::Result bringDockInStep() const {
        // The place beside the library where the application would have stood before its move: for
        // a source <root>/<library>/X.app this is <root>/X.app.
        const std::string former =
            path_components::appending(path_components::parent(library), path_components::lastComponent(source));
        // Something standing at the former place is a separate item whose Dock tiles must not be
        // redirected, so the source is then passed as both ends.
        const std::string from = path_entry::exists(former) ? source : former;
        const bool dock = service.synchronizeDockShortcuts(from, source, "search-exclusion-retry-" + shortID(),
                                                           service.effectiveDockUpdater(true));
        return {source, dock};
    }

    // The application is the one the records know, on the volume they name.
    void confirmIdentity() {
        service.requireNotRunning(app);
        if (path_entry::exists(destination)) throw Service::failure(kConflict);
        errno = 0;
        const auto uuid = volume_facts::volumeUUID(source);
        // The journal names the volume by its UUID, so a volume without one is refused before
        // anything moves.
        if (!uuid) throw Service::failure(kIdentity);
        volume = *uuid;
        sourceIdentity = FileIdentity::read(source);
        const auto identifier = bundle_info::identifier(source);
        // A field that a record lacks is not held against the application. A recorded identifier,
        // however, also rules out an application that has none.
        for (const auto& r : snapshots) {
            if (r.volumeUUID && *r.volumeUUID != volume) throw Service::failure(kIdentity);
            if (r.targetBundleIdentifier && (!identifier || *identifier != *r.targetBundleIdentifier))
                throw Service::failure(kIdentity);
        }
    }

    // Update protection and the signature fact follow the application.
    void captureFollowingRecords() {
        {
            const DataPathIdentity before = DataPathIdentity::capture(source);
            AppUpdateProtectionAdoption evidence;
            // The first candidate recognised as a portal of the source serves as evidence for the
            // adoption. Without one, the evidence stays empty.
            for (const auto& candidate : candidates)
                if (localPortalKind(candidate, source)) {
                    evidence.managedLocalEntry = candidate;
                    break;
                }
            {
                // This section ends with its block, before the identity check and before the
                // second section is opened on the same store.
                AppTransferStore::Section section(*service.transferStore_);
                protection.adoptLegacyLock(source, evidence);
            }
            if (!before.matchesFilesystemObject(DataPathIdentity::capture(source)))
                throw AppTransferError("路径对应的对象或磁盘已改变，已保留内容。", source);
            AppTransferStore::Section section(*service.transferStore_);
            relocation = protection.matchingRecord(source);
        }
        // The lookup is an optional hook. When it is unset, no signature fact is journaled or
        // relocated.
        if (service.signatureFacts_.currentFact) signatureRelocation = service.signatureFacts_.currentFact(source);
    }

    // Every present candidate must be a portal of this application; each
    // gets a stage folder beside it.
    void surveyPortals() {
        for (const auto& candidate : candidates) {
            const auto presence = AppSearchRecordStore::observedLocalPresence(candidate);
            // An entry whose presence can't be determined stops the whole run, because skipping it
            // could leave a portal aimed at the old place. One known to be absent needs no switch.
            if (presence == AppSearchRecordStore::Presence::undetermined) throw Service::failure(kIdentity);
            if (presence == AppSearchRecordStore::Presence::absent) continue;
            const auto kind = localPortalKind(candidate, source);
            // Being a portal of the source is not enough: the entry must also agree with the
            // remembered target, and a stub must pass an identity comparison as well.
            if (!kind || !AppPortalMaintenance::matchesRememberedTarget({candidate, source}, store) ||
                (*kind == LocalPortalKind::stubPortal && !AppPortalMaintenance::targetIdentityMatches(candidate, source)))
                throw Service::failure(kNotThisApp);
            const std::string stageFolder = path_components::appending(
                path_components::parent(candidate), std::string(Service::exclusionPrefix) + uuid_text::random());
            // Only the paths are planned here; stagePortals makes the folders. For
            // /Applications/X.app the old portal will go to <stage folder>/original and the new
            // one is built as <stage folder>/X.app, next to the place it will take.
            journal.portals.push_back({candidate, path_components::appending(stageFolder, "original"),
                                       path_components::appending(stageFolder, path_components::lastComponent(candidate)),
                                       FileIdentity::read(candidate)});
            kinds.push_back(*kind);
        }
    }

    // Gathers all that an undo or a later recovery needs. The write must succeed before
    // moveApplication runs, or a kill would leave a moved application without a record.
    void journalPrepared() {
        journal.source = source;
        journal.destination = destination;
        journal.sourceIdentity = sourceIdentity;
        journal.volumeUUID = volume;
        journal.updateProtectionRelocation = relocation;
        journal.signatureFactRelocation = signatureRelocation;
        journalFile = path_components::appending(
            library, std::string(Service::exclusionPrefix) + uuid_text::random() + ".json");
        writeJournal(Journal::prepared);
        faultPoint("exclusion.prepared");
    }

    // The journaled move; any failure is undone in reverse order.
    void switchOver() {
        try {
            moveApplication();
            stagePortals();
            AppItem movedApp = app;
            // The running check is repeated for the new location, since the application could have
            // been started from there after the move. The old bundle path is cleared so that it
            // does not describe the place just left.
            movedApp.path = destination;
            movedApp.bundlePath.reset();
            service.requireNotRunning(movedApp);
            switchPortals();
            if (FileIdentity::read(destination) != sourceIdentity) throw Service::failure(kConflict);
            writeJournal(Journal::portalsInstalled);
            faultPoint("exclusion.portalsInstalled");
        } catch (const std::exception& error) {
            // Each way out of the rollback throws, so commitRecords is reached only when the whole
            // switch succeeded.
            service.rollBackSearchExclusion(journal, journalFile, externalMoved, moved, installed, staged,
                                            createdStageFolders, error);
        }
    }

    void moveApplication() {
        // The running state and the identity are both checked again, because time has passed since
        // confirmIdentity.
        service.requireNotRunning(app);
        if (FileIdentity::read(source) != sourceIdentity) throw Service::failure(kConflict);
        service.recheckWriterAdmission();
        // The protection is lifted just before the rename, and the rollback resumes it once the
        // application is back at its source.
        if (relocation) protection.suspendForExchange(*relocation, source);
        AppTransferRename::moveExclusively(source, destination);
        // Set before the journal write and the sync, either of which can throw, so that the
        // rollback knows there is a move to undo.
        externalMoved = true;
        faultPoint("exclusion.moved");
        writeJournal(Journal::externalMoved);
        // The rename took the application out of the external folder too.
        DurableFile::syncDirectory(path_components::parent(source));
        faultPoint("exclusion.externalMoved");
    }

    // Builds each new portal, aimed at the destination, in its stage folder.
    void stagePortals() {
        for (size_t i = 0; i < journal.portals.size(); ++i) {
            const auto& p = journal.portals[i];
            service.recheckWriterAdmission();
            // mkdir fails on an existing folder, so createdStageFolders lists only folders made by
            // this run, and the rollback removes no others.
            if (::mkdir(p.stageFolder().c_str(), 0755) != 0) throw lastPosixError(p.stageFolder());
            createdStageFolders.push_back(p.stageFolder());
            if (faultCheck("exclusion.stage")) throw posixError(EIO, p.stage);
            if (kinds[i] == LocalPortalKind::stubPortal) service.createStubPortal(p.stage, destination, false);
            else service.createLocalPortal(p.stage, destination, kinds[i], std::nullopt);
            // Recorded only after the portal is complete. If a failed build leaves something
            // behind, no entry covers it, the rollback's rmdir fails on the filled folder, and the
            // journal is kept.
            staged[p.stage] = FileIdentity::read(p.stage);
            faultPoint("exclusion.staged");
        }
    }

    // Sets each old portal aside and renames the new one into its place.
    void switchPortals() {
        for (size_t i = 0; i < journal.portals.size(); ++i) {
            const auto& p = journal.portals[i];
            const FileIdentity current = FileIdentity::read(p.local);
            // The entry must still be the surveyed object and a portal of the source, as someone
            // may have replaced it in the meantime.
            if (current != p.identity || !localPortalKind(p.local, source)) throw Service::failure(kConflict);
            service.recheckWriterAdmission();
            AppTransferRename::moveExclusively(p.local, p.backup);
            // Noted right after the rename and before the next check, so that a failure from here
            // on brings the backup home.
            moved.push_back(i);
            if (FileIdentity::read(p.backup) != current) throw Service::failure(kConflict);
            faultPoint("exclusion.setAside");
            if (faultCheck("exclusion.switch")) throw posixError(EIO, p.local);
            // Read before the rename, because the identity belongs to the object and not to its
            // path.
            const FileIdentity fresh = FileIdentity::read(p.stage);
            service.recheckWriterAdmission();
            AppTransferRename::moveExclusively(p.stage, p.local);
            // The new portal passes from staged to installed. If the second of three switches
            // fails after its set-aside, moved holds 0 and 1, installed holds the first portal,
            // and staged still holds the second and third.
            installed[p.local] = fresh;
            staged.erase(p.stage);
            DurableFile::syncDirectory(path_components::parent(p.local));
            faultPoint("exclusion.switched");
        }
    }

    // The portal records follow; from here on everything is kept with the journal.
    void commitRecords() {
        try {
            // A failure here leaves the journal at portalsInstalled, while one in the protection
            // or signature step below leaves it at committed.
            store.retarget(source, destination, snapshots);
            faultPoint("exclusion.retargeted");
            writeJournal(Journal::committed);
            faultPoint("exclusion.committed");
            if (relocation) protection.commitSameObjectMove(*relocation, destination);
            if (signatureRelocation && service.signatureFacts_.commitRelocation)
                service.signatureFacts_.commitRelocation(*signatureRelocation, destination);
        } catch (const std::exception& error) {
            logFailure("应用索引排除位置已切换，保护和签名记录仍待完成", &error,
                       {{"destination", destination}, {"journal", journalFile}});
            // Nothing is rolled back: the portals already lead to the destination, and the error
            // names the journal that was kept.
            throw Service::failure(kJournal, {journalFile});
        }
    }
};

// The order of the steps decides what a failure means. Up to journalPrepared an exception can
// simply leave, since this run has moved nothing; switchOver undoes its own work; from
// commitRecords on the new location stands.
AppSearchExclusionService::Result AppMigrationService::excludeFromSearch(const AppItem& app,
                                                                         const std::string& externalRoot,
                                                                         const std::vector<std::string>& localEntries,
                                                                         const AppSearchRecordStore& store) const {
    // Held until the function returns, so the clean-up and the Dock update also fall within this
    // portal change.
    PortalChange change = beginPortalChange(app.path);
    SearchExclusionRun run(*this, app, store);
    run.locate(externalRoot);
    // A run that stopped earlier is finished or undone first, so that its
    // journal no longer stands in the way when it could be resolved.
    finishInterruptedSearchExclusionsWhileLocked(run.library, store);
    run.gatherCandidates(localEntries);
    run.refuseJournaledPaths();
    if (run.alreadyInLibrary()) return run.bringDockInStep();

    run.confirmIdentity();
    run.captureFollowingRecords();
    run.surveyPortals();
    run.journalPrepared();
    run.switchOver();
    run.commitRecords();

    completeSearchExclusion(run.journal, run.journalFile, run.candidates);
    // A failed Dock update does not fail the exclusion. It comes back as false in the result.
    const bool dock = synchronizeDockShortcuts(run.source, run.destination, "search-exclusion-" + shortID());
    return {run.destination, dock};
}

// Clean-up after the commit. A backup that can't be removed is logged and the remaining portals
// are still handled, because the application and its portals are already in place.
void AppMigrationService::completeSearchExclusion(const Journal& journal, const std::string& journalFile,
                                                  const std::vector<std::string>& candidates) const {
    for (const auto& p : journal.portals) {
        // Read once: a backup gone since (or never there) leaves nothing to remove.
        if (const auto backup = FileIdentity::tryRead(p.backup)) {
            try {
                // When the backup's identity differs from the recorded one,
                // recoveredPortalIdentity decides. If it finds no match it returns the recorded
                // identity, on which the removal refuses and the backup is kept.
                removeExclusionOwnedItem(p.backup,
                                         *backup == p.identity ? p.identity : recoveredPortalIdentity(p, journal.source));
            } catch (const std::exception& e) {
                logFailure("已完成转换，入口备份清理失败", &e, {{"backup", p.backup}});
            }
        }
        ::rmdir(p.stageFolder().c_str());
        // Gone for good before the journal is: a cut must not bring back a
        // stage folder that no journal accounts for any more.
        syncPortalFolder(p.local);
        refreshLaunchServices(p.local);
        NotificationCenter::defaultCenter().post(AppPortalMaintenance::presentationDidChange, p.local);
    }
    faultPoint("exclusion.completed");
    // The journal goes only after every portal was handled, so a run cut off earlier still has its
    // record.
    ignoreFailure<Error>([&] {
        if (::unlink(journalFile.c_str()) == 0) DurableFile::syncDirectory(path_components::parent(journalFile));
    });
    if (homebrewRouting_) {
        auto routing = homebrewRouting_;
        // Goes through the candidates and not just the switched portals, so an absent entry with a
        // saved registration is also paired with the new destination. One failure does not stop
        // the others.
        for (const auto& candidate : candidates) {
            try {
                if (routing->savedRegistration(candidate))
                    routing->registerPair(candidate, journal.destination, [routing] { return routing->inventory(); });
            } catch (const std::exception& e) {
                logFailure("更新 Homebrew 应用位置失败", &e, {{"app", candidate}});
            }
        }
    }
}

// The identity the rollback and the recovery accept for an old portal that a
// restart may show under another device number: its own, when the object
// with the recorded inode still is a portal of the application.
FileIdentity AppMigrationService::recoveredPortalIdentity(const Journal::Portal& portal, const std::string& source) {
    // If inode 812 was recorded and the entry now reads as inode 812 on another device, the
    // identity just read is returned, provided the entry is still a portal of the source. Without
    // such an entry the recorded identity comes back, and a comparison with a different object
    // still fails.
    for (const auto& path : {portal.local, portal.backup}) {
        auto id = FileIdentity::tryRead(path);
        if (id && id->inode == portal.identity.inode && localPortalKind(path, source)) return *id;
    }
    return portal.identity;
}

// Restores the portals, then the application, then its protection, and removes staged items last.
// A failed restore does not stop the others, but it keeps the journal. After a complete undo the
// original exception is rethrown; otherwise the caller gets an error naming the journal.
void AppMigrationService::rollBackSearchExclusion(const Journal& journal, const std::string& journalFile,
                                                  bool externalMoved, const std::vector<size_t>& moved,
                                                  const std::map<std::string, FileIdentity>& installed,
                                                  const std::map<std::string, FileIdentity>& staged,
                                                  const std::vector<std::string>& createdStageFolders,
                                                  const std::exception& cause) const {
    logFailure("应用索引排除转换失败，开始回滚", &cause, {{"source", journal.source}, {"journal", journalFile}});
    bool restoreFailed = false;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const auto& p = journal.portals[*it];
        try {
            // A portal that was set aside but not yet replaced has no entry in installed, so only
            // its backup needs to be renamed back.
            if (auto found = installed.find(p.local); found != installed.end())
                removeExclusionOwnedItem(p.local, found->second);
            recheckWriterAdmission();
            AppTransferRename::moveExclusively(p.backup, p.local);
            faultPoint("exclusion.rollback.portalRestored");
        } catch (const std::exception& e) {
            logFailure("恢复原应用入口失败，保留恢复记录", &e, {{"backup", p.backup}});
            restoreFailed = true;
        }
    }
    if (externalMoved) {
        try {
            // Only the recorded application is moved back. Another object at the destination, or
            // none at all, counts as a failed restore.
            if (FileIdentity::tryRead(journal.destination) != journal.sourceIdentity) throw Service::failure(kConflict);
            recheckWriterAdmission();
            AppTransferRename::moveExclusively(journal.destination, journal.source);
            faultPoint("exclusion.rollback.moved");
        } catch (const std::exception& e) {
            logFailure("恢复外部应用位置失败，保留恢复记录", &e, {{"journal", journalFile}});
            restoreFailed = true;
        }
    }
    try {
        // The protection is resumed only when the recorded application really stands at its source
        // again, so it is not applied to something else at that path.
        if (journal.updateProtectionRelocation && FileIdentity::tryRead(journal.source) == journal.sourceIdentity) {
            recheckWriterAdmission();
            AppUpdateProtectionStore(*transferStore_).resume(journal.source, true);
        }
    } catch (const std::exception&) {
        throw Service::failure(kJournal, {journalFile});
    }
    // Must come before the stage folders are touched: after a failed restore, one of them may hold
    // the only copy of an original portal.
    if (restoreFailed) throw Service::failure(kJournal, {journalFile});
    bool cleanupFailed = false;
    for (const auto& [stage, id] : staged) {
        try {
            removeExclusionOwnedItem(stage, id);
        } catch (const std::exception&) {
            cleanupFailed = true;
        }
    }
    // rmdir takes only empty folders, so an unexpected leftover survives and the journal is kept
    // with it.
    for (const auto& folder : createdStageFolders)
        if (::rmdir(folder.c_str()) != 0) cleanupFailed = true;
    if (cleanupFailed) throw Service::failure(kJournal, {journalFile});
    // The restored entries are synced before the journal is unlinked, so that a power cut is less
    // likely to lose the undo together with its record.
    for (const auto& p : journal.portals) syncPortalFolder(p.local);
    ignoreFailure<Error>([&] {
        if (::unlink(journalFile.c_str()) == 0) DurableFile::syncDirectory(path_components::parent(journalFile));
    });
    // Called while the failure is being handled: it goes on unchanged.
    throw;
}

}  // namespace moorwick
