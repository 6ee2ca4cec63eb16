/*
 * Keeps passphrases in memory for a limited time and copies the live ones into the cache of a new
 * operation. Each entry carries its own deadline, and reads and remember() first drop what has
 * expired. The copy made for an operation has no deadlines, so later expiry in the process-wide
 * cache does not affect it.
 */
#include "core/jobs/OperationPassphraseCache.hpp"

#include "core/jobs/SystemUptime.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <iterator>

namespace moorwick {

TimedPassphraseCache::TimedPassphraseCache(double lifetime, std::function<double()> clock)
    : lifetime_(lifetime), clock_(std::move(clock)) {}

// Called with lock_ held, since setClock() may replace clock_; a clock must therefore not call
// back into this cache.
double TimedPassphraseCache::now() const { return clock_ ? clock_() : systemUptime(); }

void TimedPassphraseCache::setClock(std::function<double()> clock) {
    std::lock_guard lock(lock_);
    clock_ = std::move(clock);
}

void TimedPassphraseCache::pruneLocked(double current) {
    // The deadline itself counts as expired: stored at 100 with a lifetime of 1800, an entry is
    // gone at 1900.
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.expiresAt > current ? std::next(it) : entries_.erase(it);
}

std::map<std::string, std::string> TimedPassphraseCache::values() {
    std::lock_guard lock(lock_);
    pruneLocked(now());
    std::map<std::string, std::string> out;
    for (const auto& [key, entry] : entries_) out[key] = entry.value;
    return out;
}

std::optional<std::string> TimedPassphraseCache::value(const std::string& volumeUUID) {
    // values() takes the non-recursive lock_ itself, so it must not be held here.
    auto all = values();
    auto it = all.find(ascii_case::uppercased(volumeUUID));
    if (it == all.end()) return std::nullopt;
    return it->second;
}

void TimedPassphraseCache::remember(const std::string& passphrase, const std::string& volumeUUID) {
    std::lock_guard lock(lock_);
    double current = now();
    pruneLocked(current);
    // Remembering a volume again replaces its passphrase and restarts its lifetime.
    entries_[ascii_case::uppercased(volumeUUID)] = Entry{passphrase, current + lifetime_};
}

void TimedPassphraseCache::forget(const std::string& volumeUUID) {
    std::lock_guard lock(lock_);
    entries_.erase(ascii_case::uppercased(volumeUUID));
}

TimedPassphraseCache& recentVolumePassphrases() {
    static TimedPassphraseCache cache(recentPassphraseLifetime);
    return cache;
}

std::shared_ptr<OperationPassphraseCache> makeSeededOperationPassphraseCache() {
    auto cache = makeOperationPassphraseCache();
    // values() returns a copy and releases its lock before the next one is taken, so the two locks
    // are never held together.
    auto recent = recentVolumePassphrases().values();
    std::lock_guard lock(cache->lock);
    for (const auto& [uuid, passphrase] : recent) cache->entries[ascii_case::uppercased(uuid)] = passphrase;
    return cache;
}

}  // namespace moorwick
