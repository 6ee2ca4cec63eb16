#include "updates/AppUpdateInstaller.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/processes/ChildProcess.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "updates/UpdateLogging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace moorwick {

namespace {

std::string command(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + AppUpdateInstaller::shellQuoted(w);
    return out;
}

// The script, watched through the process descriptor of its child process.
class ScriptProcess : public InstallerProcess {
public:
    explicit ScriptProcess(ChildProcess child) : state_(std::make_shared<State>()) {
        state_->pid = child.pid();
        std::thread([state = state_, child = std::move(child)]() mutable {
            ChildProcess::Supervision supervision;
            supervision.check = [&state](bool stopRequested) { return !stopRequested && state->stopRequested.load(); };
            supervision.checkInterval = 0.2;
            supervision.killAfter = 5;
            supervision.giveUpAfter = 10;
            child.supervise(supervision);
            while (child.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int status = -1;
            if (child.statusKnown()) {
                const int w = child.waitStatus();
                status = WIFEXITED(w) ? WEXITSTATUS(w) : WIFSIGNALED(w) ? WTERMSIG(w) : -1;
            }
            std::function<void(int)> handler;
            {
                std::lock_guard guard(state->lock);
                state->ended = true;
                state->status = status;
                handler = std::move(state->handler);
                state->handler = nullptr;
            }
            state->changed.notify_all();
            if (handler) handler(status);
        }).detach();
    }

    int32_t processIdentifier() const override { return state_->pid; }
    bool isRunning() const override {
        std::lock_guard guard(state_->lock);
        return !state_->ended;
    }
    void terminate() override { state_->stopRequested = true; }
    void setTerminationHandler(std::function<void(int)> handler) override {
        std::unique_lock guard(state_->lock);
        if (!state_->ended) {
            state_->handler = std::move(handler);
            return;
        }
        const int status = state_->status;
        guard.unlock();
        if (handler) std::thread([handler = std::move(handler), status] { handler(status); }).detach();
    }
    int waitUntilExit() override {
        std::unique_lock guard(state_->lock);
        state_->changed.wait(guard, [&] { return state_->ended; });
        return state_->status;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool ended = false;
        int status = -1;
        std::function<void(int)> handler;
        std::atomic<bool> stopRequested{false};
        int32_t pid = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace

namespace AppUpdateInstaller {

std::string shellQuoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string script(const PreparedAppUpdate& update, int32_t parentPID,
                   const std::optional<std::vector<std::string>>& relaunchCommand,
                   const std::optional<std::vector<std::string>>& recoveryCommand,
                   const std::optional<std::vector<std::string>>& failureCommand, int waitAttempts) {
    const std::string destination = update.destination;
    const std::string name = path_components::lastComponent(update.workspace);
    const std::string token = name.size() > 17 ? name.substr(17) : std::string();
    const std::vector<std::string> relaunch =
        relaunchCommand.value_or(std::vector<std::string>{"/usr/bin/open", "-n", destination, "--args", tokenArgument, token});
    const std::vector<std::string> recovery =
        recoveryCommand.value_or(std::vector<std::string>{"/usr/bin/open", "-n", destination});
    const std::vector<std::string> failure = failureCommand.value_or(std::vector<std::string>{
        "/usr/bin/osascript", "-e", "on run argv", "-e", "display alert \"Moorwick\" message (item 1 of argv)", "-e",
        "end run", localized("自动更新未完成，旧版本备份已保留。请重新打开 Moorwick，或前往发布页手动更新。")});
    const std::string limit = std::to_string(static_cast<long long>(waitAttempts) * 10);
    // The identity test uses this system's stat, whose -c prints what -f does on a Mac.
    const std::vector<std::string> lines{
        "#!/bin/sh",
        "set -eu",
        "umask 077",
        "target=" + shellQuoted(destination),
        "work=" + shellQuoted(update.workspace),
        "staged=\"$work/Moorwick.app\"",
        "backup=\"$work/Previous.app\"",
        "fail() {",
        "    " + command(failure) + " || true",
        "    exit 1",
        "}",
        "count=0",
        "while /bin/kill -0 " + std::to_string(parentPID) + " 2>/dev/null; do",
        "    count=$((count + 1))",
        "    [ \"$count\" -le " + limit + " ] || exit 1",
        "    /bin/sleep 0.1",
        "done",
        "[ ! -L \"$target\" ] && [ ! -L \"$staged\" ] && [ ! -e \"$backup\" ] || fail",
        "[ \"$(/usr/bin/stat -c '%d:%i' \"$target\")\" = " + shellQuoted(update.originalIdentity) + " ] || fail",
        "[ \"$(/usr/bin/stat -c '%d:%i' \"$staged\")\" = " + shellQuoted(update.stagedIdentity) + " ] || fail",
        "/bin/mv \"$target\" \"$backup\" || fail",
        "if ! /bin/mv \"$staged\" \"$target\"; then",
        "    /bin/mv \"$backup\" \"$target\" || true",
        "    " + command(recovery) + " || true",
        "    fail",
        "fi",
        "if ! " + command(relaunch) + "; then",
        "    # Preserve the failed new copy as well as restoring the original.",
        "    /bin/mv \"$target\" \"$staged\" && /bin/mv \"$backup\" \"$target\" || fail",
        "    " + command(recovery) + " || true",
        "    fail",
        "fi",
        "count=0",
        "while [ ! -f \"$work/launched\" ]; do",
        "    count=$((count + 1))",
        "    # A successful open request alone does not prove launch. Keep the backup on timeout.",
        "    [ \"$count\" -le " + limit + " ] || exit 0",
        "    /bin/sleep 0.1",
        "done",
        "/bin/rm -rf \"$work\"",
    };
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

std::shared_ptr<InstallerProcess> launch(const PreparedAppUpdate& update) {
    if (GitHubUpdatePackage::validateDestination(update.destination) != update.originalIdentity)
        throw AppUpdateError(AppUpdateError::Case::changed);
    if (GitHubUpdatePackage::identity(update.workspace + "/Moorwick.app") != update.stagedIdentity)
        throw AppUpdateError(AppUpdateError::Case::changed);
    const std::string destination = volume_facts::standardizedPath(update.destination);
    const int32_t self = static_cast<int32_t>(::getpid());
    for (const auto& running : workspace::runningApplications())
        if (running.processID != self && volume_facts::standardizedPath(running.bundlePath) == destination)
            throw AppUpdateError(AppUpdateError::Case::changed);

    plist::Value receipt{plist::Dictionary{{"destination", update.destination}, {"version", update.version}}};
    DurableFile::write(receipt.serialize(plist::Format::binary), update.workspace + "/receipt.plist", 0600);
    const std::string scriptPath = update.workspace + "/install.sh";
    DurableFile::write(script(update, self), scriptPath, 0700);
    if (::chmod(scriptPath.c_str(), 0700) != 0) throw posixError(errno, scriptPath);

    const std::string logPath = update.workspace + "/install.log";
    ::unlink(logPath.c_str());
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log < 0) throw posixError(errno, logPath);
    const int folder = ::open(update.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        const int e = errno;
        ::close(log);
        throw posixError(e, update.workspace);
    }
    ChildProcess::Options options;
    options.captureOutput = false;
    options.captureError = false;
    options.outputDescriptor = log;
    options.ownProcessGroup = false;
    options.ownSession = true;  // outlives the program and its group
    options.workingDirectory = folder;
    try {
        auto process = std::make_shared<ScriptProcess>(ChildProcess::start("/bin/sh", {scriptPath}, options));
        ::close(log);
        ::close(folder);
        return process;
    } catch (...) {
        ::close(log);
        ::close(folder);
        throw;
    }
}

void acknowledgeLaunch(const std::string& bundle, const std::vector<std::string>& arguments) {
    size_t at = 0;
    while (at < arguments.size() && arguments[at] != tokenArgument) ++at;
    if (at + 1 >= arguments.size()) return;
    const std::string token = arguments[at + 1];
    if (!uuid_text::isValid(token)) return;
    const std::string bundlePath = volume_facts::standardizedPath(bundle);
    const auto info = plist::Value::tryReadFile(bundlePath + "/Contents/Info.plist");
    if (!info || info->string("CFBundleIdentifier") != std::string(GitHubUpdatePackage::bundleIdentifier)) return;
    const std::string workspace =
        path_components::parent(bundlePath) + "/" + GitHubUpdatePackage::workspacePrefix + uuid_text::canonical(token);
    char resolved[PATH_MAX];
    if (::realpath(workspace.c_str(), resolved) && std::string(resolved) != workspace) return;
    plist::Value receipt;
    try {
        receipt = plist::Value::readFile(workspace + "/receipt.plist");
        if (!receipt.isDictionary() || !receipt.string("destination") || !receipt.string("version"))
            throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "更新回执已损坏。");
    } catch (const std::exception& e) {
        AppLogger::shared().logContext("更新启动确认失败，旧版本备份已保留", updateErrorDetails(e), "ERROR");
        return;
    }
    if (*receipt.string("destination") != bundlePath) return;
    if (info->string("CFBundleShortVersionString") != receipt.string("version")) return;
    try {
        DurableFile::write("", workspace + "/launched", 0600);
    } catch (const std::exception& e) {
        AppLogger::shared().logContext("更新启动确认失败，旧版本备份已保留", updateErrorDetails(e), "ERROR");
    }
}

}  // namespace AppUpdateInstaller

}  // namespace moorwick
