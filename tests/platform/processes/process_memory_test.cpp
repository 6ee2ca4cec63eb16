#include "platform/processes/ProcessMemory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace moorwick;

namespace {

// Kept where the compiler must assume it is read, so that no allocation
// below is taken away as unused.
void* volatile lastBlock = nullptr;

void* touched(size_t bytes) {
    void* block = std::malloc(bytes);
    if (block) std::memset(block, 1, bytes);
    lastBlock = block;
    return block;
}

// How much more anonymous memory the process holds after `work` and the
// trimming at an operation's end than before, its pools bounded as the
// program bounds them.
int64_t keptAfter(const std::function<void()>& work) {
    process_memory::limitAllocatorPools();
    process_memory::giveBackFreeMemory();
    const auto before = process_memory::residentAnonymousBytes();
    work();
    process_memory::giveBackFreeMemory();
    const auto after = process_memory::residentAnonymousBytes();
    EXPECT_TRUE(before && after) << "the system tells the process's anonymous memory";
    return after.value_or(0) - before.value_or(0);
}

}  // namespace

// A move's threads free large buffers, then many smaller ones: the allocator
// would keep raising what it holds on to at the top of a thread's pool with
// the largest buffer it saw, so after each new kind of move the process kept
// tens of MiB more, which no trimming at the end gave back.
TEST(ProcessMemory, WhatAThreadFreedIsGivenBackAfterLargeBuffers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memory is the address sanitizer's to keep in this build";
#endif
    const int64_t kept = keptAfter([] {
        std::thread worker([] {
            for (size_t large : {size_t{8} << 20, size_t{24} << 20}) std::free(touched(large));
            std::vector<void*> blocks;
            for (int i = 0; i < 48; ++i) blocks.push_back(touched(size_t{512} << 10));
            for (void* block : blocks) std::free(block);
        });
        worker.join();
    });
    EXPECT_LT(kept, int64_t{4} << 20) << "kept " << (kept >> 10) << " KiB";
}

// An operation's threads build what its end frees on the main thread: a
// large block below many small ones, in a thread's pool. The small ones,
// past what the main thread caches of their size, wait to be merged; the
// trimming at the operation's end merges them with the large block into
// the top of that pool, and a pool other than the main thread's gives its
// top back only when a block is freed onto it. The whole large block stayed
// with the process until a later operation happened to free onto that top.
TEST(ProcessMemory, ALargeBlockFreedBelowSmallOnesIsGivenBackByTheTrimming) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memory is the address sanitizer's to keep in this build";
#endif
    const int64_t kept = keptAfter([] {
        // What the main thread keeps at hand of the small blocks' size, full.
        std::vector<void*> cached;
        for (int i = 0; i < 16; ++i) cached.push_back(touched(64));
        for (void* block : cached) std::free(block);
        void* large = nullptr;
        // Made here: a block of the thread's between the small ones and the
        // top, freed only at the end, would keep them from the top.
        std::vector<void*> small;
        small.reserve(32);
        std::thread worker([&] {
            large = touched(size_t{24} << 20);
            for (int i = 0; i < 32; ++i) small.push_back(touched(64));
        });
        worker.join();
        std::free(large);
        for (void* block : small) std::free(block);
    });
    EXPECT_LT(kept, int64_t{4} << 20) << "kept " << (kept >> 10) << " KiB";
}

// What a thread's pool keeps free at its top once its blocks are freed onto
// it: with a MiB kept, each of the four pools held anything up to that after
// a move, depending on where the move's last frees fell, and the process's
// memory moved by as much as half of it from one move to the next.
TEST(ProcessMemory, AThreadsPoolKeepsLittleFreeAtItsTop) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memory is the address sanitizer's to keep in this build";
#endif
    const int64_t kept = keptAfter([] {
        std::thread worker([] {
            std::vector<void*> blocks;
            blocks.reserve(10);
            for (int i = 0; i < 9; ++i) blocks.push_back(touched(size_t{100} << 10));
            for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
        });
        worker.join();
    });
    EXPECT_LT(kept, int64_t{512} << 10) << "kept " << (kept >> 10) << " KiB";
}
