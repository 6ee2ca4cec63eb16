#pragma once
// Watching one process for its end, as a dispatch source for the process's
// exit does on a Mac: `ended` runs once, on a thread of the watch, when the
// process has ended (at once when it is gone already). Linux gives the
// watch a process descriptor that polls readable when the process ends.
#include <cstdint>
#include <functional>

namespace moorwick::process_exit_watch {

// Starts watching; the returned function stops the watch, after which
// `ended` is never called. Stopping twice is harmless.
std::function<void()> start(int32_t pid, std::function<void()> ended);

}  // namespace moorwick::process_exit_watch
