#include "updates/AppUpdateInstaller.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/codesigning/CodeSigningStatus.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/WorkFolderRemoval.hpp"
#include "platform/processes/ChildProcess.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "updates/UpdateLogging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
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

namespace {

// The executable's place inside its bundle ("Contents/MacOS/Moorwick").
std::string ownExecutableInBundle() {
    const std::string executable = currentExecutablePath();
    if (const auto bundle = currentBundlePath(); bundle && executable.rfind(*bundle + "/", 0) == 0)
        return executable.substr(bundle->size() + 1);
    return "Contents/MacOS/Moorwick";
}

// A folder named by its parent and last component, the parent opened for the
// *at calls; the folder itself must be a real folder, not a link to one.
struct Named {
    UniqueFd parent;
    std::string name;
};

// Removes an entry of the workspace, a folder with what it holds, a link as
// a link; a folder of another file system (something mounted there) is left
// and refused, as is anything that stays.
void removeStray(int workspace, dev_t device, const char* name, const std::string& workspacePath) {
    const std::string path = workspacePath + "/" + name;
    struct stat st {};
    if (::fstatat(workspace, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw posixError(errno, path);
    }
    if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != device) throw AppUpdateError(AppUpdateError::Case::changed);
        work_folder::remove(path);
    } else if (::unlinkat(workspace, name, 0) != 0 && errno != ENOENT) {
        throw posixError(errno, path);
    }
    if (::fstatat(workspace, name, &st, AT_SYMLINK_NOFOLLOW) == 0) throw AppUpdateError(AppUpdateError::Case::changed);
    AppLogger::shared().logContext("清理更新目录中的残留项目", {{"path", path}}, LogLevel::info);
}

Named openNamedFolder(const std::string& path) {
    Named named;
    named.name = path_components::lastComponent(path);
    const std::string parent = path_components::parent(path);
    named.parent = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (named.parent.fd < 0) throw posixError(errno, parent);
    struct stat st {};
    if (::fstatat(named.parent.fd, named.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw posixError(errno, path);
    if (!S_ISDIR(st.st_mode)) throw AppUpdateError(AppUpdateError::Case::changed);
    return named;
}

}  // namespace

void exchangeBundles(const std::string& first, const std::string& second) {
    const Named a = openNamedFolder(first);
    const Named b = openNamedFolder(second);
    if (fs_calls::exchange(a.parent.fd, a.name, b.parent.fd, b.name) != 0) throw posixError(errno, first);
    // The exchange is one entry in the journal; forcing both folders makes it
    // outlive a power cut that follows at once.
    if (fs_calls::fullSync(a.parent.fd) != 0) throw posixError(errno, path_components::parent(first));
    if (fs_calls::fullSync(b.parent.fd) != 0) throw posixError(errno, path_components::parent(second));
}

std::optional<int> runExchangeIfRequested(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || (arguments[1] != exchangeArgument && arguments[1] != installArgument)) return std::nullopt;
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: %s %s FIRST SECOND\n", arguments[0].c_str(), arguments[1].c_str());
        return 1;
    }
    try {
        if (arguments[1] != installArgument) {
            exchangeBundles(arguments[2], arguments[3]);
            return 0;
        }
        const std::string& target = arguments[2];
        const std::string& staged = arguments[3];
        // The last look at the staged bundle before it is put in place:
        // whatever changed it since its preparation is not installed.
        const auto team = GitHubUpdatePackage::SigningPolicy::standard().trustedTeam(target);
        const codesigning::Status sealed =
            team ? GitHubUpdatePackage::sealStatus(staged, *team) : codesigning::status::signatureFailed;
        if (sealed != codesigning::status::ok) {
            std::fprintf(stderr, "exchange refused: %s: %s (%d)\n", staged.c_str(),
                         codesigning::statusMessage(sealed).c_str(), static_cast<int>(sealed));
            return 1;
        }
        faultPoint("update.install.exchange");
        exchangeBundles(target, staged);
        // What is in place now is judged where it lies: a file changed
        // between the look above and the exchange would otherwise be the
        // installed program, failing its own seal, and with it every later
        // self-update. The old bundle is still whole under the staged name,
        // so it goes back before anything of it is removed.
        const codesigning::Status installed = GitHubUpdatePackage::sealStatus(target, *team);
        if (installed != codesigning::status::ok) {
            exchangeBundles(target, staged);
            std::fprintf(stderr, "exchange undone: %s changed at the exchange: %s (%d)\n", staged.c_str(),
                         codesigning::statusMessage(installed).c_str(), static_cast<int>(installed));
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exchange failed: %s\n", e.what());
        return 1;
    }
}

