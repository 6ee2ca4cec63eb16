#pragma once
// The program's user defaults: one property-list domain file
// (~/Library/Preferences/com.quorlen.Moorwick.plist) shared by every process of
// the program. Reads see what another process wrote (the file is re-read when
// it changed); writes merge under a lock and replace the file through the
// durable writer, so two processes setting different keys never lose each
// other's value and a power cut never loses a setting that was stored.
//
// A damaged domain file (cut short, not a property list, a root that is not a
// dictionary) is never silently read as empty and overwritten: it is kept
// beside the domain as "<file>.damaged", reported once, and only then does the
// domain start afresh. A file that cannot be read at all (EACCES, EIO, a
// folder, pipe or link at its path) is an error for every read and write, and
// is never replaced.
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick {

class UserDefaults {
public:
    static constexpr const char* domain = "com.quorlen.Moorwick";
    // Appended to a damaged domain file's name when it is set aside.
    static constexpr const char* damagedSuffix = ".damaged";

    // A damaged domain file that was set aside: the error says where it went
    // and what was wrong with it.
    using DamageReporter = std::function<void(const Error& damage)>;

    explicit UserDefaults(std::string domainFilePath);
    // The process-wide instance for the program's domain in the user's home.
    static UserDefaults& standard();

    const std::string& path() const { return path_; }

    // Every read throws moorwick::Error when the domain file cannot be read.
    std::optional<plist::Value> object(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> real(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    plist::Dictionary dictionaryRepresentation() const;

    // Throw moorwick::Error when the domain cannot be read or written.
    void set(const std::string& key, plist::Value value);
    void remove(const std::string& key);

    // From now on this instance neither reads nor writes its domain file:
    // reads see the defaults and what was set since, writes last for this
    // run only. The program runs so when its domain file cannot be read,
    // rather than stop or replace a file it does not understand.
    void keepInMemoryOnly();
    bool isInMemoryOnly() const;

    // Receives every damaged file set aside, also those found before the
    // reporter was installed (the log installs it once it exists).
    void setDamageReporter(DamageReporter reporter);

private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        int64_t mtimeNs = -1;
        bool operator==(const Stamp&) const = default;
    };
    struct Loaded {
        plist::Dictionary values;
        Stamp stamp;
    };

    plist::Dictionary current() const;
    Loaded load(bool holdingDomainLock) const;
    std::optional<plist::Dictionary> cachedIfUnchanged(const Stamp& stamp) const;
    void setAsideDamaged(const Stamp& damaged, const std::string& reason, bool holdingDomainLock) const;
    void report(Error damage) const;
    void update(const std::string& key, const std::optional<plist::Value>& value);
    std::string lockFilePath() const;

    std::string path_;
    // Guards the cache, the in-memory values and the reporter only; never held while the file is
    // read, locked or written.
    mutable std::mutex mutex_;
    mutable std::optional<Loaded> cache_;
    mutable DamageReporter reporter_;
    mutable std::vector<Error> unreportedDamage_;
    std::optional<plist::Dictionary> memoryOnly_;
};

}  // namespace moorwick
