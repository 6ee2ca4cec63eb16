// The shared machinery of signing and restoring: the default services, the
// two locks, the journal's view of one application, the start of an
// operation, the space check and the candidate copy, and the strict
// verification with the codesign command.
#include "signing/CodeSigner.hpp"
#include "core/agents/AutoResignInstaller.hpp"
#include "signing/EngineHelpers.hpp"

#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/codesigning/CodeRequirement.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "signing/SignatureBackupStorage.hpp"
#include "signing/SignatureInspector.hpp"
#include "signing/SignatureRecoveryDependencyCheck.hpp"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::signing {
namespace {

namespace pc = path_components;
using engine::trimmed;
using SigningError = moorwick::CodeSigningQueries::SigningError;

constexpr const char* kCodesign = "/usr/bin/codesign";
// errSecCSReqInvalid: a requirement text that cannot be compiled.
constexpr int kRequirementInvalid = -67052;

bool entryExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void checkDeveloperIdentity(const OriginalDeveloperIdentity& identity, const std::string& bundle) {
    auto requirement = codesigning::CodeRequirement::parse(identity.designatedRequirement);
    if (!requirement) throw SignatureInspector::securityError(kRequirementInvalid, bundle);
    std::optional<codesigning::StaticCode> code;
    codesigning::Status created = codesigning::StaticCode::create(bundle, code);
    if (created != codesigning::status::ok || !code) throw SignatureInspector::securityError(created, bundle);
    auto validity = code->checkValidity(codesigning::StaticCode::checkAllArchitectures, &*requirement);
    if (validity.status != codesigning::status::ok) throw SigningError::originalApplicationMismatch();
}

// A record file is removed as a file: a folder or anything else in its place is no record.
void deleteRecordFile(const std::string& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw lastPosixError(file);
    }
    if (S_ISDIR(st.st_mode)) throw SigningError::snapshotInvalid();
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw lastPosixError(file);
}

}  // namespace

// ---- Services

void CodeSigner::installDefaultServices() {
    auto& s = services;
    if (!s.checkpoint) s.checkpoint = [](const SignatureOperationRecord&) {};
    if (!s.requireStopped) {
        const std::string home = homeDirectory;
        s.requireStopped = [home](const std::string& bundle, const std::optional<std::string>& bundleIdentifier) {
            DataOperationSafety guard(home, DataOperationSafety::systemRunner());
            guard.requireNoKnownWriters(bundle, bundleIdentifier, false, {});
        };
    }
    if (!s.recoveryDependencyCheck)
        s.recoveryDependencyCheck = [](const SignatureRecoveryRequirements& requirements) {
            SignatureRecoveryDependencyCheck::requireSafeRestore(requirements);
        };
    if (!s.inspectSignature)
        s.inspectSignature = [](const std::string& bundle) { return SignatureInspector::inspect(bundle); };
    if (!s.synchronizeTree) s.synchronizeTree = [](const std::string& tree) { DurableFileIO::syncTree(tree); };
    if (!s.exchangeApplications)
        s.exchangeApplications = [](const std::string& application, const std::string& candidate) {
            SignatureSnapshot::exchange(application, candidate);
        };
    if (!s.copyApplication)
        s.copyApplication = [](const std::string& source, const std::string& destination) {
            SignatureSnapshot::copyContents(source, destination, true);
        };
    if (!s.requireDeveloperIdentity) s.requireDeveloperIdentity = checkDeveloperIdentity;
    if (!s.writerAdmissionCheck) {
        const std::string dataDirectory = pc::parent(backupDirectoryPath);
        s.writerAdmissionCheck = [dataDirectory] { WriterAdmission::recheck(dataDirectory); };
    }
    // trashBackupSnapshot stays absent: kept originals are deleted, never put in the Trash.
    if (!s.deleteBackupRecordFile) s.deleteBackupRecordFile = deleteRecordFile;
    if (!s.synchronizeDirectory)
        s.synchronizeDirectory = [](const std::string& folder) { DurableFileIO::syncDirectory(folder); };
    if (!s.deleteTemporaryTree)
        s.deleteTemporaryTree = [](const std::string& url, const SignatureRemovalManifest& manifest,
                                   bool allowingPartial, bool unlockCopiedFlags) {
            manifest.remove(url, allowingPartial, unlockCopiedFlags);
        };
    if (!s.backupDestination) {
        const bool automatic = usesDefaultBackupDirectory();
        const std::string folder = backupDirectoryPath;
        s.backupDestination = [automatic, folder](const std::string& application, int64_t requiredBytes) {
            if (automatic) return SignatureBackupStorage::automaticDestination(application, requiredBytes);
            return SignatureBackupStorage::prepareDirectory(folder);
        };
    }
    if (!s.trashHistoricalMaterial)
        s.trashHistoricalMaterial = [](const std::string& item) { SignatureSnapshot::trash(item); };
    if (!s.availableTemporaryCapacity)
        s.availableTemporaryCapacity = [](const std::string& folder) { return availableTemporarySpace(folder); };
    if (!s.refreshLegacyAgent) {
        // The legacy login job re-signed applications by itself: nothing is
        // signed or restored until it is gone, with every process it started.
        const std::string home = homeDirectory;
        s.refreshLegacyAgent = [home] { AutoResignInstaller::removeLegacyAgent(home); };
    }
    if (!s.recordsDidChange)
        s.recordsDidChange = [] { NotificationCenter::defaultCenter().post(notification_name::recordsDidChange); };
}

