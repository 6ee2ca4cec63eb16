#include "stub-launcher/launcher/StubRunLoop.hpp"

#include <cerrno>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

namespace moorwick::stub {

StubRunLoop::StubRunLoop() {
    int fds[2];
    if (::pipe(fds) == 0) {
        for (int fd : fds) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    } else {
        wakeError_ = errno;
    }
}

StubRunLoop::~StubRunLoop() {
    std::lock_guard lock(mutex_);
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void StubRunLoop::post(std::function<void()> block) {
    // The wake-up is written before the block can be taken: once it is, the
    // loop may end and close the pipe, and a late write would reach whatever
    // file took the descriptor's number.
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    char one = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite_, &one, 1);
}

void StubRunLoop::serve(AppleEventServer* server, AppleEventServer::Handler handler) {
    server_ = server;
    handler_ = std::move(handler);
}

void StubRunLoop::stop() { stopped_ = true; }

int StubRunLoop::run() {
    // Without its wake-up a post could never end the wait.
    if (wakeRead_ < 0) return wakeError_;
    while (!stopped_) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (!blocks_.empty()) {
                next = std::move(blocks_.front());
                blocks_.pop_front();
            }
        }
        if (next) {
            next();
            continue;
        }
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {server_ ? server_->descriptor() : -1, POLLIN, 0}};
        int ready = ::poll(fds, server_ ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (fds[0].revents & POLLIN) {
            char drained[64];
            while (::read(wakeRead_, drained, sizeof drained) > 0) {
            }
        }
        if (server_ && (fds[1].revents & POLLIN)) server_->serveOne(handler_);
    }
    return 0;
}

}  // namespace moorwick::stub
