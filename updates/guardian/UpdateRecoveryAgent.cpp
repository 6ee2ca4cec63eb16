#include "updates/guardian/UpdateRecoveryAgent.hpp"

#include "apps/search/AppSearchRecordStore.hpp"
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/events/ObjectEventSource.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/processes/RunningProcesses.hpp"
#include "platform/processes/TerminationSignal.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/AppOperationState.hpp"
#include "updates/guardian/GuardianReadiness.hpp"
#include "updates/shipit/ShipItObservedTaskStore.hpp"
#include "updates/shipit/ShipItRecoveryMonitor.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace moorwick {

namespace {

constexpr const char* replacedMessage = "检测到 Moorwick 应用包已移动或替换，旧版后台更新守护退出";

std::string resolvedLocation(const std::string& path) {
    const std::string standardized = volume_facts::standardizedPath(path);
    const std::string real = path_components::resolvingSymlinks(standardized);
    return real.empty() ? standardized : volume_facts::standardizedPath(real);
}

[[noreturn]] void exitAfterLog(int status) {
    AppLogger::shared().drain();
    // Nothing of the process is torn down: its threads may still hold what
    // static destructors would free.
    ::_exit(status);
}

[[noreturn]] void failStart(const LogText& message, const Error& error) {
    AppLogger::shared().logContext(message, AppLogger::errorDetails(error, "error"), LogLevel::error);
    exitAfterLog(1);
}

}  // namespace

// --- The replacement monitor ---------------------------------------------------------

UpdateRecoveryAgent::ExecutableReplacementMonitor::~ExecutableReplacementMonitor() = default;

std::optional<std::string> UpdateRecoveryAgent::ExecutableReplacementMonitor::enclosingAppBundlePath(
    const std::string& path) {
    std::string folder = path_components::parent(volume_facts::standardizedPath(path));
    while (folder != "/" && !folder.empty() && folder != ".") {
        std::string extension = path_components::pathExtension(folder);
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (extension == "app") return folder;
        folder = path_components::parent(folder);
    }
    return std::nullopt;
}

std::unique_ptr<UpdateRecoveryAgent::ExecutableReplacementMonitor> UpdateRecoveryAgent::ExecutableReplacementMonitor::make(
    const std::string& executablePath) {
    std::unique_ptr<ExecutableReplacementMonitor> monitor(new ExecutableReplacementMonitor());
    monitor->initialPath_ = volume_facts::standardizedPath(executablePath);
    try {
        monitor->initialIdentity_ = DataPathIdentity::capture(monitor->initialPath_);
    } catch (const Error&) {
        return nullptr;
    }
    std::vector<std::string> paths{monitor->initialPath_};
    if (auto bundle = enclosingAppBundlePath(monitor->initialPath_)) paths.push_back(*bundle);
    for (const auto& path : paths)
        if (auto source = ObjectEventSource::open(path)) monitor->sources_.push_back(std::move(source));
    if (monitor->sources_.empty()) return nullptr;
    return monitor;
}

bool UpdateRecoveryAgent::ExecutableReplacementMonitor::isExecutableStillCurrent() const {
    DataPathIdentity now;
    try {
        now = DataPathIdentity::capture(initialPath_);
    } catch (const Error&) {
        return false;
    }
    if (!initialIdentity_.matchesFilesystemObject(now)) return false;  // a new file at the path
    // A new file put at the path before the first look: the one this process runs is gone.
    if (running_processes::runsFile(::getpid(), initialPath_) == false) return false;
    auto running = WriterAdmission::executablePath(::getpid());
    if (!running) return false;
    return resolvedLocation(*running) == resolvedLocation(initialPath_);  // a moved bundle: the kernel names the new place
}

std::vector<int> UpdateRecoveryAgent::ExecutableReplacementMonitor::descriptors() const {
    std::vector<int> fds;
    for (const auto& source : sources_) fds.push_back(source->descriptor());
    return fds;
}

bool UpdateRecoveryAgent::ExecutableReplacementMonitor::handle(int descriptor) {
    for (const auto& source : sources_)
        if (source->descriptor() == descriptor) source->drain();
    // An event only asks the question; nothing happens while the answer is still yes.
    return !isExecutableStillCurrent();
}

