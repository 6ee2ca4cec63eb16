#pragma once
// Hashes the large source files whose data the kernel copied, on a few
// threads beside the copy, from the page cache that copy just filled: the
// copy goes on to the next file while earlier ones are hashed, several at
// once. A digest counts as the file's content, and so as the bytes copied,
// under the same proof as a digest taken from the copy's own buffer: the file
// was opened at its recorded size and time, and its status read before the
// kernel copy began is its status after the hashing read ended. When that
// proof fails, the digest given is the one of what the copy holds, held as
// unproven, so that the re-reading of the source under the scan's proof
// compares the source with what was really copied.
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moorwick {

struct CopiedSourceDigests;

// Whether a source file's status after its reading is its status before:
// identity, type and mode, size, link count, modification and change time.
bool copiedSourceStatusHeld(const NodeStatus& before, const NodeStatus& after);

class KernelCopiedSourceHashing {
public:
    // One file whose data is fully copied.
    struct File {
        uint32_t position = 0;  // in the baseline
        UniqueFd source;        // own descriptors: the copy closes its own
        UniqueFd target;
        NodeStatus opened;      // read when the source was opened, before its copy
        bool recorded = false;  // opened at the size and times the scan recorded
        int64_t size = 0;       // the recorded size: what the copy copied
        content_digest_memo::Reading reading;  // begun before the kernel copy
        std::string path;       // relative, for errors
    };

    // Finds a file's runs of data (as lseek with SEEK_DATA and SEEK_HOLE).
    using Seek = std::function<int64_t(int fd, int64_t offset, int whence)>;

    KernelCopiedSourceHashing(std::shared_ptr<CopiedSourceDigests> digests, Seek seek, size_t threads);
    // Drops the files not begun, stops the ones being hashed at their next
    // buffer and waits for their threads.
    ~KernelCopiedSourceHashing();
    KernelCopiedSourceHashing(const KernelCopiedSourceHashing&) = delete;
    KernelCopiedSourceHashing& operator=(const KernelCopiedSourceHashing&) = delete;

    // Hands a file over; waits while too many are waiting (each holds two
    // descriptors). Throws the error of an earlier file, if one failed.
    void add(File file);
    // Waits until every file handed over is hashed; throws the first error.
    void finish();

private:
    static constexpr size_t kMaximumWaiting = 8;

    void work();
    void hash(File& file);
    void rethrowFirstError();

    const std::shared_ptr<CopiedSourceDigests> digests_;
    const Seek seek_;
    const size_t threadCount_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable room_;
    std::deque<File> waiting_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::exception_ptr firstError_;
    std::vector<std::thread> threads_;  // started with the first file
};

}  // namespace moorwick
