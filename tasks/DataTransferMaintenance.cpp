#include "tasks/DataTransferMaintenance.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/Probe.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/DiagnosticCode.hpp"
#include "core/log/ShownFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/volumes/VolumeStateReporting.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "integration/shortcuts/AppDataShortcutService.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tasks/InterruptedDataJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "volumes/ContainerVolumeMigratorMaintenance.hpp"

#include <chrono>
#include <set>
#include <thread>

namespace moorwick {

namespace {

using Mode = DataTransferRecord::Mode;
using Warnings = DataTransferMaintenance::Warnings;
using PassOverVolumes = ContainerVolumeMigrator::ScheduledMaintenance;

constexpr double diskCommandTimeout = 180;
constexpr double volumeStateTimeout = 5;
constexpr long volumeStateCaptureLimit = 1048576;
constexpr auto lockPollInterval = std::chrono::milliseconds(100);

// A programmer's message never becomes a warning the person reads.
std::string describe(const std::exception& error, const std::string& folder = {}) {
    return shown_failure::describe(error, folder);
}

bool isCancellation(const std::exception& error) {
    const auto* known = dynamic_cast<const Error*>(&error);
    return known && CancellationError::matches(*known);
}

// The stage could not start: logged as a failed operation of its own.
Warnings reportLockFailure(const OperationLock& lock) {
    const OperationBlockage blockage = lock.diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt);
    const std::string code = firstDiagnosticCode(blockage);
    LogDetails details{{"operation_id", blockage.failureID()},
                       {"category", "data_maintenance"},
                       {"diagnostic_code", code},
                       {"failure_stage", "waiting"}};
    for (auto& d : AppLogger::errorDetails(blockage, "error")) details.push_back(std::move(d));
    auto& logger = AppLogger::shared();
    logger.logContext("操作执行失败", details, LogLevel::error);
    LogDetails summary{{"failure_stage", "waiting"}};
    for (auto& d : AppLogger::errorDetails(blockage, "cause")) summary.push_back(std::move(d));
    logger.logOperationSummary("data_maintenance", blockage.failureID(), "failed", std::nullopt, code, summary);
    return {localizedDescription(blockage)};
}

// Waits up to the given time for the operation lock; stops at once on a
// refused admission or a cancelled task.
bool acquire(OperationLock& lock, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!lock.tryAcquire()) {
        if (lock.lastAdmissionFailure() || TaskContext::isTaskCancelled()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(lockPollInterval);
    }
    return true;
}

struct Run {
    const DataTransferMaintenance::Services& services;
    ContainerMountStore& store;
    bool interactive;

