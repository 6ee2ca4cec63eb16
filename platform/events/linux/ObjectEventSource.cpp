/*
 * Signals that one file system object was moved, deleted, unmounted or had its attributes changed.
 * The watch stays with the object found by open, so a later file under the same path is not seen;
 * drain tells how many events came, not which.
 */
#include "platform/events/ObjectEventSource.hpp"

#include "platform/portable/UniqueFd.hpp"

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

namespace moorwick {

std::unique_ptr<ObjectEventSource> ObjectEventSource::open(const std::string& path) {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd.fd < 0) return nullptr;
    // A replaced or unlinked file changes its link count (an attribute
    // change) long before it is freed, since the running program holds it open.
    const uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_UNMOUNT | IN_DONT_FOLLOW;
    // A symbolic link at the path is watched itself, not its target.
    if (::inotify_add_watch(fd.fd, path.c_str(), mask) < 0) {
        int saved = errno;
        fd = UniqueFd();
        errno = saved;
        return nullptr;
    }
    return std::unique_ptr<ObjectEventSource>(new ObjectEventSource(std::exchange(fd.fd, -1)));
}

ObjectEventSource::~ObjectEventSource() {
    if (fd_ >= 0) ::close(fd_);
}

int ObjectEventSource::drain() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // An empty queue ends here with EAGAIN, and other read errors likewise return just the
            // count so far.
            return count;
        }
        if (n == 0) return count;
        for (ssize_t i = 0; i < n;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + i);
            // IN_IGNORED is counted too, so one deletion can add several to the result.
            ++count;
            i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

}  // namespace moorwick
