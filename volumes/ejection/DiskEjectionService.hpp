#pragma once
// One ejection the user asked for: the library image is unmounted when the
// chosen path lies in it (its pause written first, by the unmount), else the
// physical drive that holds the path is paused in the pause store and the
// Finder is asked to eject it. Nothing remounts, cleans or writes on a paused
// drive, in any process, so the pause is written before the Finder is asked
// and stays whatever happens after: a failed request is asked again by the
// pause's id. The whole request holds the operation lock, waited for a few
// seconds at most.
//
// A plain value: every collaborator that touches the system is a field, so
// that each can be replaced; all of them may be called from any thread.
#include "core/locks/OperationLock.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/volumes/ExternalDiskInventory.hpp"
#include "core/volumes/LibraryImageRecord.hpp"
#include "core/volumes/PhysicalDiskMonitor.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace moorwick {

class DiskEjectionService {
public:
    static constexpr const char* osascript = "/usr/bin/osascript";
    static constexpr double finderTimeLimit = 60;

    struct RequestOutcome {
        enum class Kind { physicalDiskRequested, imageUnmounted };
        Kind kind = Kind::imageUnmounted;
        // The drive's pause, for physicalDiskRequested.
        std::optional<DiskEjectionPauseStore::Pause> pause;
        bool operator==(const RequestOutcome&) const = default;
        static RequestOutcome physicalDiskRequested(DiskEjectionPauseStore::Pause pause) {
            return {Kind::physicalDiskRequested, std::move(pause)};
        }
        static RequestOutcome imageUnmounted() { return {Kind::imageUnmounted, std::nullopt}; }
    };

    // Every field has the default the program uses; tests replace some.
    struct Configuration {
        std::shared_ptr<DiskUtility> disk;    // none: a plain runner, 180 s, no administrator
        ContainerMountStore* store = nullptr; // the pause file and operation lock beside its journal; none: shared
        double lockWaitTimeout = 5;
        std::function<ExternalDiskInventory()> inventory;  // none: the disk utility's
        std::function<PhysicalDiskState(const std::string& connectionID)> physicalState;
        std::function<std::set<std::string>()> mountedDevices;  // the "mounted from" names of the kernel's mounts
        std::function<std::optional<std::string>(const std::string& path)> mountedVolumePath;
        std::function<void(const std::string& mountPoint)> requestFinderEject;
        std::function<std::optional<LibraryImageRecord>()> selectedImage;
        std::optional<AppLibraryImageService> imageService;
    };

    std::shared_ptr<DiskUtility> disk;
    DiskEjectionPauseStore pauses;
    std::function<std::unique_ptr<OperationLock>()> makeLock;
    double lockWaitTimeout;
    std::function<ExternalDiskInventory()> inventory;
    std::function<PhysicalDiskState(const std::string&)> physicalState;
    std::function<std::set<std::string>()> mountedDevices;
    std::function<std::optional<std::string>(const std::string&)> mountedVolumePath;
    std::function<void(const std::string&)> requestFinderEject;
    std::function<std::optional<LibraryImageRecord>()> selectedImage;
    AppLibraryImageService imageService;

    DiskEjectionService();
    explicit DiskEjectionService(Configuration configuration);

    // `at`: the path the user ejects from (the storage target); `retrying`:
    // the id of a drive pause whose ejection is asked again. Throws
    // DiskEjectionError, the cancellation error, or what a collaborator
    // throws; a pause written before the failure stays.
    RequestOutcome request(const std::optional<std::string>& at, const std::optional<std::string>& retrying) const;

    // Asks the Finder, through the script runner, to eject the volume
    // mounted at `mountPoint`; DiskEjectionError::finder with the script's
    // output when it refuses.
    static void ejectUsingFinder(const std::string& mountPoint);
    // The one-line script, the path escaped so that it stays one string.
    static std::string finderEjectScript(const std::string& mountPoint);

private:
    void acquire(OperationLock& lock) const;
    // The mount point that stands for the path: the mounted volume holding
    // it, else the one mount path of the inventory's drives that does;
    // nothing when none does (or several tie).
    std::optional<std::string> mountHolding(const std::string& path, const ExternalDiskInventory& inventory) const;
};

}  // namespace moorwick
