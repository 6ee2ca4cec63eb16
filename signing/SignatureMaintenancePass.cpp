#include "signing/SignatureMaintenancePass.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/Probe.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/DiagnosticCode.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"


namespace moorwick::signing {

namespace pc = path_components;

namespace {

std::optional<std::string> uuidOf(const std::optional<DataPathIdentity>& identity) {
    return identity ? identity->volumeUUID : std::nullopt;
}

std::optional<std::string> uuidOf(const std::optional<SignatureDirectoryLocation>& location) {
    if (!location || location->volumeUUID.empty()) return std::nullopt;
    return location->volumeUUID;
}

void addPath(std::vector<std::string>& paths, const std::optional<SignatureDirectoryLocation>& location) {
    if (location && !location->path.empty()) paths.push_back(location->path);
}

// Rethrows a failure and hands it to `use` as the program's error, never
// sliced (its own description and diagnostic fields stay); anything else is
// carried as one so that it is logged the same way.
template <typename Use>
void withError(const std::exception_ptr& failure, Use use) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        use(error);
    } catch (const std::exception& error) {
        use(Error("Moorwick.SignatureMaintenance", 1, error.what()));
    } catch (...) {
        use(Error("Moorwick.SignatureMaintenance", 1, "unknown failure"));
    }
}

// One run's shared state: its id for the log, and the warnings so far.
struct Run {
    std::string operationID = "signature-maintenance-" + uuid_text::random().substr(0, 8);
    std::vector<std::string> warnings;

    // One ERROR entry and one operation summary for a problem, then its
    // warning line ("<prefix>: <description>" when a name is given).
    // A cancellation is no problem of an item: it ends the run as it came.
    void fail(const std::string& stage, const std::exception_ptr& failure, const LogDetails& extra = {},
              const std::optional<std::string>& prefix = std::nullopt) {
        withError(failure, [&](const Error& error) {
            if (CancellationError::matches(error)) std::rethrow_exception(failure);
            record(stage, error, extra, prefix);
        });
    }

    void record(const std::string& stage, const Error& error, const LogDetails& extra,
                const std::optional<std::string>& prefix) {
        const std::string code = firstDiagnosticCode(error);
        LogDetails entry{{"operation_id", operationID},
                         {"category", SignatureMaintenancePass::logCategory},
                         {"diagnostic_code", code},
                         {"failure_stage", stage}};
        entry.insert(entry.end(), extra.begin(), extra.end());
        for (auto& detail : AppLogger::errorDetails(error, "error")) entry.push_back(std::move(detail));
        AppLogger::shared().logContext("操作执行失败", entry, LogLevel::error);

        LogDetails summary = extra;
        summary.emplace_back("failure_stage", stage);
        for (auto& detail : AppLogger::errorDetails(error, "cause")) summary.push_back(std::move(detail));
        AppLogger::shared().logOperationSummary(SignatureMaintenancePass::logCategory, operationID, "failed",
                                                std::nullopt, code, summary);

        const std::string description = localizedDescription(error);
        warnings.push_back(prefix ? *prefix + ": " + description : description);
    }
};

// Releases the held locks in list order (signature lock, then global lock)
// on every way out of the run.
struct PassLocks {
    CodeSigner::Locks locks;
    ~PassLocks() {
        for (auto& lock : locks)
            if (lock) {
                try {
                    lock->release();
                } catch (const std::exception& failure) {
                    // A lock that cannot be released is dropped with its
                    // descriptor, which ends the flock anyway.
                    logsCause("签名维护：无法释放锁")(failure);
                }
            }
    }
};

void settleOperationRecords(const SignatureMaintenancePass::Steps& steps, Run& run,
                            const SignatureOperationStore::Inventory& inventory,
                            const DiskEjectionPauseStore::Snapshot& pauses) {
    for (const auto& unreadable : inventory.unreadable) {
        // Never touched: what it holds cannot be proved.
        OperationBlockage::Fields fields;
        fields.reason = OperationBlockage::Reason::signatureRecordUnreadable;
        fields.recordPath = unreadable.url;
        run.fail("inventory", std::make_exception_ptr(OperationBlockage(std::move(fields))),
                 {{"record_read_error", unreadable.detail}, {"recorded_application_path", unreadable.applicationPath}});
    }
    for (const auto& record : inventory.records) {
        if (pausesBlock(pauses, record)) continue;
        try {
            const SignatureOperationResult result = steps.reconcile(record);
            if (result.cleanupWarning) run.warnings.push_back(*result.cleanupWarning);
        } catch (...) {
            run.fail("signature_recovery", std::current_exception(),
                     {{"record_id", uuid_text::canonical(record.id)},
                      {"record_phase", SignatureOperationSummary::phaseText(record.phase)},
                      {"application_path", record.applicationPath}},
                     pc::lastComponent(record.applicationPath));
        }
    }
}

