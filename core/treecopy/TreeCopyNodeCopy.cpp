// Creates one node of the destination tree from its recorded entry, then its
// children: every node exclusively created relative to an open parent, the
// source re-identified by device and inode before it is read, and each node
// checked for ownership and given fork and metadata before it counts as copied.
#include "platform/portable/PathComponents.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/fs/FileDataCopyStream.hpp"
#include "core/fs/MadeFolderMark.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopyContext.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/metadata/DescriptorMetadata.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/metadata/Timestamps.hpp"
#include "platform/files/ContentDigestMemo.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using Kind = TreeCopySnapshot::Entry::Kind;

constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int kLinkFlags = descriptor_metadata::openLinkItself | O_CLOEXEC;  // the link itself
constexpr int kNodeFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

TreeCopyBasics::Descriptor adopt(int fd) { return TreeCopyBasics::Descriptor(fd); }

// Empties the ACL a new node may have inherited from its folder's default ACL.
// Returns the node's attribute listing without it, for the metadata step:
// nothing but this copy writes to a node it has just created, and writing its
// data or owner leaves the names as they are. Without a listing (a volume
// that keeps no attributes) the ACL is removed blindly, as before.
std::optional<xattr::Listing> clearAcl(int fd, const std::string& targetName, TreeCopyProfile profile) {
    xattr::Listing listing;
    std::optional<xattr::Listing> listed;
    if (xattr::flistWithAcl(fd, listing) == 0) {
        listed = listing;
        if (!listing.hasAcl) return listed;
        listed->hasAcl = false;
    }
    if (descriptor_metadata::writeAcl(fd, std::nullopt) == 0) return listed;
    if (profile == TreeCopyProfile::appBundle && (errno == ENOTSUP || errno == EOPNOTSUPP)) return listed;
    throw TreeCopyBasics::posix(targetName);
}

int64_t clampWidth(int requested) { return std::clamp(requested, 1, 4); }
// Enough files for each thread that waking the threads and waiting for the
// slowest of them at the batch's end is rare beside the copying.
constexpr int64_t kSmallFilesPerThread = 64;

// How much of a file is written before the device is asked to start on it.
constexpr int64_t kWritebackStep = 8 << 20;
// Smaller files cost the re-check more in calls than in reading.
constexpr int64_t kEarlyReadBackSize = 1 << 20;

// A source file this large is read around the page cache (see SourceDirectRead).
constexpr int64_t kDirectReadSize = 256 << 10;
// What a read around the page cache asks of its offset, length and buffer.
constexpr size_t kDirectAlignment = 4096;

// A test's layer in place of the system's calls sees every reading as the
// calls it counts: a read around the page cache, which asks for whole blocks,
// is left to the system's own calls.
bool readsThroughSystemCalls() {
    files::LayerCall call;
    return call.operator->() == &files::systemCalls();
}

// A file that fits one buffer and has blocks for all of its length holds no
// hole worth keeping: its data runs need not be asked for.
bool isDenseSmallFile(const NodeStatus& status) {
    return status.size <= FileDataCopyStream::maximumBufferSize && status.blocks * 512 >= status.size;
}

// The mode a file is made with. Below the root its folder, made by this copy
// and open to its owner only until the copy ends, lets no one else reach it:
// a recorded mode that lets the owner read and write it (its data and
// attributes are written after) and holds no set-id or sticky bit is given
// at once, and the metadata step finds it in place. Anything else is made
// private and given its mode by that step, as a file at the root is.
mode_t creationMode(const TreeCopySnapshot::Entry& entry, bool isRoot) {
    const mode_t recorded = static_cast<mode_t>(entry.mode) & 07777;
    if (isRoot || (recorded & 0600) != 0600 || (recorded & 07000) != 0) return 0600;
    return recorded;
}

}  // namespace

namespace {

// The SHA-256 of a file's bytes as its copy reads them, in the order they are
// handed over (a hole as its zeros). A file of several buffers is hashed on a
// thread of its own while the copy writes that buffer and reads the next:
// the hash then adds to the copy's time only what it takes beyond the copy's
// own work. That thread hashes one buffer at a time, and a buffer handed
// over is only read, by both threads, until the next one is handed over.
class CopiedBytesHasher {
public:
    explicit CopiedBytesHasher(bool beside) {
        if (beside) thread_ = startThread(TaskContext::capture(), [this] { work(); });
    }
    ~CopiedBytesHasher() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    CopiedBytesHasher(const CopiedBytesHasher&) = delete;
    CopiedBytesHasher& operator=(const CopiedBytesHasher&) = delete;

