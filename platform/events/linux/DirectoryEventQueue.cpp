/*
 * Turns inotify events on one directory, plus mounts appearing or vanishing directly inside it,
 * into a set of note flags. A caller makes the queue, passes a directory descriptor and the wanted
 * flags to add, then calls wait, which polls both sources and masks the result with those flags.
 * Mounting on an entry sends no inotify event, so that half compares snapshots of the mount table.
 */
#include "platform/events/DirectoryEventQueue.hpp"

#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace moorwick {

namespace {

// IN_DONT_FOLLOW has to stay out: add hands the kernel a link under /proc that must be followed to
// reach the directory.
constexpr uint32_t watchedMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR;

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

int DirectoryEventQueue::openForEvents(const std::string& path) {
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::unique_ptr<DirectoryEventQueue> DirectoryEventQueue::create() {
    // takeEvents reads until nothing is left, so a blocking descriptor would hang it on its last
    // read.
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return nullptr;
    // The mount table polls with POLLPRI once after every change of it.
    const int mountTable = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // The mount table may have failed to open; the -1 is kept, and wait then polls inotify alone.
    return std::unique_ptr<DirectoryEventQueue>(new DirectoryEventQueue(inotify, mountTable));
}

DirectoryEventQueue::~DirectoryEventQueue() {
    if (inotify_ >= 0) ::close(inotify_);
    if (mountTable_ >= 0) ::close(mountTable_);
}

int DirectoryEventQueue::add(int directoryDescriptor, const std::string& path, uint32_t events) {
    // The watch is of the object the descriptor holds, not of whatever the
    // path names by now.
    const int watch = ::inotify_add_watch(inotify_, descriptorPath(directoryDescriptor).c_str(), watchedMask);
    // A failed add leaves the previous watch, path and flags as they were.
    if (watch < 0) return -1;
    watch_ = watch;
    path_ = path;
    events_ = events;
    mounts_ = mountsInDirectory();
    return 0;
}

// Lists mount points exactly one level below the directory. For /media the prefix is /media/, so
// /media/usb is kept, while /media itself, /mediabox and /media/usb/inner are not.
std::set<std::string> DirectoryEventQueue::mountsInDirectory() const {
    std::set<std::string> out;
    std::string folder = volume_facts::standardizedPath(path_);
    if (folder.empty()) return out;
    // The root already ends in a slash; adding another would give a prefix that matches no mount
    // point.
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    for (const auto& entry : volume_facts::mountTable()) {
        const std::string& point = entry.mountPoint;
        if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0 &&
            point.find('/', prefix.size()) == std::string::npos)
            out.insert(point);
    }
    return out;
}

uint32_t DirectoryEventQueue::mountsChanged() {
    std::set<std::string> now = mountsInDirectory();
    // The table changes for mounts anywhere, so only a difference in this directory's own set
    // counts as a write. The new set becomes the baseline for the next comparison.
    const bool changed = now != mounts_;
    mounts_ = std::move(now);
    return changed ? noteWrite : 0;
}

uint32_t DirectoryEventQueue::takeEvents() {
    uint32_t flags = 0;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + i);
            // Records vary in length because the name follows the header; the step is taken before
            // the skip below so that the loop still advances.
            i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->wd != watch_) continue;
            const uint32_t m = event->mask;
            // The directory itself is gone (or its volume): nothing more comes.
            if (m & IN_IGNORED) watch_ = -1;
            if (m & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
                flags |= noteWrite;
                // A folder made or taken away changes the directory's link count.
                if (m & IN_ISDIR) flags |= noteLink;
            }
            // The directory's own attributes; an entry's are no change of the directory.
            if ((m & IN_ATTRIB) && event->len == 0) flags |= noteAttrib;
            if (m & IN_DELETE_SELF) flags |= noteDelete;
            if (m & IN_MOVE_SELF) flags |= noteRename;
        }
    }
    return flags & events_;
}

// Returns 1 with flags set, 0 on timeout, or -1 when poll fails, an interrupting signal included;
// flags is written only for 1.
int DirectoryEventQueue::wait(double timeoutSeconds, uint32_t& flags) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so wakeups that yield no requested flag do not lengthen the
    // wait.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {mountTable_, POLLPRI, 0}};
        const int ready = ::poll(fds, mountTable_ >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(0, left)));
        if (ready < 0) return -1;
        uint32_t taken = 0;
        if (fds[0].revents & POLLIN) taken |= takeEvents();
        if (mountTable_ >= 0 && (fds[1].revents & (POLLPRI | POLLERR))) taken |= mountsChanged() & events_;
        if (taken) {
            flags = taken;
            return 1;
        }
        // With no time left, the loop ends even if poll was woken by something that did not count.
        if (ready == 0 || left <= 0) return 0;
    }
}

}  // namespace moorwick
