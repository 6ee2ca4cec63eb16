#pragma once
// The data stage of the maintenance pass: under the global operation lock it
// finishes or rolls back the data-folder and data-volume operations that a
// crash, a reboot, a pulled drive or a failed step left in the journal,
// remounts the recorded data volumes and resumes interrupted link-mode
// transfers. It runs automatically in every pass over all records, and
// interactively when a person retries from the data screen (all records, or
// one operation). It decides which record goes to which mover and with which
// rights; the movers do the file work. It returns warnings and never fails:
// only an interactive run that was stopped (its job cancelled, the
// administrator's password not given) ends with that cancellation, so that
// its job says what happened instead of "completed".
//
// Automatic and interactive runs differ: an interactive one may ask for
// administrator rights, clears the cleanups the user deferred, and ignores
// every retry time.
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "tasks/OperationMaintenance.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace moorwick {

class ContainerMountStore;
class ContainerVolumeMigrator;
class DataDirMover;
class MigrationTaskCenter;
class UserDefaults;

class DataTransferMaintenance {
public:
    using Warnings = OperationMaintenance::Warnings;
    // A fresh mover per resumed record, over the journal the pass reads.
    using MoverFactory = std::function<std::unique_ptr<DataDirMover>()>;

    // What one run works with; every empty field takes the program's default.
    struct Services {
        ContainerMountStore* store = nullptr;  // none: the shared journal
        // The volume migrator of one run over the store: with administrator
        // rights only when `interactive` (the default: a 180 s disk tool).
        std::function<std::unique_ptr<ContainerVolumeMigrator>(bool interactive)> makeMigrator;
        // A data-folder mover over the store, asking for administrator rights
        // only when allowed.
        std::function<std::unique_ptr<DataDirMover>(bool allowsAdministratorPrompt)> makeMover;
        std::optional<std::string> operationLockFile;  // none: the program's operation lock
        std::function<void()> writerAdmissionCheck;    // none: the lock's own
        std::function<ExternalDiskInventory()> ejectionInventory;  // none: the disk tool's, 180 s
        // After the lock is released: the volume states for the diagnostics.
        std::function<void(ContainerMountStore&)> collectVolumeStates;
        // Once the volumes are finished: removes the program's shortcuts of
        // volumes that no longer exist (none: every volume the journal
        // knows or a drive holds keeps its shortcut, in the shortcuts
        // folders of the journal's external roots and the selected one).
        std::function<void(ContainerMountStore&)> removeShortcutsOfGoneVolumes;
        // Whose jobs, cut short when the program last ended, take the outcome
        // of the operations a run settles; none: no job entry is touched.
        MigrationTaskCenter* taskCenter = nullptr;
        double lockWaitSeconds = 15;
    };

    // The whole stage: the work under the lock, then the volume states.
    // Interactive: throws the cancellation that stopped it.
    static Warnings finishDataOperations(const Services& services, bool interactive,
                                         const std::optional<std::string>& retryOperationID);

    // A person's retry of one operation (under the lock the caller holds):
    // clears a cleanup decision on it, then finishes or cleans it by mode
    // and state. A record no longer in the journal gives no warning.
    // The mover is made only for a link-mode record.
    static Warnings retryDataTransfer(const std::string& operationID, ContainerMountStore& store,
                                      ContainerVolumeMigrator& migrator, const MoverFactory& makeMover);

    // Resumes each link-mode record without a cleanup decision that no later
    // transfer builds on and no ejection pause covers; an automatic run
    // skips a finished switch whose retry time lies ahead. Returns the
    // warnings: a resume's message, or the application's name, ": " and the
    // failure; each counts as a failed attempt of that record. Without a
    // pause snapshot the pause file beside the journal is read.
    static Warnings resumeLinkTransfers(ContainerMountStore& store, const MoverFactory& makeMover, bool interactive,
                                        const std::optional<DiskEjectionPauseStore::Snapshot>& pauses);

    // The default of Services::removeShortcutsOfGoneVolumes, the volumes the
    // drives hold as `presentVolumes` lists them (upper case; none when
    // they cannot be listed, and then nothing goes), asked only once a
    // shortcut of a volume the journal does not know is found.
    static void removeShortcutsOfGoneVolumes(ContainerMountStore& store, const UserDefaults& defaults,
                                             const std::function<std::optional<std::set<std::string>>()>& presentVolumes);

    // Makes this the data stage of the program's maintenance pass.
    static void install(Services services);

    // The data screen's retry: a task-center job that runs the data stage
    // alone, interactively, for the operation (or every one), and shows the
    // warnings, separated by an empty line, as its result.
    static void submitRetry(MigrationTaskCenter& center, const std::string& title,
                            const std::optional<std::string>& operationID);
};

}  // namespace moorwick