    bool hashesBeside() const { return thread_.joinable(); }
    // `length` bytes at `bytes`, or as many zeros without `bytes`; beside the
    // copy, handed over once the previous buffer is hashed.
    void add(const void* bytes, int64_t length) {
        if (!hashesBeside()) return feed(bytes, length);
        std::unique_lock guard(lock_);
        idle_.wait(guard, [this] { return !pending_; });
        job_ = {bytes, length};
        pending_ = true;
        guard.unlock();
        wake_.notify_all();
    }
    // Everything handed over so far is dropped: the file is read again from its start.
    void restart() {
        awaitIdle();
        hash_ = std::make_unique<Sha256>();
    }
    Sha256::Digest finish() {
        awaitIdle();
        return hash_->finish();
    }

private:
    struct Job {
        const void* bytes = nullptr;
        int64_t length = 0;
    };
    void feed(const void* bytes, int64_t length) {
        if (bytes) hash_->update(bytes, static_cast<size_t>(length));
        else hash_->updateWithZeros(length);
    }
    void awaitIdle() {
        if (!hashesBeside()) return;
        std::unique_lock guard(lock_);
        idle_.wait(guard, [this] { return !pending_; });
    }
    void work() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stop_ || pending_; });
            if (stop_) return;
            const Job job = job_;
            guard.unlock();
            feed(job.bytes, job.length);
            guard.lock();
            pending_ = false;
            idle_.notify_all();
        }
    }

    // Touched by the hashing thread only while a job is pending, by the copy only while none is.
    std::unique_ptr<Sha256> hash_ = std::make_unique<Sha256>();
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    Job job_;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// A large source file read straight from its device into the copy's buffer
// instead of through the page cache: pages the copy would fill once, copy
// out of and never read again (the checks after the copy read the copy's
// pages, or take the digests taken here) cost about as much processor time
// as the hash of the same bytes. Only a file none of whose pages are cached
// is read so: the bytes are the file's either way (the kernel writes any
// change cached since to storage before it reads around the cache). A read
// it refuses (a file system without it, a block it cannot align) goes
// through the page cache from then on; the descriptor's flags are given back
// as they were when the file's copy ends.
class SourceDirectRead {
public:
    SourceDirectRead(int fd, const TreeCopySnapshot::Entry& entry) : fd_(fd) {
        // A file with pages in the cache already is read from there: it
        // costs no device reading, and a dirty page would have to be written
        // first.
        if (entry.size < kDirectReadSize || !readsThroughSystemCalls() || !fs_calls::holdsNoCachedPages(fd)) return;
        flags_ = fs_calls::startReadingAroundCache(fd);
        if (flags_ < 0) return;
        on_ = true;
        const size_t size = static_cast<size_t>(FileDataCopyStream::maximumBufferSize);
        for (auto& block : blocks_) {
            block.reset(static_cast<char*>(std::aligned_alloc(kDirectAlignment, size)));
            if (!block) {
                stop();
                return;
            }
        }
    }
    ~SourceDirectRead() { stop(); }
    SourceDirectRead(const SourceDirectRead&) = delete;
    SourceDirectRead& operator=(const SourceDirectRead&) = delete;

