#pragma once
// Holds a copy part-way for a test: once `after` bytes went into files whose
// path holds `match`, every further write into such a file waits until the
// test lets them go. A move held there is surely still copying, however
// slowly the test's own thread is scheduled, while the test pulls its drive
// or reads its progress.
#include "tests/support/Eventually.hpp"
#include "tests/support/ForwardingFileSystem.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <unistd.h>

namespace moorwick::test {

class HeldFileWrites final : public ForwardingFileSystem {
public:
    HeldFileWrites(std::string match, int64_t after) : match_(std::move(match)), after_(after) {}

    ssize_t write(int fd, const void* b, size_t l) override {
        passOrHold(fd, static_cast<int64_t>(l));
        return s.write(fd, b, l);
    }
    ssize_t pwrite(int fd, const void* b, size_t l, off_t o) override {
        passOrHold(fd, static_cast<int64_t>(l));
        return s.pwrite(fd, b, l, o);
    }
    int64_t copyDataRange(int from, int to, int64_t o, int64_t l) override {
        passOrHold(to, l);
        return s.copyDataRange(from, to, o, l);
    }

    // From the start again (a test that is run again in the same process
    // keeps one of these for good: a worker may still be leaving it).
    void rearm() {
        std::lock_guard lock(mutex_);
        written_ = 0;
        released_ = false;
    }
    // Whether a write waits now.
    bool holding() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Armed and in place of the system's calls for its lifetime; at its end
    // every held write goes on, whatever failed in between.
    class Holding {
    public:
        explicit Holding(HeldFileWrites& held) : held_(held), scoped_((held.rearm(), held)) {}
        ~Holding() { held_.release(); }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

    private:
        HeldFileWrites& held_;
        files::ScopedFileSystem scoped_;
    };

private:
    void passOrHold(int fd, int64_t length) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || std::string_view(target, static_cast<size_t>(n)).find(match_) == std::string_view::npos) return;
        std::unique_lock lock(mutex_);
        if (written_ >= after_ && !released_) {
            ++waiting_;
            EXPECT_TRUE(eventuallyUnder(changed_, lock, [this] { return released_; })) << "the test never let the writes go";
            --waiting_;
        }
        written_ += length;
    }

    const std::string match_;
    const int64_t after_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t written_ = 0;
    int waiting_ = 0;
    bool released_ = false;
};

}  // namespace moorwick::test
