#pragma once
// The program's user defaults: one property-list domain file
// (~/Library/Preferences/com.quorlen.Moorwick.plist) shared by every process of
// the program. Reads see what another process wrote (the file is re-read when
// it changed); writes merge under a lock and replace the file atomically, so
// two processes setting different keys never lose each other's value.
#include "platform/plist/PropertyList.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace moorwick {

class UserDefaults {
public:
    static constexpr const char* domain = "com.quorlen.Moorwick";

    explicit UserDefaults(std::string domainFilePath);
    // The process-wide instance for the program's domain in the user's home.
    static UserDefaults& standard();

    const std::string& path() const { return path_; }

    std::optional<plist::Value> object(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> real(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    plist::Dictionary dictionaryRepresentation() const;

    void set(const std::string& key, plist::Value value);
    void remove(const std::string& key);

private:
    void refreshIfChanged() const;
    void update(const std::string& key, const std::optional<plist::Value>& value);

    std::string path_;
    mutable std::mutex mutex_;
    mutable plist::Dictionary cache_;
    mutable struct Stamp {
        ino_t inode = 0;
        off_t size = -1;
        int64_t mtimeNs = -1;
    } stamp_;
};

}  // namespace moorwick
