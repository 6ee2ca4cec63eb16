#pragma once
// Measured folder sizes kept across launches, so that the data screens show
// sizes at once after a restart and only measure folders whose identity
// changed. Three stores of this one class, each a JSON file in
// ~/Library/Caches/Moorwick: the tool folders of the home folder, the custom
// folder pairs and the data folders of applications.
//
// A store is a plain cache: a missing, damaged, foreign or oversized file
// (or a link, folder or pipe at its place) reads as empty and costs only a
// new measurement; it is never read as valid and never hangs the reader.
// The store does not judge whether an entry is still right (callers compare
// its identity with the one they compute now, AppDataSizeCachePolicy); what
// it guarantees is that a change made to a folder after a measurement began
// is never overwritten by that stale measurement: every write of measured
// entries (merge and save) passes the epoch the caller read before it began
// measuring, and entries of folders invalidated since then are not written.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class SerialQueue;
struct DataDirItem;

class ToolDirectorySizeCacheStore {
public:
    using Date = std::chrono::system_clock::time_point;

    struct Entry {
        // The folder's identity when it was measured (identity(for:...)).
        std::string identity;
        std::string sourcePath;  // standardized path of the row
        std::string targetPath;  // standardized path of what was measured, links resolved
        int64_t bytes = 0;
        Date measuredAt;
        bool operator==(const Entry&) const = default;
    };

    struct Snapshot {
        int64_t version = 1;
        // By the row's standardized path; in the custom folder store by the
        // identifier of a side of a pair.
        std::map<std::string, Entry> entries;
        // The latest measurement among the entries.
        std::optional<Date> updatedAt() const;
        bool operator==(const Snapshot&) const = default;
    };

    // "tool-directory-sizes.json": the tool folders of the home folder.
    static ToolDirectorySizeCacheStore& shared();
    // "custom-directory-sizes.json": the sides of the custom folder pairs.
    static ToolDirectorySizeCacheStore& customDirectories();
    // "app-data-directory-sizes.json": the data folders of applications.
    static ToolDirectorySizeCacheStore& appDataDirectories();

    // A store of `fileName` in the user's caches folder (~/Library/Caches/Moorwick).
    explicit ToolDirectorySizeCacheStore(const std::string& fileName);
    // A store of the file at `filePath` (tests, tools).
    static std::unique_ptr<ToolDirectorySizeCacheStore> atPath(const std::string& filePath);
    ~ToolDirectorySizeCacheStore();
    ToolDirectorySizeCacheStore(const ToolDirectorySizeCacheStore&) = delete;
    ToolDirectorySizeCacheStore& operator=(const ToolDirectorySizeCacheStore&) = delete;

    const std::string& filePath() const { return filePath_; }

    // Every operation runs on the store's own serial queue while the caller
    // waits; none throws (failures are logged). Do not call a store from
    // inside another operation of the same store.

    // The file's content; empty when there is none or it cannot be read as
    // a cache of this version (logged at ERROR unless only the version differs).
    Snapshot load();
    // Read before measuring (and before the load a later save starts from),
    // and passed to merge or save with the measured entries.
    uint64_t currentEpoch();
    // Replaces the file with the snapshot, leaving out every entry of a folder
    // invalidated after `startedAtEpoch`; writes nothing when the store was
    // emptied after that epoch.
    void save(const Snapshot& snapshot, uint64_t startedAtEpoch);
    // Adds the entries (by their source path; a later entry of one path wins)
    // that no invalidation or emptying after `startedAtEpoch` has made stale.
    void merge(const std::vector<Entry>& entries, uint64_t startedAtEpoch);
    // Forgets the entries that a change at `path` can have made wrong: those
    // whose source or target path overlaps it. The file is rewritten only
    // when something was dropped.
    void invalidate(const std::string& path);
    // Empties the store.
    void removeAll();

    // The identity under which a row's measurement is stored and recognised:
    // the row's path, the measured target (links resolved), its status, the
    // device and file numbers of the target, and, when a topology fingerprint
    // is given (even an empty one), "topo=" and the fingerprint, one per line.
    // None for a user-directory link, a split WeChat row or a target whose
    // attributes cannot be read: such a row is not cached.
    static std::optional<std::string> identity(const DataDirItem& item,
                                               const std::optional<std::string>& topologyFingerprint);

private:
    struct PrivatePath {};
    ToolDirectorySizeCacheStore(PrivatePath, std::string filePath);

    Snapshot read() const;
    void write(const Snapshot& snapshot) const;
    // Whether an invalidation after `startedAtEpoch` touches the entry.
    bool isStale(const Entry& entry, uint64_t startedAtEpoch) const;

    std::string filePath_;
    std::unique_ptr<SerialQueue> queue_;
    // In memory only; they start at 0 in every process. Touched on the queue only.
    uint64_t epoch_ = 0;
    uint64_t clearedEpoch_ = 0;
    std::map<std::string, uint64_t> invalidatedEpochByPath_;
};

}  // namespace moorwick
