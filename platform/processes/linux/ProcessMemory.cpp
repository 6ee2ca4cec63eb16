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

}  // namespace

void limitAllocatorPools() {
    ::mallopt(M_ARENA_MAX, allocatorPools);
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
