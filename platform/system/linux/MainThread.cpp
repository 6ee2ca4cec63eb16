/*
 * On Linux the main thread's id equals the process id.
 */
#include "platform/system/MainThread.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace moorwick {

bool isMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace moorwick
