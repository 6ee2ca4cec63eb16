// Ending the processes the user chose: every decision is keyed on the pair of
// process number and start time, and every signal goes through a handle on
// the process that was checked, so a number reused by another process is
// never signalled.
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/processes/ProcessHandle.hpp"
#include "platform/workspace/RunningApplications.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace moorwick {
namespace {

std::string joined(const std::vector<int32_t>& pids) {
    std::string out;
    for (size_t i = 0; i < pids.size(); ++i) out += (i ? "," : "") + std::to_string(pids[i]);
    return out;
}

void sleepMilliseconds(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool mayBeEnded(int32_t pid) { return pid > 1 && pid != static_cast<int32_t>(::getpid()); }

}  // namespace

std::shared_ptr<ShellCommandRunning> DataOperationSafety::systemRunner() {
    return std::make_shared<ProcessCommandRunner>();
}

int DataOperationSafety::quitParent(int32_t pid, const std::optional<std::string>& startTime,
                                    ShellCommandRunning& runner) {
    if (!startTime) return ESRCH;
    auto now = processStartTimes({pid}, runner);
    if (auto it = now.find(pid); it == now.end() || it->second != *startTime) return ESRCH;
    for (const auto& app : workspace::runningApplications())
        if (app.processID == pid && workspace::terminate(app) == 0) return 0;
    return signalIfStillSame(pid, *startTime, SIGTERM, runner).value_or(ESRCH);
}

std::optional<int> DataOperationSafety::signalIfStillSame(int32_t pid, const std::string& startTime, int signal,
                                                          ShellCommandRunning& runner, bool testFirst) {
    if (!mayBeEnded(pid)) return std::nullopt;
    int error = 0;
    auto handle = ProcessHandle::open(pid, error);
    if (!handle) return error == ESRCH ? std::nullopt : std::optional<int>(error);
    auto now = DataOperationSafety::processStartTimes({pid}, runner);
    auto it = now.find(pid);
    if (it == now.end() || it->second != startTime) return std::nullopt;
    if (testFirst) {
        if (int probe = handle->sendSignal(0); probe != 0) return std::nullopt;
    }
    return handle->sendSignal(signal);
}

std::vector<int32_t> DataOperationSafety::terminate(const std::vector<WriterProcess>& processes,
                                                    uint32_t graceMilliseconds, ShellCommandRunning& runner) {
    if (processes.empty()) return {};
    std::vector<int32_t> pids;
    for (const auto& p : processes) pids.push_back(p.pid);
    const auto listedBefore = readProcessStartTimes(pids, runner);
    // Without the list nothing can be signalled safely, and nothing is known gone.
    if (!listedBefore) return pids;
    const auto& before = *listedBefore;

    std::vector<int32_t> signalled, skipped;
    for (const auto& p : processes) {
        auto it = before.find(p.pid);
        // Not running any more, or the number now names another process than
        // the one the user chose. The launch service and this program are
        // never ended from a list, whatever it says.
        if (it == before.end() || (p.startTime && *p.startTime != it->second) || !mayBeEnded(p.pid)) {
            skipped.push_back(p.pid);
            continue;
        }
        auto sent = signalIfStillSame(p.pid, it->second, SIGTERM, runner);
        if (sent && *sent != 0 && *sent != ESRCH)
            AppLogger::shared().logContext("结束进程失败", {{"pid", std::to_string(p.pid)}, {"errno", std::to_string(*sent)}},
                                           LogLevel::warn);
        signalled.push_back(p.pid);
    }
    if (!skipped.empty())
        AppLogger::shared().logContext("跳过已退出的进程，未发送信号", {{"pids", joined(skipped)}}, LogLevel::info);

    sleepMilliseconds(graceMilliseconds);
    const auto middle = processStartTimes(signalled, runner);
    for (int32_t pid : signalled) {
        auto m = middle.find(pid);
        auto b = before.find(pid);
        if (m == middle.end() || m->second != b->second) continue;
        auto killed = signalIfStillSame(pid, b->second, SIGKILL, runner, true);
        if (killed && *killed != 0 && *killed != ESRCH)
            AppLogger::shared().logContext("强制结束进程失败", {{"pid", std::to_string(pid)}, {"errno", std::to_string(*killed)}},
                                           LogLevel::warn);
    }
    sleepMilliseconds(200);
    const auto listedAfter = readProcessStartTimes(signalled, runner);
    if (!listedAfter) return signalled;
    const auto& after = *listedAfter;
    std::vector<int32_t> survivors;
    for (int32_t pid : signalled) {
        auto a = after.find(pid);
        if (a != after.end() && a->second == before.at(pid)) survivors.push_back(pid);
    }
    return survivors;
}

}  // namespace moorwick
