/*
 * Repeats a caller-supplied attempt on the calling thread and returns one Result that says how it
 * ended. A cycle runs the attempt, sorts its outcomes with pendingRecords, checks the deadline,
 * waits for a change and then checks the cycle limit. A pass with nothing left to retry returns
 * from the middle of the cycle; the limits leave through one shared exit that may still change the
 * reason. Counters, deadline and the last outcomes live inside run, so nothing carries over from
 * one run to the next.
 */
#include "agents/ContainerRemountLoop.hpp"

#include "core/log/AppLogger.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace moorwick {

namespace {

using Kind = ContainerRemountLoop::RemountOutcome::State::Kind;

std::string rounded(double seconds) { return std::to_string(std::llround(seconds)); }

std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned: where char is signed, the bytes of a UTF-8 character would be negative and
    // fall below 0x20, and so be escaped instead of copied.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%X}", c);
                    out += escaped;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

}  // namespace

double ContainerRemountLoop::steadySeconds() {
    // The epoch of this clock is arbitrary, so only the difference of two readings means anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ContainerRemountLoop::name(StopReason reason) {
    switch (reason) {
        case StopReason::settled: return "settled";
        case StopReason::noRecords: return "noRecords";
        case StopReason::windowExpired: return "windowExpired";
        case StopReason::cycleLimit: return "cycleLimit";
        case StopReason::alwaysDeferred: return "alwaysDeferred";
    }
    return "";
}

std::string ContainerRemountLoop::stateText(const RemountOutcome::State& state) {
    switch (state.kind) {
        case Kind::failed: return "failed(" + quoted(state.text) + ")";
        case Kind::requiresIntervention: return "requiresIntervention(" + quoted(state.text) + ")";
        case Kind::alreadyMounted: return "alreadyMounted";
        case Kind::mounted: return "mounted";
        case Kind::unavailable: return "unavailable";
    }
    return "";
}

// An outcome of requiresIntervention is left out, as waiting cannot help it: a pass with one
// mounted and one such volume has nothing pending and ends as settled.
std::vector<ContainerRemountLoop::RemountOutcome> ContainerRemountLoop::pendingRecords(
    const std::vector<RemountOutcome>& outcomes) {
    std::vector<RemountOutcome> pending;
    for (const auto& outcome : outcomes)
        if (outcome.state.kind == Kind::failed || outcome.state.kind == Kind::unavailable) pending.push_back(outcome);
    return pending;
}

ContainerRemountLoop::Result ContainerRemountLoop::run(const Policy& policy, const AttemptFunction& attempt,
                                                       const WaitFunction& waitForChange, const Clock& givenClock) {
    const Clock now = givenClock ? givenClock : Clock(steadySeconds);
    auto& log = AppLogger::shared();
    Result result;
    // Set before the first attempt, so the time the attempts take counts against the window too.
    const double deadline = now() + policy.window;
    if (policy.maximumCycles < 1) return result;

    bool anyCompleted = false;
    // Full backstop waits in a row that saw no change; a change sets it back to 0.
    int64_t backstopRun = 0;
    int64_t n = 1;
    auto summarizeBackstops = [&] {
        // The first wait of a run is logged when it happens, so a summary adds something only from
        // the second on.
        if (backstopRun >= 2)
            log.logContext("兜底复查汇总",
                           {{"backstop_retries", std::to_string(backstopRun)}, {"cycle", std::to_string(n)}}, LogLevel::trace);
    };
    auto stopAfterLimit = [&](StopReason reason) {
        summarizeBackstops();
        // Three deferrals under a limit of three give alwaysDeferred, not cycleLimit; a single
        // completed pass keeps the limit's own reason.
        if (!anyCompleted && result.deferredAttempts > 0) reason = StopReason::alwaysDeferred;
        result.cycles = n;
        result.stopReason = reason;
        return result;
    };
    for (;;) {
        Attempt a = attempt();
        if (a.kind == Attempt::Kind::completed) {
            // A deferred attempt does not touch this, so the outcomes of the last completed pass
            // survive it.
            result.outcomes = a.outcomes;
            const auto pending = pendingRecords(a.outcomes);
            if (a.outcomes.empty() || pending.empty()) {
                result.cycles = n;
                result.stopReason = a.outcomes.empty() ? StopReason::noRecords : StopReason::settled;
                return result;
            }
            if (!anyCompleted) {
                log.logContext("还有挂载点没就位，开始等外置卷出现",
                               {{"pending", std::to_string(pending.size())},
                                {"window_seconds", rounded(policy.window)},
                                {"backstop_seconds", rounded(policy.backstopInterval)}},
                               LogLevel::info);
                for (const auto& outcome : pending)
                    log.logContext("等待中的挂载点",
                                   {{"mount_point", outcome.record.mountPointPath},
                                    {"volume", outcome.record.volumeName},
                                    {"state", stateText(outcome.state)}},
                                   LogLevel::trace);
            }
            anyCompleted = true;
        } else {
            result.deferredAttempts += 1;
        }

        const double remaining = deadline - now();
        // Checked after the attempt, so even a window of 0 gets one attempt.
        if (remaining <= 0) return stopAfterLimit(StopReason::windowExpired);
        // With a backstop of 20 and 15 seconds left the wait is 15, and one more attempt follows
        // it unless the cycle limit is reached.
        const double waitTime = std::min(policy.backstopInterval, remaining);
        std::optional<VolumeChangeMonitor::Change> change;
        if (waitTime > 0) change = waitForChange(waitTime);
        if (change) {
            summarizeBackstops();
            char waited[32], flags[32];
            std::snprintf(waited, sizeof waited, "%.1f", change->waited);
            std::snprintf(flags, sizeof flags, "0x%x", change->flags);
            log.logContext("等到目录变化，重试挂载", {{"cycle", std::to_string(n)}, {"waited_seconds", waited}, {"flags", flags}},
                           LogLevel::info);
            backstopRun = 0;
        } else if (remaining > policy.backstopInterval) {
            backstopRun += 1;
            if (backstopRun == 1)
                log.logContext("等待窗口内没有目录变化，兜底复查一次",
                               {{"cycle", std::to_string(n)}, {"timeout_seconds", rounded(policy.backstopInterval)}},
                               LogLevel::trace);
        }
        // n already includes the attempt just made, so a limit of 20 allows 20 attempts.
        if (n >= policy.maximumCycles) return stopAfterLimit(StopReason::cycleLimit);
        n += 1;
    }
}

}  // namespace moorwick
