// Running one rollback: ShipIt and the application are quieted, the
// previous application is put back at the relocated target through a
// staging copy and one exchange, the portal is refreshed, and what the
// update left is removed, each path only while it is still the object the
// record lists. A manual rollback undoes an update on the user's request;
// an automatic one removes a download whose signature was refused twice.
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "platform/files/DurableFile.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UnicodeText.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "stub-launcher/shared/ApplicationLaunchGate.hpp"
#include "updates/shipit/ShipItRecoverySupport.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

using namespace shipit_support;

namespace {

using RollbackCase = ShipItUpdateRecovery::RollbackError::Case;

[[noreturn]] void fail(RollbackCase c) { throw ShipItUpdateRecovery::RollbackError(c); }

// Duplicates are found by comparing standardized spellings, and the standardized spelling is what
// gets stored. cleanRollback looks paths up in that form later.
void addOnce(std::vector<std::string>& paths, const std::string& path) {
    const std::string p = standardized(path);
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
}

// Gives the lock back on scope exit, also when fail or an action throws halfway, so a refused
// rollback does not keep later runs out.
struct HeldLock {
    std::unique_ptr<OperationLock> lock;
    ~HeldLock() {
        if (lock) lock->release();
    }
};

std::unique_ptr<OperationLock> takeLock(const ShipItUpdateRecovery& recovery) {
    auto lock = recovery.makeOperationLock();
    if (!lock->tryAcquire()) fail(RollbackCase::busy);
    return lock;
}

}  // namespace

// Checks identity first, then version, and leaves the signature to requireRestoredApplication. A
// record without installedIdentity fails too, so this passes only after restorePreviousApplication
// has set it, in this run or an earlier one.
void ShipItUpdateRecovery::requireTargetIsRestored(const Rollback& rollback) const {
    const std::string target = rollback.candidate.request.targetPath();
    if (!rollback.installedIdentity || !stillIs(*rollback.installedIdentity, target)) fail(RollbackCase::changed);
    if (!(versionOf(target) == rollback.version)) fail(RollbackCase::changed);
}

void ShipItUpdateRecovery::requireRestoredApplication(const Rollback& rollback) const {
    requireTargetIsRestored(rollback);
    actions().validate(rollback.candidate.request.targetPath(), rollback.candidate.request.bundleIdentifier);
}

// Works in two locked halves with the portal refresh between them: the first puts the previous
// application in place, the second checks everything again and removes leftovers. The record is
// saved along the way, so a repeated call continues where an earlier one stopped.
std::string ShipItUpdateRecovery::rollback(const Candidate& candidate, bool automatic, const Report& report) const {
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    if (!automatic) requestRollback(candidate);

    Rollback record;
    std::shared_ptr<ApplicationLaunchGate::Lease> lease;
    {
        HeldLock first{takeLock(*this)};
        first.lock->recheckWriterAdmission();
        // Held to the end: no portal may start the application meanwhile.
        lease = ApplicationLaunchGate::acquire(identifier, true, launchLocks());
        if (automatic && !exists(rollbackRecordPath(candidate))) fail(RollbackCase::changed);
        requireRollbackLocation(candidate);
        record = loadOrPrepareRollback(candidate, std::nullopt);
        if (automatic && !record.isAutomatic()) fail(RollbackCase::changed);
        // An earlier run finished the removal but stopped before its records were dealt with. The
        // application is checked once more and only the records are finished; nothing is quit,
        // moved or refreshed.
        if (record.cleaned()) {
            requireRestoredApplication(record);
            finishRollbackRecords(candidate);
            return record.versionText();
        }
        report(Step::waiting);
        const Activity activity = actions().busy(identifier, target);
        if (activity == Activity::updaterRunning) fail(RollbackCase::busy);
        const std::string source = standardized(record.source.url);
        if (!record.isAutomatic()) {
            // The installer job goes first: ShipIt waits for the application to exit before it
            // installs, so quitting first could set it off.
            actions().stopInstaller(candidate);
            actions().quit(identifier, target);
            if (source != target) actions().quit(identifier, source);
            // quit only asks, so the outcome is measured here. An application that stayed open
            // would otherwise have its bundle exchanged underneath it.
            if (actions().busy(identifier, target) != Activity::idle) fail(RollbackCase::applicationRunning);
        } else {
            // A refused download never asks the application to quit; it waits until it is idle.
            if (activity != Activity::idle) fail(RollbackCase::busy);
            if (source != target && actions().busy(identifier, source) != Activity::idle) fail(RollbackCase::busy);
            // Judged before the installer job is stopped, so a download that turns out to be new
            // or accepted leaves that job as it was.
            checkRejectedDownload(record);
            actions().stopInstaller(candidate);
            if (actions().busy(identifier, target) != Activity::idle) fail(RollbackCase::applicationRunning);
        }
        report(Step::rollingBack);
        restorePreviousApplication(record);
    }
    faultPoint("shipit.rollback.restored");
    report(Step::refreshing);
    actions().refresh(candidate.record);

    // The standard refresh action takes an OperationLock itself, so the first lock is released
    // before it and another is taken here. Other work may have run in between, which is why the
    // location and the application are checked again, and for an automatic run also idleness and
    // the download.
    HeldLock second{takeLock(*this)};
    requireRollbackLocation(candidate);
    requireRestoredApplication(record);
    if (record.isAutomatic()) {
        if (actions().busy(identifier, target) != Activity::idle) fail(RollbackCase::busy);
        checkRejectedDownload(record);
    }
    report(Step::cleaning);
    // Must come before cleanRollback: the standard action compares the state file with the
    // candidate's request bytes, and the cleanup can remove that file.
    if (present(candidate.statePath)) actions().clearInstallerState(candidate);
    cleanRollback(record);
    return record.versionText();
}

