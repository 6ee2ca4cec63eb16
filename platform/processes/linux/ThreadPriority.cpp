#include "platform/processes/ThreadPriority.hpp"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace moorwick::thread_priority {

namespace {

// A thread's nice value and disk priority are its own on Linux (addressed
// by its thread id), not the whole process's.
constexpr int utilityNice = 10;
constexpr int ioprioWhoProcess = 1;
constexpr int ioprioClassBestEffort = 2;
constexpr int ioprioClassShift = 13;
constexpr int lowestBestEffortLevel = 7;

}  // namespace

void runCurrentThreadAtUtility() {
    const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (errno == 0 && current < utilityNice) ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), utilityNice);
    const int currentIo = static_cast<int>(::syscall(SYS_ioprio_get, ioprioWhoProcess, thread));
    // Only a thread in the normal class (or none set, which means normal) is
    // moved; an idle or real-time class chosen by someone else stays.
    const int currentClass = currentIo < 0 ? -1 : currentIo >> ioprioClassShift;
    if (currentClass == 0 || currentClass == ioprioClassBestEffort)
        ::syscall(SYS_ioprio_set, ioprioWhoProcess, thread,
                  (ioprioClassBestEffort << ioprioClassShift) | lowestBestEffortLevel);
}

}  // namespace moorwick::thread_priority
