/*
 * Holds measured sizes in a hash map and refuses a result that a change has overtaken. A caller
 * reads currentEpoch, measures, and hands that epoch to store, which checks it against the last
 * emptying and the recorded invalidations before it touches the map. One mutex guards the sizes,
 * their order and the epochs.
 */
#include "data/sizes/MemoryDirectorySizeCache.hpp"

#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "records/DataPathTopology.hpp"

namespace moorwick {

MemoryDirectorySizeCache& MemoryDirectorySizeCache::shared() {
    static MemoryDirectorySizeCache cache;
    return cache;
}

std::string MemoryDirectorySizeCache::key(const std::string& standardizedPath, bool isMountPoint) {
    return standardizedPath + (isMountPoint ? "|mount" : "|plain");
}

// Takes the lock once per lookup, so the two answers are not one snapshot. It must be called
// unlocked: the mutex is not recursive.
bool MemoryDirectorySizeCache::hasEntry(const std::string& standardizedPath) {
    return lookup(key(standardizedPath, false)).has_value() || lookup(key(standardizedPath, true)).has_value();
}

std::optional<int64_t> MemoryDirectorySizeCache::lookup(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = sizes_.find(key);
    if (found == sizes_.end()) return std::nullopt;
    return found->second.first;
}

void MemoryDirectorySizeCache::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    eraseLocked(key);
}

uint64_t MemoryDirectorySizeCache::currentEpoch() {
    std::lock_guard lock(mutex_);
    return epoch_;
}

void MemoryDirectorySizeCache::store(int64_t bytes, const std::string& key, const std::string& path,
                                     const std::string& canonicalPath, uint64_t startedAtEpoch) {
    std::lock_guard lock(mutex_);
    // Emptied, or a change at an overlapping path, since the measurement began.
    if (startedAtEpoch < clearedEpoch_) return;
    // An invalidation that made the epoch 5 drops a measurement begun at 4 and lets one begun at 5
    // through.
    for (const auto& [invalidated, epoch] : invalidatedEpochByPath_)
        if (epoch > startedAtEpoch &&
            (sizePathsOverlap(invalidated, path) || sizePathsOverlap(invalidated, canonicalPath)))
            return;
    // Erasing first moves a stored key to the newest end and keeps its replacement from evicting
    // another folder at the limit.
    eraseLocked(key);
    if (sizes_.size() >= countLimit) {
        sizes_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(key);
    sizes_.emplace(key, std::make_pair(bytes, std::prev(order_.end())));
}

void MemoryDirectorySizeCache::invalidate(const std::string& path) {
    const std::string changed = journal_path::standardized(path);
    std::lock_guard lock(mutex_);
    invalidatedEpochByPath_[changed] = ++epoch_;
    // The folder and every folder containing it: their sizes include it.
    std::string current = changed;
    // For "/a/b" this visits "/a/b", "/a" and "/". Without the slash == 0 case the parent of "/a"
    // would be empty and the root would keep its old size.
    while (!current.empty()) {
        eraseLocked(key(current, true));
        eraseLocked(key(current, false));
        if (current == "/") break;
        auto slash = current.find_last_of('/');
        if (slash == std::string::npos) break;
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

void MemoryDirectorySizeCache::removeAll() {
    std::lock_guard lock(mutex_);
    clearedEpoch_ = ++epoch_;
    // The records can go because clearedEpoch_ is now above all of their epochs.
    invalidatedEpochByPath_.clear();
    sizes_.clear();
    order_.clear();
}

void MemoryDirectorySizeCache::eraseLocked(const std::string& key) {
    auto found = sizes_.find(key);
    if (found == sizes_.end()) return;
    order_.erase(found->second.second);
    sizes_.erase(found);
}

}  // namespace moorwick
