// Helpers every step of a transfer uses: paths, progress, checkpoints,
// manifests, the baseline and signature checks, and the update protection
// lifted for the move.
#include "apps/transfer/AppTransferSteps.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/portable/TextKey.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace moorwick {

std::string AppTransferSteps::parentOf(const std::string& path) { return path_components::parent(path); }
std::string AppTransferSteps::lastComponentOf(const std::string& path) { return path_components::lastComponent(path); }

// Does nothing when the session has no progress to report to. An empty detail or title is passed
// on as empty instead of being looked up as a text to translate, and currentFile goes through
// untranslated because it is a name or path.
void AppTransferSteps::reportStage(DataTransferStage stage, const std::string& detail, const std::string& currentFile,
                                   const std::string& title) {
    if (auto progress = DataTransferSession::progress())
        progress->begin(stage, detail.empty() ? "" : localized(detail), currentFile, title.empty() ? "" : localized(title));
}

// The fault point comes before the hook, so a process ended there never reaches the hook. The
// record is handed over as it stands in memory, which may be ahead of or behind what the journal
// has saved.
void AppTransferSteps::checkpoint(const AppTransferTransaction& t, Checkpoint point, const AppTransferRecord& record) {
    // Every checkpoint is also a place where a crash test may end the process.
    faultPoint(std::string("transfer.") + AppTransferHooks::rawValue(point));
    if (t.config_.hooks.checkpoint) t.config_.hooks.checkpoint(point, record);
}

// Captures the identity of whatever is at the path now and throws if it is not the recorded
// object. Other steps call it again after a lookup to learn whether the path was replaced
// meanwhile.
void AppTransferSteps::requireIdentity(const std::string& path, const DataPathIdentity& recorded) {
    if (!recorded.matchesFilesystemObject(DataPathIdentity::capture(path))) throw failure(kPathChanged, path);
}

// The candidate keeps the destination's own name inside the stage folder: stage /V/stage and
// destination /V/Foo.app give /V/stage/Foo.app.
std::string AppTransferSteps::candidatePath(const AppTransferRecord& record) {
    return path_components::appending(record.stagePath, lastComponentOf(record.destinationPath));
}

std::string AppTransferSteps::writerDataDirectory(const AppTransferTransaction& t) {
    return parentOf(t.store().directoryPath());
}

AppTransferBaseline AppTransferSteps::manifest(AppTransferTransaction& t, const AppTransferRecord& record,
                                               const std::string& name) {
    return t.store().readBaseline(record.operationID, name);
}

// False does not mean that a check failed. It is also the answer after a copy was checked against
// its tree and after a link matched, while a changed link is thrown as an error. Only the
// verifyUnchanged calls supply a result of their own.
bool AppTransferSteps::verify(const AppTransferBaseline& baseline, const std::string& path, bool unchanged,
                              DataTransferVerification purpose) {
    if (baseline.tree) {
        if (!unchanged) {
            TreeCopySession::verifiedCopySnapshot(path, *baseline.tree, TreeCopyProfile::appBundle, purpose);
            return false;
        }
        // When the baseline recorded a volume, that volume takes part in the comparison as well as
        // the tree.
        if (baseline.volumeUUID)
            return TreeCopySession::verifyUnchanged(path, *baseline.tree, *baseline.volumeUUID, TreeCopyProfile::appBundle,
                                                    purpose);
        return TreeCopySession::verifyUnchanged(path, *baseline.tree, TreeCopyProfile::appBundle, purpose);
    }
    if (baseline.linkIdentity && baseline.linkTarget) {
        requireIdentity(path, *baseline.linkIdentity);
        char target[PATH_MAX];
        // readlink adds no terminating zero, so the text must be built from the returned length.
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0) throw lastPosixError(path);
        if (std::string(target, static_cast<size_t>(n)) != *baseline.linkTarget) throw failure("链接内容已改变，未清理。", path);
        return false;
    }
    // A baseline with neither a tree nor both halves of a link gives nothing to compare with, so
    // it is reported as a corrupt file instead of passing.
    throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "属性列表格式无效：%@", {path});
}

// Unsigned code and an unsuitable format are plain answers and give false. Any other failure to
// open the code throws, because recordSourceSeals would otherwise store false and verifySignatures
// would then skip the bundle for good.
bool AppTransferSteps::signatureIsValid(const std::string& bundle) {
    using namespace codesigning;
    namespace status = codesigning::status;
    std::optional<StaticCode> code;
    Status created = StaticCode::create(bundle, code);
    if (created == status::unsignedCode || created == status::badObjectFormat) return false;
    if (created != status::ok || !code) throw failure("无法读取应用签名状态，未切换应用。", bundle);
    // Every architecture and all nested code must pass under strict rules. Here any status but ok
    // gives false and nothing is thrown.
    return code->checkValidity(StaticCode::checkAllArchitectures | StaticCode::checkNestedCode | StaticCode::strictValidate)
               .status == status::ok;
}

