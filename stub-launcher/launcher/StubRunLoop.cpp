#include "stub-launcher/launcher/StubRunLoop.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace moorwick::stub {

StubRunLoop::StubRunLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StubRunLoop::~StubRunLoop() { ::close(wake_); }

void StubRunLoop::post(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void StubRunLoop::serve(AppleEventServer* server, AppleEventServer::Handler handler) {
    server_ = server;
    handler_ = std::move(handler);
}

void StubRunLoop::stop() { stopped_ = true; }

int StubRunLoop::run() {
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
        pollfd fds[2] = {{wake_, POLLIN, 0}, {server_ ? server_->descriptor() : -1, POLLIN, 0}};
        int ready = ::poll(fds, server_ ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
        }
        if (server_ && (fds[1].revents & POLLIN)) server_->serveOne(handler_);
    }
    return 0;
}

}  // namespace moorwick::stub
