// Rollback requests and records: the user's request "<key>.rollback-intent.json",
// the journal of one rollback "<key>.rollback.json", and the checks that
// decide whether a rollback may start, where the previous application is
// and whether a saved record still fits the disk.
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include "apps/relocation/AppPortalMaintenance.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/system/UserPaths.hpp"
#include "updates/shipit/ShipItRecoveryCoding.hpp"
#include "updates/shipit/ShipItRecoverySupport.hpp"

#include <cerrno>
#include <map>

namespace moorwick {

using namespace shipit_support;

namespace {

using RollbackCase = ShipItUpdateRecovery::RollbackError::Case;

// The size limit handed to every read of a request, journal or receipt in these functions.
constexpr size_t recordLimit = 1048576;
// Both endings must equal those that rollbackRequestPath and rollbackRecordPath append, or
// pendingRollbacks would pass over the files. Neither ending contains the other as its tail, so a
// name can match only one of them.
constexpr const char* intentSuffix = ".rollback-intent.json";
constexpr const char* recordSuffix = ".rollback.json";

// Marked as never returning, so code after a failed check can rely on the condition it tested.
[[noreturn]] void changed() { throw ShipItUpdateRecovery::RollbackError(RollbackCase::changed); }

// Accepts only a direct child of the parent whose name starts with the prefix. The parent is
// compared byte by byte and must be standardized already, as the results of parentOf are.
bool inTargetParent(const std::string& path, const std::string& parent, const std::string& prefix) {
    const std::string p = standardized(path);
    return parentOf(p) == parent && hasPrefix(nameOf(p), prefix);
}

// Compares whole records, so an application whose shared record has changed since the candidate
// was made no longer counts as listed.
bool listed(const std::vector<AppSearchRecord>& records, const AppSearchRecord& record) {
    for (const auto& r : records)
        if (r == record) return true;
    return false;
}

}  // namespace

// Only stores the user's wish; pendingRollbacks finds it later and the rollback itself is prepared
// from there.
void ShipItUpdateRecovery::requestRollback(const Candidate& candidate) const {
    operationLock().recheckWriterAdmission();
    if (!listed(loadRecords(), candidate.record)) changed();
    // An existing request or record is refreshed without asking again.
    if (!hasRollbackRequest(candidate) && !canStartRollback(candidate)) changed();
    user_paths::createDirectories(directory());
    DurableFile::write(shipit_coding::encodeCandidateDocument(candidate), rollbackRequestPath(candidate), 0600);
}

// Gathers at most one pending rollback per key, in the order of the keys, from both kinds of
// files.
std::vector<ShipItUpdateRecovery::PendingRollback> ShipItUpdateRecovery::pendingRollbacks() const {
    // Without a recovery folder nothing was ever requested, so this is an empty answer and not an
    // error.
    if (!exists(directory())) return {};
    const auto records = loadRecords();
    auto names = folder_names::list(directory());
    if (!names) throw lastPosixError(directory());
    std::map<std::string, PendingRollback> gathered;
    for (const auto& name : *names) {
        const bool intent = hasSuffix(name, intentSuffix);
        if (!intent && !hasSuffix(name, recordSuffix)) continue;
        const std::string path = directory() + "/" + name;
        PendingRollback pending;
        try {
            const std::string bytes = SignatureRecordFile::read(path, recordLimit, false);
            if (intent) {
                pending.candidate = shipit_coding::decodeCandidateDocument(bytes);
            } else {
                Rollback rollback = shipit_coding::decodeRollback(bytes);
                pending.automatic = rollback.isAutomatic();
                pending.candidate = std::move(rollback.candidate);
            }
        } catch (const Error& e) {
            // An unreadable file is logged and passed over, so that it does not hide the rollbacks
            // of other candidates.
            AppLogger::shared().logContext("读取 ShipIt 回退记录失败", AppLogger::errorDetails(e, "error"), LogLevel::error);
            continue;
        }
        const std::string key = pending.candidate.key();
        // A file copied or moved to another key's name is not that key's rollback.
        if (standardized(path) != standardized(directory() + "/" + key + (intent ? intentSuffix : recordSuffix)))
            continue;
        // The file stays on disk; it is only left out while the shared records do not hold this
        // exact record.
        if (!listed(records, pending.candidate.record)) continue;
        auto it = gathered.find(key);
        // An automatic rollback wins whatever the listing order: found first, it is kept here;
        // found second, it replaces the user's request below.
        if (it != gathered.end() && it->second.automatic) continue;
        gathered[key] = std::move(pending);
    }
    std::vector<PendingRollback> result;
    for (auto& [key, pending] : gathered) result.push_back(std::move(pending));
    return result;
}

// Writes the journal of a rollback that no user asked for, once the refused download is confirmed
// to be the object still at the update path. An existing request or journal stops it, so the call
// below always prepares a new record; the returned record is not needed, as its saved file is what
// counts.
void ShipItUpdateRecovery::prepareAutomaticRollback(const Candidate& candidate, const DataPathIdentity& rejected) const {
    requireRollbackLocation(candidate);
    if (hasRollbackRequest(candidate)) changed();
    if (!rejected.matchesFilesystemObject(capture(candidate.request.updatePath()))) changed();
    (void)loadOrPrepareRollback(candidate, rejected);
}

// Two situations allow a start. While the updater's state file exists, it must still yield this
// same candidate. Once it is gone, the install must have finished, with a complete and cleaned
// receipt and the installed target still ours. An unsuitable location throws instead of returning
// false.
bool ShipItUpdateRecovery::canStartRollback(const Candidate& candidate) const {
    if (present(candidate.statePath)) {
        auto current = candidateFor(candidate.record);
        return current && *current == candidate;
    }
    requireRollbackLocation(candidate);
    auto receipt = installationReceipt(candidate);
    if (receipt && receipt->complete && receipt->cleaned()) return ownsInstalledTarget(candidate);
    return false;
}

void ShipItUpdateRecovery::requireRollbackLocation(const Candidate& candidate) const {
    // A missing state file is accepted, since a finished install has none; one that is present
    // must hold exactly the bytes the candidate was made from.
    if (present(candidate.statePath) && smallFile(candidate.statePath) != candidate.requestBytes) changed();
    const std::string target = candidate.request.targetPath();
    const std::string parent = parentOf(target);
    const auto records = loadRecords();
    if (!listed(records, candidate.record) || candidate.record.lifecycle == AppSearchLifecycle::restored) changed();
    // The parent must equal its own resolved form, so a link anywhere on the way to the target
    // stops the rollback.
    if (!pathsMatch(target, candidate.record.externalPath) || !pathsMatch(parent, resolved(parent))) changed();
    auto uuid = volume(parent);
    // Both sides may lack a UUID, but one known and one unknown counts as a change. This also
    // guarantees that the record has a value when the next line reads it.
    if (uuid.has_value() != candidate.record.volumeUUID.has_value()) changed();
    if (uuid && *uuid != *candidate.record.volumeUUID) changed();
    // At least one portal entry must still lead to the target; the first match ends the check, and
    // running out of entries means the location changed.
    for (const auto& entry : AppPortalMaintenance::entries(candidate.record.localPath)) {
        const std::string e = standardized(entry.externalPath);
        if (e == target || utf8_text::decomposed(e) == utf8_text::decomposed(target)) return;
    }
    changed();
}

// Resumes the saved rollback of this candidate or prepares and saves a new one. The refused
// download is used only for a new record; a resumed one keeps what its journal says.
ShipItUpdateRecovery::Rollback ShipItUpdateRecovery::loadOrPrepareRollback(
    const Candidate& candidate, const std::optional<DataPathIdentity>& rejected) const {
    const std::string& identifier = candidate.request.bundleIdentifier;
    const std::string target = candidate.request.targetPath();
    const std::string parent = parentOf(target);
    const std::string recordPath = rollbackRecordPath(candidate);
    if (exists(recordPath)) {
        Rollback saved = shipit_coding::decodeRollback(SignatureRecordFile::read(recordPath, recordLimit, false));
        // The key covers only the request bytes and the number, so the full comparison also
        // catches a journal whose application record differs.
        if (!(saved.candidate == candidate)) changed();
        // The stage path was read from a file, so it must have the shape given to new stages below
        // before any step works on it.
        if (!inTargetParent(saved.stage, parent, ".moorwick-shipit-rollback-") || extensionOf(saved.stage) != "app")
            changed();
        // A cleaned journal means the old application is already back. The target must then be the
        // installed object, with the recorded version, and pass validation; the source is no
        // longer examined.
        if (saved.cleaned()) {
            if (!saved.installedIdentity || !stillIs(*saved.installedIdentity, target)) changed();
            if (!(versionOf(target) == saved.version)) changed();
            actions().validate(target, identifier);
            return saved;
        }
        requireSavedSource(saved);
        return saved;
    }
    if (!canStartRollback(candidate)) changed();
    const std::string previous = previousApplication(candidate);
    // previousApplication validates only the copies from temporary folders, so one found through
    // the receipt or at the target gets its validation here.
    actions().validate(previous, identifier);
    const SignatureAppVersion version = versionOf(previous);
    if (rejected) {
        // The supposed previous version must be older than the refused download.
        const SignatureAppVersion download = versionOf(candidate.request.updatePath());
        // Both must carry the same bundle identifier, and the download must be newer: a download
        // 2.0 with a previous 1.9 passes, with a previous 2.1 it does not.
        if (download.bundleIdentifier != version.bundleIdentifier || !isNewer(download, version))
            throw RollbackError(RollbackCase::oldApplicationMissing);
    }
    Rollback record;
    record.candidate = candidate;
    // Stays unset when nothing is at the target, which tells later steps that there was no
    // application to replace.
    if (present(target)) record.targetBefore = capture(target);
    record.parentIdentity = capture(parent);
    record.source = OwnedPath{previous, capture(previous)};
    record.version = version;
    // The stage sits beside the target, so switching them stays within one folder, and the random
    // part keeps attempts apart. Prefix and extension must match the check made on a saved journal
    // above.
    record.stage = parent + "/.moorwick-shipit-rollback-" + uuid_text::random() + ".app";
    record.rejectedUpdate = rejected;
    // Saved before it is returned, so a repeated call finds this journal and continues with the
    // same source and stage.
    saveRollback(record);
    return record;
}

// No value means that there is no receipt. A receipt for another candidate, or one whose stage or
// backup lies outside the target's folder, throws instead, so callers can use its paths without
// repeating these checks.
std::optional<ShipItUpdateRecovery::Receipt> ShipItUpdateRecovery::installationReceipt(const Candidate& candidate) const {
    const std::string path = receiptPath(candidate);
    if (!present(path)) return std::nullopt;
    Receipt receipt = shipit_coding::decodeReceipt(SignatureRecordFile::read(path, recordLimit, false));
    const std::string parent = parentOf(candidate.request.targetPath());
    if (!(receipt.candidate == candidate) || !inTargetParent(receipt.stage, parent, ".moorwick-shipit-")) changed();
    if (receipt.replacement && !inTargetParent(receipt.replacement->backup, parent, ".moorwick-shipit-backup-"))
        changed();
    return receipt;
}

// Searches from the strongest evidence to the weakest: the object the receipt recorded as
// replaced, then a target the update never touched, then copies in the updater's temporary
// folders.
std::string ShipItUpdateRecovery::previousApplication(const Candidate& candidate) const {
    const std::string target = candidate.request.targetPath();
    auto receipt = installationReceipt(candidate);
    if (receipt && receipt->replacement) {
        // Where the install holds the replaced copy before, during and after its switch.
        for (const auto& place : {receipt->replacement->backup, receipt->stage, target})
            if (present(place) && stillIs(receipt->replacement->identity, place)) return standardized(place);
    }
    // The target counts as the old version only if it is not what the takeover installed and the
    // download is newer than it.
    if (present(target) && !ownsInstalledTarget(candidate) &&
        isNewer(versionOf(candidate.request.updatePath()), versionOf(target)))
        return target;  // the update never replaced it
    for (const auto& application : nativeTemporaryApplications(candidate, true)) {
        if (!present(application)) continue;
        try {
            actions().validate(application, candidate.request.bundleIdentifier);
            return application;
        } catch (const Error&) {
            continue;  // a bundle that fails validation is no previous version; the next is tried
        }
    }
    throw RollbackError(RollbackCase::oldApplicationMissing);
}

// Limits a resumed journal to the places previousApplication can return: the target, an
// application in the updater's temporary folder, or the receipt's backup or stage. For the last
// two the recorded identity must also be the one in the receipt.
void ShipItUpdateRecovery::requireSavedSource(const Rollback& rollback) const {
    const Candidate& c = rollback.candidate;
    const std::string source = standardized(rollback.source.url);
    if (source == c.request.targetPath()) return;
    if (extensionOf(source) == "app" && isNativeTemporaryRoot(parentOf(source), c.request.bundleIdentifier)) return;
    auto receipt = installationReceipt(c);
    if (receipt && receipt->replacement &&
        (source == standardized(receipt->replacement->backup) || source == standardized(receipt->stage)) &&
        rollback.source.identity.matchesFilesystemObject(receipt->replacement->identity))
        return;
    changed();
}

void ShipItUpdateRecovery::saveRollback(const Rollback& rollback) const {
    operationLock().recheckWriterAdmission();
    user_paths::createDirectories(directory());
    // Each save replaces the journal of the same key, so the file holds the latest state of the
    // rollback.
    DurableFile::write(shipit_coding::encodeRollback(rollback), rollbackRecordPath(rollback.candidate), 0600);
}

void ShipItUpdateRecovery::finishRollbackRecords(const Candidate& candidate) const {
    // The record goes last: while it exists, the rollback is still under way.
    if (present(receiptPath(candidate))) SignatureSnapshot::remove(receiptPath(candidate));
    // The presence tests let a repeated run pass over files that an interrupted one had already
    // removed.
    if (present(rollbackRequestPath(candidate))) SignatureSnapshot::remove(rollbackRequestPath(candidate));
    SignatureSnapshot::remove(rollbackRecordPath(candidate));
}

}  // namespace moorwick
