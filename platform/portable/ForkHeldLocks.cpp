/*
 * Keeps a set of mutexes and registers, on the first add, fork handlers that lock them all before
 * a fork and unlock them in parent and child.
 */
#include "platform/portable/ForkHeldLocks.hpp"

#include <pthread.h>

#include <set>

namespace moorwick::fork_held_locks {
namespace {

std::mutex& registryMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::set<std::mutex*>& registry() {
    static std::set<std::mutex*>* locks = new std::set<std::mutex*>;
    return *locks;
}

void beforeFork() {
    // Held until afterFork, so the set cannot change in between and the locks released are exactly
    // those taken.
    registryMutex().lock();
    for (std::mutex* lock : registry()) lock->lock();
}

void afterFork() {
    for (std::mutex* lock : registry()) lock->unlock();
    registryMutex().unlock();
}

}  // namespace

void add(std::mutex& lock) {
    static std::once_flag installed;
    std::call_once(installed, [] { ::pthread_atfork(beforeFork, afterFork, afterFork); });
    std::lock_guard guard(registryMutex());
    registry().insert(&lock);
}

void remove(std::mutex& lock) {
    std::lock_guard guard(registryMutex());
    registry().erase(&lock);
}

}  // namespace moorwick::fork_held_locks