    // Reads up to `length` bytes at `offset` into the current block, which
    // the result points at; nothing when the read must go through the cache
    // (errno kept for a failure of the device itself).
    std::optional<std::pair<const char*, ssize_t>> read(size_t length, int64_t offset) {
        if (!on_) return std::nullopt;
        if (offset % static_cast<int64_t>(kDirectAlignment) != 0) {
            stop();
            return std::nullopt;
        }
        // Whole blocks are asked for; what lies past the run or the end is not used.
        const size_t request = (length + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
        char* block = blocks_[current_].get();
        ssize_t got;
        do got = files::pread(fd_, block, request, offset);
        while (got < 0 && errno == EINTR);
        if (got < 0 && errno == EINVAL) {
            stop();
            return std::nullopt;
        }
        return std::make_pair(static_cast<const char*>(block), std::min<ssize_t>(got, static_cast<ssize_t>(length)));
    }
    // The block just read is left to the hashing thread; the next read goes into the other.
    void swap() { current_ ^= 1; }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    void stop() {
        if (!on_) return;
        on_ = false;
        fs_calls::restoreStatusFlags(fd_, flags_);
    }
    const int fd_;
    int flags_ = -1;
    bool on_ = false;
    std::unique_ptr<char, Free> blocks_[2];
    int current_ = 0;
};

// The copy of one regular file's data, run by run: what its steps share.
class FileDataCopy {
public:
    // `hashes`: the bytes read are hashed as they are copied, the holes as
    // the zeros they read as.
    FileDataCopy(int sourceFD, int targetFD, const TreeCopySnapshot::Entry& entry, const std::string& targetName,
                 TreeCopySession::CopyContext& context, bool sequential, bool hashes)
        : sourceFD_(sourceFD), targetFD_(targetFD), entry_(entry), targetName_(targetName), context_(context),
          base_(context.copiedBytes), sequential_(sequential) {
        if (hashes) hasher_.emplace(entry.size > FileDataCopyStream::maximumBufferSize);
        stream_.sourceDescriptor = sourceFD;
        stream_.destinationDescriptor = targetFD;
        stream_.length = entry.size;
        stream_.path = entry.path;
        stream_.extentSeek = context.extentSeek;
        // A file larger than one buffer is copied inside the kernel where that
        // copy cannot end up sharing blocks with the original: the data then
        // does not pass through the program, which halves the processor time of
        // the copy. Anything it cannot do, the buffer does.
        // A copy that hashes what it reads reads it anyway: the kernel's own
        // copy would only add a second reading.
        inKernel_ = !hasher_ && entry.size > FileDataCopyStream::maximumBufferSize &&
                    fs_calls::dataRangeCopyWritesOwnBlocks(sourceFD, targetFD);
    }

    // The SHA-256 of the whole file as copied; only for a hashing copy, once it has run.
    Sha256::Digest digest() { return hasher_->finish(); }

    void run() {
        while (stream_.offset < entry_.size) {
            const std::optional<int64_t> chunkEnd = nextChunkEnd();
            if (!chunkEnd) break;
            copyChunk(*chunkEnd);
            if (sequential_ && stream_.offset < entry_.size) context_.report(targetName_, base_ + stream_.offset);
            TaskContext::checkCancellation();
        }
        if (entry_.size >= kWritebackStep / 8 && stream_.offset > writebackFrom_)
            startWriteback(writebackFrom_, stream_.offset - writebackFrom_);
        stream_.offset = std::min(stream_.offset, entry_.size);
        // Without holes there is nothing to punch, and the block size need not be asked.
        stream_.denseFallback = sequential_ || stream_.holes.empty();
        // The target was created empty; data written without a gap up to the
        // end leaves it at its full length.
        stream_.destinationHoldsLength = stream_.denseFallback && stream_.offset == entry_.size;
        stream_.finish();
    }

private:
    // Where the next chunk ends: the end of the file when it is read front to
    // back, else the end of the run of data at the offset (the hole before it
    // noted). None: nothing but a hole is left.
    std::optional<int64_t> nextChunkEnd() {
        if (sequential_) return entry_.size;
        if (stream_.offset < stream_.dataEnd) return stream_.dataEnd;
        int64_t d = context_.extentSeek(sourceFD_, stream_.offset, SEEK_DATA);
        if (d < 0) {
            if (errno == ENXIO) {
                noteHole(stream_.offset, entry_.size);
                return std::nullopt;
            }
            if (errno == ENOTSUP || errno == EINVAL) {
                // No data runs to ask for: the whole file is read again, front to back.
                sequential_ = true;
                stream_.offset = 0;
                stream_.dataEnd = 0;
                stream_.holes.clear();
                if (hasher_) hasher_->restart();
                return entry_.size;
            }
            throw stream_.failure();
        }
        if (stream_.offset < d) noteHole(stream_.offset, std::min(entry_.size, d));
        if (d >= entry_.size) return std::nullopt;
        int64_t h = context_.extentSeek(sourceFD_, d, SEEK_HOLE);
        if (h <= d) throw TreeCopyError::sourceChanged(entry_.path);
        stream_.dataEnd = std::min(entry_.size, h);
        stream_.offset = d;
        return stream_.dataEnd;
    }

    void noteHole(int64_t from, int64_t to) {
        stream_.holes.emplace_back(from, to);
        if (hasher_) hasher_->add(nullptr, to - from);
    }

