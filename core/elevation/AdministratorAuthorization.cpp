/*
 * Starts the launcher's program as a child and follows it through one callback handed to the
 * child's supervision. The callback notices the ready marker, hands on new progress, turns a
 * cancellation into a cancel marker or a stop, and applies the two time limits. Once supervision
 * ends, marker and progress are looked at a last time and the outcome is sorted into a result or
 * an exception. The state of a run lives in its own locals; the attention requester is shared by
 * the whole program and guarded by a mutex.
 */
#include "core/elevation/AdministratorAuthorization.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/processes/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <tuple>

namespace moorwick {
namespace {

constexpr double killAfter = 0.5;
constexpr double giveUpAfter = 1.5;
constexpr double progressInterval = 0.15;
constexpr size_t progressReadLimit = 16384;

// Guards the requester, which one thread may replace while another asks for attention.
std::mutex attentionMutex;
std::function<void()>& attentionRequester() {
    static std::function<void()> requester;
    return requester;
}

bool containsIgnoringCase(const std::string& text, const std::string& needle) {
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                      std::tolower(static_cast<unsigned char>(b)); });
    return it != text.end();
}

// Watches the progress file the privileged side rewrites and passes on each
// new content once. Links are never followed.
class ProgressObserver {
public:
    explicit ProgressObserver(const AdministratorAuthorization::Options& options) : options_(options) {}