void ShipItUpdateRecovery::checkRejectedDownload(const Rollback& rollback) const {
    if (!rollback.rejectedUpdate) return;
    const Candidate& candidate = rollback.candidate;
    const std::string download = candidate.request.updatePath();
    const bool there = present(download);
    if (!there && rollback.cleanup) return;  // this rollback's own cleanup removed it
    if (there && stillIs(*rollback.rejectedUpdate, download)) {
        try {
            // The download is held against the previous application wherever that is now: at the
            // target once installedIdentity is set, at its source until then.
            verifyIncoming(candidate, rollback.installedIdentity ? candidate.request.targetPath() : rollback.source.url);
        } catch (const RejectedUpdate& refused) {
            // Only a refusal of the very object in the record confirms the rollback. A refusal of
            // another object is passed on to the caller.
            if (refused.identity() == *rollback.rejectedUpdate) return;
            throw;
        }
    }
    // Missing before any cleanup, replaced, or accepted now: the new download is judged afresh.
    if (!rollback.stageIdentity && !rollback.cleanup) {
        operationLock().recheckWriterAdmission();
        SignatureSnapshot::remove(rollbackRecordPath(candidate));
        fail(RollbackCase::newDownload);
    }
    fail(RollbackCase::changed);
}

void ShipItUpdateRecovery::restorePreviousApplication(Rollback& record) const {
    const Candidate& candidate = record.candidate;
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    const std::string stage = standardized(record.stage);
    const std::string source = standardized(record.source.url);
    // The same path text could lead into a different folder by now, and the rename or exchange
    // below would then act there.
    if (!stillIs(record.parentIdentity, parentOf(target))) fail(RollbackCase::changed);
    if (record.installedIdentity) {
        if (!stillIs(*record.installedIdentity, target)) fail(RollbackCase::changed);
        requireRestoredApplication(record);
        return;
    }
    // Tested before the stage is looked at. After an exchange the stage path holds the replaced
    // application, which does not match stageIdentity, so the stage check further down would end
    // with changed.
    if (record.stageIdentity && present(target) && stillIs(*record.stageIdentity, target)) {
        // The exchange of an earlier run happened but was not recorded.
        record.installedIdentity = record.stageIdentity;
        requireRestoredApplication(record);
        saveRollback(record);
        return;
    }
    if (!stillIs(record.source.identity, source)) fail(RollbackCase::changed);
    actions().validate(source, identifier);
    if (source == target) {
        // The update never replaced the application: nothing to move.
        record.installedIdentity = record.source.identity;
        requireRestoredApplication(record);
        saveRollback(record);
        return;
    }
    // What a run left when it stopped while copying. It is removed only if the record knows it,
    // and the copy starts over instead of continuing inside it.
    if (present(stage)) {
        if (!record.stageIdentity || !stillIs(*record.stageIdentity, stage)) fail(RollbackCase::changed);
        SignatureSnapshot::remove(stage);
    }
    // mkdir fails if the name is already in use, so the captured identity belongs to a folder
    // created here. Saving it before the copy starts lets a later run recognise a half-filled
    // stage as its own.
    if (::mkdir(stage.c_str(), 0755) != 0) throw posixAt(stage);
    record.stageIdentity = capture(stage);
    saveRollback(record);
    faultPoint("shipit.rollback.staged");
    SignatureSnapshot::copyContents(source, stage, true);
    actions().validate(stage, identifier);
    // Validation, sync and the cancellation check all come before the target is touched, so a
    // failure up to here leaves the application at the target as it was.
    DurableFileIO::syncTree(stage);
    TaskContext::checkCancellation();
    operationLock().recheckWriterAdmission();
    if (!present(target)) {
        // A missing target is accepted only if the record also had none before; one that has
        // vanished since counts as changed.
        if (record.targetBefore) fail(RollbackCase::changed);
        renameExclusive(stage, target);
    } else {
        if (!record.targetBefore || !stillIs(*record.targetBefore, target) || !ownsInstalledTarget(candidate))
            fail(RollbackCase::changed);
        // Afterwards the stage path holds the application that was at the target, which is why
        // automaticCleanupPaths accepts targetBefore there.
        exchange(stage, target);
    }
    // On the device before the record says the previous version is in place.
    DurableFile::syncDirectory(parentOf(target));
    faultPoint("shipit.rollback.exchanged");
    // Renaming or exchanging keeps a folder's identity, so the one captured for the stage now
    // describes the target. It is saved only after the application has passed validation in its
    // final place.
    record.installedIdentity = record.stageIdentity;
    requireRestoredApplication(record);
    saveRollback(record);
}