    void copyChunk(int64_t chunkEnd) {
        TaskContext::checkCancellation();
        const int64_t wanted = std::min<int64_t>(chunkEnd - stream_.offset, FileDataCopyStream::maximumBufferSize);
        ssize_t got = inKernel_ ? copyInKernel(wanted) : 0;
        if (got <= 0) got = copyThroughBuffer(wanted);
        stream_.offset += got;
        faultPoint("treecopy.file-chunk-written");
        // The device starts on a large file's data while the copy goes on;
        // the forced write at the end then waits for less. Only a hint:
        // whatever it does not start, that write still forces.
        if (stream_.offset - writebackFrom_ >= kWritebackStep) {
            startWriteback(writebackFrom_, stream_.offset - writebackFrom_);
            writebackFrom_ = stream_.offset;
        }
    }

    ssize_t copyInKernel(int64_t n) {
        int64_t copied;
        do copied = fs_calls::copyDataRange(sourceFD_, targetFD_, stream_.offset, n);
        while (copied < 0 && errno == EINTR);
        // A refusal, a failure or an early end is left to the buffered copy,
        // which tells a failed read from a failed write and a shortened
        // source from a full volume.
        if (copied <= 0) inKernel_ = false;
        return static_cast<ssize_t>(copied);
    }

    ssize_t copyThroughBuffer(int64_t wanted) {
        if (!direct_) direct_.emplace(sourceFD_, entry_);
        if (auto got = direct_->read(static_cast<size_t>(wanted), stream_.offset)) {
            write(got->first, got->second);
            if (hasher_ && hasher_->hashesBeside()) direct_->swap();
            return got->second;
        }
        if (stream_.buffer.empty())
            stream_.buffer.assign(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(entry_.size, 1),
                                                                        FileDataCopyStream::maximumBufferSize)),
                                  0);
        const size_t n = static_cast<size_t>(std::min<int64_t>(wanted, static_cast<int64_t>(stream_.buffer.size())));
        ssize_t got;
        do got = files::pread(sourceFD_, stream_.buffer.data(), n, stream_.offset);
        while (got < 0 && errno == EINTR);
        write(stream_.buffer.data(), got);
        // The buffer just handed to the hashing thread is left to it; the
        // next chunk is read into the other one.
        if (hasher_ && hasher_->hashesBeside()) {
            if (spare_.size() != stream_.buffer.size()) spare_.assign(stream_.buffer.size(), 0);
            std::swap(stream_.buffer, spare_);
        }
        return got;
    }

    // The `got` bytes just read at the offset: hashed, then written.
    void write(const char* bytes, ssize_t got) {
        // A read error (a pulled drive) is not a change of the source: it is
        // reported as what it is, naming the file.
        if (got < 0) throw TreeCopyBasics::posix(entry_.path.empty() ? targetName_ : entry_.path);
        if (got == 0) throw TreeCopyError::sourceChanged(entry_.path);
        if (hasher_) hasher_->add(bytes, got);
        for (ssize_t written = 0; written < got;) {
            TaskContext::checkCancellation();
            ssize_t w = files::pwrite(targetFD_, bytes + written, static_cast<size_t>(got - written),
                                      stream_.offset + written);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                throw stream_.failure();
            }
            written += w;
        }
    }

    void startWriteback(int64_t from, int64_t length) {
        if (!writeback_) writeback_.emplace(*context_.writeback, targetFD_);
        writeback_->start(from, length);
    }

    const int sourceFD_;
    const int targetFD_;
    const TreeCopySnapshot::Entry& entry_;
    const std::string& targetName_;
    TreeCopySession::CopyContext& context_;
    const int64_t base_;
    bool sequential_;
    bool inKernel_ = false;
    FileDataCopyStream stream_;
    std::vector<char> spare_;
    std::optional<SourceDirectRead> direct_;
    // Declared after the buffers it reads, so that it ends before they go.
    std::optional<CopiedBytesHasher> hasher_;
    int64_t writebackFrom_ = 0;
    std::optional<BackgroundWriteback::File> writeback_;
};

}  // namespace

// The data of one regular file: only its runs of data, through one buffer, the
// holes punched back afterwards. Never a clone: a copy that shared its blocks
// with the original would not be the independent second copy that removing
// the original relies on.
std::optional<Sha256::Digest> TreeCopySession::copyFileData(int sourceFD, int targetFD,
                                                           const TreeCopySnapshot::Entry& entry,
                                                           const std::string& targetName, CopyContext& context,
                                                           std::optional<uint32_t> sourceFlags, bool dense,
                                                           bool hashes) {
    // A caller that has just read the source's status passes its flags.
    uint32_t flags = sourceFlags.value_or(0);
    // A compressed file is read front to back (its data runs say nothing of
    // its holes); a dense one has no runs to find.
    const bool sequential =
        dense || ((sourceFlags || file_flags::get(sourceFD, flags) == 0) && (flags & file_flags::compressed));
    TaskContext::checkCancellation();
    FileDataCopy data(sourceFD, targetFD, entry, targetName, context, sequential, hashes);
    data.run();
    if (!hashes) return std::nullopt;
    return data.digest();
}

