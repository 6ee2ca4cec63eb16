// Moving a kept original from the backup folder on the internal disk to a
// folder on a physical external volume. The move is journaled inside the
// backup record itself: the record is written durably before every step
// that changes the disk, so a crash, a quit or a detached drive leaves a
// state the next upkeep pass can prove and continue from. Nothing is deleted
// that the journal did not capture or create, and every deletion is preceded
// by fresh identity, manifest and content checks.
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/Probe.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"
#include "signing/CodeSigner.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace moorwick::signing {

namespace {

using SigningError = moorwick::CodeSigningQueries::SigningError;
namespace pc = path_components;

using volume_facts::standardized;

std::string newBundleName() { return "original-" + uuid_text::random() + ".app"; }

// "original-....app", one path component, nothing that climbs or hides.
bool isKeptOriginalName(const std::string& name) {
    static const std::string prefix = "original-";
    static const std::string suffix = ".app";
    if (name.size() <= prefix.size() + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
    return pc::lastComponent("/" + name) == name;
}

// The pause file lies beside the operation lock for the default backup
// folder, and beside a backup folder of its own otherwise.
std::string pauseFileFor(const std::string& backupDirectory) {
    const bool isDefault = standardized(backupDirectory) == standardized(moorwick::CodeSigningQueries::defaultBackupDirectoryPath());
    const std::string folder =
        isDefault ? pc::parent(OperationLock::defaultFilePath()) : pc::parent(standardized(backupDirectory));
    return pc::appending(folder, DiskEjectionPauseStore::fileName);
}

// One relocation in progress: the working copy of the record and the steps
// that move it from state to state.
class Relocation {
public:
    Relocation(CodeSigner& signer, SignatureBackup backup, std::string recordPath, std::optional<std::string> application)
        : signer_(signer), working_(std::move(backup)), recordPath_(std::move(recordPath)), application_(std::move(application)) {}

    // Journals a new move: the record names its destination, nothing is copied
    // yet and the kept original is untouched. False when the record is not to
    // be moved now.
    bool start();
    // Drives a journaled move to its end; true when the record was rewritten without it.
    bool run();

private:
    SignatureBackupRelocation& relocation() { return *working_.relocation; }
    void write(const char* step) {
        signer_.history.write(working_, recordPath_);
        faultPoint(step);
    }
    bool hasDependencies() {
        return signer_.hasBackupDependencies(working_, recordPath_, application_,
                                             working_.originalApplicationGroups.value_or(std::vector<std::string>{}),
                                             std::nullopt);
    }
    void requireParentUnchanged() {
        if (!DataPathIdentity::capture(signer_.backupDirectoryPath).matchesFilesystemObject(relocation().sourceParentIdentity))
            throw SigningError::snapshotInvalid();
    }
    // The file must still hold exactly the working copy: every field and every key it keeps.
    bool recordReadsBack() { return signer_.history.readRecord(recordPath_).encoded() == working_.encoded(); }
    void requireRecordUnchanged() {
        if (!recordReadsBack()) throw SigningError::applicationChanged();
    }
    bool snapshotIs(const std::string& url) {
        return standardized(signer_.history.verifiedSnapshot(working_)) == standardized(url);
    }

    void copy();
    void removePartialCopy();
    void provePartialCopy();
    void verifyAndPublish();
    bool removeSource();
    bool finish();

    CodeSigner& signer_;
    SignatureBackup working_;
    std::string recordPath_;
    std::optional<std::string> application_;
    std::string source_;             // derived anew on each turn
    std::string destinationFolder_;  // the same
    std::string destination_;        // the same
};

bool Relocation::start() {
    if (working_.schemaVersion != std::optional<int64_t>(2)) return false;
    const std::string snapshot = signer_.history.verifiedSnapshot(working_);
    const SignatureTemporarySpaceRequirement requirement = CodeSigner::temporarySpaceRequirement(snapshot, std::nullopt);
    // The destination follows the application's volume; an application that
    // cannot be resolved leaves the kept original's own volume to decide.
    std::string target = snapshot;
    if (application_)
        target = probeOr([&] { return moorwick::CodeSigningQueries::resolveAppPath(*application_); }, snapshot,
                         logsCause("签名原件迁移：无法解析原应用", {{"path", *application_}}));
    const SignatureDirectoryLocation location = signer_.services.backupDestination(target, requirement.requiredAdditionalBytes);

    const auto pauses = DiskEjectionPauseStore(pauseFileFor(signer_.backupDirectoryPath)).snapshot();
    if (pauses.blocks({location.volumeUUID}, {location.path}, std::nullopt)) throw DiskEjectionError::paused();

    const std::string folder = location.resolve();
    // Already where it would go (a backup folder of its own is its own destination).
    if (standardized(folder) == standardized(pc::parent(snapshot))) return false;
    signer_.requireTemporarySpace({folder, requirement.logicalSourceBytes, requirement.requiredAdditionalBytes});

    const DataPathIdentity sourceIdentity = DataPathIdentity::capture(snapshot);
    if (application_) {
        // A kept original that is the live application is no backup to move;
        // only an application that is gone is surely not it.
        std::optional<DataPathIdentity> live;
        try {
            live = DataPathIdentity::capture(*application_);
        } catch (const Error& error) {
            if (!error.isPosix(ENOENT) && !error.isPosix(ENOTDIR)) throw;
        }
        if (live && live->matchesFilesystemObject(sourceIdentity)) throw SigningError::snapshotInvalid();
    }
    signer_.services.requireStopped(snapshot, working_.bundleIdentifier);

    SignatureBackupRelocation journal;
    journal.sourceName = pc::lastComponent(snapshot);
    journal.sourceIdentity = sourceIdentity;
    journal.sourceParentIdentity = DataPathIdentity::capture(pc::parent(snapshot));
    journal.destination = location;
    journal.destinationName = newBundleName();
    journal.sourceRemoval = SignatureRemovalManifest::capture(snapshot);
    working_.relocation = std::move(journal);
    write("signature.relocation.journaled");
    return true;
}

bool Relocation::run() {
    for (;;) {
        SignatureBackupRelocation& r = relocation();
        if (!isKeptOriginalName(r.sourceName) || !isKeptOriginalName(r.destinationName))
            throw SigningError::snapshotInvalid();
        requireParentUnchanged();
        source_ = pc::appending(signer_.backupDirectoryPath, r.sourceName);
        destinationFolder_ = r.destination.resolve();
        destination_ = pc::appending(destinationFolder_, r.destinationName);

        if (!r.published) {
            if (working_.schemaVersion != std::optional<int64_t>(2)) throw SigningError::snapshotInvalid();
            if (!snapshotIs(source_)) throw SigningError::snapshotInvalid();
            if (!DataPathIdentity::capture(source_).matchesFilesystemObject(r.sourceIdentity))
                throw SigningError::snapshotInvalid();
            signer_.services.requireStopped(source_, working_.bundleIdentifier);
            copy();
            verifyAndPublish();
            continue;  // the published state is proven like any other
        }

        if (working_.schemaVersion != std::optional<int64_t>(3)) throw SigningError::snapshotInvalid();
        if (working_.snapshotLocation != std::optional<SignatureDirectoryLocation>(r.destination))
            throw SigningError::snapshotInvalid();
        if (working_.snapshotName != std::optional<std::string>(r.destinationName)) throw SigningError::snapshotInvalid();
        if (!snapshotIs(destination_)) throw SigningError::snapshotInvalid();
        if (!recordReadsBack()) throw SigningError::snapshotInvalid();
        if (hasDependencies()) throw SigningError::snapshotInvalid();

        if (SignatureSnapshot::entryExists(source_)) {
            if (!DataPathIdentity::capture(source_).matchesFilesystemObject(r.sourceIdentity))
                throw SigningError::snapshotInvalid();
            signer_.services.requireStopped(source_, working_.bundleIdentifier);
            return removeSource();
        }
        // The local copy went away without the journal having begun its removal.
        if (!r.sourceRemovalStarted) throw SigningError::snapshotInvalid();
        return finish();
    }
}

void Relocation::copy() {
    for (;;) {
        SignatureBackupRelocation& r = relocation();
        if (!SignatureSnapshot::entryExists(destination_)) {
            r.destinationIdentity.reset();
            r.partialRemoval.reset();
            write("signature.relocation.cleared");
            const auto requirement = CodeSigner::temporarySpaceRequirement(source_, std::nullopt);
            signer_.requireTemporarySpace(
                {destinationFolder_, requirement.logicalSourceBytes, requirement.requiredAdditionalBytes});
            if (files::mkdir(destination_.c_str(), 0700) != 0) throw posixError(errno != 0 ? errno : EIO, destination_);
            faultPoint("signature.relocation.created");
            relocation().destinationIdentity = DataPathIdentity::capture(destination_);
            write("signature.relocation.destination");
            signer_.services.copyApplication(source_, destination_);
            return;
        }
        // Only a folder this journal made and recorded is ever examined or removed.
        if (!r.destinationIdentity || !DataPathIdentity::capture(destination_).matchesFilesystemObject(*r.destinationIdentity))
            throw SigningError::snapshotInvalid();
        if (r.partialRemoval) {
            removePartialCopy();
        } else if (working_.originalFingerprint &&
                   SignatureSnapshot::fingerprint(destination_) == *working_.originalFingerprint) {
            return;  // complete: verification decides
        } else {
            provePartialCopy();
            removePartialCopy();
        }
        if (SignatureSnapshot::entryExists(destination_)) return;  // verification refuses what is left
    }
}

void Relocation::provePartialCopy() {
    const std::string sourceRoot = standardized(pc::appending(
        pc::resolvingSymlinks(pc::parent(source_)).empty() ? pc::parent(source_) : pc::resolvingSymlinks(pc::parent(source_)),
        pc::lastComponent(source_)));
    auto progress = DataTransferSession::progress();
    const TreeCopySnapshot scan = DataTransferSession::measure(DataTransferSession::Phase::scan, [&] {
        if (progress) {
            progress->setDirectory(sourceRoot, true);
            progress->begin(DataTransferStage::scanning,
                            localized("正在读取源目录，记录文件内容和属性，作为复制和后续检查的依据。"));
        }
        try {
            return TreeCopySession::scanContents(sourceRoot, {}, TreeCopyProfile::strictData, false, false, 0);
        } catch (...) {
            auto error = TreeCopySession::copyDiagnosticError(std::current_exception(),
                                                              localizedFormat("读取目录：%@", {sourceRoot}));
            std::rethrow_exception(
                TreeCopySession::copyDiagnosticError(error, localizedFormat("检查源端目录：%@", {sourceRoot})));
        }
    });
    // Anything in the copy that is not the source's stops here, before the manifest is taken.
    TreeCopySession::partialCopySnapshot(destination_, source_, scan, std::nullopt);
    relocation().partialRemoval = SignatureRemovalManifest::capture(destination_);
    write("signature.relocation.partial");
}

void Relocation::removePartialCopy() {
    signer_.requireWriterAdmission();
    relocation().partialRemoval->remove(destination_, true, true);
    signer_.services.synchronizeDirectory(destinationFolder_);
}

void Relocation::verifyAndPublish() {
    SignatureBackupRelocation& r = relocation();
    if (!working_.originalFingerprint) throw SigningError::snapshotInvalid();
    if (SignatureSnapshot::fingerprint(destination_) != *working_.originalFingerprint) throw SigningError::snapshotInvalid();
    if (SignatureSnapshot::fingerprint(source_) != *working_.originalFingerprint) throw SigningError::snapshotInvalid();
    if (working_.originalSignatureWasValid.value_or(false)) signer_.verifyStrict(destination_);
    signer_.services.synchronizeTree(destination_);
    signer_.synchronizeConfirmedDirectory(destinationFolder_, r.destination.identity);

    r.published = true;
    working_.schemaVersion = 3;
    working_.snapshotName = r.destinationName;
    working_.snapshotLocation = r.destination;
    working_.snapshotIdentity = r.destinationIdentity;
    write("signature.relocation.published");
}

bool Relocation::removeSource() {
    SignatureBackupRelocation& r = relocation();
    r.sourceRemoval.verifyAndSnapshotStats(source_, r.sourceRemovalStarted);
    requireParentUnchanged();
    if (!snapshotIs(destination_)) throw SigningError::snapshotInvalid();
    if (hasDependencies()) throw SigningError::snapshotInvalid();

    r.sourceRemovalStarted = true;
    write("signature.relocation.removing");

    signer_.requireWriterAdmission();
    signer_.services.deleteTemporaryTree(source_, relocation().sourceRemoval, true, true);
    signer_.synchronizeConfirmedDirectory(signer_.backupDirectoryPath, relocation().sourceParentIdentity);
    requireRecordUnchanged();
    working_.relocation.reset();
    write("signature.relocation.finished");
    return true;
}

bool Relocation::finish() {
    signer_.synchronizeConfirmedDirectory(signer_.backupDirectoryPath, relocation().sourceParentIdentity);
    requireRecordUnchanged();
    working_.relocation.reset();
    write("signature.relocation.finished");
    return true;
}

}  // namespace

bool CodeSigner::relocateInternalBackup(const SignatureBackup& backup, const std::string& recordPath) {
    if (backup.cleanup) return false;
    {
        const std::optional<std::string> snapshot = history.snapshotPath(backup);
        // Without the record's identifier a pending deletion of its material
        // could go unseen: such material stays where it is.
        const std::optional<std::string> materialID = probe(
            [&] { return history.materialID(recordPath); }, logsCause("签名原件迁移：无法读取记录标识", {{"path", recordPath}}));
        if (!materialID) return false;
        const auto inventory = history.deletionInventory();
        if (history.hasPendingDeletion(recordPath, snapshot, materialID, inventory)) return false;
    }
    std::optional<std::string> application = associatedApplication(backup, recordPath, std::nullopt);
    if (!application) application = backup.originalPath;
    if (hasBackupDependencies(backup, recordPath, application,
                              backup.originalApplicationGroups.value_or(std::vector<std::string>{}), std::nullopt))
        return false;

    Relocation relocation(*this, backup, recordPath, application);
    if (!backup.relocation && !relocation.start()) return false;
    return relocation.run();
}

}  // namespace moorwick::signing
