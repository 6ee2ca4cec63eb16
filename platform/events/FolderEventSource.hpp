#pragma once
// A kernel event source on one folder that fires when the folder's entries
// change (created, removed or renamed in or out), opened for notification
// only: it does not keep the folder's volume from being ejected any more than
// an open descriptor for events would. On Linux it is an inotify instance with
// one watch.
#include <memory>
#include <string>

namespace moorwick {

class FolderEventSource {
public:
    // Opens a source for `path`; nullptr with errno set on failure.
    static std::unique_ptr<FolderEventSource> open(const std::string& path);
    ~FolderEventSource();
    FolderEventSource(const FolderEventSource&) = delete;
    FolderEventSource& operator=(const FolderEventSource&) = delete;

    // A descriptor that polls readable when events are waiting.
    int descriptor() const { return fd_; }
    // Reads every waiting event without blocking; returns how many there were
    // (0 when none), -1 with errno on failure.
    int drain();
    // Closes the descriptor now and returns close's result; later calls return 0.
    int close();

private:
    explicit FolderEventSource(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace moorwick