// Holds the new location only to what the source could do: a bundle recorded as invalid before the
// copy is skipped. Keys are relative to the application, and the empty key is the application
// itself, so "Contents/B.app" under root /V/Foo.app checks /V/Foo.app/Contents/B.app.
void AppTransferSteps::verifySignatures(const AppTransferRecord& record, const std::string& root) {
    for (const auto& [relative, mustPass] : record.signatureChecks) {
        if (!mustPass) continue;
        std::string bundle = relative.empty() ? root : path_components::appending(root, relative);
        reportStage(DataTransferStage::verifying, "正在确认新位置的应用仍能通过原有签名检查；大型应用可能需要一些时间。",
                    relative.empty() ? record.appName : relative, "正在检查新位置的应用签名");
        if (!signatureIsValid(bundle)) throw failure("目标应用未通过原有签名校验，原件已保留。", bundle);
    }
}

// Runs first on the calling thread and second on a new one, and returns only when both have ended.
// What they throw is handed back, not rethrown, so the caller has to look at both halves of the
// pair; a null half means that side finished.
std::pair<std::exception_ptr, std::exception_ptr> AppTransferSteps::besideEachOther(
    const std::function<void()>& first, const std::function<void()>& second) {
    TaskContext context = TaskContext::capture();
    // The second task gets a context without progress, so only the calling thread keeps the one it
    // had.
    context.progress = nullptr;
    std::exception_ptr secondError;
    std::thread other = startThread(std::move(context), [&] {
        try {
            // An exception that left a thread's function would end the process, so it is caught
            // here and carried across.
            second();
        } catch (...) {
            secondError = std::current_exception();
        }
    });
    std::exception_ptr firstError;
    try {
        // The error is held back so that join is always reached: destroying a thread that is still
        // joinable ends the process.
        first();
    } catch (...) {
        firstError = std::current_exception();
    }
    // secondError is written by the other thread and may be read only after this join.
    other.join();
    return {firstError, secondError};
}

// With onlyMissing, a path that already has an entry in signatureChecks is skipped. That entry is
// made by recordSourceSeals, not here, so this must run before the seals are recorded for the
// facts to be taken.
void AppTransferSteps::recordSignatureFacts(AppTransferTransaction& t, Journal& journal, bool onlyMissing) {
    AppTransferRecord& record = journal.record;
    bool changed = false;
    for (const auto& p : record.applicationPaths) {
        if (onlyMissing && record.signatureChecks.count(p)) continue;
        std::string bundle = p.empty() ? record.sourcePath : path_components::appending(record.sourcePath, p);
        const auto& facts = t.config_.facts;
        if (facts.reconcileCommittedMetadata) facts.reconcileCommittedMetadata(bundle, t.store());
        if (facts.currentFact) {
            // An attempt resumed before its seals were checked has the facts
            // of its bundles already: they are taken again, not twice.
            std::erase_if(record.signatureRelocations, [&](const auto& r) { return r.relativePath == p; });
            if (auto fact = facts.currentFact(bundle)) record.signatureRelocations.push_back({p, *fact});
        }
        changed = true;
    }
    // Without onlyMissing the changes stay in memory, and saving the journal is left to the
    // caller.
    if (onlyMissing && changed) journal.save();
}

// Presence of an entry is what counts, so a recorded false is kept and not checked again on a
// resumed attempt.
void AppTransferSteps::recordSourceSeals(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    bool changed = false;
    for (const auto& p : record.applicationPaths) {
        if (record.signatureChecks.count(p)) continue;
        std::string bundle = p.empty() ? record.sourcePath : path_components::appending(record.sourcePath, p);
        reportStage(DataTransferStage::verifying, "正在记录原应用的签名状态，后续会确认原本有效的签名在复制后仍然有效。",
                    lastComponentOf(bundle), "正在检查原应用签名");
        // The check runs before the entry is created. If it throws, the path stays unrecorded and
        // the next attempt checks it again.
        record.signatureChecks[p] = signatureIsValid(bundle);
        changed = true;
    }
    if (!changed) return;
    // Saved before the checkpoint, so a process ended there finds the seals on disk when it
    // resumes.
    journal.save();
    checkpoint(t, Checkpoint::sourceSealChecked, record);
}

// MARK: - update protection around the move

void AppTransferSteps::adoptLegacyLockIfNeeded(AppTransferTransaction& t, const AppTransferRecord& record) {
    if (record.direction != AppTransferRecord::Direction::restore) return;
    bool managed = t.config_.portalMatches && AppTransferStore::exists(record.destinationPath) &&
                   t.config_.portalMatches(record.destinationPath, record.sourcePath);
    AppUpdateProtectionAdoption evidence;
    if (managed) evidence.managedLocalEntry = record.destinationPath;
    AppTransferStore::Section section(t.store());
    t.protection().adoptLegacyLock(record.sourcePath, evidence);
}

