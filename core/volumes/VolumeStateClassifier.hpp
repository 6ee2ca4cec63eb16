#pragma once
// Compares every data-volume entry of the data migration journal with the APFS
// volumes present on the machine and gives each one of ten states. A report
// only: it reads the records and the snapshot it is handed and probes paths
// read-only; it never mounts, unmounts, deletes or writes anything.
#include "records/ContainerMountInspection.hpp"
#include "records/DataPathIdentity.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

enum class VolumeStateClass {
    normal,              // "A"
    pendingMount,        // "B"
    volumeMissing,       // "C"
    pendingCleanup,      // "D"
    interrupted,         // "E"
    rolledBack,          // "F"
    legacyBackup,        // "G"
    orphanIdentified,    // "H"
    orphanUnidentified,  // "I"
    unreadable           // "J"
};
const std::vector<VolumeStateClass>& allVolumeStateClasses();
std::string rawValue(VolumeStateClass state);
std::optional<VolumeStateClass> volumeStateClassFromRaw(const std::string& raw);

enum class InterruptedResidueKind { entryAvailable, awaitingRecovery };  // "E1", "E2"
std::string rawValue(InterruptedResidueKind kind);
std::optional<InterruptedResidueKind> interruptedResidueKindFromRaw(const std::string& raw);

struct VolumeStateFinding {
    VolumeStateClass state = VolumeStateClass::unreadable;
    std::string originalPath;
    std::optional<std::string> volumeUUID;
    std::optional<InterruptedResidueKind> residue;
    std::optional<std::string> detail;
    bool operator==(const VolumeStateFinding&) const = default;
};

struct VolumeStateInventory {
    std::vector<VolumeStateFinding> findings;
    std::chrono::system_clock::time_point scannedAt;
    bool complete = false;

    // States without findings have no entry.
    std::map<VolumeStateClass, int> counts() const;
    bool operator==(const VolumeStateInventory&) const = default;
};

// Read-only probes of single paths.
namespace VolumePathProbe {
bool isReadableDirectory(const std::string& path);
}

class VolumeStateClassifier {
public:
    struct Volume {
        std::string uuid;  // upper-cased
        std::string name;
        std::optional<std::string> mountPoint;
        bool locked = false;
        bool operator==(const Volume&) const = default;
    };

    struct Snapshot {
        std::map<std::string, Volume> volumesByUUID;
        bool complete = false;
        std::map<std::string, std::vector<Volume>> ambiguousVolumesByUUID;

        bool hasAmbiguousVolume(const std::optional<std::string>& uuid, const std::string& path) const;
    };

    struct PathState {
        enum class Kind { directory, missing, unreadable, other, placeholder };
        Kind kind = Kind::missing;
        DataPathIdentity identity;  // for directory
        bool isDirectory() const { return kind == Kind::directory; }
    };

    std::function<PathState(const std::string&)> observe;
    std::function<bool(const std::string&, const std::string&)> markerMatches;

    VolumeStateClassifier();

    VolumeStateInventory inventory(const ContainerMountInspection& inspection, const Snapshot& snapshot,
                                   std::chrono::system_clock::time_point now) const;
    VolumeStateFinding classify(const DataTransferRecord& record, const Snapshot& snapshot) const;

private:
    VolumeStateFinding classifyMount(const ContainerMountRecord& record, const Snapshot& snapshot) const;
    VolumeStateFinding classifyCleanup(const ContainerCleanupRecord& record, const Snapshot& snapshot) const;
    VolumeStateFinding classifyOrphan(const Volume& volume, const Snapshot& snapshot) const;
};

namespace VolumePathProbe {
VolumeStateClassifier::PathState observe(const std::string& path);
bool markerMatches(const std::string& mountPoint, const std::string& uuid);
}  // namespace VolumePathProbe

}  // namespace moorwick
