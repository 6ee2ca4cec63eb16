#pragma once
// Reads back the files a copy has finished, on a few threads of their own,
// while the copy goes on: each as soon as its change time is old enough for
// its digest to be remembered (ContentDigestMemo). The re-check of the copy then takes
// those digests for every file still provably unchanged instead of reading it
// after the copy has ended. A head start only: the re-check compares every
// file and reads any whose digest is not remembered.
#include "platform/portable/UniqueFd.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace moorwick {

class EarlyReadBack {
public:
    EarlyReadBack() = default;
    // Drops the files not read yet and waits for the one being read.
    ~EarlyReadBack();
    EarlyReadBack(const EarlyReadBack&) = delete;
    EarlyReadBack& operator=(const EarlyReadBack&) = delete;

    // The regular file open as `fd` is complete, data and metadata: it is
    // read back through a duplicate of the descriptor.
    void add(int fd);
    // Waits until every file added so far has been read back, each as soon
    // as it may be (the last ones finished by the copy within the clock's
    // granularity of its end); none is added afterwards.
    void drain();

private:
    struct Waiting {
        UniqueFd file;
        int64_t readableAt;  // realtime nanoseconds
    };
    // Past this many waiting files the rest is left to the re-check, instead
    // of holding ever more descriptors open.
    static constexpr size_t kMaximumWaiting = 64;
    // Large files are hashed side by side: one reader lagged the copy by
    // the whole of its hashing.
    static constexpr size_t kReaders = 3;

    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Waiting> waiting_;
    std::condition_variable drained_;
    bool stopping_ = false;
    bool draining_ = false;
    size_t reading_ = 0;
    std::vector<std::thread> threads_;  // started as files come
};

}  // namespace moorwick
