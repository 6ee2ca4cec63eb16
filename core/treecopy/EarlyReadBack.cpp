#include "core/treecopy/EarlyReadBack.hpp"

#include "platform/files/ContentDigestMemo.hpp"
#include "platform/portable/Sha256.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick {
namespace {

constexpr size_t kBuffer = 1 << 20;

std::chrono::system_clock::time_point realtimeAt(int64_t nanoseconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// Hashes the whole file and remembers its digest, when the memory's own rules
// allow: the same status before and after the reading, a change time old
// enough, a file system that keeps change times. Anything else is dropped.
void readBack(int fd, std::vector<char>& buffer) {
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return;
    const int64_t startedAt = content_digest_memo::readingStarts();
    Sha256 hash;
    int64_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<size_t>(n));
        offset += n;
    }
    struct stat after {};
    if (offset != before.st_size || ::fstat(fd, &after) != 0) return;
    content_digest_memo::remember(fd, content_digest_memo::FileStamp::of(before),
                                  content_digest_memo::FileStamp::of(after), startedAt, hash.finish());
}

}  // namespace

EarlyReadBack::~EarlyReadBack() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    drained_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void EarlyReadBack::add(int fd) {
    struct stat st {};
    if (!content_digest_memo::isActive() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Where nothing read would be remembered, the re-check alone reads.
    if (!content_digest_memo::remembersOn(fd)) return;
    const int64_t readableAt = content_digest_memo::earliestRememberedReading(content_digest_memo::FileStamp::of(st));
    {
        std::lock_guard guard(lock_);
        if (stopping_ || draining_ || waiting_.size() >= kMaximumWaiting) return;
        UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (copy.fd < 0) return;
        waiting_.push_back(Waiting{std::move(copy), readableAt});
        // Another reader only once files queue up behind the busy ones.
        if (threads_.size() < kReaders && threads_.size() < waiting_.size() + reading_)
            threads_.emplace_back([this] { run(); });
    }
    wake_.notify_one();
}

void EarlyReadBack::drain() {
    std::unique_lock guard(lock_);
    draining_ = true;
    drained_.wait(guard, [&] { return stopping_ || (waiting_.empty() && reading_ == 0); });
}

void EarlyReadBack::run() {
    std::vector<char> buffer(kBuffer);
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        // Files come in the order they were finished, so the first is the
        // first to be old enough. Another reader may take it meanwhile: the
        // queue is looked at again after every wait.
        const auto readable = realtimeAt(waiting_.front().readableAt);
        if (std::chrono::system_clock::now() < readable) {
            wake_.wait_until(guard, readable);
            continue;
        }
        Waiting file = std::move(waiting_.front());
        waiting_.pop_front();
        ++reading_;
        guard.unlock();
        readBack(file.file.fd, buffer);
        file.file = UniqueFd();
        guard.lock();
        --reading_;
        if (waiting_.empty() && reading_ == 0) drained_.notify_all();
    }
}

}  // namespace moorwick
