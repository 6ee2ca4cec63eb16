// The driver of a transfer, from a saved record to the switched entry: the
// copy into the hidden stage, its verification, the publication at the
// destination, the portal, and the one swap the user sees.
#include "apps/transfer/AppTransferRename.hpp"
#include "apps/transfer/AppTransferSteps.hpp"
#include "platform/portable/FolderNames.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/files/FileSystemSync.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/files/FileSystem.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"

#include <cctype>
#include <exception>
#include <functional>
#include <thread>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

// The walks over the trees after the copy, in order, and what lies between
// them (a change made at a point is caught by the next walk of that tree):
// 1. the copy's re-check of its source (inside `TreeCopySession::copy`):
//    every node's status, attributes and digest against the snapshot the
//    copy read, beside the copy's forced write, so that the copy never
//    holds a state the source never had; then the `copied` point, the
//    owners and modes given back to the copy;
// 2. the source's seals (`recordSourceSeals`): names, kinds, modes, digests
//    and link targets of each bundle, recording which seals must hold after
//    the move (a record, not a check); then the `sourceSealChecked` point;
// 3. the copy against the source's snapshot (`verifiedCopySnapshot`), then
//    the copy's seals: anything missing, added or altered, owners and
//    modes as given back (modes left to the seal where the volume keeps
//    none), content by digest, a plain Finder file left to the seal; the
//    tree's scan becomes the copy's manifest. Moving back, the steps from
//    the `copied` point to here run while the copy is still being forced to
//    storage (`prepareCandidate` says why only then). Then the sync of what
//    was given back, the manifest and the `verified` phase journaled, the
//    `verified` point, a pause point and the `beforeSwitch` point;
// 4. the copy against its manifest, identities included, and the source
//    against its snapshot (`verifyCandidateAndSource`, side by side, on
//    every resumed attempt too): whatever changed either since it was
//    proven. The copy's seals hold while everything a seal reads holds,
//    which this walk compares: they are read again only where this run did
//    not prove them on the manifest's state, or where the walk passed over a
//    Finder file. Then, moving out,
//    the switch intent journaled, the `switchIntentSaved` point, the copy
//    published, the `destinationPublished` point, the portal, the
//    `portalPrepared` point;
// 5. moving out, the source once more (`verifySourceBeforeSwitch`): a change
//    since the last walk, right before the exchange; then the exchange, the
//    `entrySwitched` point, the commit journaled, the `committed` and
//    `beforeCleanup` points;
// 6. the old copy against the source's snapshot, node by node as its
//    removal reaches it (`cleanup`): a change after the switch keeps it.
// Apart from the copy and its seals in 3 and 4, the walks of one tree are
// parted by a point where it may change: none of them stands in for another.
AppTransferResult AppTransferTransaction::continueTransfer(Journal& journal, const Progress& progress) {
    using Steps = AppTransferSteps;
    AppTransferRecord& record = journal.record;
    const bool migrate = record.direction == AppTransferRecord::Direction::migrate;
    if (auto p = DataTransferSession::progress()) p->setDirectory(record.sourcePath, false);
    requireParents(record);
    if (observeActivation(record)) return Steps::finishCommitted(*this, journal);
    if (record.isSwitchComplete())
        throw AppTransferError("记录中的活动应用已被替换或磁盘尚未连接，保留所有旧副本。", record.activationPath());
    Steps::reportStage(DataTransferStage::preparing, "正在核对原应用的位置和运行状态，为复制及应用入口切换做准备。", "", "");
    Steps::requireIdentity(record.sourcePath, record.sourceIdentity);
    requireNotRunning(record.sourcePath, record.applicationPaths);
    if (record.existingDestinationIdentity && !record.hasExistingDestinationBaseline) {
        // A crash between saving the intent and recording the item to be
        // replaced leaves that item untouched: while it is still the object
        // the user confirmed and nothing was switched, it is recorded now.
        if (record.switchIntentRecorded || !AppTransferStore::exists(record.destinationPath) ||
            !record.existingDestinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(record.destinationPath)))
            throw AppTransferError("替换目标的初始核验记录尚未保存，已保留双方；请取消此尝试后重新选择目标。", record.destinationPath);
        store_.writeBaseline(captureBaseline(record.destinationPath, true), "existing", record.operationID);
        record.hasExistingDestinationBaseline = true;
        journal.save();
    }
    Steps::recordSignatureFacts(*this, journal, true);
    if (!record.hasCandidateBaseline) Steps::prepareCandidate(*this, journal, progress);
    // A copy made and proven before its source's seals were recorded (an
    // older record) has them checked now, from the bundle itself.
    Steps::recordSourceSeals(*this, journal);

    const std::string candidate = Steps::candidateIsPublished(record) ? record.destinationPath : Steps::candidatePath(record);
    // The copy and its source are checked once, side by side, after the
    // last step before the switch: whatever changed either of them up to
    // here is caught, as by the copy's check and then the source's.
    requireNotRunning(record.sourcePath, record.applicationPaths);
    MigrationExecution::checkpoint();
    Steps::checkpoint(*this, AppTransferHooks::Checkpoint::beforeSwitch, record);
    Steps::verifyCandidateAndSource(*this, journal, candidate);
    requireNotRunning(record.sourcePath, record.applicationPaths);
    const char* switchingDetail = migrate ? textKey("应用文件已检查，正在将本地入口连接到外置盘上的应用，并保存记录。")
                                          : textKey("应用文件已检查，正在将应用放回本地并更新入口及记录。");
    Steps::reportStage(DataTransferStage::switching, switchingDetail, "", "正在切换应用位置");
    record.phase = AppTransferRecord::Phase::switching;
    record.switchIntentRecorded = true;
    journal.save();
    faultPoint("transfer.switchIntentSaved");

    if (migrate) {
        Steps::publishExternalCandidate(*this, journal);
        Steps::preparePortal(*this, journal);
        Steps::verifySourceBeforeSwitch(*this, journal);
        requireNotRunning(record.sourcePath, record.applicationPaths);
        MigrationExecution::checkpoint();
        if (!record.portalStagePath || !record.portalIdentity)
            throw AppTransferError("本地入口暂存记录不完整。", record.sourcePath);
        const std::string portal = *record.stagedPortalPath();
        Steps::requireIdentity(portal, *record.portalIdentity);
        if (!config_.portalMatches || !config_.portalMatches(portal, record.destinationPath))
            throw AppTransferError("暂存入口已改变，未切换应用。", portal);
        WriterAdmission::recheck(Steps::writerDataDirectory(*this));
        Steps::reportStage(DataTransferStage::switching, switchingDetail, "", "正在切换应用位置");
        try {
            config_.hooks.exchange(record.sourcePath, portal);
        } catch (...) {
            std::exception_ptr swapError = std::current_exception();
            auto reason = Steps::authorizationReason(swapError, record.sourcePath, config_.allowsAdministratorPrompt,
                                                     static_cast<bool>(config_.hooks.administratorOperation));
            if (!reason) throw;
            PrivilegedAppTransfer::Request request;
            request.action = PrivilegedAppTransfer::Request::Action::exchange;
            request.sourceBaseline = Steps::manifest(*this, record, "source");
            request.candidateBaseline = Steps::manifest(*this, record, "candidate");
            request.portalBaseline = captureBaseline(portal, false);
            request.record = record;
            Steps::authorize(*this, std::move(request), *reason);
        }
    } else {
        Steps::verifyExistingDestination(*this, record);
        WriterAdmission::recheck(Steps::writerDataDirectory(*this));
        Steps::reportStage(DataTransferStage::switching, switchingDetail, "", "正在切换应用位置");
        const std::string staged = Steps::candidatePath(record);
        if (!record.existingDestinationIdentity) {
            AppTransferRename::moveExclusively(staged, record.destinationPath);
        } else {
            AppTransferRename::exchange(record.destinationPath, staged);
        }
    }
    Steps::checkpoint(*this, AppTransferHooks::Checkpoint::entrySwitched, record);
    return Steps::finishCommitted(*this, journal);
}

