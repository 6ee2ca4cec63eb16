#include "platform/processes/ProcessMemory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

}  // namespace

// A move's threads free large buffers, then many smaller ones: the allocator
// would keep raising what it holds on to at the top of a thread's pool with
// the largest buffer it saw, so after each new kind of move the process kept
// tens of MiB more, which no trimming at the end gave back.
TEST(ProcessMemory, WhatAThreadFreedIsGivenBackAfterLargeBuffers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memory is the address sanitizer's to keep in this build";
#endif
    process_memory::limitAllocatorPools();
    process_memory::giveBackFreeMemory();
    const auto before = process_memory::residentAnonymousBytes();
    ASSERT_TRUE(before) << "the system tells the process's anonymous memory";
    std::thread worker([] {
        for (size_t large : {size_t{8} << 20, size_t{24} << 20}) std::free(touched(large));
        std::vector<void*> blocks;
        for (int i = 0; i < 48; ++i) blocks.push_back(touched(size_t{512} << 10));
        for (void* block : blocks) std::free(block);
    });
    worker.join();
    process_memory::giveBackFreeMemory();
    const auto after = process_memory::residentAnonymousBytes();
    ASSERT_TRUE(after);
    EXPECT_LT(*after - *before, int64_t{4} << 20)
        << "anonymous memory before " << (*before >> 10) << " KiB, after " << (*after >> 10) << " KiB";
}