namespace {

// A large file copied within one file system that keeps its files' blocks
// apart: the kernel copies its data, and its hash is taken beside the copy
// from the pages that copy read. Across volumes the kernel would refuse, and
// the file would be read twice; the copy's own buffer reads it once there.
bool kernelMayCopyHashedFile(int sourceFD, const NodeStatus& opened, int targetFD,
                             const TreeCopySnapshot::Entry& entry) {
    if (entry.size <= FileDataCopyStream::maximumBufferSize) return false;
    struct stat target {};
    if (files::fstat(targetFD, &target) != 0 || static_cast<uint64_t>(target.st_dev) != opened.device) return false;
    return fs_calls::dataRangeCopyWritesOwnBlocks(sourceFD, targetFD);
}

}  // namespace

// The source's digest from the bytes just copied. It counts as the file's
// content only under the scan's own proof: the object read is the recorded
// one at its recorded size and modification time, and its status read before
// the reading began is the status after it (identity, type, mode, size, link
// count and both times); else the digest is held as unproven, and the file
// is read again once the copy has ended.
void TreeCopySession::copyHashingFileData(uint32_t position, int sourceFD, const NodeStatus& opened, int targetFD,
                                          const TreeCopySnapshot::Entry& entry, const std::string& targetName,
                                          CopyContext& context) {
    content_digest_memo::Reading reading =
        content_digest_memo::Reading::begin(sourceFD, heldFileSystemRemembers(opened));
    const bool recorded = opened.size == entry.size &&
                          opened.modificationTime.tv_sec == entry.modificationTime.seconds &&
                          opened.modificationTime.tv_nsec == entry.modificationTime.nanoseconds;
    if (context.sourceHashing && kernelMayCopyHashedFile(sourceFD, opened, targetFD, entry)) {
        copyFileData(sourceFD, targetFD, entry, targetName, context, opened.flags, false, false);
        KernelCopiedSourceHashing::File file;
        file.position = position;
        file.source = UniqueFd(::fcntl(sourceFD, F_DUPFD_CLOEXEC, 0));
        if (file.source.fd < 0) throw posix(targetName);
        // Only read: the copy's read-back leases files nobody has open for writing.
        file.target = UniqueFd(fs_calls::openForReading(targetFD));
        if (file.target.fd < 0) file.target = UniqueFd(::fcntl(targetFD, F_DUPFD_CLOEXEC, 0));
        if (file.target.fd < 0) throw posix(targetName);
        file.opened = opened;
        file.recorded = recorded;
        file.size = entry.size;
        file.reading = std::move(reading);
        file.path = entry.path;
        context.sourceHashing->add(std::move(file));
        return;
    }
    const std::optional<Sha256::Digest> digest =
        copyFileData(sourceFD, targetFD, entry, targetName, context, opened.flags, isDenseSmallFile(opened), true);
    NodeStatus after;
    if (NodeStatus::ofDescriptor(sourceFD, after) != 0) throw posix(targetName);
    const bool proven = recorded && copiedSourceStatusHeld(opened, after);
    context.sourceDigests->set(position, *digest, proven);
    if (proven)
        content_digest_memo::remember(std::move(reading), TreeCopyBasics::fileStamp(opened), TreeCopyBasics::fileStamp(after),
                                      *digest);
    if (auto session = TaskContext::current().session) session->recordHashReadBytes(entry.size);
}

