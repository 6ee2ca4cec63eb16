#pragma once
// What the program knows of drives being taken away, for the views: the
// pauses of automatic remounting the user's ejections left behind (drives
// and the library image), how each paused drive is connected now, whether an
// ejection runs and which paths it concerns, and the last failure. It starts
// ejections through the ejection service as the application's one active
// operation, and refreshes itself from the pause store and the disk
// inventory when asked and whenever a disk comes or goes.
//
// The state lives on the interface thread; the ejection and each refresh's
// observation run on threads of their own, on copies of the service, and
// hand their results back through `post`. A refresh never waits for the
// operation lock: it tries it once and, without it, reads neither the
// inventory nor rewrites the pause store. A refresh that began before an
// ejection started is thrown away and made again, so what is shown was
// always read after the last ejection began.
//
// Its path queries (which paths views must leave alone, whether a first
// eject is offered, which paths an ejection concerns) are pure reads of the
// published state.
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/ExternalDiskInventory.hpp"
#include "core/volumes/PhysicalDiskMonitor.hpp"
#include "volumes/ejection/DiskEjectionService.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace moorwick {

class DiskEjectionController {
public:
    struct State {
        std::vector<DiskEjectionPauseStore::Pause> pauses = {};
        std::vector<DiskEjectionPauseStore::ImagePause> imagePauses = {};
        // Per paused drive, by connection id.
        std::map<std::string, PhysicalDiskState> connectionStates = {};
        // Normalized paths the running ejection concerns; empty when none runs.
        std::set<std::string> activeEjectionPaths = {};
        // The external disks of the last applied refresh that read the inventory.
        std::vector<ExternalDiskInventory::Disk> availableDisks = {};
        bool isRequestingEjection = false;
        bool isWorking = false;
        // Grows by one each time an ejection starts: views let go of what it concerns.
        uint64_t yieldRevision = 0;
        // The state may be stale or incomplete; a later refresh should be made.
        bool needsRefresh = true;
        // The last failure shown to the user, until a view clears it.
        std::optional<std::string> errorMessage = {};
    };

    // What the controller needs of the application's busy state.
    struct BusyState {
        // The new active operation's id; none while something is busy or a
        // quit waits for the running operation.
        std::function<std::optional<std::string>()> begin;
        // Runs the operation's body on a thread of its own, cancelled with
        // the operation; the handle keeps that thread.
        std::function<std::shared_ptr<void>(const std::string& id, std::function<void()> body)> run;
        std::function<void(const std::string& id, bool publishRecordsChange)> finish;
    };

    struct Environment {
        BusyState busy;
        // Runs work on the interface thread later; callable from any thread.
        std::function<void(std::function<void()>)> post;
        // The disk arbitration's change stream (none: the system's).
        std::function<std::shared_ptr<PhysicalDiskMonitor>()> makeMonitor;
    };

    // The result of one background reading.
    struct Observation {
        std::vector<DiskEjectionPauseStore::Pause> pauses;
        std::vector<DiskEjectionPauseStore::ImagePause> imagePauses;
        std::map<std::string, PhysicalDiskState> states;
        std::vector<ExternalDiskInventory::Disk> disks;
        bool needsRetry = false;
        std::optional<std::string> error;
    };

    // The program's controller: the default service and the environment
    // installed at start-up.
    static DiskEjectionController& shared();
    // The interface's busy state and thread, for the shared controller; the
    // program installs them before the window exists. Without them nothing
    // starts an ejection and results run where they arrive.
    static void setDefaultEnvironment(Environment environment);

    DiskEjectionController();
    explicit DiskEjectionController(std::optional<DiskEjectionService> service,
                                    std::optional<Environment> environment = std::nullopt);
    ~DiskEjectionController();
    DiskEjectionController(const DiskEjectionController&) = delete;
    DiskEjectionController& operator=(const DiskEjectionController&) = delete;

    const State& state() const { return state_; }
    // Replaces the state and tells every observer.
    void publish(State state);
    const DiskEjectionService& service() const { return service_; }

    using Observer = std::function<void()>;
    uint64_t addObserver(Observer observer);
    void removeObserver(uint64_t token);

    // The published connection state of the pause's drive; unknown without one.
    PhysicalDiskState state(const DiskEjectionPauseStore::Pause& pause) const;
    // Starts an ejection of the drive or image at `at`, or asks again for
    // the paused drive `retrying`; silently nothing while one runs, the
    // application is busy or a quit waits.
    void eject(const std::optional<std::string>& at, const std::optional<std::string>& retrying);
    // Brings the state up to date; calls made while one runs make exactly
    // one more pass. `done` runs on the interface thread once the state
    // read after this call is applied.
    void refresh(std::function<void()> done = {});
    void clearErrorMessage();

    // Refreshes once, then after every disk that comes or goes, for as long
    // as the handle lives (its end stops the monitor).
    class DiskObservation;
    std::shared_ptr<DiskObservation> observeDisks();

    // One observation as a refresh makes it, off the interface thread.
    static Observation observe(const DiskEjectionService& service);

    // MARK: path queries

    // The path standardized, without a trailing "/" (the root stays "/").
    static std::string normalizedPath(const std::string& path);
    // Whether `path` is `root` or lies below it; every absolute path lies within "/".
    static bool pathIsWithin(const std::string& path, const std::string& root);
    // The mount point of the external volume that holds `path`: the longest
    // mount point containing it, the boot volume and its data volume aside.
    static std::optional<std::string> mountedExternalVolumeRoot(const std::string& path);

    // Whether views must keep away from `path`: an ejection concerns it (or a
    // folder below it), or its drive or library image is paused.
    bool suppressesVolumeAccess(const std::optional<std::string>& path) const;
    // Whether a first eject control is offered for `path`.
    bool offersInitialEjection(const std::optional<std::string>& path) const;
    // The paths an ejection about to start concerns.
    std::set<std::string> ejectionTargetPaths(const std::optional<std::string>& at,
                                              const std::optional<std::string>& retrying) const;

private:
    struct Shared;
    const ExternalDiskInventory::Disk* uniqueAvailableDisk(const std::string& normalized) const;
    bool drivePauseCovers(const std::string& normalized) const;
    void notify();
    void later(std::function<void()> work) const;
    void ejectionEnded(const std::string& id, const std::optional<DiskEjectionService::RequestOutcome>& outcome,
                       const std::optional<Error>& failure, bool cancelled,
                       const std::optional<DiskEjectionPauseStore::Snapshot>& stored);
    void startRefreshPass();
    void refreshPassEnded(uint64_t noted, const std::optional<Observation>& observation,
                          const std::optional<std::string>& failure);
    void recordPublishedPause(const DiskEjectionPauseStore::Pause& pause);

    DiskEjectionService service_;
    Environment environment_;
    State state_;
    uint64_t revision_ = 0;
    std::optional<std::string> lastRefreshError_;
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    std::vector<std::function<void()>> refreshWaiters_;
    std::thread refreshThread_;
    std::shared_ptr<void> ejectionTask_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, Observer> observers_;
    // Cleared when the controller goes: work that comes back later finds it gone.
    std::shared_ptr<DiskEjectionController*> alive_;
};

}  // namespace moorwick