namespace {

bool isEmptyOwnFolder(const std::string& path) {
    struct stat st {};
    if (files::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    auto names = folder_names::list(path);
    return names && names->empty();
}

}  // namespace

void AppTransferSteps::ensureStage(AppTransferTransaction& t, Journal& journal, bool portal) {
    AppTransferRecord& record = journal.record;
    if (portal && !record.portalStagePath) throw Error(error_domain::cocoa, 514, "属性列表格式无效：%@", {record.sourcePath});
    const std::string stage = portal ? *record.portalStagePath : record.stagePath;
    std::optional<DataPathIdentity>& recorded = portal ? record.portalStageIdentity : record.stageIdentity;
    bool present = AppTransferStore::exists(stage);
    if (!present && !recorded) {
        AppTransferTransaction::requireParents(record);
        if (files::mkdir(stage.c_str(), 0700) != 0) throw lastPosixError(stage);
                checkpoint(t, Checkpoint::stageCreated, record);
        recorded = DataPathIdentity::capture(stage);
        journal.save();
        DurableFileIO::syncDirectory(parentOf(stage));
        return;
    }
    if (!present) throw failure("已登记的暂存目录不在原位置。", stage);
    if (!recorded) {
        // A crash between creating the folder and booking it leaves an empty
        // folder of this user under this transfer's own unique name: taking
        // it over loses nothing. Anything else there is kept and refused.
        if (!isEmptyOwnFolder(stage)) throw failure("暂存目录创建后未完成归属记账，可以取消此尝试并保留该目录。", stage);
        recorded = DataPathIdentity::capture(stage);
        journal.save();
        return;
    }
    requireIdentity(stage, *recorded);
}

namespace {

// One manifest made and encoded on a thread of its own, with the job's
// context; the thread is always joined, and its failure handed over by
// finish().
class CandidateManifestEncoding {
public:
    struct Made {
        AppTransferBaseline baseline;
        std::string bytes;  // its binaryPropertyList()
    };

