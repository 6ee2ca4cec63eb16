#include "core/treecopy/BackgroundWriteback.hpp"

#include "platform/files/FileSystemCalls.hpp"
#include "platform/files/FileSystemSync.hpp"

#include <fcntl.h>

namespace moorwick {

BackgroundWriteback::File::File(BackgroundWriteback& owner, int fd) : owner_(owner), fd_(fd) {}

void BackgroundWriteback::File::start(int64_t offset, int64_t length) {
    if (length <= 0) return;
    if (!duplicate_) {
        // Read-only: starting a writeback needs no writer, and a file this
        // holds open must not count as written once the copy has closed it
        // (its read-back takes a lease, granted only to files nobody writes).
        int copy = fs_calls::openForReading(fd_);
        if (copy < 0) copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) duplicate_ = std::make_shared<UniqueFd>(copy);
    }
    if (duplicate_ && owner_.enqueue(duplicate_, offset, length)) return;
    (void)fs_sync::startWriteback(fd_, offset, length);
}

BackgroundWriteback::~BackgroundWriteback() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool BackgroundWriteback::enqueue(const std::shared_ptr<UniqueFd>& file, int64_t offset, int64_t length) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) return false;
        // The next range of the same file joins the one still waiting.
        if (!waiting_.empty() && waiting_.back().file == file &&
            waiting_.back().offset + waiting_.back().length == offset) {
            waiting_.back().length += length;
            return true;
        }
        if (waiting_.size() >= kMaximumWaiting) return false;
        waiting_.push_back(Range{file, offset, length});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
    return true;
}

void BackgroundWriteback::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        Range range = std::move(waiting_.front());
        waiting_.pop_front();
        guard.unlock();
        // Only a hint: a range it fails to start is written by the forced write.
        (void)fs_sync::startWriteback(range.file->fd, range.offset, range.length);
        range.file.reset();
        guard.lock();
    }
}

}  // namespace moorwick