// A missing source entry is acceptable until the record says the source protection was suspended;
// from then on it is needed to know what was lifted. An entry that is present must agree in both
// path and identity, and one for the destination is valid only if the record knew of an existing
// item there.
void AppTransferSteps::validateProtectionRecovery(const AppTransferProtectionRecovery& recovery,
                                                  const AppTransferRecord& record) {
    const char* text = textKey("应用更新保护来源无法确认。");
    if (record.sourceProtectionSuspended && !recovery.source) throw failure(text, record.sourcePath);
    if (recovery.source && (recovery.source->path != record.sourcePath ||
                            !recovery.source->identity.matchesFilesystemObject(record.sourceIdentity)))
        throw failure(text, record.sourcePath);
    if (const auto& existing = recovery.existingDestination) {
        if (existing->path != record.destinationPath || !record.existingDestinationIdentity ||
            !existing->identity.matchesFilesystemObject(*record.existingDestinationIdentity))
            throw failure(text, record.destinationPath);
    }
}

AppTransferProtectionRecovery AppTransferSteps::captureProtectionRecovery(AppTransferTransaction& t,
                                                                          const AppTransferRecord& record) {
    adoptLegacyLockIfNeeded(t, record);
    AppTransferProtectionRecovery recovery;
    // The identity is checked before and after each lookup, so the protection found belongs to the
    // object the transfer recorded and not to one that took its path in between.
    requireIdentity(record.sourcePath, record.sourceIdentity);
    {
        // The inner scope releases the store before the identity is captured again.
        AppTransferStore::Section section(t.store());
        recovery.source = t.protection().matchingRecord(record.sourcePath);
    }
    requireIdentity(record.sourcePath, record.sourceIdentity);
    if (record.existingDestinationIdentity) {
        requireIdentity(record.destinationPath, *record.existingDestinationIdentity);
        {
            AppTransferStore::Section section(t.store());
            recovery.existingDestination = t.protection().matchingRecord(record.destinationPath);
        }
        requireIdentity(record.destinationPath, *record.existingDestinationIdentity);
    }
    validateProtectionRecovery(recovery, record);
    return recovery;
}

// The first call captures the recovery and saves it; later calls reuse the saved one after
// validating it, so a resumed transfer does not mistake protection it has already lifted for
// protection that never existed.
AppTransferProtectionRecovery AppTransferSteps::protectionRecovery(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    if (!record.protectionRecovery) {
        record.protectionRecovery = captureProtectionRecovery(t, record);
        journal.save();
        return *record.protectionRecovery;
    }
    // One case is captured afresh: the saved recovery has no source entry, yet the source now
    // carries the immutable flag. If the flags cannot be read, the saved recovery stands.
    uint32_t flags = 0;
    if (!record.protectionRecovery->source && file_flags::getAt(record.sourcePath, flags) == 0 &&
        file_flags::isImmutable(flags)) {
        adoptLegacyLockIfNeeded(t, record);
        record.protectionRecovery = captureProtectionRecovery(t, record);
        journal.save();
    }
    validateProtectionRecovery(*record.protectionRecovery, record);
    return *record.protectionRecovery;
}

// The recovery is in the journal before anything is lifted, so an interrupted run still knows what
// to put back. Each suspension holds the store only for its own call, and the checkpoints run
// after it is released.
void AppTransferSteps::suspendPreparationProtection(AppTransferTransaction& t, Journal& journal) {
    AppTransferProtectionRecovery recovery = protectionRecovery(t, journal);
    AppTransferRecord& record = journal.record;
    if (recovery.source) {
        {
            AppTransferStore::Section section(t.store());
            t.protection().suspendForExchange(*recovery.source, record.sourcePath);
        }
        checkpoint(t, Checkpoint::sourceProtectionSuspended, record);
        // Set after the checkpoint, which therefore still sees the earlier value, and written to
        // disk by the one save below.
        record.sourceProtectionSuspended = true;
    }
    if (recovery.existingDestination) {
        {
            AppTransferStore::Section section(t.store());
            t.protection().suspendForExchange(*recovery.existingDestination, record.destinationPath);
        }
        checkpoint(t, Checkpoint::destinationProtectionSuspended, record);
    }
    journal.save();
    // Updater caches are prepared only when the destination will not be protected, and after the
    // journal is saved.
    if (!record.protectDestination && t.config_.prepareUpdaterCaches)
        t.config_.prepareUpdaterCaches(record.sourcePath, record.usesFolderOperation);
}

}  // namespace moorwick
