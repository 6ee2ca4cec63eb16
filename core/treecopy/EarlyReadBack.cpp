#include "core/treecopy/EarlyReadBack.hpp"

#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/Sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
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

std::optional<content_digest_memo::Digest> hashWholeFile(int fd, const struct stat& before, std::vector<char>& buffer) {
    Sha256 hash;
    int64_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<size_t>(n));
        offset += n;
    }
    if (offset != before.st_size) return std::nullopt;
    return hash.finish();
}

// Hashes the whole file and remembers its digest, when the memory's own rules
// allow: the same status before and after the reading, a change time old
// enough, a file system that keeps change times. Anything else is dropped.
void readBack(int fd, std::vector<char>& buffer) {
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return;
    const int64_t startedAt = content_digest_memo::readingStarts();
    const auto digest = hashWholeFile(fd, before, buffer);
    struct stat after {};
    if (!digest || ::fstat(fd, &after) != 0) return;
    content_digest_memo::remember(fd, content_digest_memo::FileStamp::of(before),
                                  content_digest_memo::FileStamp::of(after), startedAt, *digest);
}

// Reads the file at once under a read lease and remembers its digest on the
// lease's word. False when no lease was granted: the file is still the
// caller's, to be read the ordinary way.
bool readBackLeased(UniqueFd& file, std::vector<char>& buffer) {
    bool granted = false;
    auto leased = content_digest_memo::LeasedDigest::read(
        file.fd, [&](const struct stat& before) { return hashWholeFile(file.fd, before, buffer); }, granted);
    if (leased) std::move(*leased).keepRemembered(std::move(file));
    return granted;
}

}  // namespace

UniqueFd EarlyReadBack::openForReading(int fd) {
    UniqueFd reading(fs_calls::openForReading(fd));
    if (reading.fd < 0) reading = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return reading;
}

EarlyReadBack::~EarlyReadBack() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        fresh_.clear();
        aging_.clear();
    }
    wake_.notify_all();
    drained_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void EarlyReadBack::add(UniqueFd file) {
    struct stat st {};
    if (!content_digest_memo::isActive() || file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Where nothing read would be remembered, the re-check alone reads.
    if (!content_digest_memo::remembersOn(file.fd)) return;
    const int64_t readableAt = content_digest_memo::earliestRememberedReading(content_digest_memo::FileStamp::of(st));
    {
        std::lock_guard guard(lock_);
        if (stopping_ || draining_ || waitingCount() >= kMaximumWaiting) return;
        fresh_.push_back(Waiting{std::move(file), readableAt});
        // Another reader only once files queue up behind the busy ones.
        if (threads_.size() < kReaders && threads_.size() < waitingCount() + reading_)
            threads_.emplace_back([this] { run(); });
    }
    wake_.notify_one();
}

void EarlyReadBack::drain() {
    std::unique_lock guard(lock_);
    draining_ = true;
    drained_.wait(guard, [&] { return stopping_ || (waitingCount() == 0 && reading_ == 0); });
}

void EarlyReadBack::run() {
    std::vector<char> buffer(kBuffer);
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || waitingCount() > 0; });
        if (stopping_) return;
        if (!fresh_.empty()) {
            Waiting file = std::move(fresh_.front());
            fresh_.pop_front();
            ++reading_;
            guard.unlock();
            const bool leased = readBackLeased(file.file, buffer);
            guard.lock();
            --reading_;
            if (!leased && !stopping_) {
                // Refused a lease: read once its change time is old enough.
                auto at = std::upper_bound(aging_.begin(), aging_.end(), file.readableAt,
                                           [](int64_t t, const Waiting& w) { return t < w.readableAt; });
                aging_.insert(at, std::move(file));
                wake_.notify_one();
            }
            if (waitingCount() == 0 && reading_ == 0) drained_.notify_all();
            continue;
        }
        // The first file that waits is the first to be old enough. Another
        // reader may take it meanwhile, or a new file come to be leased: the
        // queues are looked at again after every wait.
        const auto readable = realtimeAt(aging_.front().readableAt);
        if (std::chrono::system_clock::now() < readable) {
            wake_.wait_until(guard, readable);
            continue;
        }
        Waiting file = std::move(aging_.front());
        aging_.pop_front();
        ++reading_;
        guard.unlock();
        readBack(file.file.fd, buffer);
        file.file = UniqueFd();
        guard.lock();
        --reading_;
        if (waitingCount() == 0 && reading_ == 0) drained_.notify_all();
    }
}

}  // namespace moorwick
