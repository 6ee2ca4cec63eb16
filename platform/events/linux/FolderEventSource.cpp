/*
 * Counts changes to the entries of one folder through a non-blocking inotify descriptor. The
 * object from open owns that descriptor until close or destruction, and drain empties what has
 * queued up without waiting.
 */
#include "platform/events/FolderEventSource.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace moorwick {

std::unique_ptr<FolderEventSource> FolderEventSource::open(const std::string& path) {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd.fd < 0) return nullptr;
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW;
    if (::inotify_add_watch(fd.fd, path.c_str(), mask) < 0) {
        // Closing the descriptor may overwrite errno, and the caller needs the reason the watch
        // failed.
        int saved = errno;
        fd = UniqueFd();
        errno = saved;
        return nullptr;
    }
    // Ownership moves to the new object; the -1 left behind keeps the local wrapper from closing
    // the descriptor.
    return std::unique_ptr<FolderEventSource>(new FolderEventSource(std::exchange(fd.fd, -1)));
}

FolderEventSource::~FolderEventSource() { close(); }

// Returns the number of events, 0 when none wait or the source is closed, and -1 on a read error,
// even if some were counted before it.
int FolderEventSource::drain() {
    if (fd_ < 0) return 0;
    int count = 0;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return count;
            return -1;
        }
        if (n == 0) return count;
        for (ssize_t i = 0; i < n;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + i);
            // IN_IGNORED only says that the watch has ended, not that an entry changed.
            if (!(event->mask & IN_IGNORED)) ++count;
            i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// The source's own close: its owner learns the result, as a watcher of a
// descriptor on a drive needs to.
int FolderEventSource::close() {
    if (fd_ < 0) return 0;
    int result = ::close(fd_);
    fd_ = -1;
    return result;
}

}  // namespace moorwick