    std::unique_ptr<ContainerVolumeMigrator> migrator() const {
        if (services.makeMigrator) return services.makeMigrator(interactive);
        ContainerVolumeMigrator::Configuration c;
        c.store = &store;
        // Without a person in front of it a pass never asks for rights.
        c.disk = std::make_shared<DiskUtility>(
            std::make_shared<ProcessCommandRunner>(), diskCommandTimeout, DiskUtility::InventorySource{},
            interactive ? DiskUtility::defaultAdministratorRunner() : DiskUtility::AdministratorRunner{});
        c.allowsAdministratorPrompt = interactive;
        return std::make_unique<ContainerVolumeMigrator>(std::move(c));
    }
    std::unique_ptr<DataDirMover> mover() const {
        if (services.makeMover) return services.makeMover(interactive);
        DataDirMover::Configuration c;
        c.store = &store;
        c.allowsAdministratorPrompt = interactive;
        return std::make_unique<DataDirMover>(std::move(c));
    }
    DiskEjectionPauseStore::Snapshot pauses() const {
        const DiskEjectionPauseStore pauseStore(
            path_components::appending(path_components::parent(store.filePath()), DiskEjectionPauseStore::fileName));
        auto snapshot = pauseStore.snapshot();
        if (snapshot.pauses.empty()) return snapshot;
        const ExternalDiskInventory inventory =
            services.ejectionInventory
                ? services.ejectionInventory()
                : DiskUtility(std::make_shared<ProcessCommandRunner>(), diskCommandTimeout, {},
                              DiskUtility::AdministratorRunner{})
                      .ejectionInventory();
        return pauseStore.reconcile(inventory);
    }
};

void appendAll(Warnings& to, const Warnings& from) { to.insert(to.end(), from.begin(), from.end()); }

std::string upperCased(const std::optional<std::string>& text) { return ascii_case::uppercased(text.value_or("")); }

void collectVolumeUUIDs(const plist::Value& value, std::set<std::string>& into) {
    if (const auto* dictionary = value.dictionaryValue()) {
        if (const auto uuid = value.string("APFSVolumeUUID")) into.insert(upperCased(uuid));
        for (const auto& [key, child] : *dictionary) collectVolumeUUIDs(child, into);
    } else if (const auto* array = value.arrayValue()) {
        for (const auto& child : *array) collectVolumeUUIDs(child, into);
    }
}

// Every APFS volume of the attached drives, by the disk tool's listing.
std::optional<std::set<std::string>> drivesVolumes(const DiskUtility& disk) {
    std::set<std::string> volumes;
    try {
        collectVolumeUUIDs(plist::Value(disk.runPlist({"apfs", "list", "-plist"})), volumes);
    } catch (const std::exception& error) {
        if (isCancellation(error)) throw;
        return std::nullopt;
    }
    return volumes;
}

// The jobs cut short whose operations a run may settle, read before it
// changes anything; none when the journal cannot be read now.
std::vector<interrupted_data_jobs::Unsettled> jobsLeftOpen(const DataTransferMaintenance::Services& services,
                                                           const ContainerMountStore& store) {
    if (!services.taskCenter) return {};
    return probeOr([&] {
                       return interrupted_data_jobs::unsettled(*services.taskCenter,
                                                               [&store] { return store.recordsForInspection(); });
                   },
                   std::vector<interrupted_data_jobs::Unsettled>{},
                   logsCause("无法读取中断任务的迁移记录", {{"path", store.filePath()}}));
}

// Each of them takes what the journal says of its operations now; an
// unreadable journal leaves the entries as they were, for the next run.
void settleJobs(const DataTransferMaintenance::Services& services, const ContainerMountStore& store,
                const std::vector<interrupted_data_jobs::Unsettled>& before) {
    if (before.empty()) return;
    probe([&] { interrupted_data_jobs::settle(*services.taskCenter, before, store.recordsForInspection()); return true; },
          logsCause("无法读取中断任务的迁移记录", {{"path", store.filePath()}}));
}

// The work under the lock, after the pauses were read.
Warnings finishUnderLock(const Run& run, const DiskEjectionPauseStore::Snapshot& pauses,
                         const std::optional<std::string>& retryOperationID) {
    const auto migrator = run.migrator();
    if (retryOperationID)
        return DataTransferMaintenance::retryDataTransfer(*retryOperationID, run.store, *migrator,
                                                          [&run] { return run.mover(); });
    Warnings warnings;
    if (run.interactive) {
        // A person's retry of everything also takes up the cleanups they put
        // off; a copy they chose to keep stays kept.
        try {
            for (const auto& record : run.store.transfers())
                if (record.cleanupDisposition == DataTransferRecord::CleanupDisposition::deferred)
                    run.store.setCleanupDisposition(std::nullopt, record);
        } catch (const std::exception& error) {
            if (isCancellation(error)) throw;
            return {describe(error)};
        }
    }
    appendAll(warnings, migrator->performAutomaticMaintenance(std::nullopt, run.interactive));
    for (const auto& outcome : migrator->remountAvailableRecords()) {
        using Kind = ContainerVolumeMigrator::RemountOutcome::State::Kind;
        switch (outcome.state.kind) {
        case Kind::failed:
        case Kind::requiresIntervention:
            warnings.push_back(outcome.state.text);
            break;
        case Kind::unavailable:
            warnings.push_back(outcome.record.appName + ": " + localized("请连接保存数据的外部存储。"));
            break;
        case Kind::alreadyMounted:
        case Kind::mounted:
            break;
        }
    }
    appendAll(warnings, DataTransferMaintenance::resumeLinkTransfers(
                            run.store, [&run] { return run.mover(); }, run.interactive, pauses));
    // Upkeep only: a shortcut that could not go is logged and tried again.
    ignoreFailure<std::exception>([&] {
        if (run.services.removeShortcutsOfGoneVolumes) return run.services.removeShortcutsOfGoneVolumes(run.store);
        DataTransferMaintenance::removeShortcutsOfGoneVolumes(run.store, UserDefaults::standard(), [] {
            return drivesVolumes(DiskUtility(std::make_shared<ProcessCommandRunner>(), diskCommandTimeout, {},
                                             DiskUtility::AdministratorRunner{}));
        });
    });
    return warnings;
}

}  // namespace