void CodeSigner::requireWriterAdmission() {
    try {
        services.writerAdmissionCheck();
    } catch (const WriterAdmissionError& refusal) {
        if (refusal.errorCase() != WriterAdmissionError::Case::incompatibleWriter) throw;
        throw SigningError::incompatibleWriter(refusal.errorDescription());
    }
}

bool CodeSigner::usesDefaultBackupDirectory() const {
    return volume_facts::standardizedPath(backupDirectoryPath) ==
           volume_facts::standardizedPath(moorwick::CodeSigningQueries::defaultBackupDirectoryPath());
}

void CodeSigner::prepareServices() {
    if (usesDefaultBackupDirectory()) services.refreshLegacyAgent();
}

// ---- Locks

std::string CodeSigner::globalLockFilePath() const {
    if (usesDefaultBackupDirectory()) return pc::appending(user_paths::applicationSupport(), "operation.lock");
    return pc::appending(pc::parent(volume_facts::standardizedPath(backupDirectoryPath)), "operation.lock");
}

CodeSigner::Locks CodeSigner::acquireLocks(const std::optional<std::string>& applicationPath) {
    Locks held;
    auto global = std::make_unique<OperationLock>(globalLockFilePath());
    if (!global->tryAcquire())
        throw global->diagnosticFailure(OperationLock::DiagnosticScope::global, applicationPath);
    // The signature lock lives in the backup folder, which a first operation creates.
    if (!entryExists(backupDirectoryPath)) user_paths::createDirectories(backupDirectoryPath, 0700);
    auto signature = std::make_unique<OperationLock>(pc::appending(backupDirectoryPath, "signature-operation.lock"));
    if (!signature->tryAcquire()) {
        auto failure = signature->diagnosticFailure(OperationLock::DiagnosticScope::signature, applicationPath);
        global->release();
        throw failure;
    }
    held.push_back(std::move(global));
    held.push_back(std::move(signature));
    return held;
}

CodeSigner::Locks CodeSigner::acquireMaintenanceLocks(double timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout < 0 ? 0 : timeout));
    auto acquire = [&](OperationLock& lock) {
        while (!lock.tryAcquire()) {
            auto failure = lock.lastAcquisitionFailure();
            bool refused = failure && std::holds_alternative<OperationLock::Admission>(*failure);
            if (refused || TaskContext::isTaskCancelled() || Clock::now() >= deadline) return false;
            TaskContext::sleep(0.1);
        }
        return true;
    };
    auto global = std::make_unique<OperationLock>(globalLockFilePath());
    if (!acquire(*global)) throw global->diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt);
    if (!entryExists(backupDirectoryPath)) user_paths::createDirectories(backupDirectoryPath, 0700);
    auto signature = std::make_unique<OperationLock>(pc::appending(backupDirectoryPath, "signature-operation.lock"));
    if (!acquire(*signature)) {
        auto failure = signature->diagnosticFailure(OperationLock::DiagnosticScope::signature, std::nullopt);
        global->release();
        throw failure;
    }
    Locks held;
    held.push_back(std::move(signature));
    held.push_back(std::move(global));
    return held;
}

// ---- The journal's view of one application

std::vector<SignatureOperationRecord> CodeSigner::operationsForApplication(const std::string& application) {
    const DataPathIdentity identity = DataPathIdentity::capture(application);
    const SignatureOperationStore::Inventory inventory = operations.inventory();
    for (const auto& unreadable : inventory.unreadable) {
        if (!unreadable.concerns(application, identity)) continue;
        OperationBlockage::Fields fields;
        fields.reason = OperationBlockage::Reason::signatureRecordUnreadable;
        fields.applicationPath = application;
        fields.recordPath = unreadable.url;
        throw OperationBlockage(std::move(fields));
    }
    const std::string wanted = volume_facts::standardizedPath(application);
    std::vector<SignatureOperationRecord> out;
    for (const auto& record : inventory.records) {
        bool concerns = volume_facts::standardizedPath(record.applicationPath) == wanted;
        // A record of an application on a volume that is not mounted now
        // cannot be this application at its present place.
        if (!concerns)
            ignoreFailure([&] {
                concerns = volume_facts::standardizedPath(record.resolvingApplicationLocation().applicationPath) ==
                           wanted;
            });
        if (concerns) out.push_back(record);
    }
    return out;
}

void CodeSigner::requireNoPreparation(const std::string& application,
                                      const std::optional<std::vector<SignatureOperationRecord>>& records) {
    const auto list = records ? *records : operationsForApplication(application);
    for (const auto& record : list) {
        if (record.phase == Phase::committed || record.phase == Phase::cleaning || record.phase == Phase::abandoned)
            continue;
        throw OperationBlockage::pendingSignature(record.summary(), OperationBlockage::Reason::signaturePreparation);
    }
}

