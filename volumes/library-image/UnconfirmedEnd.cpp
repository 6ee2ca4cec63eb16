#include "volumes/library-image/UnconfirmedEnd.hpp"

#include "core/jobs/SystemUptime.hpp"
#include "core/process/ProcessCommandRunner.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace moorwick::unconfirmed_end {

bool waitForEnd(const ShellCommandProcessReference& process, double limit) {
    const double deadline = systemUptime() + limit;
    for (;;) {
        bool running = true;
        try {
            running = ProcessCommandRunner::isRunning(process);
        } catch (const Error&) {
            running = true;
        }
        if (!running) return true;
        const double left = deadline - systemUptime();
        if (left <= 0) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(1.0, left)));
    }
}

}  // namespace moorwick::unconfirmed_end