void TreeCopySession::copyNodeContents(uint32_t position, const std::string& path, int sourceParent,
                                       const std::string& sourceName, int targetParent, const std::string& targetName,
                                       CopyContext& context, const ParentMounts& parentMounts) {
    MigrationExecution::checkpoint();
    const TreeCopySnapshot::Entry entry = context.snapshot().destinationEntry(context.snapshot().entries.entry(position, path));

    // The status that openNode read from the opened descriptor is the
    // status of this very object: it is not asked for again.
    // Below the root the snapshot names what each name must lead to: a file
    // or a folder is opened on its word and proven by the descriptor.
    NodeStatus sourceStatus;
    auto source = path.empty()
                      ? openNode(sourceParent, sourceName, entry.identity.device, sourceStatus, parentMounts.source)
                      : openListedNode(sourceParent, sourceName, ListedNode::recorded(entry.identity.inode, entry.kind),
                                       entry.identity.device, sourceStatus,
                                       parentMounts.source);
    // Type and birth time too: a file deleted and its inode number reused by
    // a link or a new file must not be read as the recorded file.
    if (!isRecordedObject(sourceStatus, entry, path)) throw TreeCopyError::sourceChanged(path);
    // The root stays open while the whole tree is copied, every node on its mount.
    std::optional<HeldTreeFileSystem> heldFileSystem;
    if (path.empty()) heldFileSystem.emplace(source.value(), sourceStatus);

    const NodeTarget node{targetParent, targetName, path, parentMounts.target, position};
    MadeNode made;
    switch (entry.kind) {
    case Kind::directory:
        made = makeDirectory(position, entry, source.value(), sourceStatus, node, context);
        break;
    case Kind::file:
    case Kind::namedPipe:
        if (entry.hardlinkGroup && linkToEarlierCopy(entry, node, context)) return;
        made = makeFileOrPipe(entry, source.value(), sourceStatus, node, context);
        break;
    case Kind::symbolicLink:
        made = makeSymbolicLink(entry, node);
        break;
    }
    finishNode(entry, source.value(), sourceParent, sourceName, node, std::move(made), context);
}

// The root of the copy: its folder forced, the caller told of its
// identity, and its name checked to lead to it.
void TreeCopySession::announceRoot(int targetFD, const NodeTarget& node, CopyContext& context) {
    // Made, not yet known to the caller: what an interruption here leaves
    // is an empty root at the name the caller recorded for it, marked as the
    // copy's own (its name alone would not tell it from a person's folder).
    faultPoint("treecopy.root-created");
    // A root file's own descriptor is opened again read-only: a writer kept
    // open on it would keep its read-back from being granted a lease. A pipe
    // opened again would wait for a writer; a folder's is read-only already.
    struct stat made {};
    if (files::fstat(targetFD, &made) != 0) throw posix(node.name);
    if (S_ISREG(made.st_mode)) context.destinationVolume = UniqueFd(fs_calls::openForReading(targetFD));
    if (context.destinationVolume.fd < 0) context.destinationVolume = UniqueFd(fs_calls::duplicate(targetFD));
    if (context.destinationVolume.fd < 0) throw posix(node.name);
    DurableFileIO::syncDirectory(path_components::parent(context.destination), false);
    if (context.created) {
        context.created(DataPathIdentity::capture(context.destination));
        // The journal holds its identity now; the mark has done its work.
        made_folder_mark::clear(targetFD);
    }
    struct stat created {};
    if (files::fstat(targetFD, &created) != 0) throw posix("");
    requireNamedIdentity(node.parent, node.name,
                         TreeCopySnapshot::Identity{static_cast<int32_t>(created.st_dev),
                                                    static_cast<uint64_t>(created.st_ino)});
}

TreeCopySession::MadeNode TreeCopySession::makeDirectory(uint32_t position, const TreeCopySnapshot::Entry& entry,
                                                         int sourceFD, const NodeStatus& sourceStatus,
                                                         const NodeTarget& node, CopyContext& context) {
    const bool isRoot = node.path.empty();
    MadeNode made;
    if (files::mkdirat(node.parent, node.name.c_str(), 0700) != 0) {
        if (errno != EEXIST || !isRoot) throw posix(node.name);
        int fd = files::openat(node.parent, node.name.c_str(), kDirectoryFlags);
        if (fd < 0) throw posix(node.name);
        made.descriptor = adopt(fd);
        reuseExistingRoot(made.descriptor.value(), node.name, context);
    } else {
        int fd = files::openat(node.parent, node.name.c_str(), kDirectoryFlags);
        if (fd < 0) throw posix(node.name);
        made.descriptor = adopt(fd);
        if (isRoot && context.created) made_folder_mark::mark(made.descriptor.value(), node.name);
    }
    // A list inherited from the folder it was made in goes first: an
    // interruption from here on leaves a folder a partial copy may hold.
    clearAcl(made.descriptor.value(), node.name, context.profile);
    if (isRoot) announceRoot(made.descriptor.value(), node, context);
    // The folder was opened by name after it was made, so its mount is
    // read from the descriptor; its children are made through it. The
    // folder stays on this mount, and the mount's facts are read again
    // when the copy ends.
    made.mount = context.mountFacts->requireOwnership(made.descriptor.value(), node.name,
                                                      context.destinationIgnoresOwnership);
    made.mountChecked = true;
    if (files::fchmod(made.descriptor.value(), 0700) != 0) throw posix(node.name);
    copyChildren(position, entry.path, sourceFD, made.descriptor.value(), context,
                 ParentMounts{sourceStatus.mountID ? std::optional<uint64_t>(sourceStatus.mountID) : std::nullopt,
                              made.mount});
    return made;
}