Warnings DataTransferMaintenance::finishDataOperations(const Services& services, bool interactive,
                                                       const std::optional<std::string>& retryOperationID) {
    ContainerMountStore& store = services.store ? *services.store : ContainerMountStore::shared();
    const Run run{services, store, interactive};
    Warnings warnings;
    // A person's retry that stopped (the job cancelled, the administrator's
    // password not given) ends as that stop, after the lock is given back
    // and the states are read; a pass has nobody to tell and keeps going.
    std::exception_ptr stopped;
    {
        const auto automatic = CleanupRetryContext::bindAutomatic(!interactive);
        OperationLock lock(services.operationLockFile ? *services.operationLockFile : OperationLock::defaultFilePath(),
                           services.writerAdmissionCheck);
        if (!acquire(lock, services.lockWaitSeconds)) {
            warnings = reportLockFailure(lock);
        } else {
            try {
                std::optional<DiskEjectionPauseStore::Snapshot> pauses;
                try {
                    pauses = run.pauses();
                } catch (const std::exception& error) {
                    if (isCancellation(error)) throw;
                    // An unknown pause must not be taken for none: nothing runs.
                    warnings = {describe(error)};
                }
                if (pauses) {
                    const auto cutShort = jobsLeftOpen(services, store);
                    warnings = finishUnderLock(run, *pauses, retryOperationID);
                    settleJobs(services, store, cutShort);
                }
            } catch (const std::exception& error) {
                // Never thrown to the pass; a stopped run keeps what it has.
                if (!isCancellation(error)) warnings.push_back(describe(error));
                else if (interactive) stopped = std::current_exception();
            }
            lock.release();
        }
    }
    // A fresh inventory of the volume states for the diagnostics package,
    // whatever happened above.
    ignoreFailure<std::exception>([&] {
        // Only the diagnostics lose a refresh.
        if (services.collectVolumeStates) return services.collectVolumeStates(store);
        const DiskUtility disk(std::make_shared<ProcessCommandRunner>(volumeStateCaptureLimit), volumeStateTimeout, {},
                               DiskUtility::AdministratorRunner{});
        VolumeStateReporting::collect([&store] { return store.recordsForInspection(); }, disk);
    });
    if (stopped) std::rethrow_exception(stopped);
    return warnings;
}

Warnings DataTransferMaintenance::retryDataTransfer(const std::string& operationID, ContainerMountStore& store,
                                                    ContainerVolumeMigrator& migrator, const MoverFactory& makeMover) {
    std::optional<DataTransferRecord> record;
    try {
        record = store.transfer(operationID);
        if (!record) return {};
        if (record->mode == Mode::mount && store.manualMountPauseBlocks(*record))
            return {localizedDescription(ManualMountPauseError::retryPaused())};
        if (record->cleanupDisposition) {
            store.setCleanupDisposition(std::nullopt, *record);
            record->cleanupDisposition.reset();
        }
    } catch (const std::exception& error) {
        if (isCancellation(error)) throw;
        return {describe(error)};
    }
    try {
        if (record->isDataSwitchComplete()) {
            if (record->mode == Mode::symlink)
                makeMover()->cleanupRetainedTransfer(operationID);
            else
                migrator.cleanupRetainedTransfer(operationID);
            return {};
        }
        if (record->mode == Mode::mount) return migrator.performAutomaticMaintenance(operationID, true);
        if (auto message = makeMover()->resumeVerifiedTransfer(operationID, {})) return {*message};
        return {};
    } catch (const std::exception& error) {
        if (isCancellation(error)) throw;
        return {describe(error, record->originalPath)};
    }
}

