/*
 * Installs, reloads, suspends and removes launch agents through launchctl, and tells what a job
 * runs and whether a path is a lasting place to run from. configureAgent takes its commands, the
 * writing and the waiting as callbacks, while suspendAgent falls back to runLaunchctl when given
 * none. The built-in runner goes through runWithinLimit, where -1 means that no usable answer
 * came. No job state is kept here: launchctl print is asked again whenever the outcome of a
 * command has to be confirmed.
 */
#include "core/agents/LaunchAgentTools.hpp"

#include "platform/codesigning/StaticCode.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/processes/ChildProcess.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/ApplicationsFolder.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace moorwick {

namespace {

using AgentInstallError = LaunchAgentTools::InstallError;

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137. -1 stands
// for an unknown status and can't collide with a real exit code.
int exitStatusOf(ChildProcess& child) {
    if (!child.statusKnown()) return -1;
    const int status = child.waitStatus();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Judges by the text of the path alone and expects it standardized; links are the business of
// isTemporaryLocation.
bool temporaryByItself(const std::string& standardized) {
    const std::string lower = ascii_case::lowercased(standardized);
    for (const char* root : {"/tmp", "/private/tmp", "/var/tmp", "/private/var/tmp", "/var/folders", "/private/var/folders"}) {
        const std::string prefix = root;
        // The slash is part of the comparison, so "/tmp/A.app" matches and "/tmpfiles/A.app"
        // doesn't.
        if (lower == prefix || lower.rfind(prefix + "/", 0) == 0) return true;
    }
    if (LaunchAgentTools::isTranslocated(standardized)) return true;
    const auto parts = path_components::components(lower);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "deriveddata" || parts[i] == ".build") return true;
        // A folder named build isn't enough; the next part has to look like build output.
        // "/work/build/Release/A.app" counts, "/work/build/A.app" doesn't.
        if (parts[i] == "build" && i + 1 < parts.size()) {
            const std::string& next = parts[i + 1];
            if (next == "products" || next == "debug" || next == "release" || next.rfind("debug-", 0) == 0 ||
                next.rfind("release-", 0) == 0)
                return true;
        }
    }
    return false;
}

// A decimal 32-bit signed integer: an optional sign and digits, nothing else.
std::optional<int32_t> decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so the 64-bit value can't overflow however long the text is.
        // The extra 1 lets 2147483648 through, which is valid only with a minus sign; the range
        // check below rejects it without one.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace

// ---- InstallError

const char* AgentInstallError::sourceText(Case c) {
    switch (c) {
        case Case::launchAgentLoadFailed:
            return textKey("LaunchAgent 加载失败");
        case Case::temporaryLocation:
            return textKey("Moorwick 当前从临时位置运行，无法设置登录后自动挂载。请把 Moorwick 拖到「应用程序」文件夹，再从那里打开。");
    }
    return "";
}

AgentInstallError::InstallError(Case c) : Error(domain, static_cast<int>(c), sourceText(c)), case_(c) {}

// ---- Names

std::string LaunchAgentTools::userDomain() { return "gui/" + std::to_string(::getuid()); }

// For user 501 and the label "x" this gives "gui/501/x".
std::string LaunchAgentTools::serviceTarget(const std::string& serviceLabel) {
    return userDomain() + "/" + serviceLabel;
}

std::string LaunchAgentTools::definitionPath() {
    return path_components::appending(user_paths::home(), definitionRelativePath);
}

// ---- The install-and-reload sequence

bool LaunchAgentTools::configureAgent(bool definitionMatches, const Write& writeDefinition, const Run& run,
                                                  const std::string& serviceLabel,
                                                  const std::optional<std::string>& definitionFile, bool forceReload,
                                                  std::optional<int32_t> previousPID, const WaitForExit& waitForExit) {
    // Returns true after a reload and false if the loaded job could stay. The steps depend on
    // their order: enable, unload, wait for the old process, write, load, confirm.
    const std::string file = definitionFile ? *definitionFile : definitionPath();
    const std::string target = serviceTarget(serviceLabel);
    // Comes first because launchd refuses to bootstrap a service that is disabled.
    if (run({"enable", target}) != 0) throw AgentInstallError(AgentInstallError::Case::launchAgentLoadFailed);
    // The job is left alone only if its definition matches, no reload is forced and launchd has it
    // loaded. Otherwise it is unloaded next; that result is ignored, since a job that isn't loaded
    // makes the command fail too.
    if (definitionMatches && !forceReload && run({"print", target}) == 0) return false;
    (void)run({"bootout", target});
    // Waits so that the old process and the new one don't run side by side.
    if (previousPID) {
        if (waitForExit) waitForExit(*previousPID);
        else waitForProcessExit(*previousPID);
    }
    // The file changes only once the unloading has been tried; the early return above leaves it
    // untouched.
    writeDefinition();
    // The older load command is tried only when bootstrap fails.
    if (run({"bootstrap", userDomain(), file}) != 0 && run({"load", file}) != 0)
        throw AgentInstallError(AgentInstallError::Case::launchAgentLoadFailed);
    // A zero status from the load isn't taken as proof; launchd must also know the service
    // afterwards.
    if (run({"print", target}) != 0) throw AgentInstallError(AgentInstallError::Case::launchAgentLoadFailed);
    return true;
}

