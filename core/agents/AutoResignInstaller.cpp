/*
 * Carries out the removal of the old login job with launchctl, file calls and the user defaults.
 * disableIfUnsupported does the work and receives the stop as a callback; in normal use that leads
 * through the process-wide BackgroundTaskStopper to stopLoadedTask. Failures while neutralizing
 * the script are only logged, whereas failures of the stop or of the deletions are stored in the
 * defaults and thrown. The deletions come after the stop has returned, so an error there leaves
 * both paths in place.
 */
#include "core/agents/AutoResignInstaller.hpp"

#include "core/agents/LaunchAgentTools.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/system/UserPaths.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

using InstallError = AutoResignInstaller::InstallError;
namespace pc = path_components;

const char* const launchctl = LaunchAgentTools::launchctlPath;

std::string target() { return LaunchAgentTools::serviceTarget(AutoResignInstaller::label); }

// Both streams are joined so that a message is found whichever of them launchctl writes it to.
std::string joinedOutput(const ShellCommandResult& r) { return whitespace::trimmed(r.standardOutput + "\n" + r.standardError); }

// The wording decides, because a non-zero status alone doesn't tell a job that isn't loaded from
// another failure.
bool saysNotLoaded(const ShellCommandResult& r) {
    return ascii_case::lowercased(joinedOutput(r)).find("could not find service") != std::string::npos;
}