bool TreeCopySession::linkToEarlierCopy(const TreeCopySnapshot::Entry& entry, const NodeTarget& node,
                                        CopyContext& context) {
    auto earlier = context.hardlinks.find(entry.identity);
    if (earlier == context.hardlinks.end()) return false;
    auto [linkParent, linkName] = openParent(earlier->second, context.destination);
    if (::linkat(linkParent.value(), linkName.c_str(), node.parent, node.name.c_str(), 0) == 0) {
        int fd = files::openat(node.parent, node.name.c_str(), kNodeFlags);
        if (fd < 0) throw posix(node.name);
        auto linked = adopt(fd);
        context.mountFacts->requireOwnership(linked.value(), node.name, context.destinationIgnoresOwnership);
        context.copiedBytes += entry.logicalBytes();
        context.report(node.name, context.copiedBytes);
        return true;
    }
    // A file system without hard links answers EPERM here (the
    // call has nothing to dispatch to); FUSE drivers may say ENOSYS.
    const bool unsupported = errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS || errno == EPERM;
    if (!(unsupported && context.profile == TreeCopyProfile::appBundle)) throw posix(node.name);
    ++context.separatedHardlinks;
    return false;
}

TreeCopySession::MadeNode TreeCopySession::makeFileOrPipe(const TreeCopySnapshot::Entry& entry, int sourceFD,
                                                          const NodeStatus& sourceStatus, const NodeTarget& node,
                                                          CopyContext& context) {
    MadeNode made;
    if (entry.kind == Kind::file) {
        int fd = files::openat(node.parent, node.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                               creationMode(entry, node.path.empty()));
        if (fd < 0) throw posix(node.name);
        made.descriptor = adopt(fd);
        // Made by this very call in the open folder: a new name is no
        // mount point, so the file is on the folder's mount.
        made.mount = node.parentMount;
    } else {
        if (::mkfifoat(node.parent, node.name.c_str(), 0600) != 0) throw posix(node.name);
        int fd = files::openat(node.parent, node.name.c_str(), kNodeFlags);
        if (fd < 0) throw posix(node.name);
        made.descriptor = adopt(fd);
    }
    made.listing = clearAcl(made.descriptor.value(), node.name, context.profile);
    if (node.path.empty()) announceRoot(made.descriptor.value(), node, context);
    if (entry.kind == Kind::file && context.sourceDigests)
        copyHashingFileData(node.position, sourceFD, sourceStatus, made.descriptor.value(), entry, node.name, context);
    else if (entry.kind == Kind::file)
        copyFileData(sourceFD, made.descriptor.value(), entry, node.name, context, sourceStatus.flags,
                     isDenseSmallFile(sourceStatus));
    MigrationExecution::checkpoint();
    if (entry.hardlinkGroup) context.hardlinks[entry.identity] = node.path;
    context.copiedBytes += entry.size;
    return made;
}

TreeCopySession::MadeNode TreeCopySession::makeSymbolicLink(const TreeCopySnapshot::Entry& entry,
                                                            const NodeTarget& node) {
    if (!entry.linkTarget) {
        errno = EINVAL;
        throw posix(node.name);
    }
    if (::symlinkat(entry.linkTarget->c_str(), node.parent, node.name.c_str()) != 0) throw posix(node.name);
    int fd = files::openat(node.parent, node.name.c_str(), kLinkFlags);
    if (fd < 0) throw posix(node.name);
    MadeNode made;
    made.descriptor = adopt(fd);
    return made;
}

