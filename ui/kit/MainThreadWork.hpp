#pragma once
// Work that must not hold up the interface: it runs on a thread of its own,
// and what follows it runs back on the interface thread.
#include <functional>

namespace moorwick {

using BackgroundRunner = std::function<void(std::function<void()> work, std::function<void()> thenOnMain)>;

// The program's runner: a new thread for the work, the application's event
// loop for what follows.
void runInBackground(std::function<void()> work, std::function<void()> thenOnMain);
// Runs `step` on the interface thread (later, when called from another thread).
void runOnMainThread(std::function<void()> step);

}  // namespace moorwick
