#pragma once
// Asks the device to start writing what a copy has written, on a thread of its
// own. Starting the writeback of a range can wait for the device when its
// queue is full; on the copying thread that wait held the copy (and the
// re-checks after it) to the pace of the device. Here the copy goes on while
// the device works. These are hints only: nothing counts as stored before the
// forced write at the end of the copy, which writes whatever was not started.
#include "platform/portable/UniqueFd.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace moorwick {

class BackgroundWriteback {
public:
    // One file being written; it is opened once more, read-only, so that the
    // copy may close its own descriptor while a range still waits here.
    class File {
    public:
        File(BackgroundWriteback& owner, int fd);
        // Asks for [offset, offset + length) to be started.
        void start(int64_t offset, int64_t length);

    private:
        BackgroundWriteback& owner_;
        int fd_;
        std::shared_ptr<UniqueFd> duplicate_;
    };

    BackgroundWriteback() = default;
    // Drops the ranges not started yet and waits for the one being started.
    ~BackgroundWriteback();
    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

private:
    struct Range {
        std::shared_ptr<UniqueFd> file;
        int64_t offset;
        int64_t length;
    };
    // Past this many waiting ranges the copy starts its own: it waits for the
    // device as it did before, instead of holding ever more descriptors open.
    static constexpr size_t kMaximumWaiting = 32;

    // False when the range was not queued (the caller starts it itself).
    bool enqueue(const std::shared_ptr<UniqueFd>& file, int64_t offset, int64_t length);
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Range> waiting_;
    bool stopping_ = false;
    std::thread thread_;  // started with the first range
};

}  // namespace moorwick