// The node's ownership check, its resource fork, then its metadata.
void TreeCopySession::finishNode(const TreeCopySnapshot::Entry& entry, int sourceFD, int sourceParent,
                                 const std::string& sourceName, const NodeTarget& node, MadeNode made,
                                 CopyContext& context) {
    const int target = made.descriptor.value();
    if (!made.mountChecked) {
        if (made.mount)
            context.mountFacts->requireOwnershipOfMount(*made.mount, node.name, context.destinationIgnoresOwnership);
        else
            context.mountFacts->requireOwnership(target, node.name, context.destinationIgnoresOwnership);
    }
    const bool hasFork = entry.resourceFork || entry.extendedAttributes.count(kResourceForkAttribute);
    const int droppedBefore = context.droppedResourceForks;
    copyResourceFork(entry, sourceFD, sourceParent, sourceName, target, node.parent, node.name, context);
    // What the metadata step need not ask again: the kind of node this copy
    // made, and the attribute names of a file or pipe it made just now (a
    // fork written since would have changed them).
    KnownNodeFacts known;
    known.isSymbolicLink = entry.kind == Kind::symbolicLink;
    // Every node this copy makes is new, but for a root folder taken over.
    known.madeNow = !(node.path.empty() && entry.kind == Kind::directory);
    if (!hasFork) known.listing = std::move(made.listing);
    const auto ownership = context.destinationIgnoresOwnership ? MetadataOwnership::skip : MetadataOwnership::apply;
    if (context.droppedResourceForks != droppedBefore) {
        // A fork the destination cannot hold was left out on purpose; the
        // metadata step must not then insist on finding it.
        TreeCopySnapshot::Entry applied = entry;
        applied.resourceFork.reset();
        applied.extendedAttributes.erase(kResourceForkAttribute);
        applyMetadata(applied, target, ownership, context.profile, &known);
    } else {
        applyMetadata(entry, target, ownership, context.profile, &known);
    }
    if (context.readBack && entry.kind == Kind::file && entry.size >= kEarlyReadBackSize) {
        UniqueFd reading = EarlyReadBack::openForReading(target);
        // The copy's own writer goes first: nobody may have the file open
        // for writing when it is read back under a lease.
        made.descriptor = TreeCopyBasics::Descriptor();
        // Its pages pay to give back only where the copy's own writes to come can take them.
        const bool reusable = context.totalLogicalBytes - context.copiedBytes >= entry.size;
        context.readBack->add(std::move(reading), reusable);
    }
    faultPoint("treecopy.node-copied");
    context.report(node.name, context.copiedBytes);
}

// An existing destination root is taken over only when it holds nothing the
// copy would have to mix with: excluded names and one plain Finder file.
void TreeCopySession::reuseExistingRoot(int rootFD, const std::string& targetName, const CopyContext& context) {
    std::vector<std::string> remaining;
    for (const auto& name : directoryNames(rootFD)) {
        if (name == ".DS_Store") {
            struct stat st {};
            if (files::fstatat(rootFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw posix(name);
            if (S_ISREG(st.st_mode) && st.st_nlink == 1) continue;
        }
        remaining.push_back(name);
    }
    const auto& excluded = context.snapshot().excludedRootEntries;
    for (const auto& name : remaining)
        if (!excluded.count(name)) throw TreeCopyError::destinationExists(targetName);
    validateExcludedEntries(rootFD, remaining);
}

void TreeCopySession::copyChildren(uint32_t position, const std::string& path, int sourceDirectory,
                                   int targetDirectory, CopyContext& context, const ParentMounts& mounts) {
    // A batch holds many files for each of its threads, which take them one
    // after the other: handing files over one by one cost more than copying
    // them, and every batch ends with a wait for its slowest thread.
    const int64_t threads = context.profile == TreeCopyProfile::strictData ? clampWidth(concurrentSmallFileCopies()) : 1;
    const int64_t width = threads < 2 ? 1 : threads * kSmallFilesPerThread;
    std::vector<CopyChild> batch;
    batch.reserve(static_cast<size_t>(width));
    auto flush = [&] {
        copySmallFileBatch(batch, sourceDirectory, targetDirectory, context, mounts);
        batch.clear();
    };
    // The index keeps every folder's children in byte order of their names.
    for (uint32_t child : context.index().children(position)) {
        const std::string name(context.index().nameOf(child));
        std::string childPath = path.empty() ? name : path + "/" + name;
        if (width < 2 || !canBatchSmallFile(child, context)) {
            flush();
            copyNodeContents(child, childPath, sourceDirectory, name, targetDirectory, name, context, mounts);
        } else {
            batch.push_back({child, std::move(childPath)});
            if (static_cast<int64_t>(batch.size()) == width) flush();
        }
    }
    flush();
}

}  // namespace moorwick