// One backup record: every decision is taken on the record as read here,
// never on the file as an action may have rewritten it.
void maintainBackupRecord(const SignatureMaintenancePass::Steps& steps, const std::string& recordFile,
                          const DiskEjectionPauseStore::Snapshot& pauses) {
    const SignatureBackup backup = steps.readRecord(recordFile);
    if (pausesBlock(pauses, backup)) return;
    if (steps.retireUnrecoverable(backup, recordFile)) return;
    if (backup.relocation) {
        // The interrupted move belongs to the relocation alone until it ends.
        steps.relocate(backup, recordFile);
        return;
    }
    if (!backup.cleanup && steps.snapshotIsMissing(backup)) return;
    if (steps.retireUnneeded(backup, recordFile)) return;
    if (backup.schemaVersion && *backup.schemaVersion == 2 && !backup.cleanup) steps.relocate(backup, recordFile);
}

void maintainBackupRecords(const SignatureMaintenancePass::Steps& steps, Run& run,
                           const std::vector<std::string>& recordFiles, const DiskEjectionPauseStore::Snapshot& pauses) {
    for (const auto& recordFile : recordFiles) {
        try {
            maintainBackupRecord(steps, recordFile, pauses);
        } catch (...) {
            run.fail("backup_maintenance", std::current_exception(), {{"related_record_path", recordFile}},
                     pc::lastComponent(recordFile));
        }
    }
}

void finishDeletions(const SignatureMaintenancePass::Steps& steps, Run& run,
                     const std::vector<SignatureMaterialDeletion>& deletions,
                     const DiskEjectionPauseStore::Snapshot& pauses) {
    for (const auto& deletion : deletions) {
        if (pausesBlock(pauses, deletion)) continue;
        try {
            // A deletion that went to the Trash says so in its result; that
            // is no problem of the pass.
            steps.finishDeletion(deletion);
        } catch (...) {
            run.fail("material_deletion", std::current_exception(), {{"record_id", uuid_text::canonical(deletion.id)}});
        }
    }
}

// Everything after the locks are taken; an inventory that cannot be read
// ends the run (the caller releases the locks).
void maintainUnderLocks(const SignatureMaintenancePass::Steps& steps, Run& run) {
    SignatureOperationStore::Inventory operations;
    DiskEjectionPauseStore::Snapshot pauses;
    try {
        operations = steps.operationInventory();
        pauses = steps.pauses();
    } catch (...) {
        run.fail("inventory", std::current_exception());
        return;
    }
    settleOperationRecords(steps, run, operations, pauses);

    std::vector<std::string> recordFiles;
    try {
        recordFiles = steps.recordFiles();
    } catch (...) {
        run.fail("inventory", std::current_exception());
        return;
    }
    maintainBackupRecords(steps, run, recordFiles, pauses);

    SignatureHistoryStore::DeletionInventory deletions;
    try {
        deletions = steps.deletionInventory();
        // Without its cleanup folder no pending deletion can be proved.
        if (deletions.unavailableDirectory) throw moorwick::CodeSigningQueries::SigningError::snapshotInvalid();
    } catch (...) {
        run.fail("inventory", std::current_exception());
        return;
    }
    finishDeletions(steps, run, deletions.deletions, pauses);
}

}  // namespace

bool pausesBlock(const DiskEjectionPauseStore::Snapshot& pauses, const SignatureBackup& backup) {
    if (pauses.empty()) return false;
    std::vector<std::optional<std::string>> volumes{uuidOf(backup.applicationIdentity), uuidOf(backup.snapshotIdentity),
                                                    uuidOf(backup.snapshotLocation),
                                                    uuidOf(backup.applicationParentLocation)};
    std::vector<std::string> paths{backup.originalPath};
    addPath(paths, backup.snapshotLocation);
    addPath(paths, backup.applicationParentLocation);
    if (const auto& relocation = backup.relocation) {
        volumes.push_back(relocation->sourceIdentity.volumeUUID);
        volumes.push_back(relocation->sourceParentIdentity.volumeUUID);
        volumes.push_back(uuidOf(std::optional<SignatureDirectoryLocation>(relocation->destination)));
        addPath(paths, relocation->destination);
    }
    return pauses.blocks(volumes, paths, std::nullopt);
}