void LaunchAgentTools::waitForProcessExit(int32_t pid) {
    // kill gives 0 and negative numbers a meaning of their own, as process groups, so they are no
    // process to wait for.
    if (pid <= 0) return;
    // Running out of time is no error: after 3 seconds the method simply returns and the caller
    // goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        // Only ESRCH proves that the process is gone; EPERM would mean that it exists under
        // another user.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

void LaunchAgentTools::writeDefinition(const std::string& definitionPath, const std::string& bytes) {
    user_paths::createDirectories(path_components::parent(definitionPath));
    struct stat st {};
    // A link at the path is removed first, so that the definition doesn't end up in the file it
    // leads to. If it vanished in the meantime, that is fine too.
    if (::lstat(definitionPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(definitionPath.c_str()) != 0 &&
        errno != ENOENT)
        throw lastPosixError(definitionPath);
    DurableFile::write(bytes, definitionPath, 0644);
}

void LaunchAgentTools::removeAgent(const std::string& serviceLabel, const std::string& definitionFile,
                                               const Run& run) {
    // Throws if the job can't be unloaded, so the definition isn't deleted while the job may still
    // be loaded. A definition already gone is no failure.
    suspendAgent(serviceLabel, run);
    if (::unlink(definitionFile.c_str()) != 0 && errno != ENOENT) throw lastPosixError(definitionFile);
}

// True means that a loaded job is gone now, false that none was loaded, so a caller can tell
// whether there is something to resume.
bool LaunchAgentTools::suspendAgent(const std::string& serviceLabel, const Run& given) {
    const Run run = given ? given : Run(runLaunchctl);
    const std::string target = serviceTarget(serviceLabel);
    const int printed = run({"print", target});
    if (printed == notLoadedStatus) return false;
    // Any other status, including the -1 of a run without an answer, leaves open whether the job
    // is loaded.
    if (printed != 0) throw AgentInstallError(AgentInstallError::Case::launchAgentLoadFailed);
    if (run({"bootout", target}) == 0) return true;
    // The job may have ended between the two commands, so a failed bootout is accepted once
    // launchd no longer knows the service.
    if (run({"print", target}) == notLoadedStatus) return true;
    throw AgentInstallError(AgentInstallError::Case::launchAgentLoadFailed);
}

// ---- launchctl

int LaunchAgentTools::runLaunchctl(const std::vector<std::string>& arguments) {
    return runWithinLimit(arguments, launchctlPath, launchctlTimeLimit);
}

int LaunchAgentTools::runWithinLimit(const std::vector<std::string>& arguments, const std::string& program,
                                                 double timeLimit,
                                               const std::function<void(const char* bytes, size_t length)>& onOutput) {
    ChildProcess::Options options;
    // Output is captured only if someone receives it.
    options.captureOutput = static_cast<bool>(onOutput);
    options.captureError = false;
    try {
        ChildProcess child = ChildProcess::start(program, arguments, options);
        // A negative limit counts as 0, so the deadline is never in the past from the start.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, timeLimit)));
        bool stopped = false;
        ChildProcess::Supervision supervision;
        supervision.onOutput = onOutput;
        supervision.checkInterval = 0.1;
        supervision.killAfter = 2;
        supervision.giveUpAfter = 5;
        // Once stopped is true it stays true, so later checks give the same answer and the status
        // is dropped below.
        supervision.check = [&](bool stopRequested) {
            if (!stopRequested && std::chrono::steady_clock::now() >= deadline) stopped = true;
            return stopped;
        };
        child.supervise(supervision);
        // A run stopped at its limit says nothing of what launchd did.
        if (stopped) return -1;
        return exitStatusOf(child);
    } catch (const Error&) {
        // A program that can't be started gives -1 as well, so callers handle a single kind of
        // failure.
        return -1;
    }
}

std::optional<int32_t> LaunchAgentTools::runningServicePID(const std::string& serviceLabel) {
    std::string output;
    const int status = runWithinLimit({"print", serviceTarget(serviceLabel)}, launchctlPath, launchctlTimeLimit,
                                    [&](const char* bytes, size_t length) { output.append(bytes, length); });
    // Output of a failed or stopped run may be incomplete, so it isn't parsed.
    if (status != 0) return std::nullopt;
    if (!utf8_text::isValid(output)) return std::nullopt;
    return parseServicePID(output);
}

std::optional<int32_t> LaunchAgentTools::parseServicePID(const std::string& printed) {
    for (const auto& raw : whitespace::lines(printed)) {
        const std::string line = whitespace::trimmed(raw);
        // The prefix "pid = " is 6 characters long: "pid = 412" gives 412. A line with 0, a
        // negative number or other text is passed over and the search goes on.
        if (line.rfind("pid = ", 0) == 0)
            if (auto value = decimal(whitespace::trimmed(line.substr(6))); value && *value > 0) return value;
    }
    return std::nullopt;
}

std::optional<std::string> LaunchAgentTools::recordedExecutablePath(const std::string& definitionBytes) {
    const auto parsed = plist::Value::tryParse(definitionBytes);
    if (!parsed || !parsed->isDictionary()) return std::nullopt;
    const plist::Value* arguments = parsed->find("ProgramArguments");
    const plist::Array* array = arguments ? arguments->arrayValue() : nullptr;
    if (!array || array->empty()) return std::nullopt;
    // One item that isn't a string makes the whole list unusable, even if the first one is a path.
    for (const auto& item : *array)
        if (!item.isString()) return std::nullopt;
    return *array->front().stringValue();
}

std::optional<std::string> LaunchAgentTools::executableSignatureIdentity(const std::string& executablePath) {
    std::optional<codesigning::StaticCode> code;
    if (codesigning::StaticCode::create(executablePath, code) != codesigning::status::ok || !code) return std::nullopt;
    codesigning::StaticCode::SigningInformation information;
    // An unsigned executable has no identity; an empty result therefore must not be read as a
    // match between two files.
    if (code->signingInformation(information) != codesigning::status::ok || !information.isSigned ||
        information.cdhash.empty())
        return std::nullopt;
    // The code directory hash changes with the signed code, so a rebuilt executable gets another
    // identity. Lower case makes the text comparable.
    return ascii_case::lowercased(information.cdhash);
}

// ---- Where the program runs from

bool LaunchAgentTools::isInApplicationsFolder(const std::string& bundlePath,
                                                          const std::string& homeDirectory) {
    return applications_folder::contains(bundlePath, homeDirectory);
}

bool LaunchAgentTools::runsFromApplicationsFolder() {
    const auto bundle = currentBundlePath();
    // Both paths are resolved, since a link in only one of them would make the home folder's own
    // Applications folder look foreign.
    return bundle && isInApplicationsFolder(path_components::resolvingExistingSymlinks(*bundle),
                                            path_components::resolvingExistingSymlinks(user_paths::home()));
}

bool LaunchAgentTools::isTranslocated(const std::string& path) {
    // Whole path parts are compared, so a name that merely contains the word doesn't count.
    for (const auto& part : path_components::components(volume_facts::standardizedPath(path)))
        if (ascii_case::lowercased(part) == "apptranslocation") return true;
    return false;
}

bool LaunchAgentTools::isTemporaryLocation(
    const std::string& path, const std::function<std::string(const std::string&)>& resolveSymlinks) {
    const std::string standardized = volume_facts::standardizedPath(path);
    // The path as given is judged first, so a temporary place is found even without a resolver.
    if (temporaryByItself(standardized)) return true;
    if (!resolveSymlinks) return false;
    const std::string resolved = resolveSymlinks(standardized);
    // Catches a link in a lasting place: "/Applications/A.app" leading to "/tmp/A.app" passes the
    // first test and is found here. An empty answer from the resolver counts as no finding.
    return !resolved.empty() && temporaryByItself(volume_facts::standardizedPath(resolved));
}

}  // namespace moorwick
