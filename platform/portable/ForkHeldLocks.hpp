#pragma once
// Locks a fork takes before it forks and lets go on both sides after, so that
// a child never starts with one of them held by a thread it does not have.
// For leaf locks only: one whose holder waits on nothing else, so that the
// fork never waits for more than its holder's few steps.
#include <mutex>

namespace moorwick::fork_held_locks {

void add(std::mutex& lock);
void remove(std::mutex& lock);

}  // namespace moorwick::fork_held_locks
