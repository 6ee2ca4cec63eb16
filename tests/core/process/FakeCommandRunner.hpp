/*
 * Replays a fixed script of command results in place of real processes. Tests queue entries with
 * expect; both run overloads build a RecordedCall and hand it to answer, which records it,
 * compares its command line with the front entry and returns what that entry's responder gives.
 * The order is strict: a later entry is not searched for a match. Standard input and timeout are
 * recorded but play no part in matching. One mutex guards the script and the call list.
 */
#pragma once
// A command runner that answers from a script of recorded outputs, in order,
// and remembers every call (with its standard input) for the assertions.
#include "core/process/ShellCommandRunning.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace moorwick::test {

struct RecordedCall {
    std::string executable;
    std::vector<std::string> arguments;
    std::optional<std::string> standardInput;
    double timeout = 0;
    // Arguments are joined without quoting, so the one argument "a b" and the two arguments "a"
    // and "b" give the same line; a test that must tell them apart has to look at arguments.
    std::string line() const {
        std::string out = executable;
        for (const auto& a : arguments) out += " " + a;
        return out;
    }
};

class FakeCommandRunner : public ShellCommandRunning {
public:
    using Responder = std::function<ShellCommandResult(const RecordedCall&)>;

    // Answers the next call whose command line equals `line` (executable and
    // arguments joined by blanks).
    void expect(const std::string& line, ShellCommandResult result) {
        std::lock_guard lock(mutex_);
        script_.push_back({line, [result](const RecordedCall&) { return result; }});
    }
    void expect(const std::string& line, Responder responder) {
        std::lock_guard lock(mutex_);
        script_.push_back({line, std::move(responder)});
    }

    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        return answer({executable, arguments, std::nullopt, timeout});
    }
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override {
        return answer({executable, arguments, standardInput, timeout});
    }

    std::vector<RecordedCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Zero at the end of a test shows that every scripted command was run.
    size_t pending() const {
        std::lock_guard lock(mutex_);
        return script_.size();
    }

private:
    ShellCommandResult answer(RecordedCall call) {
        Responder responder;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the checks, so a refused command still appears in calls().
            calls_.push_back(call);
            if (script_.empty()) throw std::runtime_error("unexpected command: " + call.line());
            // A mismatch throws without popping, so the entry stays at the front and pending()
            // still counts it.
            if (script_.front().first != call.line())
                throw std::runtime_error("expected " + script_.front().first + " but ran " + call.line());
            responder = script_.front().second;
            script_.pop_front();
        }
        // Called after the lock is released: the mutex is not recursive, and a responder may
        // itself call expect, calls or pending.
        return responder(call);
    }

    mutable std::mutex mutex_;
    std::deque<std::pair<std::string, Responder>> script_;
    std::vector<RecordedCall> calls_;
};

inline ShellCommandResult output(const std::string& stdoutText, int status = 0, const std::string& stderrText = {}) {
    ShellCommandResult r;
    r.status = status;
    r.exitCode = status;
    r.standardOutput = stdoutText;
    r.standardError = stderrText;
    return r;
}

// No exit code is set here, unlike in output, where status and exitCode are equal as after a
// normal exit.
inline ShellCommandResult timedOutResult(const std::string& stdoutText = {}) {
    ShellCommandResult r;
    r.status = -1;
    r.timedOut = true;
    r.standardOutput = stdoutText;
    return r;
}

}  // namespace moorwick::test
