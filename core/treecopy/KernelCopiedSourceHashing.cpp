#include "core/treecopy/KernelCopiedSourceHashing.hpp"

#include "core/fs/FileDataCopyStream.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/treecopy/TreeCopyBasics.hpp"
#include "core/treecopy/TreeCopyContext.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/metadata/Timestamps.hpp"
#include "platform/portable/Sha256.hpp"

#include <cerrno>
#include <unistd.h>

namespace moorwick {
namespace {

// The SHA-256 of the first `size` bytes of `fd` as it reads now, its holes
// taken as the zeros they read as without reading them (when `seek` finds
// its runs of data); none when the file ends before `size` or `stop` is set.
std::optional<Sha256::Digest> hashOpenFile(int fd, int64_t size, std::vector<char>& buffer, const std::string& path,
                                           const KernelCopiedSourceHashing::Seek& seek, const bool& stop,
                                           std::mutex& lock) {
    Sha256 hash;
    bool runs = static_cast<bool>(seek);
    int64_t dataEnd = 0;  // the end of the run of data at the offset, once known
    for (int64_t offset = 0; offset < size;) {
        TaskContext::checkCancellation();
        {
            std::lock_guard guard(lock);
            if (stop) return std::nullopt;
        }
        if (runs && offset >= dataEnd) {
            const int64_t data = seek(fd, offset, SEEK_DATA);
            if (data < 0 && errno == ENXIO) {
                hash.updateWithZeros(size - offset);
                break;
            }
            const int64_t hole = data < 0 ? -1 : seek(fd, data, SEEK_HOLE);
            if (data < 0 || hole <= data) {
                // No runs to ask for here: the rest is read as it comes.
                runs = false;
            } else {
                hash.updateWithZeros(std::min(data, size) - offset);
                offset = std::min(data, size);
                dataEnd = std::min(hole, size);
                if (offset >= size) break;
            }
        }
        const int64_t end = runs ? dataEnd : size;
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(end - offset, static_cast<int64_t>(buffer.size())));
        ssize_t got;
        do got = files::pread(fd, buffer.data(), wanted, offset);
        while (got < 0 && errno == EINTR);
        // A failed read is what it is (a pulled drive), not a change.
        if (got < 0) throw TreeCopyBasics::posix(path);
        if (got == 0) return std::nullopt;
        hash.update(buffer.data(), static_cast<size_t>(got));
        offset += got;
    }
    return hash.finish();
}

}  // namespace

bool copiedSourceStatusHeld(const NodeStatus& before, const NodeStatus& after) {
    using timestamps::sameTime;
    return after.device == before.device && after.inode == before.inode && after.mode == before.mode &&
           after.size == before.size && after.linkCount == before.linkCount &&
           sameTime(after.modificationTime, before.modificationTime) &&
           sameTime(after.changeTime, before.changeTime);
}

KernelCopiedSourceHashing::KernelCopiedSourceHashing(std::shared_ptr<CopiedSourceDigests> digests, Seek seek,
                                                     size_t threads)
    : digests_(std::move(digests)), seek_(std::move(seek)), threadCount_(std::max<size_t>(threads, 1)) {}

KernelCopiedSourceHashing::~KernelCopiedSourceHashing() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    room_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void KernelCopiedSourceHashing::rethrowFirstError() {
    if (firstError_) std::rethrow_exception(firstError_);
}

void KernelCopiedSourceHashing::add(File file) {
    std::unique_lock guard(lock_);
    room_.wait(guard, [this] { return firstError_ || waiting_.size() < kMaximumWaiting; });
    rethrowFirstError();
    waiting_.push_back(std::move(file));
    // Threads are started as files come: a tree of small files needs none.
    if (threads_.size() < threadCount_ && threads_.size() < waiting_.size() + running_)
        threads_.push_back(startThread(TaskContext::capture(), [this] { work(); }));
    guard.unlock();
    wake_.notify_one();
}

void KernelCopiedSourceHashing::finish() {
    std::unique_lock guard(lock_);
    room_.wait(guard, [this] { return firstError_ || (waiting_.empty() && running_ == 0); });
    rethrowFirstError();
}

void KernelCopiedSourceHashing::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_ || firstError_) return;
        File file = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
        guard.unlock();
        room_.notify_all();
        std::exception_ptr error;
        try {
            hash(file);
        } catch (...) {
            error = std::current_exception();
        }
        file.reading = content_digest_memo::Reading();
        file.source = UniqueFd();
        file.target = UniqueFd();
        guard.lock();
        --running_;
        if (error && !firstError_) {
            firstError_ = error;
            waiting_.clear();
        }
        room_.notify_all();
        if (firstError_) return;
    }
}

void KernelCopiedSourceHashing::hash(File& file) {
    thread_local std::vector<char> buffer;
    if (buffer.size() != static_cast<size_t>(FileDataCopyStream::maximumBufferSize))
        buffer.assign(static_cast<size_t>(FileDataCopyStream::maximumBufferSize), 0);
    const int64_t size = file.size;
    std::optional<Sha256::Digest> digest = hashOpenFile(file.source.fd, size, buffer, file.path, seek_, stopping_, lock_);
    NodeStatus after;
    if (NodeStatus::ofDescriptor(file.source.fd, after) != 0) throw TreeCopyBasics::posix(file.path);
    if (auto session = TaskContext::current().session) session->recordHashReadBytes(size);
    if (digest && file.recorded && copiedSourceStatusHeld(file.opened, after)) {
        digests_->set(file.position, *digest, true);
        content_digest_memo::remember(std::move(file.reading), TreeCopyBasics::fileStamp(file.opened),
                                      TreeCopyBasics::fileStamp(after), *digest);
        return;
    }
    {
        std::lock_guard guard(lock_);
        if (stopping_) return;
    }
    // The source moved while it was copied or hashed: what counts now is
    // what the copy holds, which the source must show when it is read again.
    std::optional<Sha256::Digest> copied = hashOpenFile(file.target.fd, size, buffer, file.path, seek_, stopping_, lock_);
    if (!copied) {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        throw TreeCopyError::sourceChanged(file.path);
    }
    digests_->set(file.position, *copied, false);
}

}  // namespace moorwick
