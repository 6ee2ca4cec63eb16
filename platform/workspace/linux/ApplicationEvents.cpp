#include "platform/workspace/ApplicationEvents.hpp"

#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/RunningApplications.hpp"

#include <map>
#include <string>
#include <vector>
#include <thread>
#include <tuple>

namespace moorwick::workspace {
namespace {

using ProcessKey = std::tuple<int32_t, uint64_t, uint64_t>;

// Each running application by its process, with the bundle identifier it had at launch.
std::map<ProcessKey, std::string> runningKeys() {
    std::map<ProcessKey, std::string> keys;
    for (const auto& application : runningApplications())
        keys.emplace(ProcessKey{application.processID, application.startSeconds, application.startMicroseconds},
                     application.bundleIdentifier.value_or(""));
    return keys;
}

// The kernel tells nobody but privileged listeners when a process starts, so
// the table is compared with the last one seen. A process is known by its
// number and its start, so a number reused within the interval still counts
// as one ending and one starting.
// Launches are told once per look; every application that ended is told on
// its own, with its bundle identifier as the object, as the system tells it.
void watch(NotificationCenter& center, std::map<ProcessKey, std::string> known) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto now = runningKeys();
        bool launched = false;
        std::vector<std::string> terminated;
        for (const auto& [key, identifier] : now) launched |= !known.count(key);
        for (const auto& [key, identifier] : known)
            if (!now.count(key)) terminated.push_back(identifier);
        known = std::move(now);
        if (launched) center.post(notification::didLaunchApplication);
        for (const auto& identifier : terminated) center.post(notification::didTerminateApplication, identifier);
    }
}

}  // namespace

NotificationCenter& applicationNotificationCenter() {
    static NotificationCenter* center = [] {
        auto* c = new NotificationCenter();
        // The first table is read before the call returns: an application
        // started right after it counts as launched.
        std::thread([c, known = runningKeys()] { watch(*c, known); }).detach();
        return c;
    }();
    return *center;
}

}  // namespace moorwick::workspace