void removeStaleWorkspaces(const std::string& bundle, const std::vector<std::string>& arguments) {
    std::optional<std::string> own;
    for (size_t at = 0; at + 1 < arguments.size(); ++at)
        if (arguments[at] == tokenArgument && uuid_text::isValid(arguments[at + 1]))
            own = std::string(GitHubUpdatePackage::workspacePrefix) + uuid_text::canonical(arguments[at + 1]);
    const std::string parent = path_components::parent(volume_facts::standardizedPath(bundle));
    const auto names = folder_names::list(parent);
    if (!names) return;
    const std::string prefix = GitHubUpdatePackage::workspacePrefix;
    for (const auto& name : *names) {
        if (name.rfind(prefix, 0) != 0 || !uuid_text::isValid(name.substr(prefix.size()))) continue;
        // The awaited instance leaves its workspace to the script that started it.
        if (own && name == *own) continue;
        const std::string path = parent + "/" + name;
        UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.fd < 0) {
            // A link under a workspace's name holds nothing of ours: the link
            // goes, what it points at stays. unlink refuses a folder swapped in
            // since the open, so a real workspace is never taken this way.
            struct stat entry {};
            if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode) && ::unlink(path.c_str()) == 0)
                AppLogger::shared().logContext("清理未完成的更新目录", {{"path", path}}, LogLevel::info);
            continue;
        }
        // A script still running holds the folder locked.
        if (::flock(folder.fd, LOCK_EX | LOCK_NB) != 0) continue;
        AppLogger::shared().logContext("清理未完成的更新目录", {{"path", path}}, LogLevel::info);
        work_folder::remove(path);
    }
}