    void observe(bool force) {
        if (!options_.progressPath || !options_.onProgress) return;
        double now = systemUptime();
        // Unforced looks within 0.15 seconds of the last one are skipped; a forced look restarts
        // that interval too.
        if (!force && now - lastCheck_ < progressInterval) return;
        lastCheck_ = now;
        struct stat st{};
        if (::lstat(options_.progressPath->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
        // Device, inode, modification time and size together show whether the file was rewritten
        // or replaced, without opening it.
        auto signature = std::make_tuple(st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
        if (signature_ && *signature_ == signature) return;
        // The path may have changed since the lstat: O_NOFOLLOW refuses a link there, and
        // O_NONBLOCK keeps the open from waiting on a FIFO.
        UniqueFd file(::open(options_.progressPath->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (file.fd < 0) return;
        std::string bytes(progressReadLimit, '\0');
        ssize_t n = ::read(file.fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.resize(static_cast<size_t>(n));
        // Recorded only after a successful read, so a failed one is tried again at the next look.
        // A file rewritten with the same bytes has a new signature but is not passed on twice.
        signature_ = signature;
        if (content_ && *content_ == bytes) return;
        content_ = bytes;
        options_.onProgress(bytes);
    }

private:
    using Signature = std::tuple<dev_t, ino_t, time_t, long, off_t>;
    // Held by reference, so the options must outlive the observer.
    const AdministratorAuthorization::Options& options_;
    double lastCheck_ = 0;
    std::optional<Signature> signature_;
    std::optional<std::string> content_;
};

void createCancelMarker(const std::string& path) {
    // The marker is the file's existence, so nothing is written; a file already there is left as
    // it is.
    UniqueFd marker(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// The task is cancelled, its job was cancelled, or the outside test says stop.
bool isCancelled() {
    if (TaskContext::isTaskCancelled()) return true;
    if (auto control = MigrationExecution::control(); control && control->state().cancelled) return true;
    auto external = MigrationExecution::externalCancellationCheck();
    return external && external();
}

bool markerExists(const std::optional<std::string>& path) {
    struct stat st{};
    // An unset path counts as no marker, so a run without a ready marker path stays under the
    // password deadline to its end.
    return path && ::lstat(path->c_str(), &st) == 0;
}

}  // namespace

AdministratorAuthorization::AdministratorAuthorization(Launcher launcher, std::function<void()> requestAttention)
    : launcher_(std::move(launcher)), requestAttention_(std::move(requestAttention)) {}

AdministratorAuthorization& AdministratorAuthorization::shared() {
    static AdministratorAuthorization instance;
    return instance;
}

std::pair<std::string, std::vector<std::string>> AdministratorAuthorization::defaultLauncher(
    const std::string& command) {
    // The "--" ends osascript's own options, so a command that begins with a dash still arrives as
    // an argument.
    return {"/usr/bin/osascript",
            {"-e", "on run argv", "-e", "do shell script (item 1 of argv) with administrator privileges", "-e",
             "end run", "--", command}};
}

void AdministratorAuthorization::defaultRequestAttention() {
    std::function<void()> requester;
    {
        // Copied under the lock but called outside it, so a requester that installs another one
        // does not deadlock.
        std::lock_guard lock(attentionMutex);
        requester = attentionRequester();
    }
    if (requester) requester();
}

void AdministratorAuthorization::setAttentionRequester(std::function<void()> requester) {
    std::lock_guard lock(attentionMutex);
    attentionRequester() = std::move(requester);
}

ShellCommandResult AdministratorAuthorization::run(const std::string& command, const Options& options) const {
    // Start the launcher with both streams on non-blocking pipes.
    if (isCancelled()) throw CancellationError();
    // Reached only when the job is not already cancelled, so a cancelled one causes neither a
    // bounce nor a password dialog.
    if (options.requestsUserAttention && requestAttention_) requestAttention_();
    auto [executable, arguments] = launcher_(command);
    ChildProcess child = ChildProcess::start(executable, arguments, ChildProcess::Options{});

    // The monitoring loop: the markers, progress and cancellation are looked
    // at on every wake-up; the supervisor stops the child when asked.
    std::string out, err;
    double start = systemUptime();
    double passwordDeadline = start + std::max(0.0, options.passwordWaitTimeout);
    double grace = std::max(0.0, options.postAuthorizationCancelGrace);
    ProgressObserver progress(options);
    bool cancellationHandled = false, timedOut = false, authorized = false;
    bool authorizedCalled = false;
    std::optional<double> graceStart;
    ChildProcess::Supervision supervision;
    supervision.onOutput = [&](const char* c, size_t n) { out.append(c, n); };
    supervision.onError = [&](const char* c, size_t n) { err.append(c, n); };
    supervision.killAfter = killAfter;
    supervision.giveUpAfter = giveUpAfter;
    supervision.check = [&](bool terminating) {
        bool forceProgress = false;
        // Looked at before cancellation and the deadline, so a marker found on this wake-up wins
        // over a password timeout due on the same one.
        if (!authorized && markerExists(options.readyMarkerPath)) {
            authorized = true;
            forceProgress = true;
            if (options.onAuthorized && !authorizedCalled) options.onAuthorized();
            authorizedCalled = true;
        }
        progress.observe(forceProgress);
        double now = systemUptime();
        bool stop = false;
        // Handled once. Before authorization, or without a cancel marker path, the child is
        // stopped at once; otherwise the marker is left for the privileged side and the grace
        // period starts.
        if (!cancellationHandled && isCancelled()) {
            if (options.cancelMarkerPath) createCancelMarker(*options.cancelMarkerPath);
            cancellationHandled = true;
            if (!authorized || !options.cancelMarkerPath) stop = true;
            else graceStart = now;
        }
        // With the default limits, a cancellation seen after authorization at second 20 stops the
        // child at the first check from second 23 on, and a missing ready marker does so from
        // second 180. Neither limit is tested while the child is already being stopped, so a late
        // deadline cannot turn a cancellation into a timeout.
        if (!terminating && !stop) {
            if (graceStart && now - *graceStart >= grace) stop = true;
            else if (!authorized && now >= passwordDeadline) {
                timedOut = true;
                stop = true;
            }
        }
        return stop;
    };
    child.supervise(supervision);

    // What the run ends with.
    if (!authorizedCalled && markerExists(options.readyMarkerPath) && options.onAuthorized) options.onAuthorized();
    // A short command may end between two wake-ups, so its last progress is fetched regardless of
    // the interval.
    progress.observe(true);
    bool running = child.isRunning();
    ShellCommandResult result;
    result.standardOutput = std::move(out);
    result.standardError = std::move(err);
    int status = -1;
    if (!running && child.statusKnown() && WIFEXITED(child.waitStatus())) {
        status = WEXITSTATUS(child.waitStatus());
        result.exitCode = status;
    } else if (!running && child.statusKnown() && WIFSIGNALED(child.waitStatus())) {
        status = WTERMSIG(child.waitStatus());
        result.terminationSignal = status;
    }
    // Success comes first: a command that still exited with 0 counts as done even if the deadline
    // passed or a cancellation arrived meanwhile.
    if (!running && status == 0 && result.exitCode) {
        result.status = 0;
        return result;
    }
    if (timedOut) {
        result.status = -1;
        result.timedOut = true;
        // An exit code or signal here belongs to the stopped child, so it is cleared and the
        // result shows only the timeout.
        result.exitCode.reset();
        result.terminationSignal.reset();
        return result;
    }
    std::string errText = result.stderrText();
    // The script runner reports a dismissed dialog as error -128 on standard error. Testing this
    // before the cancellation lets a dismissal be reported as such even when the job was cancelled
    // too.
    if (errText.find("(-128)") != std::string::npos || containsIgnoringCase(errText, "user canceled"))
        throw DiskUtilityFailure::administratorPromptCancelled(command);
    if (cancellationHandled) throw CancellationError();
    // Other failures are returned, not thrown: status is the exit code, the signal number when a
    // signal ended the child, or -1 when it still runs or its end is unknown.
    result.status = running ? -1 : status;
    return result;
}

}  // namespace moorwick