void UpdateRecoveryAgent::ExecutableReplacementMonitor::stop() { sources_.clear(); }

// --- The guardian ----------------------------------------------------------------------

void UpdateRecoveryAgent::runAndExit() {
    // Before any thread exists, so that none of them is ever interrupted by it.
    auto termination = TerminationSignal::open();
    const std::string data = user_paths::applicationSupport();
    UserDefaults& defaults = UserDefaults::standard();
    bool enabled = true;
    try {
        enabled = BackgroundAgentPreferences::updateGuardianEnabled(defaults);
    } catch (const Error&) {
        enabled = true;  // unreadable settings: the switch counts as never set
    }
    if (!enabled) ::_exit(0);
    try {
        WriterAdmission::registerCurrentWriter();
    } catch (const Error& e) {
        failStart("更新守护未取得写入资格", e);
    }
    auto recovery = std::make_shared<ShipItUpdateRecovery>(
        ShipItUpdateRecovery::Configuration::standard(AppSearchRecordStore(data + "/" + AppSearchRecordStore::fileName)));

    std::string executable;
    try {
        executable = WriterAdmission::identity(::getpid()).executablePath;
    } catch (const Error&) {
        executable = currentExecutablePath();
    }
    executable = volume_facts::standardizedPath(executable);
    std::shared_ptr<GuardianReadiness> readiness;
    try {
        readiness = std::make_shared<GuardianReadiness>(executable);
    } catch (const Error& e) {
        // No file left at the path the kernel names for this process: the
        // bundle was moved away or replaced before this first look, as when
        // a new version is put in place just as the agent starts it. The
        // same replacement as the monitor below ends the guardian for, met
        // earlier: the agent starts it again from the new bundle.
        if (e.isPosix(ENOENT) || e.isPosix(ENOTDIR)) {
            AppLogger::shared().log(LogText::own(replacedMessage), LogLevel::info);
            exitAfterLog(0);
        }
        failStart("无法确认更新守护启动时的进程身份", e);
    }

    ShipItRecoveryMonitor::Options options;
    options.recovery = recovery;
    options.interval = 5.0;
    options.debounce = 1.0;
    options.eventLatency = 1.0;
    options.operationState = &AppOperationState::shared();
    options.taskCenter = nullptr;  // no task list here: the program reads the observed entries
    options.observedStore = ShipItObservedTaskStore(recovery->directory());
    options.didStartListening = [readiness, data] { readiness->publish(data); };
    ShipItRecoveryMonitor monitor(options);

    auto replacement = ExecutableReplacementMonitor::make(executable);
    bool shuttingDown = false;
    auto shutdown = [&](const char* message, bool disabledByUser) {
        if (shuttingDown) return;
        shuttingDown = true;
        if (replacement) replacement->stop();
        monitor.stop(disabledByUser);
        AppLogger::shared().log(LogText::own(message), LogLevel::info);
        exitAfterLog(0);
    };
    // Replaced before the watch began (none could be set up on a path that
    // went away): the file at the path is no longer the one running.
    if (replacement ? !replacement->isExecutableStillCurrent()
                    : running_processes::runsFile(::getpid(), executable) == false)
        shutdown(replacedMessage, false);
    monitor.start();
    AppLogger::shared().log("后台更新守护启动", LogLevel::info);

    for (;;) {
        std::vector<pollfd> fds;
        if (termination) fds.push_back({termination->descriptor(), POLLIN, 0});
        if (replacement)
            for (int fd : replacement->descriptors()) fds.push_back({fd, POLLIN, 0});
        if (fds.empty()) {
            ::pause();
            continue;
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            exitAfterLog(0);
        }
        for (const auto& p : fds) {
            if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
            if (termination && p.fd == termination->descriptor()) {
                termination->drain();
                bool stillEnabled = true;
                try {
                    stillEnabled = BackgroundAgentPreferences::updateGuardianEnabled(defaults);
                } catch (const Error&) {
                    stillEnabled = true;  // unreadable settings: not switched off by the user
                }
                shutdown("后台更新守护退出", !stillEnabled);
            } else if (replacement && replacement->handle(p.fd)) {
                shutdown(replacedMessage, false);
            }
        }
    }
}

}  // namespace moorwick