// lstat makes a dangling link count as present, so it gets removed too.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The process of the loaded job: the first line "pid = <n>" (tabs and blanks
// around it allowed) with a decimal 32-bit number.
std::optional<int32_t> jobProcess(const std::string& printed) {
    size_t start = 0;
    while (start <= printed.size()) {
        const size_t end = printed.find('\n', start);
        std::string line = printed.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t first = line.find_first_not_of(" \t");
        const size_t last = line.find_last_not_of(" \t");
        line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        const size_t separator = line.find(" = ");
        // Exactly one separator is allowed. "pid = 412" splits at index 3 and yields "412" from
        // index 6; "pid = 4 = 2" is passed over.
        if (separator != std::string::npos && line.find(" = ", separator + 3) == std::string::npos &&
            line.substr(0, separator) == "pid") {
            const std::string number = line.substr(separator + 3);
            char* stop = nullptr;
            // strtol sets errno on overflow but doesn't clear it on success, so an old value would
            // look like a failure.
            errno = 0;
            const long value = std::strtol(number.c_str(), &stop, 10);
            // strtol would skip leading blanks, so the characters are checked separately. "4-1"
            // passes this check but fails the next one, where stop points at the minus sign.
            const bool digits = !number.empty() && number.find_first_not_of("+-0123456789") == std::string::npos;
            if (digits && stop && *stop == '\0' && errno == 0 && value >= INT32_MIN && value <= INT32_MAX)
                return static_cast<int32_t>(value);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Sets the script's mode through a descriptor of the regular file at its
// path: a link there is not followed, so the mode of whatever it leads to
// stays as it is.
void makeExecutable(const std::string& script) {
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO lies at the path.
    UniqueFd file(::open(script.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) throw lastPosixError(script);
    struct stat st {};
    // Type and mode are handled on the open descriptor, so replacing the path in between can't
    // redirect the change.
    if (::fstat(file.fd, &st) != 0) throw lastPosixError(script);
    if (!S_ISREG(st.st_mode)) throw posixError(EINVAL, script);
    if (::fchmod(file.fd, 0755) != 0) throw lastPosixError(script);
}

void logNeutralizingFailure(const Error& error) {
    AppLogger::shared().logContext("预先停用旧重签脚本失败，将继续停止并卸载任务", AppLogger::errorDetails(error, "error"),
                                   LogLevel::error);
}

// One stop at a time for every caller in the process; the others wait for
// its outcome instead of starting their own.
struct BackgroundTaskStopper {
    // Guards pending only and isn't held during the stop, so that other callers can get in and
    // join.
    std::mutex lock;
    // Set while a stop is under way; empty means that the next caller starts one.
    std::optional<std::shared_future<void>> pending;

    static BackgroundTaskStopper& shared() {
        static BackgroundTaskStopper stopper;
        return stopper;
    }

    void stop(ShellCommandRunning& runner, const AutoResignInstaller::ProcessGroupIsRunning& probe, double timeout) {
        std::shared_future<void> outcome;
        std::optional<std::promise<void>> mine;
        {
            std::lock_guard guard(lock);
            // A joining caller's own runner, probe and timeout go unused; those of the first
            // caller apply.
            if (pending) {
                outcome = *pending;
            } else {
                mine.emplace();
                outcome = mine->get_future().share();
                pending = outcome;
            }
        }
        if (mine) {
            // Whatever is thrown goes into the promise, so that waiting callers receive the real
            // error and pending is still reset.
            try {
                AutoResignInstaller::stopLoadedTask(runner, probe, timeout);
                mine->set_value();
            } catch (...) {
                mine->set_exception(std::current_exception());
            }
            // Reset only after the outcome is set: a caller arriving in between gets the finished
            // result, a later one starts a new stop.
            std::lock_guard guard(lock);
            pending.reset();
        }
        // Rethrows a stored error, for the starter and the joined callers alike.
        outcome.get();
    }
};

}  // namespace

// ---- InstallError

const char* InstallError::sourceText(Case c) {
    switch (c) {
        case Case::unsupportedSystem: return textKey("开机自动重签名已在所有系统停用。请在应用内对具体应用手动签名或恢复官方原件。");
        case Case::scriptNotFound: return textKey("找不到重签名脚本，安装失败");
        case Case::launchAgentLoadFailed: return textKey("LaunchAgent 加载失败");
        case Case::backgroundTaskStillRunning: break;
    }
    return textKey("无法确认后台重签任务已经停止，已取消本次操作以保护原始签名。请稍后重试。");
}

InstallError::InstallError(Case c) : Error(domain, static_cast<int>(c), sourceText(c)), case_(c) {}

// ---- Paths

std::string AutoResignInstaller::agentPlistPath(const std::string& home) { return pc::appending(home, agentRelativePath); }

std::string AutoResignInstaller::scriptPath(const std::string& home) {
    return pc::appending(home, std::string("Library/Application Support/Moorwick/") + scriptName);
}

// ---- The removal

void AutoResignInstaller::refreshInstalledScriptIfNeeded() {
    // A test run never reaches the user's own launch agents.
    if (!process_kind::isProgram()) return;
    removeLegacyAgent(user_paths::home());
}

void AutoResignInstaller::removeLegacyAgent(const std::string& home) {
    // The callback below borrows this runner, which works because disableIfUnsupported calls it
    // before returning.
    ProcessCommandRunner runner;
    disableIfUnsupported(0, UserDefaults::standard(), agentPlistPath(home), scriptPath(home),
                         [&] { stopBackgroundTask(runner, processGroupIsRunning, stopTimeLimit); });
}

void AutoResignInstaller::disableIfUnsupported(int macOSMajorVersion, UserDefaults& defaults,
                                               const std::string& agentPlist, const std::string& script,
                                               const StopTask& stopTask) {
    (void)macOSMajorVersion;
    // Must be read before the script is replaced, since that write can create the file and would
    // make this true.
    const bool installed = exists(agentPlist) || exists(script);
    bool wasOn = false;
    const auto stored = defaults.object(autoResignAtLoginKey);
    if (stored) wasOn = stored->boolValue().value_or(false);
    // Written only when it changes: the signer asks before every operation.
    if (!stored || stored->boolValue() != false) defaults.set(autoResignAtLoginKey, false);

    // With neither file there, nothing is written, so no script is created where none was. The
    // stop below still runs, since a job can stay loaded after its files are gone.
    if (installed) {
        // The script is made harmless first: if the job still gets to run it
        // while it is being stopped, it does nothing.
        try {
            // The folder may be missing when only the property list is left.
            user_paths::createDirectories(pc::parent(script));
        } catch (const Error& error) {
            logNeutralizingFailure(error);
        }
        try {
            DurableFileIO::write(replacementScript, script, 0755);
        } catch (const Error& error) {
            logNeutralizingFailure(error);
        }
        try {
            makeExecutable(script);
        } catch (const Error& error) {
            logNeutralizingFailure(error);
        }
    }

    auto keep = [&](const Error& error) { defaults.set(systemPolicyErrorKey, localizedDescription(error)); };
    try {
        stopTask();
    } catch (const Error& error) {
        keep(error);
        throw;
    }
    try {
        // The property list goes first: if deleting the script then fails, no definition remains
        // to start it at the next login.
        removeIfPresent(agentPlist);
        removeIfPresent(script);
    } catch (const Error& error) {
        keep(error);
        throw;
    }
    // Reached only after the stop and both deletions succeeded, so an earlier error stays visible
    // until then.
    if (defaults.object(systemPolicyErrorKey)) defaults.remove(systemPolicyErrorKey);
    if (installed || wasOn) AppLogger::shared().log("开机自动重签名已停用，旧登录任务及其子进程已停止并卸载", LogLevel::info);
}

void AutoResignInstaller::stopBackgroundTask(ShellCommandRunning& runner, const ProcessGroupIsRunning& probe,
                                             double timeout) {
    BackgroundTaskStopper::shared().stop(runner, probe, timeout);
}

void AutoResignInstaller::stopLoadedTask(ShellCommandRunning& runner, const ProcessGroupIsRunning& probe,
                                         double timeout) {
    // Asked before the unloading, because the job's process number can't be read from launchctl
    // once the job is gone.
    const ShellCommandResult printed = runner.run(launchctl, {"print", target()}, timeout);
    if (printed.timedOut) throw InstallError(InstallError::Case::backgroundTaskStillRunning);
    if (printed.status != 0) {
        // A job that isn't loaded is already stopped; any other failure leaves its state open and
        // counts as still running.
        if (saysNotLoaded(printed)) return;
        throw InstallError(InstallError::Case::backgroundTaskStillRunning);
    }
    const std::optional<int32_t> process = jobProcess(printed.standardOutput);

    // launchctl's own help tells whether it knows --wait, so the option isn't passed to one that
    // would reject it.
    const ShellCommandResult usage = runner.run(launchctl, {"help", "bootout"}, timeout);
    std::vector<std::string> unload{"bootout"};
    if (joinedOutput(usage).find("--wait") != std::string::npos) unload.push_back("--wait");
    unload.push_back(target());
    const ShellCommandResult unloaded = runner.run(launchctl, unload, timeout);
    if (unloaded.timedOut) throw InstallError(InstallError::Case::backgroundTaskStillRunning);
    // The job may have ended by itself before the unloading. Only an answer that the service can't
    // be found makes up for the failed command.
    if (unloaded.status != 0) {
        const ShellCommandResult again = runner.run(launchctl, {"print", target()}, timeout);
        if (again.timedOut || again.status == 0 || !saysNotLoaded(again))
            throw InstallError(InstallError::Case::backgroundTaskStillRunning);
    }

    // The limit starts anew here; each command above was given the whole timeout for itself.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    // A job's process 1 (or none) is no group of its own to wait for.
    if (!process || *process < 2) return;
    // The job's process number serves as its group number. The probe comes before the deadline
    // test, so a group that has already ended succeeds even with a timeout of 0.
    while (probe(*process)) {
        if (std::chrono::steady_clock::now() >= deadline) throw InstallError(InstallError::Case::backgroundTaskStillRunning);
        TaskContext::sleep(0.1);
    }
}

void AutoResignInstaller::removeIfPresent(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // With ENOTDIR a parent of the path isn't a folder, so the item can't exist either.
        if (errno == ENOENT || errno == ENOTDIR) return;
        throw lastPosixError(path);
    }
    // A link is removed itself, not its target. rmdir takes only an empty folder, so one with
    // contents ends in an error.
    const int removed = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (removed != 0 && errno != ENOENT) throw lastPosixError(path);
}

bool AutoResignInstaller::processGroupIsRunning(int32_t group) {
    // A negative number addresses a group: -412 means group 412. The group must be above 1, since
    // -1 would address all processes the user may signal; stopLoadedTask sorts out smaller numbers
    // beforehand.
    if (::kill(-group, 0) == 0) return true;
    // A refusal such as EPERM still proves that the group exists, so it counts as running.
    return errno != ESRCH;
}

}  // namespace moorwick
