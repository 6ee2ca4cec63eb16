#include "core/treecopy/EarlyReadBack.hpp"

#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/files/FileSystemSync.hpp"
#include "platform/files/MappedReading.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick {
namespace {

constexpr size_t kBuffer = 1 << 20;

// A test's layer in place of the system's calls sees every reading as the
// calls it counts and fails; the mapping would go around it.
bool systemCallsInPlace() {
    files::LayerCall call;
    return call.operator->() == &files::systemCalls();
}

std::optional<content_digest_memo::Digest> hashByReading(int fd, const struct stat& before, std::vector<char>& buffer) {
    Sha256 hash;
    if (buffer.empty()) buffer.resize(kBuffer);
    int64_t offset = 0;
    for (;;) {
        ssize_t n = files::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<size_t>(n));
        offset += n;
        // No call more to find the end: a file longer or shorter than its
        // status said shows in the status read after, which the digest is
        // remembered only against.
        if (offset >= before.st_size) break;
    }
    if (offset != before.st_size) return std::nullopt;
    return hash.finish();
}

std::optional<content_digest_memo::Digest> hashWholeFile(int fd, const struct stat& before, std::vector<char>& buffer) {
    // The copy's pages are hashed where they lie: copying them out first
    // costs about as much again as the hash. A file found shorter than its
    // status faults and is not remembered; one grown shows in the status
    // read after, as with the buffer.
    if (systemCallsInPlace()) {
        Sha256 hash;
        if (mapped_reading::hashRange(fd, 0, before.st_size, hash)) return hash.finish();
        if (errno == EIO) return std::nullopt;
        // A file that cannot be mapped is read.
    }
    return hashByReading(fd, before, buffer);
}

// Hashes the whole file under a read lease and remembers its digest on the
// lease's word. A file refused a lease is not read: only the re-check could
// use what it gives, and the re-check reads it anyway. Answers whether the
// digest was handed to the memory: the re-check then need not read the file.
bool readBack(int fd, std::vector<char>& buffer) {
    // Only files whose file system remembers were added (the open file's
    // file system is the one add asked about).
    content_digest_memo::Reading reading = content_digest_memo::Reading::begin(fd, true);
    if (!reading.leased()) return false;
    struct stat before {};
    if (files::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return false;
    const auto digest = hashWholeFile(fd, before, buffer);
    struct stat after {};
    if (!digest || files::fstat(fd, &after) != 0) return false;
    content_digest_memo::remember(std::move(reading), content_digest_memo::FileStamp::of(before),
                                  content_digest_memo::FileStamp::of(after), *digest);
    return true;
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
        waiting_.clear();
        releasing_.clear();
    }
    wake_.notify_all();
    drained_.notify_all();
    releaseWake_.notify_all();
    for (auto& thread : threads_) thread.join();
    if (releaser_.joinable()) releaser_.join();
}

void EarlyReadBack::add(UniqueFd file, bool pagesReusable) {
    struct stat st {};
    if (!content_digest_memo::isActive() || file.fd < 0 || files::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Where nothing read would be remembered, the re-check alone reads.
    if (!content_digest_memo::remembersOn(file.fd)) return;
    {
        std::lock_guard guard(lock_);
        if (stopping_ || draining_ || waitingCount() >= kMaximumWaiting) return;
        waiting_.push_back(Waiting{std::move(file), pagesReusable});
        // Another reader only once files queue up behind the busy ones.
        if (threads_.size() < kReaders && threads_.size() < waitingCount() + reading_)
            threads_.emplace_back([this] { run(); });
    }
    wake_.notify_one();
}

void EarlyReadBack::drain() {
    std::unique_lock guard(lock_);
    draining_ = true;
    // The copy has ended: no write of its own is left to reuse the pages.
    releasing_.clear();
    drained_.wait(guard, [&] { return stopping_ || (waitingCount() == 0 && reading_ == 0); });
}

void EarlyReadBack::run() {
    std::vector<char> buffer;  // only where the mapping is not used
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || waitingCount() > 0; });
        if (stopping_) return;
        UniqueFd file = std::move(waiting_.front().file);
        const bool reusable = waiting_.front().pagesReusable;
        waiting_.pop_front();
        ++reading_;
        guard.unlock();
        const bool remembered = readBack(file.fd, buffer) && reusable && systemCallsInPlace();
        guard.lock();
        --reading_;
        if (remembered && !stopping_ && !draining_ && releasing_.size() < kMaximumReleasing) {
            releasing_.push_back(std::move(file));
            if (!releaser_.joinable()) releaser_ = std::thread([this] { release(); });
            releaseWake_.notify_one();
        }
        if (file.fd >= 0) {
            guard.unlock();
            file = UniqueFd();
            guard.lock();
        }
        if (waitingCount() == 0 && reading_ == 0) drained_.notify_all();
    }
}

void EarlyReadBack::release() {
    std::unique_lock guard(lock_);
    for (;;) {
        releaseWake_.wait(guard, [&] { return stopping_ || !releasing_.empty(); });
        if (stopping_) return;
        UniqueFd file = std::move(releasing_.front());
        releasing_.pop_front();
        guard.unlock();
        // Only a hint: the forced write at the end writes whatever this did
        // not wait for, and reports what failed to be written.
        (void)fs_sync::releaseWrittenPages(file.fd);
        file = UniqueFd();
        guard.lock();
    }
}

}  // namespace moorwick
