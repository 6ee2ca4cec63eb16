#pragma once
// The pauses of automatic remounting that the user's ejection of a drive (or
// unmounting of the library image) leaves in `disk-ejection-pauses.plist`,
// beside the operation lock: nothing may mount, write or retry work on a
// paused volume behind the user's back. Every operation reads the file anew
// and every change replaces it whole and durably; a damaged file refuses
// instead of being taken as "nothing paused", and is never repaired here.
//
// The file is read and written under its own lock (`<file>.lock`, shared for
// a read, exclusive for a read-decide-write), so two processes changing it
// at once never lose one another's pause. Every wait for that lock is
// bounded: a process that holds it and hangs makes the others refuse with
// the unreadable-state error rather than wait with it.
#include "core/volumes/ExternalDiskInventory.hpp"
#include "core/volumes/LibraryImageRecord.hpp"
#include "platform/portable/Error.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class DiskEjectionError : public Error {
public:
    enum class Case { finder, unavailable, busy, paused, invalidState };
    static constexpr const char* domain = "DiskEjectionError";
    // The Finder refused to eject; `detail` says how.
    static DiskEjectionError finder(const std::string& detail);
    static DiskEjectionError unavailable();
    static DiskEjectionError busy();
    static DiskEjectionError paused();
    static DiskEjectionError invalidState();
    Case errorCase() const { return case_; }
    static bool matches(const Error& error) { return error.domain() == domain; }

private:
    DiskEjectionError(Case c, int code, std::string text, std::vector<std::string> arguments = {})
        : Error(domain, code, std::move(text), std::move(arguments)), case_(c) {}
    Case case_;
};

class DiskEjectionPauseStore {
public:
    // One paused physical drive.
    struct Pause {
        std::string id;           // canonical upper-case UUID; a failed ejection is retried by it
        std::string displayName;  // for display only
        std::string connectionID; // this attachment of the drive; changes when it is plugged in again
        std::set<std::string> volumeUUIDs;
        std::set<std::string> containerUUIDs;
        std::set<std::string> mountPaths;
        bool operator==(const Pause&) const = default;
    };
    // One paused library image.
    struct ImagePause {
        std::string imagePath;
        std::set<std::string> volumeUUIDs;
        std::set<std::string> mountPaths;
        bool operator==(const ImagePause&) const = default;
    };
    struct Snapshot {
        std::vector<Pause> pauses;
        std::vector<ImagePause> images;
        bool empty() const { return pauses.empty() && images.empty(); }
        bool operator==(const Snapshot&) const = default;

        // Whether a pause covers one of the volumes (asked UUIDs compared in
        // upper case against the stored ones), one of the paths (a mount path
        // covers itself and everything below it at a "/" boundary; an image
        // path only itself) or, for drive pauses, the container.
        bool blocks(const std::vector<std::optional<std::string>>& volumeUUIDs, const std::vector<std::string>& paths,
                    const std::optional<std::string>& containerUUID) const;
        // The same for a library image: its volume and backing volume, its
        // image file and its library folder.
        bool blocksImage(const LibraryImageRecord& record) const;
    };

    static constexpr const char* fileName = "disk-ejection-pauses.plist";
    // The largest file read, and the largest document written (a file the
    // next read would refuse is never written).
    static constexpr size_t maximumFileSize = 1048576;

    explicit DiskEjectionPauseStore(std::string filePath) : filePath_(std::move(filePath)) {}
    // The store beside a data migration journal file.
    static DiskEjectionPauseStore besideJournal(const std::string& journalFile);
    const std::string& filePath() const { return filePath_; }
    std::string lockFilePath() const { return filePath_ + ".lock"; }

    // No file: nothing paused. Throws DiskEjectionError::invalidState for a
    // file that is not a regular, valid property list of at most 1 MiB, or
    // cannot be read or locked: the error names the file and keeps the
    // failure beneath it.
    Snapshot snapshot() const;
    // The drive pause of this connection of the disk; a new one (with a new
    // id) when there is none yet.
    Pause pause(const ExternalDiskInventory::Disk& disk) const;
    // Adds the image's pause, or widens the one it has, by the given volume
    // UUIDs (stored as given; callers pass upper case) and mount paths and
    // the record's own volume UUID (upper-cased) and library folder. Throws
    // invalidState, writing nothing, when no volume UUID results or one is no UUID.
    void pauseImage(const LibraryImageRecord& record, const std::set<std::string>& volumeUUIDs,
                    const std::set<std::string>& mountPaths) const;
    // Removes the pauses of the record's image: by its image path, or by its
    // volume UUID (in any letter case) when the image has moved.
    void resumeImage(const LibraryImageRecord& record) const;
    // Ends the drive pauses whose drive is attached again under a new
    // connection (exactly one disk of the inventory shares a volume with the
    // pause, with another connection); a drive that is away, still in the
    // same connection or ambiguous keeps its pause, and image pauses stay.
    // Rewrites the file only when something was dropped; returns the pauses
    // that remain.
    Snapshot reconcile(const ExternalDiskInventory& inventory) const;

private:
    class Lock;
    Snapshot read() const;
    Snapshot readUnlocked() const;
    void write(const Snapshot& snapshot) const;

    std::string filePath_;
};

}  // namespace moorwick
