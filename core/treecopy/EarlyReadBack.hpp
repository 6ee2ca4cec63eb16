#pragma once
// Reads back the files a copy has finished, on a few threads of their own,
// while the copy goes on: each at once under a read lease, whose word lets
// its digest be remembered (ContentDigestMemo). The re-check of the copy then
// takes those digests for every file still provably unchanged instead of
// reading it after the copy has ended. A head start only: the re-check
// compares every file and reads any whose digest is not remembered, among
// them every file refused a lease.
//
// A file whose digest is remembered is not read again by this move: once its
// pages are on the device, they are given back to the system while the copy
// goes on, for its next writes to reuse (pages the system has not handed out
// for a while cost it more to hand out again than pages just given back).
#include "platform/portable/UniqueFd.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace moorwick {

class EarlyReadBack {
public:
    EarlyReadBack() = default;
    // Drops the files not read yet and waits for the one being read, and
    // for the one whose pages are being given back.
    ~EarlyReadBack();
    EarlyReadBack(const EarlyReadBack&) = delete;
    EarlyReadBack& operator=(const EarlyReadBack&) = delete;

    // A descriptor of its own, read-only, for the file open as `fd`: the
    // copy closes its writable one before the file is added, since no lease
    // is granted on a file anyone has open for writing. A duplicate of `fd`
    // where no such descriptor can be opened.
    static UniqueFd openForReading(int fd);
    // The regular file open as `file` (from openForReading) is complete,
    // data and metadata: it is read back through that descriptor.
    // `pagesReusable`: the copy has at least as much left to write as the
    // file holds, so its pages are worth giving back once read.
    void add(UniqueFd file, bool pagesReusable = false);
    // Waits until every file added so far has been read back; none is added
    // afterwards.
    void drain();

private:
    size_t waitingCount() const { return waiting_.size(); }
    // Past this many waiting files the rest is left to the re-check, instead
    // of holding ever more descriptors open.
    static constexpr size_t kMaximumWaiting = 64;
    // Large files are hashed side by side: one reader lagged the copy by
    // the whole of its hashing.
    static constexpr size_t kReaders = 3;

    void run();
    // Gives back the pages of the files read back, one after the other.
    void release();
    // Past this many files whose pages wait to be given back, the rest stay cached.
    static constexpr size_t kMaximumReleasing = 64;

    std::mutex lock_;
    std::condition_variable wake_;
    struct Waiting {
        UniqueFd file;
        bool pagesReusable = false;
    };
    std::deque<Waiting> waiting_;  // in the order the copy finished them
    std::condition_variable drained_;
    bool stopping_ = false;
    bool draining_ = false;
    size_t reading_ = 0;
    std::vector<std::thread> threads_;  // started as files come
    std::condition_variable releaseWake_;
    std::deque<UniqueFd> releasing_;  // read back and remembered, in that order
    std::thread releaser_;             // started with the first of them
};

}  // namespace moorwick
