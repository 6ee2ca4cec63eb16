#pragma once
// The pauses of automatic remounting that the user's ejection of a drive (or
// unmounting of the library image) leaves in `disk-ejection-pauses.plist`,
// beside the operation lock: nothing may mount, write or retry work on a
// paused volume behind the user's back. This is the reading side every
// operation asks before it touches a volume; the file is read anew each time
// and a damaged one refuses instead of being taken as "nothing paused".
#include "core/volumes/ExternalDiskInventory.hpp"
#include "platform/portable/Error.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class DiskEjectionError : public Error {
public:
    enum class Case { unavailable, busy, paused, invalidState };
    static constexpr const char* domain = "DiskEjectionError";
    static DiskEjectionError paused();
    static DiskEjectionError invalidState();
    Case errorCase() const { return case_; }

private:
    DiskEjectionError(Case c, int code, std::string text) : Error(domain, code, std::move(text)), case_(c) {}
    Case case_;
};

class DiskEjectionPauseStore {
public:
    struct Pause {
        std::string id;
        std::string displayName;
        std::string connectionID;
        std::set<std::string> volumeUUIDs;
        std::set<std::string> containerUUIDs;
        std::set<std::string> mountPaths;
    };
    struct ImagePause {
        std::string imagePath;
        std::set<std::string> volumeUUIDs;
        std::set<std::string> mountPaths;
    };
    struct Snapshot {
        std::vector<Pause> pauses;
        std::vector<ImagePause> images;
        bool empty() const { return pauses.empty() && images.empty(); }
        bool blocks(const std::vector<std::optional<std::string>>& volumeUUIDs, const std::vector<std::string>& paths,
                    const std::optional<std::string>& containerUUID) const;
    };

    static constexpr const char* fileName = "disk-ejection-pauses.plist";

    explicit DiskEjectionPauseStore(std::string fileURL) : fileURL_(std::move(fileURL)) {}
    const std::string& fileURL() const { return fileURL_; }

    // No file: nothing paused. Throws DiskEjectionError::invalidState for a
    // file that is not a regular property list of at most 1 MiB in either
    // schema, or cannot be read: the error names the file and keeps the
    // failure beneath it.
    Snapshot snapshot() const;
    // Ends the drive pauses whose drive is attached again under a new
    // connection (exactly one disk of the inventory shares a volume with the
    // pause, with another connection); a drive that is away, still in the
    // same connection or ambiguous keeps its pause, and image pauses stay.
    // Rewrites the file only when something was dropped; returns the pauses
    // that remain. Throws as `snapshot` does, and when the file cannot be written.
    Snapshot reconcile(const ExternalDiskInventory& inventory) const;

private:
    Snapshot read() const;
    void write(const Snapshot& snapshot) const;

    std::string fileURL_;
};

}  // namespace moorwick
