#pragma once
// Checks the chosen external destination before a data folder is moved onto a
// volume of its own, and turns the outcome into the one confirmation sheet the
// user sees: what will happen, or why it cannot and what to do instead.
#include "core/volumes/DiskUtility.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class MountMigrationPreflight {
public:
    struct Probe {
        std::function<bool(const std::string&)> pathExists;
        std::function<std::optional<DiskUtility::VolumeInfo>(const std::string&)> volumeInfo;
        std::function<std::optional<int64_t>(const std::string&)> availableCapacity;
        // The file manager, the disk utility (30 s, no output limit) on the
        // volume's mount point, and the path's free space.
        static Probe live();
    };

    struct Outcome {
        enum class Kind { ready, notAPFS, insufficientSpace, noDestination, destinationUnavailable, encrypted };
        Kind kind = Kind::noDestination;
        std::optional<int64_t> availableBytes;  // ready (maybe absent), insufficientSpace
        std::optional<std::string> filesystem;  // notAPFS
        int64_t requiredBytes = 0;              // insufficientSpace
        bool operator==(const Outcome&) const = default;

        static Outcome ready(std::optional<int64_t> available) { return {Kind::ready, available, {}, 0}; }
        static Outcome notAPFS(std::optional<std::string> fs) { return {Kind::notAPFS, {}, std::move(fs), 0}; }
        static Outcome insufficientSpace(int64_t required, int64_t available) {
            return {Kind::insufficientSpace, available, {}, required};
        }
        static Outcome noDestination() { return {Kind::noDestination, {}, {}, 0}; }
        static Outcome destinationUnavailable() { return {Kind::destinationUnavailable, {}, {}, 0}; }
        static Outcome encrypted() { return {Kind::encrypted, {}, {}, 0}; }
    };

    explicit MountMigrationPreflight(Probe probe = Probe::live()) : probe_(std::move(probe)) {}

    // `dataSize` 0 or less when unknown.
    Outcome evaluate(const std::optional<std::string>& destination, int64_t dataSize) const;

private:
    Probe probe_;
};

struct MountMigrationGuidance {
    struct Bullet {
        std::string icon;
        std::string text;
        bool operator==(const Bullet&) const = default;
    };
    struct Action {
        enum class Kind { openGuide, migrate, chooseDestination, recheck };
        Kind kind = Kind::migrate;
        std::string guidePage;                  // openGuide
        std::optional<std::string> guideAnchor; // openGuide
        std::string title;
        bool isPrimary = false;
        bool operator==(const Action&) const = default;
    };

    std::string title;
    std::string icon;
    bool isReady = false;
    std::string intro;
    std::vector<Bullet> bullets;
    std::optional<std::string> detail;
    std::vector<Action> actions;
    std::string cancelTitle;
    bool operator==(const MountMigrationGuidance&) const = default;

    static MountMigrationGuidance make(const MountMigrationPreflight::Outcome& outcome, const std::string& appName,
                                       const std::optional<std::string>& dataSize, const std::string& sourcePath,
                                       const std::optional<std::string>& destinationPath);
    // The drive's name as the sheets show it: one line (`oneLineText`).
    static std::string driveName(const std::string& path);
};

// The name shown for a file-system type: APFS, HFS+, ExFAT, FAT32, NTFS, or the
// type upper-cased; nothing for a missing or blank type.
std::optional<std::string> filesystemDisplayName(const std::optional<std::string>& type);

}  // namespace moorwick
