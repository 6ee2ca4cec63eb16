#pragma once
// The channel between a test and a helper process it forked: whole messages
// sent and read over a socket, and the helper's one-byte reply awaited
// within a limit, so that a helper that hangs fails the test instead of
// holding it. System calls only: the helper, forked from a process with
// other threads, may make no others.
#include <cerrno>
#include <chrono>
#include <cstddef>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moorwick::test::child_channel {

// Sent, never raising SIGPIPE when the other end is gone.
inline bool sendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool readAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One byte from `fd` within the limit; 0 when none came.
inline char reply(int fd, std::chrono::seconds limit) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    while (ready < 0 && errno == EINTR);
    char byte = 0;
    if (ready == 1 && readAll(fd, &byte, 1)) return byte;
    return 0;
}

}  // namespace moorwick::test::child_channel