// The update cache folder the restored application names for itself in
// "Contents/Resources/app-update.yml". It is read only from the application
// now verified as the restored one, never from a bundle the update brought.
std::optional<std::string> ShipItUpdateRecovery::updateCacheName(const std::string& target) const {
    std::string bytes;
    try {
        bytes = SignatureRecordFile::read(target + "/Contents/Resources/app-update.yml", 1048576, false);
    } catch (const Error&) {
        return std::nullopt;  // no readable cache description: nothing of it is removed
    }
    if (bytes.size() > 32767 || !utf8_text::isValid(bytes)) return std::nullopt;
    size_t begin = 0;
    while (begin <= bytes.size()) {
        size_t end = bytes.find('\n', begin);
        const std::string line = bytes.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const std::string key = "updaterCacheDirName:";
        // The key counts only at the very start of a line, and the first match decides. For the
        // line updaterCacheDirName: "editor-updater" the rest is trimmed, the quotes at both ends
        // are dropped and editor-updater is returned.
        if (hasPrefix(line, key)) {
            std::string name = unicode_text::trimmedWhitespace(line.substr(key.size()));
            const size_t first = name.find_first_not_of("\"'");
            name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of("\"'") - first + 1);
            // The name is appended to the caches folder and the result is removed whole. Empty or
            // "." would mean the caches folder itself, ".." its parent, and a slash could lead
            // elsewhere, so these stop the rollback.
            if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") fail(RollbackCase::changed);
            return name;
        }
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> ShipItUpdateRecovery::rollbackCleanupPaths(const Candidate& candidate,
                                                                    const Rollback& saved) const {
    if (saved.isAutomatic()) return automaticCleanupPaths(candidate, saved);
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    std::vector<std::string> paths;
    addOnce(paths, cacheFolder(identifier));
    addOnce(paths, saved.stage);
    if (auto receipt = installationReceipt(candidate)) {
        addOnce(paths, receipt->stage);
        if (receipt->replacement) addOnce(paths, receipt->replacement->backup);
    }
    const std::string source = standardized(saved.source.url);
    if (source != target) {
        // A source without the app extension is listed itself. An application in a native
        // temporary folder takes that whole folder with it, while one anywhere else is listed
        // alone so that its neighbours stay.
        if (extensionOf(source) != "app") addOnce(paths, source);
        else if (isNativeTemporaryRoot(parentOf(source), identifier)) addOnce(paths, resolved(parentOf(source)));
        else addOnce(paths, source);
    }
    requireTargetIsRestored(saved);
    if (auto name = updateCacheName(target)) addOnce(paths, caches() + "/" + *name);
    const std::string temporary = resolved(temporaryFolder());
    // A folder that an earlier run removed would not turn up in a new search, so a saved list
    // supplies the temporary folders itself. Only direct children of the temporary folder with the
    // right prefix pass, for example com.example.editor.ShipIt.a1b2.
    if (saved.cleanup) {
        for (const auto& owned : *saved.cleanup)
            if (resolved(parentOf(owned.url)) == temporary && hasPrefix(nameOf(owned.url), identifier + ".ShipIt."))
                addOnce(paths, owned.url);
    } else {
        // ShipIt may name its temporary folder through a link; the folder itself is listed.
        for (const auto& application : nativeTemporaryApplications(candidate, false))
            addOnce(paths, resolved(parentOf(application)));
    }
    paths.erase(std::remove(paths.begin(), paths.end(), target), paths.end());
    return paths;
}

std::vector<std::string> ShipItUpdateRecovery::automaticCleanupPaths(const Candidate& candidate,
                                                                     const Rollback& saved) const {
    std::vector<std::string> paths;
    addOnce(paths, candidate.statePath);
    // An absent path is passed over and an unset identity is skipped. An object that matches none
    // of the given identities stops the whole cleanup instead of merely being left out.
    auto include = [&](const std::string& url, std::initializer_list<std::optional<DataPathIdentity>> identities) {
        if (!present(url)) return;
        const DataPathIdentity now = capture(url);
        for (const auto& identity : identities)
            if (identity && identity->matchesFilesystemObject(now)) {
                addOnce(paths, url);
                return;
            }
        fail(RollbackCase::changed);
    };
    include(candidate.request.updatePath(), {saved.rejectedUpdate});
    include(saved.stage, {saved.targetBefore, saved.stageIdentity});
    if (auto receipt = installationReceipt(candidate)) {
        std::optional<DataPathIdentity> replaced;
        if (receipt->replacement) replaced = receipt->replacement->identity;
        include(receipt->stage, {receipt->stageIdentity, replaced});
        if (receipt->replacement) include(receipt->replacement->backup, {replaced});
    }
    if (standardized(saved.source.url) != candidate.request.targetPath()) include(saved.source.url, {saved.source.identity});
    return paths;
}

void ShipItUpdateRecovery::cleanRollback(Rollback& record) const {
    const Candidate& candidate = record.candidate;
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    const std::string download = candidate.request.updatePath();
    // The list is built once and saved before the first removal. A repeated run works from the
    // saved identities, so something that appeared at one of these paths later is not captured as
    // a leftover of the update.
    if (!record.cleanup) {
        std::vector<OwnedPath> list;
        for (const auto& path : rollbackCleanupPaths(candidate, record)) {
            if (!present(path)) continue;
            if (resolved(path) != standardized(path)) fail(RollbackCase::changed);  // never remove through a link
            list.push_back(OwnedPath{path, capture(path)});
        }
        record.cleanup = std::move(list);
        saveRollback(record);
        faultPoint("shipit.rollback.listed");
    }
    const auto allowed = rollbackCleanupPaths(candidate, record);
    for (const auto& owned : *record.cleanup) {
        // Repeated before each removal: if the restored application has been replaced or damaged
        // meanwhile, the remaining files stay.
        requireRestoredApplication(record);
        if (!present(owned.url)) continue;
        // Being in the saved list is not enough; the path must also be in the set computed afresh
        // for this run.
        if (std::find(allowed.begin(), allowed.end(), standardized(owned.url)) == allowed.end()) fail(RollbackCase::changed);
        if (record.isAutomatic()) {
            requireRollbackLocation(candidate);
            if (standardized(owned.url) == download && !owned.identity.matchesFilesystemObject(*record.rejectedUpdate))
                fail(RollbackCase::changed);
        }
        if (!stillIs(owned.identity, owned.url)) fail(RollbackCase::changed);
        SignatureSnapshot::remove(owned.url);
        faultPoint("shipit.rollback.removed");
    }
    if (record.isAutomatic()) {
        // Empty folders the refused download leaves; what still holds anything stays.
        const std::string updateFolder = parentOf(download);
        // Only a folder named update.* beside the state file is tried. rmdir refuses a folder that
        // still has contents, so its result can be ignored.
        if (parentOf(updateFolder) == parentOf(candidate.statePath) && hasPrefix(nameOf(updateFolder), "update."))
            (void)::rmdir(updateFolder.c_str());
        const std::string sourceParent = parentOf(record.source.url);
        if (isNativeTemporaryRoot(sourceParent, identifier)) (void)::rmdir(sourceParent.c_str());
    }
    // Saved before the records are finished, so a run that stops in between leaves a record that
    // says the removal is done.
    record.cleanupComplete = true;
    saveRollback(record);
    faultPoint("shipit.rollback.cleaned");
    finishRollbackRecords(candidate);
}

}  // namespace moorwick
