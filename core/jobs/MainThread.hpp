#pragma once
// Which thread is the program's main (interface) thread. It is the thread
// that initialised the program's statics, unless the application shell names
// another one at start-up.
#include <thread>

namespace moorwick::main_thread {

bool isCurrent();
// Declares the calling thread to be the main thread.
void adoptCurrent();

}  // namespace moorwick::main_thread
