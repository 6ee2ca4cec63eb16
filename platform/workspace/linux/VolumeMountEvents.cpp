/*
 * Turns changes of the kernel's mount table into mount and unmount notifications for paths below
 * /Volumes/: the first request for the center also starts one detached thread that sleeps in poll,
 * takes a fresh snapshot on each wake and posts what differs from the last one.
 */
#include "platform/workspace/VolumeMountEvents.hpp"

#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>

namespace moorwick::workspace {
namespace {

std::set<std::string> volumeMountPoints() {
    std::set<std::string> out;
    for (const auto& m : volume_facts::mountTable())
        if (m.mountPoint.rfind("/Volumes/", 0) == 0) out.insert(m.mountPoint);
    return out;
}

// The kernel marks /proc/self/mountinfo readable with an exceptional
// condition (POLLPRI) whenever the mount table changes.
void watch(NotificationCenter& center) {
    UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return;
    // Taken after the open, so a change between the two steps still wakes poll instead of going
    // unnoticed until the next one.
    std::set<std::string> known = volumeMountPoints();
    for (;;) {
        struct pollfd p{fd.fd, POLLPRI, 0};
        if (::poll(&p, 1, -1) < 0) continue;
        // Re-reading the file clears the condition.
        char buffer[4096];
        ::lseek(fd.fd, 0, SEEK_SET);
        while (::read(fd.fd, buffer, sizeof buffer) > 0) {
        }
        std::set<std::string> now = volumeMountPoints();
        // With known {A, B} and a new table {B, C}, C is posted as mounted and A as unmounted.
        const std::set<std::string> before = std::exchange(known, std::move(now));
        for (const auto& m : known)
            if (!before.count(m)) center.post(notification::didMount, m);
        for (const auto& m : before)
            if (!known.count(m)) center.post(notification::didUnmount, m);
    }
}

}  // namespace

NotificationCenter& notificationCenter() {
    // Never deleted, because the detached watcher may use the pointer until the process ends.
    static NotificationCenter* center = [] {
        auto* c = new NotificationCenter();
        std::thread([c] { watch(*c); }).detach();
        return c;
    }();
    return *center;
}

}  // namespace moorwick::workspace
