#pragma once
// What the program knows of drives being taken away: the pauses of automatic
// remounting the user's ejections left behind, the external disks last seen,
// and the paths an ejection under way concerns. Views ask it which paths they
// must leave alone and whether a first eject is offered for a path; the
// answers are pure reads of the published state. The state lives on the
// interface thread, as the views that read it do.
//
// Starting ejections and refreshing the state from the pause store and the
// disk inventory are not part of the program yet: until they are, the state
// stays as published (empty at start), so nothing reads as under way.
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/ExternalDiskInventory.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class DiskEjectionController {
public:
    struct State {
        std::vector<DiskEjectionPauseStore::Pause> pauses;
        std::vector<DiskEjectionPauseStore::ImagePause> imagePauses;
        // Normalized paths the running ejection concerns; empty when none runs.
        std::set<std::string> activeEjectionPaths;
        std::vector<ExternalDiskInventory::Disk> availableDisks;
        bool isRequestingEjection = false;
        bool isWorking = false;
    };

    static DiskEjectionController& shared();

    const State& state() const { return state_; }
    // Replaces the state and tells every observer.
    void publish(State state);

    using Observer = std::function<void()>;
    uint64_t addObserver(Observer observer);
    void removeObserver(uint64_t token);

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

private:
    const ExternalDiskInventory::Disk* uniqueAvailableDisk(const std::string& normalized) const;
    bool drivePauseCovers(const std::string& normalized) const;

    State state_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, Observer> observers_;
};

}  // namespace moorwick