bool pausesBlock(const DiskEjectionPauseStore::Snapshot& pauses, const SignatureMaterialDeletion& deletion) {
    if (pauses.empty()) return false;
    std::vector<std::optional<std::string>> volumes{deletion.parentIdentity.volumeUUID,
                                                    deletion.targetIdentity.volumeUUID, uuidOf(deletion.targetLocation),
                                                    uuidOf(deletion.recordParentIdentity)};
    std::vector<std::string> paths{deletion.targetPath};
    addPath(paths, deletion.targetLocation);
    return pauses.blocks(volumes, paths, std::nullopt);
}

bool pausesBlock(const DiskEjectionPauseStore::Snapshot& pauses, const SignatureOperationRecord& record) {
    if (pauses.empty()) return false;
    std::vector<std::string> paths{record.applicationPath, record.directoryPath};
    if (record.originalSourcePath) paths.push_back(*record.originalSourcePath);
    if (pauses.blocks({record.applicationIdentity.volumeUUID, record.applicationParentIdentity.volumeUUID,
                       uuidOf(record.directoryIdentity)},
                      paths, std::nullopt))
        return true;
    // The original it was about to keep may lie on a paused drive too.
    return record.originalBackup && pausesBlock(pauses, record.originalBackup->backup);
}

std::string SignatureMaintenancePass::pauseFilePath(const std::string& backupDirectoryPath) {
    const bool isDefault = volume_facts::standardizedPath(backupDirectoryPath) ==
                           volume_facts::standardizedPath(moorwick::CodeSigningQueries::defaultBackupDirectoryPath());
    const std::string folder = isDefault ? user_paths::applicationSupport() : pc::parent(backupDirectoryPath);
    return pc::appending(folder, DiskEjectionPauseStore::fileName);
}

SignatureMaintenancePass::Steps SignatureMaintenancePass::of(CodeSigner& signer) {
    Steps s;
    s.prepareServices = [&signer] { signer.prepareServices(); };
    s.acquireLocks = [&signer](double timeout) { return signer.acquireMaintenanceLocks(timeout); };
    s.operationInventory = [&signer] { return signer.operations.inventory(); };
    s.pauses = [&signer] { return DiskEjectionPauseStore(pauseFilePath(signer.backupDirectoryPath)).snapshot(); };
    s.reconcile = [&signer](const SignatureOperationRecord& record) { return signer.reconcilePendingSignature(record); };
    s.recordFiles = [&signer] { return signer.history.recordInventory().records(); };
    s.readRecord = [&signer](const std::string& file) { return signer.history.readRecord(file); };
    s.retireUnrecoverable = [&signer](const SignatureBackup& backup, const std::string& file) {
        return signer.retireUnrecoverableRecord(backup, file);
    };
    s.relocate = [&signer](const SignatureBackup& backup, const std::string& file) {
        signer.relocateInternalBackup(backup, file);
    };
    s.snapshotIsMissing = [&signer](const SignatureBackup& backup) { return signer.history.snapshotIsMissing(backup); };
    // No application is named: the action finds the installed one itself.
    s.retireUnneeded = [&signer](const SignatureBackup& backup, const std::string& file) {
        return signer.retireUnneededBackup(backup, file, std::nullopt);
    };
    s.deletionInventory = [&signer] { return signer.history.deletionInventory(); };
    s.finishDeletion = [&signer](const SignatureMaterialDeletion& deletion) { signer.finishMaterialDeletion(deletion); };
    return s;
}

std::vector<std::string> SignatureMaintenancePass::run(const Steps& steps, double lockTimeout) {
    Run run;
    try {
        try {
            steps.prepareServices();
        } catch (...) {
            run.fail("preparing_services", std::current_exception());
            return run.warnings;
        }
        PassLocks held;
        try {
            held.locks = steps.acquireLocks(lockTimeout);
        } catch (...) {
            run.fail("waiting", std::current_exception());
            return run.warnings;
        }
        maintainUnderLocks(steps, run);
    } catch (const std::exception& failure) {
        // Besides a cancellation, which goes on to the cancelled task, only
        // the log itself failing gets here: the warnings gathered so far are
        // returned, the locks were released on the way out, and the next run
        // starts over.
        if (CancellationError::matches(failure)) throw;
    }
    return run.warnings;
}

}  // namespace moorwick::signing