void CodeSigner::saveRecord(const SignatureOperationRecord& record) {
    services.checkpoint(record);
    operations.write(record);
}

SignatureOperationRecord CodeSigner::startOperation(Kind kind, const std::string& app, const DataPathIdentity& identity,
                                                    const SignatureAppVersion& version,
                                                    const std::string& fingerprint) {
    TaskContext::checkCancellation();
    if (!identity.matchesFilesystemObject(DataPathIdentity::capture(app))) throw SigningError::applicationChanged();
    if (!(SignatureAppVersion::read(app) == version)) throw SigningError::applicationChanged();
    if (SignatureSnapshot::fingerprint(app) != fingerprint) throw SigningError::applicationChanged();
    // Hashing takes time: the bundle may have been replaced meanwhile.
    if (!identity.matchesFilesystemObject(DataPathIdentity::capture(app))) throw SigningError::applicationChanged();

    SignatureOperationRecord record;
    record.schemaVersion = 1;
    record.id = uuid_text::canonical(uuid_text::random());
    record.kind = kind;
    record.createdAt = plist::now();
    record.applicationPath = app;
    record.applicationIdentity = identity;
    record.applicationParentIdentity = DataPathIdentity::capture(pc::parent(app));
    record.version = version;
    record.originalFingerprint = fingerprint;
    record.directoryPath =
        pc::appending(pc::parent(app), ".Moorwick-signature-" + uuid_text::canonical(uuid_text::random()));
    record.phase = Phase::preparing;
    {
        AppTransferStore::Section section(transferStore());
        if (auto protection = this->protection().matchingRecord(app)) record.updateProtection = protection->encoded();
    }
    record.cleanupStarted = false;
    saveRecord(record);
    return record;
}

// ---- Space and the candidate

SignatureTemporarySpaceRequirement CodeSigner::temporarySpaceRequirement(const std::string& appBundlePath,
                                                                          const std::optional<std::string>& sourcePath) {
    const std::string application = moorwick::CodeSigningQueries::resolveAppPath(appBundlePath);
    const std::string measured = sourcePath ? moorwick::CodeSigningQueries::resolveAppPath(*sourcePath) : application;
    SignatureTemporarySpaceRequirement out;
    out.parentPath = pc::parent(application);
    const auto allocation = volume_facts::allocationBlockSize(out.parentPath);
    if (!allocation) throw SigningError::temporaryCapacityUnavailable(out.parentPath);
    const int64_t block = std::max<int64_t>(4096, *allocation);
    std::vector<SignatureSnapshot::Entry> entries;
    try {
        entries = SignatureSnapshot::itemsWithInfo(measured);
    } catch (const CancellationError&) {
        throw;
    } catch (const Error&) {
        throw SigningError::applicationUnavailable(measured);
    }
    for (const auto& entry : entries) {
        const auto& st = entry.info.st;
        const int64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
        out.logicalSourceBytes += size;
        // Every node takes at least one block of the receiving file system.
        out.requiredAdditionalBytes += std::max<int64_t>(1, (size + block - 1) / block) * block;
    }
    return out;
}

void CodeSigner::requireTemporarySpace(const SignatureTemporarySpaceRequirement& requirement) {
    const int64_t available = services.availableTemporaryCapacity(requirement.parentPath);
    if (available < 0) throw SigningError::temporaryCapacityUnavailable(requirement.parentPath);
    if (available < requirement.requiredAdditionalBytes)
        throw SigningError::insufficientTemporarySpace(requirement.parentPath, requirement.requiredAdditionalBytes,
                                                       available);
}

void CodeSigner::createCandidate(SignatureOperationRecord& record, const std::string& source) {
    requireParent(record);
    requireTemporarySpace(temporarySpaceRequirement(record.applicationPath, source));
    requireParent(record);

    if (::mkdir(record.directoryPath.c_str(), 0700) != 0) throw lastPosixError(record.directoryPath);
    record.directoryIdentity = DataPathIdentity::capture(record.directoryPath);
    saveRecord(record);

    const std::string candidate = record.candidatePath();
    if (::mkdir(candidate.c_str(), 0700) != 0) throw lastPosixError(candidate);
    record.candidateIdentity = DataPathIdentity::capture(candidate);
    saveRecord(record);

    services.copyApplication(source, candidate);
    if (!record.candidateIdentity->matchesFilesystemObject(DataPathIdentity::capture(candidate)))
        throw SigningError::applicationChanged();
}

void CodeSigner::verifyStrict(const std::string& bundle) {
    ProcessCommandRunner runner;
    ShellCommandResult result = runner.run(kCodesign, {"--verify", "--deep", "--strict", bundle},
                                           static_cast<double>(commandTimeout.count()));
    if (result.runningProcess) throw ShellCommandUnconfirmedTermination(*result.runningProcess);
    if (result.timedOut) throw SigningError::codesignFailed(localized("codesign 超时，原应用已保留"));
    if (result.status != 0)
        throw SigningError::codesignFailed(trimmed(result.stdoutText() + "\n" + result.stderrText()));
}

}  // namespace moorwick::signing
