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
// and a pool gives back its top once more than 256 KiB of it is free. (At a
// MiB each of the four pools kept 0.1 to 1.1 MiB at its top, as a move's
// last frees fell: from one move to the next the process held up to 1.5 MiB
// more or less, of the 3 to 5 it held in all.)
constexpr int largestPooledBlock = 32 << 20;
constexpr int keptFreeTop = 256 << 10;

// Small blocks freed past what a thread caches of their size wait unmerged
// (in "fast bins") until something merges them: a large request, or the
// trimming at an operation's end. Merged there, a pool's small blocks join
// the free large block below them into the pool's top, and the trimming
// gives back only the main pool's top: another pool gives back its top only
// when a block is freed onto it. So a move whose last frees in a thread's
// pool were such small blocks left that pool's top, tens of MiB, with the
// process until a later move happened to free onto it. Without them each
// free merges at once, and a free onto a pool's top gives back what lies
// past keptFreeTop.
constexpr int largestUnmergedBlock = 0;

}  // namespace

void limitAllocatorPools() {
    ::mallopt(M_ARENA_MAX, allocatorPools);
    ::mallopt(M_MMAP_THRESHOLD, largestPooledBlock);
    ::mallopt(M_TRIM_THRESHOLD, keptFreeTop);
    ::mallopt(M_MXFAST, largestUnmergedBlock);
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
