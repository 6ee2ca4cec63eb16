#pragma once
// The update guardian: the program run without any window with
// --update-agent, started at login by its launch agent. It hosts the only
// recovery monitor that takes updates over, publishes its readiness once
// its file-event listener works, and ends in an orderly way (exit status 0)
// on SIGTERM or when its own executable or application bundle is moved or
// replaced. Status 1 marks the failures before the monitor exists: the
// process may not write the data folder, or its identity cannot be read.
//
// All of its own work runs on the main thread: one loop waits for the
// termination signal and for events of the executable and its bundle.
#include "records/DataPathIdentity.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ObjectEventSource;

class UpdateRecoveryAgent {
public:
    // Never returns.
    [[noreturn]] static void runAndExit();

    // Watches the executable and the application bundle around it for being
    // deleted, renamed or moved; the guardian then checks whether it is
    // still the file it started from, at the same place.
    class ExecutableReplacementMonitor {
    public:
        // nullptr when the executable's identity cannot be read or neither path can be watched.
        static std::unique_ptr<ExecutableReplacementMonitor> make(const std::string& executablePath);
        ~ExecutableReplacementMonitor();

        bool isExecutableStillCurrent() const;
        // The descriptors to wait on; empty once stopped.
        std::vector<int> descriptors() const;
        // Reads the events of a ready descriptor; true when the executable is no longer current.
        bool handle(int descriptor);
        void stop();

        const std::string& initialPath() const { return initialPath_; }
        size_t watchedCount() const { return sources_.size(); }

        // The nearest enclosing ".app" folder of a path, or none.
        static std::optional<std::string> enclosingAppBundlePath(const std::string& path);

    private:
        ExecutableReplacementMonitor() = default;
        std::string initialPath_;
        DataPathIdentity initialIdentity_;
        std::vector<std::unique_ptr<ObjectEventSource>> sources_;
    };
};

}  // namespace moorwick
