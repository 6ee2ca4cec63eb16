#pragma once
// A kernel event source on one file or folder itself (not its entries): it
// fires when the object is deleted or loses a name, is moved or renamed, or
// its volume goes away. Opened for notification only, so it does not hold
// the volume. On Linux it is an inotify instance with one watch on the
// object's own events.
#include <memory>
#include <string>

namespace moorwick {

class ObjectEventSource {
public:
    // nullptr with errno set when the path cannot be watched; a final link is not followed.
    static std::unique_ptr<ObjectEventSource> open(const std::string& path);
    ~ObjectEventSource();
    ObjectEventSource(const ObjectEventSource&) = delete;
    ObjectEventSource& operator=(const ObjectEventSource&) = delete;

    // Polls readable when events are waiting.
    int descriptor() const { return fd_; }
    // Reads every waiting event without blocking; how many there were.
    int drain();

private:
    explicit ObjectEventSource(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace moorwick
