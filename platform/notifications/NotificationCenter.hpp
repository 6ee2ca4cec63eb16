#pragma once
// Notifications inside the program ("Moorwick.recordsDidChange" and the
// like): a poster names what changed, and may name the object it changed
// (a path); every observer of that name is called on the posting thread. The
// center's own lock is never held while an observer runs, so an observer may
// post or remove itself.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace moorwick {

class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& name)>;
    using ObjectObserver = std::function<void(const std::string& name, const std::string& object)>;

    static NotificationCenter& defaultCenter();

    // Returns a token for removeObserver.
    uint64_t addObserver(const std::string& name, Observer observer);
    uint64_t addObserver(const std::string& name, ObjectObserver observer);
    void removeObserver(uint64_t token);
    void post(const std::string& name, const std::string& object = {});

private:
    std::mutex mutex_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, std::pair<std::string, ObjectObserver>> observers_;
};

namespace notification_name {
inline constexpr const char* recordsDidChange = "Moorwick.recordsDidChange";
}

}  // namespace moorwick
