/*
 * Runs disk commands as the ordinary user and, when the output shows a refusal for lack of rights,
 * once more as administrator. run() makes and judges the first attempt and hands only privilege
 * failures to privilegedRetry(), whose outcome is final; runPlist() builds on run() and turns the
 * output into a dictionary. Both attempts are logged before they are judged, so a command that
 * fails or times out still leaves its output in the log.
 */
#include "core/volumes/DiskUtility.hpp"

#include "core/log/AppLogger.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Whitespace.hpp"

#include <algorithm>
#include <cctype>

namespace moorwick {
namespace {

// Only ASCII letters are folded, which is enough for the English phrases searched for here.
bool containsIgnoringCase(const std::string& text, const std::string& needle) {
    return ascii_case::lowercased(text).find(ascii_case::lowercased(needle)) != std::string::npos;
}

// Made for logs and error texts, not for running: words are joined without quotes.
// "/usr/sbin/diskutil" with "list" and "-plist" becomes "diskutil list -plist".
std::string commandLabel(const std::string& executable, const std::vector<std::string>& arguments) {
    auto slash = executable.find_last_of('/');
    std::string label = slash == std::string::npos ? executable : executable.substr(slash + 1);
    label += " ";
    for (size_t i = 0; i < arguments.size(); ++i) label += (i ? " " : "") + arguments[i];
    return label;
}

// Both streams are joined because a tool may report a refusal on either one.
std::string combinedOutput(const ShellCommandResult& r) { return whitespace::trimmed(r.stdoutText() + "\n" + r.stderrText()); }

// The first `count` characters (code points) of UTF-8 text.
std::string prefixCharacters(const std::string& text, size_t count) {
    // The lead byte gives the length of each character, so valid text is never cut inside one:
    // with a count of 1, "é1" advances 2 bytes and yields "é". The min stops a truncated last
    // character from running past the end.
    size_t i = 0, seen = 0;
    while (i < text.size() && seen < count) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        i = std::min(text.size(), i + len);
        ++seen;
    }
    return text.substr(0, i);
}

bool hasElement(const std::vector<std::string>& v, const std::string& e) {
    return std::find(v.begin(), v.end(), e) != v.end();
}

}  // namespace

DiskUtility::AdministratorRunner DiskUtility::defaultAdministratorRunner() {
    return [](const std::string& executable, const std::vector<std::string>& arguments) {
        AdministratorAuthorization::Options options;
        options.passwordWaitTimeout = 180;
        options.postAuthorizationCancelGrace = 3;
        options.requestsUserAttention = true;
        return runWithAdministratorPrivileges(executable, arguments, options);
    };
}

// A null runner is replaced by a ProcessCommandRunner, but an empty administratorRunner is kept as
// it is and makes privilegedRetry() refuse instead of asking for rights.
DiskUtility::DiskUtility(std::shared_ptr<ShellCommandRunning> runner, double commandTimeout,
                         InventorySource ejectionInventory, AdministratorRunner administratorRunner)
    : runner_(runner ? std::move(runner) : std::make_shared<ProcessCommandRunner>()),
      commandTimeout_(commandTimeout),
      ejectionInventoryOverride_(std::move(ejectionInventory)),
      administratorRunner_(std::move(administratorRunner)) {}

bool DiskUtility::indicatesPrivilegeFailure(const std::string& text) {
    return text.find("kDAReturnNotPrivileged") != std::string::npos ||
           containsIgnoringCase(text, "not allowed by the invoking user") || containsIgnoringCase(text, "Not privileged");
}

