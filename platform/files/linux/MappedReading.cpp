#include "platform/files/MappedReading.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace moorwick::mapped_reading {
namespace {

// Large enough that mapping and unmapping (each unmapping interrupts the
// other processors running this process's threads) are rare beside the
// hashing, small enough to keep little of the address space at once.
constexpr int64_t kWindow = 8 << 20;

// The window this thread is hashing, and where a fault inside it returns to.
thread_local sigjmp_buf* guardJump = nullptr;
thread_local const char* guardFrom = nullptr;
thread_local const char* guardTo = nullptr;

struct sigaction previousAction {};

std::atomic<int64_t> hashedBytes{0};

void onBusError(int signal, siginfo_t* info, void* context) {
    const char* at = static_cast<const char*>(info->si_addr);
    if (guardJump && at >= guardFrom && at < guardTo) siglongjmp(*guardJump, 1);
    // Not a window being hashed: as it would have gone without this handler.
    if (previousAction.sa_flags & SA_SIGINFO) {
        if (previousAction.sa_sigaction) return previousAction.sa_sigaction(signal, info, context);
    } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        return previousAction.sa_handler(signal);
    }
    // The faulting access runs again on return, now under the default action.
    ::signal(SIGBUS, SIG_DFL);
}

bool handlerInstalled() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previousAction) == 0;
    }();
    return installed;
}

// Only the hash runs under the guard: a jump out of it leaves nothing behind
// but the hash's own state, which the caller drops.
bool hashGuarded(const char* from, size_t length, Sha256& hash) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0) {
        guardJump = nullptr;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return false;
    }
    guardFrom = from;
    guardTo = from + length;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guardJump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    hash.update(from, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guardJump = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
}

}  // namespace

bool hashRange(int fd, int64_t offset, int64_t length, Sha256& hash) {
    if (offset < 0 || length < 0) {
        errno = EINVAL;
        return false;
    }
    if (!handlerInstalled()) {
        errno = ENOTSUP;
        return false;
    }
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    while (length > 0) {
        const int64_t start = offset / page * page;
        const int64_t skip = offset - start;
        const int64_t mapped = std::min(length + skip, kWindow);
        void* window = ::mmap(nullptr, static_cast<size_t>(mapped), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, start);
        if (window == MAP_FAILED) return false;
        const bool hashed = hashGuarded(static_cast<const char*>(window) + skip, static_cast<size_t>(mapped - skip), hash);
        ::munmap(window, static_cast<size_t>(mapped));
        if (!hashed) {
            errno = EIO;
            return false;
        }
        hashedBytes.fetch_add(mapped - skip, std::memory_order_relaxed);
        offset += mapped - skip;
        length -= mapped - skip;
    }
    return true;
}

int64_t bytesHashed() { return hashedBytes.load(std::memory_order_relaxed); }

}  // namespace moorwick::mapped_reading
