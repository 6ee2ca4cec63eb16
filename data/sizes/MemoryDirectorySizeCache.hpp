#pragma once
// Recently measured folder sizes for the life of the process, so that the
// data screens, the batch and detail measurements, the migration refresh and
// the custom folder scanner do not walk the same tree twice. A size is kept
// under the folder's standardized path, "|" and "mount" or "plain" (whether
// the folder was a volume's root when measured).
//
// The epoch rule: every invalidation and every emptying advances the epoch; a
// measurement passes the epoch read when it began, and its result is dropped
// when the cache was emptied since, or a path overlapping what it measured
// was invalidated since. So a measurement racing with a change is never
// served afterwards.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace moorwick {

class MemoryDirectorySizeCache {
public:
    // At most this many folders; the least recently stored go first.
    static constexpr size_t countLimit = 1000;

    static MemoryDirectorySizeCache& shared();
    MemoryDirectorySizeCache() = default;
    MemoryDirectorySizeCache(const MemoryDirectorySizeCache&) = delete;
    MemoryDirectorySizeCache& operator=(const MemoryDirectorySizeCache&) = delete;

    // "<path>|mount" or "<path>|plain".
    static std::string key(const std::string& standardizedPath, bool isMountPoint);

    // Whether a size is kept for the standardized path, under either key.
    bool hasEntry(const std::string& standardizedPath);
    std::optional<int64_t> lookup(const std::string& key);
    void remove(const std::string& key);
    // The epoch a batch of measurements passes on as its start.
    uint64_t currentEpoch();
    // Keeps the size unless the epoch rule forbids it. `path` is the
    // standardized measured path, `canonicalPath` the same with links resolved.
    void store(int64_t bytes, const std::string& key, const std::string& path, const std::string& canonicalPath,
               uint64_t startedAtEpoch);
    // Forgets the sizes of the path and of every folder containing it (not
    // those of folders inside it), and blocks the store of every measurement
    // of an overlapping path that began before.
    void invalidate(const std::string& path);
    void removeAll();

private:
    void eraseLocked(const std::string& key);

    std::mutex mutex_;
    // Insertion order for eviction, and the sizes by key.
    std::list<std::string> order_;
    std::unordered_map<std::string, std::pair<int64_t, std::list<std::string>::iterator>> sizes_;
    uint64_t epoch_ = 0;
    uint64_t clearedEpoch_ = 0;
    std::map<std::string, uint64_t> invalidatedEpochByPath_;
};

}  // namespace moorwick