// Within single quotes a shell treats everything as plain text except the quote itself, which is
// closed, escaped and reopened: a'b becomes 'a'\''b'. Spaces, dollar signs and semicolons in a
// volume name therefore stay part of their word.
std::string DiskUtility::shellCommandLine(const std::string& executable, const std::vector<std::string>& arguments) {
    auto quote = [](const std::string& word) {
        std::string out = "'";
        for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    std::string line = quote(executable);
    for (const auto& a : arguments) line += " " + quote(a);
    return line;
}

ShellCommandResult DiskUtility::runWithAdministratorPrivileges(const std::string& executable,
                                                               const std::vector<std::string>& arguments,
                                                               const AdministratorAuthorization::Options& options) {
    return AdministratorAuthorization::shared().run(shellCommandLine(executable, arguments), options);
}

// Returns only a result with status 0; a timeout, an ordinary failure and a final privilege
// failure are thrown. If beforeAttempt throws, the command is not started.
ShellCommandResult DiskUtility::run(const std::vector<std::string>& arguments, const std::string& executable,
                                    const std::function<void()>& beforeAttempt,
                                    const AdministratorFallback& administratorFallback) const {
    // One ordinary attempt, logged.
    std::string label = commandLabel(executable, arguments);
    if (beforeAttempt) beforeAttempt();
    ShellCommandResult result = runner_->run(executable, arguments, commandTimeout_);
    std::string combined = combinedOutput(result);
    // A successful -plist query logs just its size, since the whole property list would flood the
    // log; everything else logs up to 2000 characters of output.
    if (result.status == 0 && !result.timedOut && hasElement(arguments, "-plist")) {
        AppLogger::shared().logContext("磁盘查询命令执行完成",
                                       {{"command", label},
                                        {"status", "0"},
                                        {"output_bytes", std::to_string(result.standardOutput.size())}},
                                       LogLevel::trace);
    } else {
        AppLogger::shared().logContext("磁盘命令执行完成",
                                       {{"command", label},
                                        {"status", std::to_string(result.status)},
                                        {"timed_out", result.timedOut ? "true" : "false"},
                                        {"output", prefixCharacters(combined, 2000)}},
                                       LogLevel::diag);
    }
    // Judge the attempt.
    if (result.timedOut) throw DiskUtilityFailure::timedOut(label);
    // The timeout was ruled out first, so a status of 0 from a command that was cut off does not
    // count as success.
    if (result.status == 0) return result;
    // The mount tool gets a wider test: status 77 and the two general permission texts also lead
    // to the retry. From another executable those signs alone remain an ordinary failure.
    bool privilegeProblem = indicatesPrivilegeFailure(combined);
    if (executable == mountPath)
        privilegeProblem = privilegeProblem || result.status == 77 ||
                           containsIgnoringCase(combined, "Operation not permitted") ||
                           containsIgnoringCase(combined, "Permission denied");
    if (!privilegeProblem) throw DiskUtilityFailure::commandFailed(label, combined);
    return privilegedRetry(label, executable, arguments, beforeAttempt, administratorFallback);
}

ShellCommandResult DiskUtility::privilegedRetry(const std::string& label, const std::string& executable,
                                                const std::vector<std::string>& arguments,
                                                const std::function<void()>& beforeAttempt,
                                                const AdministratorFallback& administratorFallback) const {
    // At most one attempt with administrator rights.
    if (TaskContext::isTaskCancelled()) throw CancellationError();
    // Cancellation is checked before this, so a cancelled task does not bring up a request for
    // administrator rights.
    if (!administratorRunner_) {
        AppLogger::shared().logContext("磁盘命令需要管理员权限，但当前环境无法提权", {{"command", label}}, LogLevel::warn);
        throw DiskUtilityFailure::privilegeRequired(label);
    }
    AppLogger::shared().logContext("磁盘命令被权限检查拒绝，改用管理员权限重试", {{"command", label}}, LogLevel::warn);
    // Called again because the first call spoke only for the first attempt, and conditions may
    // have changed since.
    if (beforeAttempt) beforeAttempt();
    // A given fallback receives the runner and decides itself what to run with it; its result is
    // judged like that of the plain command.
    ShellCommandResult privileged = administratorFallback ? administratorFallback(administratorRunner_)
                                                          : administratorRunner_(executable, arguments);
    std::string combined = combinedOutput(privileged);
    AppLogger::shared().logContext("磁盘命令（管理员权限）执行完成",
                                   {{"command", label},
                                    {"status", std::to_string(privileged.status)},
                                    {"output", prefixCharacters(combined, 2000)}},
                                   LogLevel::diag);
    if (privileged.timedOut) throw DiskUtilityFailure::timedOut(label);
    // A second refusal for lack of rights also ends here as commandFailed, so there is no loop of
    // retries.
    if (privileged.status != 0) throw DiskUtilityFailure::commandFailed(label, combined);
    return privileged;
}

plist::Dictionary DiskUtility::runPlist(const std::vector<std::string>& arguments) const {
    ShellCommandResult result = run(arguments, diskutilPath);
    // Only standard output is parsed, so warnings on the error stream cannot spoil the property
    // list. The dictionary is returned as a copy because value ends with this statement.
    if (auto value = plist::Value::tryParse(result.standardOutput))
        if (const plist::Dictionary* dict = value->dictionaryValue()) return *dict;
    // Reached when the command succeeded but its output is no property list, or one whose top
    // level is not a dictionary.
    std::string command = "diskutil";
    for (const auto& a : arguments) command += " " + a;
    throw DiskUtilityFailure::unexpectedOutput(command, combinedOutput(result));
}

}  // namespace moorwick
