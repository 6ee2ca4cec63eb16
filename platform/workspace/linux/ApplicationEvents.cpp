#include "platform/workspace/ApplicationEvents.hpp"

#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/RunningApplications.hpp"

#include <set>
#include <thread>
#include <tuple>

namespace moorwick::workspace {
namespace {

using ProcessKey = std::tuple<int32_t, uint64_t, uint64_t>;

std::set<ProcessKey> runningKeys() {
    std::set<ProcessKey> keys;
    for (const auto& application : runningApplications())
        keys.emplace(application.processID, application.startSeconds, application.startMicroseconds);
    return keys;
}

// The kernel tells nobody but privileged listeners when a process starts, so
// the table is compared with the last one seen. A process is known by its
// number and its start, so a number reused within the interval still counts
// as one ending and one starting.
void watch(NotificationCenter& center, std::set<ProcessKey> known) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::set<ProcessKey> now = runningKeys();
        bool launched = false, terminated = false;
        for (const auto& key : now) launched |= !known.count(key);
        for (const auto& key : known) terminated |= !now.count(key);
        known = std::move(now);
        if (launched) center.post(notification::didLaunchApplication);
        if (terminated) center.post(notification::didTerminateApplication);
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
