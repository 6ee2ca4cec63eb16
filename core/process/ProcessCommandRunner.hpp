#pragma once
// Runs external programs with a deadline: terminate at the deadline or on
// cancellation, kill a child that does not go, and give up waiting 1 s after
// the terminate request while naming the process that is still alive.
#include "core/jobs/SystemUptime.hpp"
#include "core/process/ShellCommandRunning.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace moorwick {

class ProcessCommandRunner : public ShellCommandRunning {
public:
    // Standard input above this size is refused: passphrases and small
    // requests only, so a write can never block on a full pipe.
    static constexpr size_t maximumStandardInput = 4096;

    explicit ProcessCommandRunner(std::optional<long> captureLimit = std::nullopt) : captureLimit_(captureLimit) {}

    std::optional<long> captureLimit() const { return captureLimit_; }

    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override;
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override;

    // Shared between the waiting job and the run: set once, never reset.
    class CancellationState {
    public:
        void cancel();
        // Also true once `externalCheck` (the job control's test, when the job
        // runs under one) has answered true; the answer is latched.
        bool isCancelled() const;
        void setExternalCheck(std::function<bool()> check);

    private:
        mutable std::mutex lock_;
        mutable bool cancelled_ = false;
        std::function<bool()> externalCheck_;
    };

    // The blocking body. `deadline` is on the uptime clock.
    static ShellCommandResult execute(const std::string& executable, const std::vector<std::string>& arguments,
                                      const std::optional<std::string>& standardInput, double deadline,
                                      CancellationState& cancellation, std::optional<long> captureLimit);

    // Whether the reference still names the same live process.
    static bool isRunning(const ShellCommandProcessReference& process);

private:
    ShellCommandResult runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& standardInput, double timeout);

    std::optional<long> captureLimit_;
};

// The Cocoa error for refused standard input (code fileWriteInvalidFileName).
inline constexpr int cocoaFileWriteInvalidFileName = 514;

}  // namespace moorwick