std::string shellQuoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string script(const PreparedAppUpdate& update, int32_t parentPID,
                   const std::optional<std::vector<std::string>>& relaunchCommand,
                   const std::optional<std::vector<std::string>>& recoveryCommand,
                   const std::optional<std::vector<std::string>>& failureCommand, int waitAttempts,
                   const std::optional<std::string>& exchangeTool) {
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
    const std::string recoveryLine = command(recovery) + " 9<&-";
    const std::string relaunchLine = command(relaunch) + " 9<&-";
    // The exchange is run by the old program's own executable, wherever the
    // old bundle lies at that moment.
    const std::string tool = exchangeTool.value_or(ownExecutableInBundle());
    auto exchange = [&](const std::string& oldBundle, const char* how = exchangeArgument) {
        return "\"" + oldBundle + "\"/" + shellQuoted(tool) + " " + how + " \"$target\" \"$staged\" 9<&-";
    };
    // Descriptor 9, when the script has it, is the workspace locked by the
    // program that started it (a Mac has no flock command): held for the
    // script's life and given to none of the programs it starts that may
    // outlive it, so a start-up finds a workspace whose script has ended unlocked.
    const std::vector<std::string> lines{
        "#!/bin/sh",
        "set -eu",
        "umask 077",
        "target=" + shellQuoted(destination),
        "work=" + shellQuoted(update.workspace),
        "staged=\"$work/Moorwick.app\"",
        "backup=\"$work/Previous.app\"",
        "fail() {",
        "    " + command(failure) + " 9<&- || true",
        "    exit 1",
        "}",
        "count=0",
        "while /bin/kill -0 " + std::to_string(parentPID) + " 2>/dev/null; do",
        "    count=$((count + 1))",
        "    [ \"$count\" -le " + limit + " ] || exit 1",
        "    /bin/sleep 0.1 9<&-",
        "done",
        "[ ! -L \"$target\" ] && [ ! -L \"$staged\" ] && [ ! -e \"$backup\" ] || fail",
        "[ \"$(/usr/bin/stat -f '%d:%i' \"$target\")\" = " + shellQuoted(update.originalIdentity) + " ] || fail",
        "[ \"$(/usr/bin/stat -f '%d:%i' \"$staged\")\" = " + shellQuoted(update.stagedIdentity) + " ] || fail",
        // One atomic exchange puts the new bundle in place: at no moment, not
        // even across a kill or a power cut, is the destination missing or half there.
        exchange("$target", installArgument) + " || fail",
        // An exchange that reported success without swapping must not go on.
        "[ \"$(/usr/bin/stat -f '%d:%i' \"$target\")\" = " + shellQuoted(update.stagedIdentity) + " ] || fail",
        "if ! /bin/mv \"$staged\" \"$backup\"; then",
        "    " + exchange("$staged") + " || true",
        "    " + recoveryLine + " || true",
        "    fail",
        "fi",
        "if ! " + relaunchLine + "; then",
        "    # Preserve the failed new copy as well as restoring the original.",
        "    /bin/mv \"$backup\" \"$staged\" && " + exchange("$staged") + " || fail",
        "    " + recoveryLine + " || true",
        "    fail",
        "fi",
        "count=0",
        "while [ ! -f \"$work/launched\" ]; do",
        "    count=$((count + 1))",
        "    # A successful open request alone does not prove launch. Keep the backup on timeout.",
        "    [ \"$count\" -le " + limit + " ] || exit 0",
        "    /bin/sleep 0.1 9<&-",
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

    // The workspace as its preparation locked it, or, for an update known
    // only by its paths, opened and locked now; another script still running
    // on it holds the lock.
    std::optional<UniqueFd> opened;
    int folder = update.hold ? update.hold->fd : -1;
    if (folder < 0) {
        opened.emplace(::open(update.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        folder = opened->fd;
        if (folder < 0) throw posixError(errno, update.workspace);
    }
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0) throw posixError(errno, update.workspace);
    struct stat held {}, named {};
    if (::fstat(folder, &held) != 0) throw posixError(errno, update.workspace);
    if (::lstat(update.workspace.c_str(), &named) != 0) throw posixError(errno, update.workspace);
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) throw AppUpdateError(AppUpdateError::Case::changed);
    // The old bundle is in place (its identity was proved above), so none of
    // these can hold anything of it: a marker of an acknowledgement, a backup
    // or a mount point found now was planted, and would end the script's wait
    // early or make it refuse.
    for (const char* name : {"launched", "Previous.app", "mount"}) removeStray(folder, held.st_dev, name, update.workspace);

    // The unpacked bundle reaches the device before anything refers to it, so
    // that the exchange never puts a bundle in place whose files a power cut
    // would take back.
    DurableFileIO::syncTree(update.workspace + "/Moorwick.app");

    plist::Value receipt{plist::Dictionary{{"destination", update.destination}, {"version", update.version}}};
    DurableFile::write(receipt.serialize(plist::Format::binary), update.workspace + "/receipt.plist", 0600);
    const std::string scriptPath = update.workspace + "/install.sh";
    DurableFile::write(script(update, self), scriptPath, 0700);
    if (::chmod(scriptPath.c_str(), 0700) != 0) throw posixError(errno, scriptPath);

    const std::string logPath = update.workspace + "/install.log";
    ::unlink(logPath.c_str());
    const UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (log.fd < 0) throw posixError(errno, logPath);
    // The lock goes to the script with the descriptor.
    ChildProcess::Options options;
    options.captureOutput = false;
    options.captureError = false;
    options.outputDescriptor = log.fd;
    options.ownProcessGroup = false;
    options.ownSession = true;  // outlives the program and its group
    options.workingDirectory = folder;
    options.inheritedDescriptors = {{folder, 9}};
    return std::make_shared<ScriptProcess>(ChildProcess::start("/bin/sh", {scriptPath}, options));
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
        AppLogger::shared().logContext("更新启动确认失败，旧版本备份已保留", updateErrorDetails(e), LogLevel::error);
        return;
    }
    if (*receipt.string("destination") != bundlePath) return;
    if (info->string("CFBundleShortVersionString") != receipt.string("version")) return;
    try {
        DurableFile::write("", workspace + "/launched", 0600);
    } catch (const std::exception& e) {
        AppLogger::shared().logContext("更新启动确认失败，旧版本备份已保留", updateErrorDetails(e), LogLevel::error);
    }
}

}  // namespace AppUpdateInstaller

}  // namespace moorwick