Warnings DataTransferMaintenance::resumeLinkTransfers(ContainerMountStore& store, const MoverFactory& makeMover,
                                                      bool interactive,
                                                      const std::optional<DiskEjectionPauseStore::Snapshot>& given) {
    Warnings warnings;
    std::vector<DataTransferRecord> transfers;
    DiskEjectionPauseStore::Snapshot pauses;
    try {
        transfers = store.transfers();
        pauses = given ? *given
                       : DiskEjectionPauseStore(path_components::appending(path_components::parent(store.filePath()),
                                                                           DiskEjectionPauseStore::fileName))
                             .snapshot();
    } catch (const std::exception& error) {
        if (isCancellation(error)) throw;
        warnings.push_back(describe(error));
        return warnings;
    }
    std::set<std::string> superseded;
    for (const auto& record : transfers)
        if (record.priorOperationID && !record.rollbackCompletedAt) superseded.insert(*record.priorOperationID);

    for (const auto& record : transfers) {
        if (record.mode != Mode::symlink || record.cleanupDisposition) continue;
        if (superseded.count(record.operationID) || PassOverVolumes::ejectionPauseBlocks(pauses, record)) continue;
        if (!interactive && record.isDataSwitchComplete() && record.nextAutomaticRetryAt &&
            CleanupRetryContext::now() < *record.nextAutomaticRetryAt)
            continue;
        try {
            const auto mover = makeMover();
            if (auto message = mover->resumeVerifiedTransfer(record.operationID, {})) {
                warnings.push_back(*message);
                CleanupRetryContext::recordFailureIfUnchanged(record, store);
            }
        } catch (const std::exception& error) {
            if (isCancellation(error)) throw;
            warnings.push_back(record.appName + ": " + describe(error, record.originalPath));
            CleanupRetryContext::recordFailureIfUnchanged(record, store);
        }
    }
    return warnings;
}

void DataTransferMaintenance::removeShortcutsOfGoneVolumes(
    ContainerMountStore& store, const UserDefaults& defaults,
    const std::function<std::optional<std::set<std::string>>()>& presentVolumes) {
    // Every volume the journal names, in any role, keeps its shortcut.
    std::set<std::string> kept;
    std::vector<std::string> roots;
    for (const auto& mount : store.records()) {
        kept.insert(upperCased(mount.volumeUUID));
        roots.push_back(mount.externalRootPath);
    }
    for (const auto& transfer : store.transfers())
        for (const auto& uuid : {transfer.createdVolumeUUID, transfer.destinationVolumeUUID,
                                 transfer.sourceIdentity.volumeUUID,
                                 transfer.destinationIdentity ? transfer.destinationIdentity->volumeUUID : std::nullopt})
            if (uuid) kept.insert(upperCased(uuid));
    for (const auto& cleanup : store.legacyCleanups()) kept.insert(upperCased(cleanup.id));
    if (auto selected = defaults.string(AppLibraryImageRecovery::selectedFolderKey); selected && !selected->empty())
        roots.push_back(*selected);
    if (roots.empty()) return;
    // A volume that is still on a drive is no gone one, whatever the journal
    // says; one the drives cannot be asked about is kept.
    std::optional<std::optional<std::set<std::string>>> present;
    const auto isKnown = [&](const std::string& uuid) {
        if (kept.count(uuid)) return true;
        if (!present) present = presentVolumes();
        return !*present || (*present)->count(uuid) > 0;
    };
    AppDataShortcutService::removeShortcutsOfGoneVolumes(roots, isKnown, defaults);
}

void DataTransferMaintenance::install(Services services) {
    auto stages = OperationMaintenance::installedStages();
    stages.dataOperations = [services = std::move(services)](bool interactive,
                                                             const std::optional<std::string>& retryOperationID) {
        return finishDataOperations(services, interactive, retryOperationID);
    };
    OperationMaintenance::installStages(std::move(stages));
}

void DataTransferMaintenance::submitRetry(MigrationTaskCenter& center, const std::string& title,
                                          const std::optional<std::string>& operationID) {
    std::set<std::string> ids;
    if (operationID) ids.insert(*operationID);
    // What a retry touches is known only to the records; it keeps every
    // other file operation of the program out meanwhile.
    const MigrationResources resources({}, {MigrationResources::allFileOperationsKey}, std::nullopt, ids);
    center.submit(title, MigrationCategory::appData, resources, true, std::nullopt, {},
                  [operationID](DataTransferProgress&) -> std::optional<std::string> {
                      const Warnings warnings = OperationMaintenance::runManagedDataOperations(operationID);
                      if (warnings.empty()) return std::nullopt;
                      std::string text;
                      for (const auto& warning : warnings) text += (text.empty() ? "" : "\n\n") + warning;
                      return text;
                  });
}

}  // namespace moorwick
