#pragma once
// The vnode events of one directory, as a Mac's kernel event queue reports
// them for a descriptor opened for events only: the directory deleted,
// written (an entry made, removed or renamed), extended, its attributes or
// link count changed, or renamed. An event's flags say which of them
// happened since the last one was taken (the queue clears them as it hands
// them out). On Linux the directory descriptor opens nothing for reading
// (O_PATH) and the queue is an inotify watch of that very directory, plus
// the mount table: a volume mounted on or unmounted from an entry of the
// directory changes what the directory shows, as a write of it would. The
// watch holds nothing open: the descriptor may be closed once the watch is
// added, so that a removal of the directory is seen at once (a descriptor
// held open would keep the directory alive) and its volume can go.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace moorwick {

class DirectoryEventQueue {
public:
    static constexpr uint32_t noteDelete = 0x1;
    static constexpr uint32_t noteWrite = 0x2;
    static constexpr uint32_t noteExtend = 0x4;
    static constexpr uint32_t noteAttrib = 0x8;
    static constexpr uint32_t noteLink = 0x10;
    static constexpr uint32_t noteRename = 0x20;

    // A descriptor of the directory at `path` for events only; -1 with errno.
    static int openForEvents(const std::string& path);
    // A queue watching nothing yet; nullptr with errno.
    static std::unique_ptr<DirectoryEventQueue> create();
    ~DirectoryEventQueue();
    DirectoryEventQueue(const DirectoryEventQueue&) = delete;
    DirectoryEventQueue& operator=(const DirectoryEventQueue&) = delete;

    // Watches the directory of `directoryDescriptor` (found at `path`) for
    // the events of the mask; 0, or -1 with errno.
    int add(int directoryDescriptor, const std::string& path, uint32_t events);
    // False once the kernel dropped the watch: the directory is gone.
    bool watching() const { return watch_ >= 0; }
    // Waits at most `timeoutSeconds` for an event: 1 with its flags in
    // `flags`, 0 when the time ran out, -1 with errno (EINTR: a signal).
    int wait(double timeoutSeconds, uint32_t& flags);

private:
    DirectoryEventQueue(int inotify, int mountTable) : inotify_(inotify), mountTable_(mountTable) {}
    uint32_t takeEvents();
    uint32_t mountsChanged();
    std::set<std::string> mountsInDirectory() const;

    int inotify_ = -1;
    int mountTable_ = -1;
    int watch_ = -1;
    std::string path_;
    uint32_t events_ = 0;
    std::set<std::string> mounts_;
};

}  // namespace moorwick
