#pragma once
// The passphrases of encrypted data volumes known in memory: the process's
// recently verified passphrases, which expire, and the cache of one data
// operation, which keeps every passphrase it has seen for the operation's
// lifetime. A new operation's cache starts with the recent passphrases, and
// the volume tooling consults it before the process-wide cache. Both live
// here, below the volume tooling, because the job's session makes the
// operation cache when it starts.
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace moorwick {

struct OperationPassphraseCache {
    std::mutex lock;
    double lifetime = std::numeric_limits<double>::infinity();
    std::map<std::string, std::string> entries;  // volume UUID -> passphrase
};

inline std::shared_ptr<OperationPassphraseCache> makeOperationPassphraseCache() {
    return std::make_shared<OperationPassphraseCache>();
}

// Thread-safe; keys are upper-cased volume UUIDs; expired entries are
// deleted at the next read or write, not only hidden.
class TimedPassphraseCache {
public:
    explicit TimedPassphraseCache(double lifetime, std::function<double()> clock = {});
    std::map<std::string, std::string> values();
    std::optional<std::string> value(const std::string& volumeUUID);
    void remember(const std::string& passphrase, const std::string& volumeUUID);
    void forget(const std::string& volumeUUID);
    double lifetime() const { return lifetime_; }
    void setClock(std::function<double()> clock);

private:
    struct Entry {
        std::string value;
        double expiresAt;
    };
    void pruneLocked(double now);
    double now() const;

    std::mutex lock_;
    double lifetime_;
    std::function<double()> clock_;
    std::map<std::string, Entry> entries_;
};

// How long a verified passphrase stays in the process-wide cache (30 minutes).
inline constexpr double recentPassphraseLifetime = 1800.0;

// The process-wide cache of recently verified passphrases.
TimedPassphraseCache& recentVolumePassphrases();

// A new operation cache holding every passphrase verified in the last 30 minutes.
std::shared_ptr<OperationPassphraseCache> makeSeededOperationPassphraseCache();

}  // namespace moorwick
