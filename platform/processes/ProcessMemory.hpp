#pragma once
// The process's own memory as the system counts it, and giving back what the
// allocator keeps after a large operation. A move allocates on many threads
// at once (the copy's readers, the hashing beside it, the re-checks), and the
// allocator keeps what each of them freed in a pool of its own, ready for the
// next allocation: after the move nothing of it is used, yet the program
// holds it until it ends.
#include <cstdint>
#include <optional>

namespace moorwick::process_memory {

// Bounds the allocator's per-thread pools, once, early in main before any
// thread starts: the threads of a copy then share a few pools instead of
// keeping one each, so what one frees serves the next; fixes how much free
// memory a pool keeps at its top, which the allocator would otherwise raise
// with every large buffer freed; and has every freed block merged at once,
// so that no trimming merges free blocks into a pool's top it cannot give
// back.
void limitAllocatorPools();

// Returns to the system the free memory the allocator keeps, in every pool
// (free pages inside a pool; the top of a thread's pool goes back as it is
// freed, once the pools are bounded). Costs a walk of the free
// lists: call it when a large operation ended, not in a loop.
void giveBackFreeMemory();

// Bytes of anonymous memory resident now (heap, thread stacks, mappings
// without a file): what the process's own data takes, without its code and
// the files it maps. Nothing when the system does not tell.
std::optional<int64_t> residentAnonymousBytes();

}  // namespace moorwick::process_memory