    CandidateManifestEncoding() = default;
    CandidateManifestEncoding(const CandidateManifestEncoding&) = delete;
    CandidateManifestEncoding& operator=(const CandidateManifestEncoding&) = delete;
    ~CandidateManifestEncoding() {
        if (thread_.joinable()) thread_.join();
    }

    void start(std::function<AppTransferBaseline()> make) {
        TaskContext context = TaskContext::capture();
        context.progress = nullptr;
        thread_ = startThread(std::move(context), [this, make = std::move(make)] {
            try {
                made_.baseline = make();
                made_.bytes = made_.baseline.binaryPropertyList();
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }
    Made finish() {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(made_);
    }

private:
    std::thread thread_;
    Made made_;
    std::exception_ptr failure_;
};

}  // namespace

void AppTransferSteps::prepareCandidate(AppTransferTransaction& t, Journal& journal,
                                        const AppTransferTransaction::Progress& progress) {
    AppTransferRecord& record = journal.record;
    t.provenCopySeals_.reset();
    suspendPreparationProtection(t, journal);
    ensureStage(t, journal, false);
    cancelOwnedCandidate(t, journal);
    record.phase = AppTransferRecord::Phase::copying;
    record.hasSourceBaseline = false;
    record.candidateIdentity.reset();
    journal.save();

    const std::string candidate = candidatePath(record);
    TreeCopySession session(TreeCopyProfile::appBundle);
    TreeCopySession::CopyOptions options;
    options.finalDestination = record.destinationPath;
    options.validateRelocatedLinks = true;
    options.separatesExternalFileHardlinks = false;
    options.verifySourceAfterCopy = true;
    // The copy is proven once, below, after the owners and modes it must
    // show are given back: a check inside the copy as well would walk the
    // same tree twice for what that one proves (a change made to the copy
    // since it was made included). Its large files are still read back
    // beside its making, so that this proof takes their digests.
    options.verifyDestinationAfterCopy = false;
    options.readBackWhileCopying = true;
    // The copy hashes the bundle as it reads it: the source's baseline is
    // whole, and recorded, once the copy has read every file, before the
    // copy is forced to storage and re-checked. Until then the record holds
    // none (an interruption removes the booked copy and starts again).
    options.hashSourceWhileCopying = true;
    options.preparedHandler = [&](const TreeCopySnapshot& snapshot) {
        AppTransferBaseline baseline;
        baseline.tree = snapshot;
        baseline.volumeUUID = record.sourceIdentity.volumeUUID;
        t.store().writeBaseline(baseline, "source", record.operationID);
        record.hasSourceBaseline = true;
        journal.save();
        checkpoint(t, Checkpoint::sourceRecorded, record);
    };
    options.destinationCreatedHandler = [&](const DataPathIdentity& identity) {
        checkpoint(t, Checkpoint::candidateCreated, record);
        record.candidateIdentity = identity;
        journal.save();
    };
    options.progressHandler = progress;
    // The checks of the copy and of its source's seals read what the file
    // system holds, forced to storage or not, and nothing trusts the copy
    // before `verified`, journaled once both they and the forced write are
    // done. Moving back, they run on this thread while the copy is forced:
    // the copy is on this Mac's own disk, which no one pulls while the move
    // runs, and a kill or a power cut at a point they pass leaves the record
    // in `copying`, from which an attempt copies again. Moving out, the copy
    // is on the drive, and a drive pulled and plugged back at `copied` must
    // still hold the copy the move goes on to prove: there they follow the
    // forced write. Beside it, their own failure is not the copy's: it is
    // held until the copy is handed back, so that a failed forced write is
    // reported first, as when they ran after it, and leaves as it was thrown.
    const bool besideForcedWrite = record.direction == AppTransferRecord::Direction::restore;
    bool ownersChanged = false;
    bool modesChanged = false;
    bool provenFolder = false;
    CandidateManifestEncoding encoding;
    auto checkCopy = [&](const TreeCopySnapshot& copied) {
        checkpoint(t, Checkpoint::copied, record);
        // The walks after the copy are listed above `continueTransfer`. Here the
        // copy's seal is read after its first proof: the tree comparison lets
        // a broken seal pass where the copy's volume keeps no modes, or where a
        // plain Finder file was added, as the seal lets pass what it does not
        // cover (owners, most attributes): neither proves the other, so both run.
        // The seals of the source, checked against the digests the copy just
        // took: a seal that cannot be read stops the move here, the copy removed
        // by the next attempt as any unfinished candidate.
        record.signatureChecks.clear();
        const TreeCopySnapshot expected =
            restoreModes(t, record, candidate, restoreOwnership(t, record, candidate, copied, ownersChanged), modesChanged);
        recordSourceSeals(t, journal);
        // The copy's seal is checked right after its snapshot, not beside it:
        // most of the copy's small files are first read by whichever of the two
        // walks reaches them first, and side by side both walks met the same
        // files at the same moments and each read most of them. After the
        // snapshot's proof every file the seal reads is answered by the digest
        // memory, under the lease or the very status that proof read it with. A
        // failure of the snapshot's proof is reported first, as before.
        TreeCopySnapshot verified = TreeCopySession::verifiedCopySnapshot(candidate, expected, TreeCopyProfile::appBundle,
                                                                          DataTransferVerification::copyResult);
        // The copy as just proven to match its source is what every later check
        // holds it to: a change made to it since is caught by the next check
        // instead of being recorded as its state. Its manifest is made while the
        // seals are checked (nothing of it depends on them) and stored only once
        // they passed; a failure making it counts only after theirs, as if it
        // had been made afterwards.
        provenFolder = expected.excludedRootEntries.empty() && !verified.entries.empty() &&
                       verified.entries.kind(0) == TreeCopySnapshot::Entry::Kind::directory;
        if (provenFolder) {
            encoding.start([&candidate, scanned = std::move(verified)]() mutable {
                return AppTransferTransaction::baselineOfScan(candidate, std::move(scanned));
            });
        }
        {
            // The seals' check reports nothing of its own, as when it ran beside
            // the snapshot: the job's step stays the copy's check.
            TaskBinding<std::shared_ptr<DataTransferProgress>> quiet(&TaskContext::progress, nullptr);
            verifySignatures(record, candidate);
        }
        // What is left is the forced write, if it is still going.
        if (besideForcedWrite)
            reportStage(DataTransferStage::synchronizing, "应用文件和签名已检查，正在等待存储设备确认写入完成。", "", "");
    };
    std::exception_ptr checkFailure;
    if (besideForcedWrite) options.checkBesideForcedWrite(checkCopy, checkFailure);
    TreeCopySnapshot copied;
    try {
        copied = session.copy(record.sourcePath, candidate, options);
    } catch (const TreeCopyError& e) {
        // No retry makes the destination hold what it refused.
        if (destinationCannotHold(std::current_exception())) abandonUnholdableCopy(t, journal, std::current_exception());
        // Nor can a retry copy the application as the copy began reading it:
        // once the check of the source proves it changed while it was read,
        // the attempt ends as after a change once the copy is made.
        if (e.errorCase() == TreeCopyError::Case::sourceChanged ||
            e.errorCase() == TreeCopyError::Case::verificationFailed) {
            if (record.hasSourceBaseline) verifySourceBeforeSwitch(t, journal);
            else if (e.errorCase() == TreeCopyError::Case::sourceChanged)
                abandonChangedSource(t, journal, std::current_exception());
        }
        if (sourceRefusesCopy(std::current_exception())) abandonRefusedCopy(t, journal, std::current_exception());
        throw;
    } catch (...) {
        if (destinationCannotHold(std::current_exception())) abandonUnholdableCopy(t, journal, std::current_exception());
        if (sourceRefusesCopy(std::current_exception())) abandonRefusedCopy(t, journal, std::current_exception());
        throw;
    }
    if (checkFailure) std::rethrow_exception(checkFailure);
    if (!besideForcedWrite) checkCopy(copied);
    // The copy was forced to storage before it was handed back; only owners
    // and modes given back beside that may not be there yet. One sync of the candidate's volume
    // forces them, as forcing each file does, with one device flush instead
    // of one per file; a volume whose sync may skip files has every file
    // forced by itself. Without such a change the copy is already what
    // storage holds, and its verification above proved it the one copied.
    if (ownersChanged || modesChanged) {
        reportStage(DataTransferStage::synchronizing, "应用文件和签名已检查，正在等待存储设备确认写入完成。", "", "");
        DurableFileIO::syncTree(candidate, {}, false,
                                fs_sync::syncCoversEveryFile(candidate) ? TreeSyncBarrier::fileSystem
                                                                        : TreeSyncBarrier::everyFile);
    }
    if (provenFolder) {
        auto made = encoding.finish();
        t.store().writeEncodedBaseline(made.bytes, std::move(made.baseline), "candidate", record.operationID);
    } else {
        t.store().writeBaseline(t.captureBaseline(candidate, true), "candidate", record.operationID);
    }
    record.hasCandidateBaseline = true;
    record.phase = AppTransferRecord::Phase::verified;
    record.recoverableReason.reset();
    journal.save();
    // The seals passed beside the very scan the manifest holds (a manifest
    // captured afterwards is another reading, whose seals were never checked).
    if (provenFolder) t.provenCopySeals_ = AppTransferTransaction::ProvenCopySeals{record.operationID, record.signatureChecks};
    checkpoint(t, Checkpoint::verified, record);
}

void AppTransferSteps::verifySource(AppTransferTransaction& t, const AppTransferRecord& record) {
    requireIdentity(record.sourcePath, record.sourceIdentity);
    verify(manifest(t, record, "source"), record.sourcePath, true, DataTransferVerification::sourceUnchanged);
}

void AppTransferSteps::verifySourceBeforeSwitch(AppTransferTransaction& t, Journal& journal) {
    try {
        verifySource(t, journal.record);
    } catch (...) {
        settleSourceCheck(t, journal, std::current_exception());
    }
}

void AppTransferSteps::settleSourceCheck(AppTransferTransaction& t, Journal& journal, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TreeCopyError& e) {
        if (e.errorCase() != TreeCopyError::Case::sourceChanged && e.errorCase() != TreeCopyError::Case::verificationFailed)
            throw;
        abandonChangedSource(t, journal, std::current_exception());
    }
}

bool AppTransferSteps::originalStandsInPlace(const AppTransferRecord& record) {
    struct stat st {};
    if (files::lstat(record.sourcePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    bool same = false;
    ignoreFailure<std::exception>(
        [&] { same = record.sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(record.sourcePath)); });
    return same;
}

// The copy no longer shows the application the user has: no retry can pass
// the check that failed, so the attempt ends here rather than at every
// start. Ending it is journaled first (phase cancelled, which no new move
// resumes), so that an interruption of the clean-up is finished by the next
// pass; the changed original is never touched.
void AppTransferSteps::abandonChangedSource(AppTransferTransaction& t, Journal& journal, const std::exception_ptr& change) {
    AppTransferRecord& record = journal.record;
    bool switched = record.isSwitchComplete();
    // An activation that cannot be observed is treated as not observed.
    ignoreFailure<std::exception>([&] { switched = switched || t.observeActivation(record); });
    if (switched || !originalStandsInPlace(record)) std::rethrow_exception(change);
    const std::string reason = describeError(change);
    record.phase = AppTransferRecord::Phase::cancelled;
    record.recoverableReason = reason;
    journal.save();
    AppLogger::shared().logContext("应用在复制后已改变，本次转移已结束",
                                   {{"operation_id", record.operationID},
                                    {"direction", AppTransferRecord::rawValue(record.direction)},
                                    {"source_path", record.sourcePath},
                                    {"reason", reason}},
                                   LogLevel::warn);
    std::vector<std::string> texts{textKey("应用在复制后被修改，本次移动已结束，修改后的应用保留在原位置。")};
    std::string details = record.sourcePath + "\n" + reason;
    try {
        // A copy the change cut short has no baseline of its own: it goes as
        // the booked copy of this attempt's own stage.
        if (!record.hasCandidateBaseline) cancelOwnedCandidate(t, journal);
        reconcileCancelled(t, journal);
        texts.push_back(record.unclaimedPaths.empty() ? textKey("为本次移动制作的副本已清除，可以重新移动以复制当前的应用。")
                                                      : textKey("无法确认归属的暂存对象已保留并列出，可以重新移动以复制当前的应用。"));
    } catch (...) {
        texts.push_back(textKey("为本次移动制作的副本未能全部清除，下次启动时会继续清理。"));
        details += "\n" + describeError(std::current_exception());
    }
    throw AppTransferError(std::move(texts), details);
}

void AppTransferSteps::verifyExistingDestination(AppTransferTransaction& t, const AppTransferRecord& record) {
    const std::string& d = record.destinationPath;
    if (!record.existingDestinationIdentity) {
        if (AppTransferStore::exists(d)) throw failure("目标位置出现了其他对象，未覆盖。", d);
        return;
    }
    requireIdentity(d, *record.existingDestinationIdentity);
    verify(manifest(t, record, "existing"), d, true, DataTransferVerification::existingDestinationApplication);
}

bool AppTransferSteps::candidateIsPublished(const AppTransferRecord& record) {
    if (record.direction != AppTransferRecord::Direction::migrate || !record.switchIntentRecorded ||
        !record.candidateIdentity)
        return false;
    if (!AppTransferStore::exists(record.destinationPath)) return false;
    return record.candidateIdentity->matchesFilesystemObject(DataPathIdentity::capture(record.destinationPath));
}

void AppTransferSteps::publishExternalCandidate(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    if (candidateIsPublished(record)) return;
    verifyExistingDestination(t, record);
    WriterAdmission::recheck(writerDataDirectory(t));
    const std::string candidate = candidatePath(record);
    if (!record.existingDestinationIdentity) {
        AppTransferRename::moveExclusively(candidate, record.destinationPath);
    } else {
        AppTransferRename::exchange(record.destinationPath, candidate);
    }
    DurableFileIO::syncDirectory(parentOf(record.destinationPath));
    syncStageIfPresent(record.stagePath, record.stageIdentity, record);
    checkpoint(t, Checkpoint::destinationPublished, record);
}

void AppTransferSteps::verifyCandidateAndSource(AppTransferTransaction& t, Journal& journal, const std::string& candidate) {
    const AppTransferRecord& record = journal.record;
    // The manifests are read here, where the store is this thread's; the
    // checks beside each other only read the trees.
    if (!record.candidateIdentity) throw failure("候选副本身份记录缺失。", candidate);
    const AppTransferBaseline copied = manifest(t, record, "candidate");
    const bool sealsProvenOnManifest = t.provenCopySeals_ && t.provenCopySeals_->operationID == record.operationID &&
                                       t.provenCopySeals_->checks == record.signatureChecks && copied.tree &&
                                       !copied.tree->contentDigestsPending;
    std::exception_ptr unreadSource;
    AppTransferBaseline original;
    try {
        original = manifest(t, record, "source");
    } catch (...) {
        unreadSource = std::current_exception();
    }
    auto [copyFailure, sourceFailure] = besideEachOther(
        [&] {
            requireIdentity(candidate, *record.candidateIdentity);
            // A copy whose seals this run proved on the state its manifest
            // holds keeps them while it keeps that state: a seal reads the
            // names, kinds, contents, modes and link targets of its bundle
            // and, through them, its nested code and its own signature, each
            // of which the tree's comparison with its manifest holds to what
            // it was, and reads nothing outside the bundle, nor the clock. So
            // the one walk of the tree proves both, unless it passed over a
            // plain Finder file, which the comparison leaves out and a seal
            // counts as a file added: then the seals are read again.
            if (sealsProvenOnManifest) {
                if (!verify(copied, candidate, true, DataTransferVerification::relocatedApplication))
                    verifySignatures(record, candidate);
                return;
            }
            // The tree against its manifest beside its seal: both are read
            // only, and the tree's failure is reported first, as when it ran first.
            auto [treeFailure, sealFailure] = besideEachOther(
                [&] { verify(copied, candidate, true, DataTransferVerification::relocatedApplication); },
                [&] { verifySignatures(record, candidate); });
            if (treeFailure) std::rethrow_exception(treeFailure);
            if (sealFailure) std::rethrow_exception(sealFailure);
        },
        [&] {
            requireIdentity(record.sourcePath, record.sourceIdentity);
            if (unreadSource) std::rethrow_exception(unreadSource);
            verify(original, record.sourcePath, true, DataTransferVerification::sourceUnchanged);
        });
    if (copyFailure) std::rethrow_exception(copyFailure);
    if (sourceFailure) settleSourceCheck(t, journal, sourceFailure);
}

void AppTransferSteps::preparePortal(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    ensureStage(t, journal, true);
    const std::string portal = *record.stagedPortalPath();
    if (!AppTransferStore::exists(portal)) {
        if (!t.config_.buildPortal) throw failure("创建的入口并未指向本次应用目标。", portal);
        t.config_.buildPortal(record, portal);
        record.portalIdentity = DataPathIdentity::capture(portal);
        journal.save();
    } else {
        if (!record.portalIdentity) throw failure("入口暂存对象尚无持久归属记录，可以取消此尝试并保留该对象。", portal);
        requireIdentity(portal, *record.portalIdentity);
    }
    if (!t.config_.portalMatches || !t.config_.portalMatches(portal, record.destinationPath))
        throw failure("创建的入口并未指向本次应用目标。", portal);
    struct stat st {};
    if (files::lstat(portal.c_str(), &st) != 0) throw lastPosixError(portal);
    if (!S_ISLNK(st.st_mode)) DurableFileIO::syncTree(portal, {}, false, TreeSyncBarrier::everyFile);
    DurableFileIO::syncDirectory(parentOf(portal));
    checkpoint(t, Checkpoint::portalPrepared, record);
}

void AppTransferSteps::cancelOwnedCandidate(AppTransferTransaction& t, Journal& journal) {
    AppTransferRecord& record = journal.record;
    const std::string candidate = candidatePath(record);
    if (!AppTransferStore::exists(candidate)) return;
    if (!record.candidateIdentity) {
        // The copy books its top folder before it puts anything in it: an
        // unbooked candidate that is an empty folder of this user, in this
        // transfer's own stage, is that folder and nothing else.
        if (record.stageIdentity && isEmptyOwnFolder(candidate)) {
            requireIdentity(record.stagePath, *record.stageIdentity);
            if (::rmdir(candidate.c_str()) != 0) throw lastPosixError(candidate);
            DurableFileIO::syncDirectory(record.stagePath);
            return;
        }
        // A copy whose top item was made but not booked is removed only when
        // it proves, node by node, to be part of the unchanged source.
        if (!record.hasSourceBaseline || !record.stageIdentity) 
            throw failure("候选对象创建后未完成归属记账，已保留，可取消本次尝试。", candidate);
        requireIdentity(record.stagePath, *record.stageIdentity);
        try {
            auto source = manifest(t, record, "source");
            if (!source.tree) throw failure(kPathChanged, candidate);
            TreeCopySession::partialCopySnapshot(candidate, record.sourcePath, *source.tree, record.sourceIdentity.volumeUUID);
        } catch (const CancellationError&) {
            throw;
        } catch (const AppTransferError&) {
            throw;
        } catch (const Error& cause) {
            // The refusal the person reads, with the failure that led to it for the log.
            auto refusal = failure("候选对象创建后未完成归属记账，已保留，可取消本次尝试。", candidate);
            refusal.withUnderlying(cause);
            throw refusal;
        }
        removeFreshOwned(t, candidate);
        return;
    }
    if (!record.stageIdentity) throw failure(kPathChanged, record.stagePath);
    requireIdentity(record.stagePath, *record.stageIdentity);
    requireIdentity(candidate, *record.candidateIdentity);
    removeFreshOwned(t, candidate);
    record.candidateIdentity.reset();
    record.hasCandidateBaseline = false;
    journal.save();
}

// MARK: - administrator rights

std::optional<std::string> AppTransferSteps::authorizationReason(const std::exception_ptr& error, const std::string& path,
                                                                 bool allowsPrompt, bool hasCustomAuthorizer) {
    if (!allowsPrompt) return std::nullopt;
    std::optional<std::string> errorPath;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // Only the system refusing access can be mended with administrator
        // rights; a cancellation is none of that (the caller rethrows it).
        if (!(e.isPosix(EACCES) || e.isPosix(EPERM))) return std::nullopt;
        auto it = e.userInfo().find(user_info_key::filePath);
        if (it != e.userInfo().end()) errorPath = it->second;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (hasCustomAuthorizer) return "test_hook";
    auto ownerReason = [](const std::string& p, const char* prefix) -> std::optional<std::string> {
        struct stat st {};
        if (files::lstat(p.c_str(), &st) != 0) return std::nullopt;
        if (st.st_uid == 0) return std::string(prefix) + "root_owned";
        if (st.st_uid != ::geteuid()) return std::string(prefix) + "other_owner_" + std::to_string(st.st_uid);
        return std::nullopt;
    };
    if (auto r = ownerReason(path, "")) return r;
    if (errorPath && *errorPath != path) {
        if (auto r = ownerReason(*errorPath, "child_")) return r;
    }
    if (AppTransferTransaction::isProtectedBundleForAuthorization(path)) return "app_store_bundle";
    return std::nullopt;
}

namespace {

bool hasExtensionApp(const std::string& path) {
    std::string name = path_components::lastComponent(path);
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".app";
}

// The visible entries of a folder; a listing error gives none.
std::vector<std::string> visibleEntries(const std::string& folder) {
    std::vector<std::string> out;
    ignoreFailure([&] {
        for (auto& entry : SignatureRecordFile::children(folder))
            if (path_components::lastComponent(entry)[0] != '.') out.push_back(std::move(entry));
    });
    return out;
}

bool isProtectedApplication(const std::string& path) {
    struct stat st {};
    if (files::lstat((path + "/Contents/_MASReceipt").c_str(), &st) == 0) return true;
    if (files::lstat((path + "/WrappedBundle").c_str(), &st) == 0) return true;
    for (const auto& entry : visibleEntries(path + "/Wrapper"))
        if (hasExtensionApp(entry)) return true;
    return false;
}

}  // namespace

bool AppTransferTransaction::isProtectedBundleForAuthorization(const std::string& path) {
    if (isProtectedApplication(path)) return true;
    if (hasExtensionApp(path)) return false;
    // A suite folder: protected when one of its applications is.
    for (const auto& entry : visibleEntries(path))
        if (hasExtensionApp(entry) && isProtectedApplication(entry)) return true;
    return false;
}

AppTransferTransaction::PrivilegedProgressText AppTransferTransaction::privilegedProgressPresentation(
    const std::string& step, PrivilegedAppTransfer::Request::Action action) {
    static const std::map<std::string, std::pair<const char*, const char*>> steps{
        {"fingerprint", {textKey("正在核验管理员操作指纹"), textKey("已通过管理员验证，正在核验文件指纹以确认数据一致；大型应用可能需要几分钟。")}},
        {"verify_tree", {textKey("正在复核应用文件结构"), textKey("已通过管理员验证，正在复核应用目录结构，确认切换前未被改动。")}},
        {"verify_signature", {textKey("正在检查应用签名"), textKey("已通过管理员验证，正在确认应用签名完整有效；大型应用可能需要几分钟。")}},
        {"exchange", {textKey("正在切换应用位置"), textKey("已通过管理员验证，正在完成本地入口与应用位置的切换。")}},
        {"remove", {textKey("正在清理旧副本"), textKey("已通过管理员验证，正在安全清理已切换的旧副本。")}},
    };
    if (auto it = steps.find(step); it != steps.end()) return {localized(it->second.first), localized(it->second.second)};
    return {localized("正在执行管理员操作"), localized(action == PrivilegedAppTransfer::Request::Action::exchange
                                                      ? "已通过管理员验证，正在核验并切换应用位置；大型应用可能需要几分钟。"
                                                      : "已通过管理员验证，正在核验并清理旧副本；大型应用可能需要几分钟。")};
}

void AppTransferSteps::authorize(AppTransferTransaction& t, PrivilegedAppTransfer::Request request, const std::string& reason) {
    using Action = PrivilegedAppTransfer::Request::Action;
    const bool exchange = request.action == Action::exchange;
    const DataTransferStage stage = exchange ? DataTransferStage::switching : DataTransferStage::cleaning;
    MigrationExecution::checkpoint();
    WriterAdmission::recheck(writerDataDirectory(t));
    reportStage(stage,
                exchange ? "正在生成应用校验指纹，准备发起管理员授权；大型应用可能需要几分钟。"
                         : "正在生成旧副本校验指纹，准备发起管理员授权；大型应用可能需要几分钟。",
                "", "正在准备管理员操作校验");
    AppLogger::shared().logContext(
        "应用位置操作需要管理员授权",
        {{"operation_id", request.record.operationID},
         {"action", exchange ? "exchange" : "remove"},
         {"reason", reason},
         {"app_management_permission", AppManagementPermission::caseName(AppManagementPermission::currentState())}},
        LogLevel::info);
    // Exactly the places the root side verifies, taken just before the launch.
    for (const auto& root : request.verificationRoots())
        request.contentFingerprints[root] = SignatureSnapshot::fingerprint(root);
    MigrationExecution::checkpoint();
    reportStage(stage, "请在系统弹窗中输入管理员密码以完成操作；如果未看到弹窗，请检查是否被其他窗口遮挡。", "",
                "正在等待管理员授权");
    if (t.config_.hooks.administratorOperation) {
        t.config_.hooks.administratorOperation(request);
        return;
    }
    if (t.config_.administrator) {
        t.config_.administrator(request);
        return;
    }
    // The privileged helper: this program started again as root after the
    // administrator prompt, in its application-transfer role.
    auto onAuthorized = [stage, exchange] {
        reportStage(stage,
                    exchange ? "已通过管理员验证，正在核验并切换应用位置；大型应用可能需要几分钟。"
                             : "已通过管理员验证，正在核验并清理旧副本；大型应用可能需要几分钟。",
                    "", "正在执行管理员操作");
    };
    auto onProgress = [action = request.action](const PrivilegedAppTransfer::ProgressUpdate& update) {
        auto progress = DataTransferSession::progress();
        if (!progress) return;
        auto text = AppTransferTransaction::privilegedProgressPresentation(update.step, action);
        progress->updateExternalActivity(text.title, text.detail, update.currentFile,
                                         static_cast<int>(update.completedItems), update.readBytes);
    };
    PrivilegedAppTransfer::authorize(request, PrivilegedAppTransfer::appTransferSwitch, onAuthorized, onProgress);
}

}  // namespace moorwick
