#include "platform/processes/ProcessMemory.hpp"

#include <cstdio>
#include <cstring>
#include <malloc.h>

namespace moorwick::process_memory {

namespace {

// glibc's default is eight pools per processor; a copy's dozen threads each
// get one and keep its freed blocks. Four leave threads that allocate at the
// same moment little waiting for one another.
constexpr int allocatorPools = 4;

// Left to itself the allocator raises both limits below with the largest
// block it has freed: after a move's large buffers it keeps up to twice that
// (64 MiB at most) at the top of each pool, and the trimming at an
// operation's end leaves a pool's top alone, so each pool a later move
// happened to use kept tens of MiB. Setting them fixes them: buffers up to
// what the raised limit would have allowed are still served from the pools,
// and a pool gives back its top once more than a MiB of it is free.
constexpr int largestPooledBlock = 32 << 20;
constexpr int keptFreeTop = 1 << 20;

}  // namespace

void limitAllocatorPools() {
    ::mallopt(M_ARENA_MAX, allocatorPools);
    ::mallopt(M_MMAP_THRESHOLD, largestPooledBlock);
    ::mallopt(M_TRIM_THRESHOLD, keptFreeTop);
}

void giveBackFreeMemory() {
    ::malloc_trim(0);
}

std::optional<int64_t> residentAnonymousBytes() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return std::nullopt;
    std::optional<int64_t> bytes;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        long long kib = 0;
        if (std::sscanf(line, "RssAnon: %lld kB", &kib) == 1) {
            bytes = static_cast<int64_t>(kib) * 1024;
            break;
        }
    }
    std::fclose(status);
    return bytes;
}

}  // namespace moorwick::process_memory
