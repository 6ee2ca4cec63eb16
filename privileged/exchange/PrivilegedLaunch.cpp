/*
 * Runs one privileged launch from start to end on the calling thread: it makes a private folder,
 * writes the request into it, has the administrator runner start the executable as a privileged
 * mode, and turns the outcome into a return or an exception. The folder must exist before the
 * command and outlive it, because the ready, cancel and progress files pass through it. The
 * callbacks capture locals by reference, which stay valid while the runner's call blocks.
 */
#include "platform/portable/TextKey.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/portable/WorkFolderRemoval.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/plist/BinaryPropertyList.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/Whitespace.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::PrivilegedAppTransfer {
namespace {

constexpr int executableNotLoadable = 3584;

// Whether the privileged side has announced its start; set from the
// runner's callbacks, read when the outcome is logged.
class AtomicFlag {
public:
    void set() {
        std::lock_guard lock(lock_);
        value_ = true;
    }
    bool value() const {
        std::lock_guard lock(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

std::string boolText(bool value) { return value ? "true" : "false"; }

// Returns only once the whole request is written and closed, so the command started afterwards
// finds a complete file. Each failing step throws the same error with the path.
void writeRequestFile(const std::string& path, const std::string& bytes) {
    auto failure = [&] {
        return Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, "无法写入授权请求文件。").withPath(path);
    };
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) throw failure();
    // The privileged side accepts exactly 0600, whatever the umask made of it.
    if (::fchmod(fd.fd, 0600) != 0) throw failure();
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure too, or the loop could spin without advancing.
        if (n <= 0) throw failure();
        written += static_cast<size_t>(n);
    }
    // The close of a written file can be the first to report its failure.
    if (::close(std::exchange(fd.fd, -1)) != 0) throw failure();
}

// Removes the exchange folder with everything in it, also what root made
// there, on every way out of a launch.
struct ExchangeFolder {
    std::string path;
    ~ExchangeFolder() { work_folder::remove(path); }
};

// The text depends on the mode: after an app transfer the user reads that the copied files are
// kept and only the last step remains, after any other switch that the data in use is untouched.
std::string timeoutText(const std::string& argument) {
    if (argument == appTransferSwitch)
        return textKey("等待管理员授权超时。已复制的应用文件已保留，无需重新复制；请前往任务列表点击「处理异常 → "
               "重试处理」后输入密码完成最后一步。如未看到系统密码弹窗，请检查是否被其他窗口遮挡。");
    return textKey("等待管理员授权超时。当前使用的数据未受影响；请确认系统密码弹窗未被其他窗口遮挡后重试。");
}

// Only `text` is lowercased, so `needle` must already be in lower case: "permission denied" finds
// "Permission denied", but "Permission Denied" as the needle would find nothing.
bool containsIgnoringCase(const std::string& text, const std::string& needle) {
    return ascii_case::lowercased(text).find(needle) != std::string::npos;
}

}  // namespace

void authorizeEncoded(const std::function<plist::Value()>& encodeRequest, const std::string& argument,
                      const AuthorizedHandler& onAuthorized, const ProgressHandler& onProgress,
                      const LaunchSettings& settings) {
    // A lookup given in the settings decides alone, even when it answers nullopt; without one, the
    // running executable's own path is used.
    std::optional<std::string> executable =
        settings.executable ? settings.executable() : std::optional<std::string>(currentExecutablePath());
    if (!executable || executable->empty())
        throw Error(error_domain::cocoa, executableNotLoadable, "无法找到程序的可执行文件。");

    const std::string temporary =
        settings.temporaryDirectory.empty() ? user_paths::temporary() : settings.temporaryDirectory;
    const std::string folder =
        path_components::appending(temporary, std::string(exchange::folderPrefix) + uuid_text::random());
    // An existing name makes mkdir fail, so the folder is new. The privileged side insists on mode
    // 0700 exactly and on this user as its owner.
    if (::mkdir(folder.c_str(), 0700) != 0) throw lastPosixError(folder);
    // Made right after mkdir, so an exception from encoding or writing the request removes the
    // folder as well.
    ExchangeFolder removal{folder};

    const std::string requestPath = folder + "/" + exchange::requestFileName;
    const std::string readyPath = folder + "/" + exchange::readyMarkerName;
    const std::string cancelPath = folder + "/" + exchange::cancelMarkerName;
    const std::string progressPath = folder + "/" + exchange::progressFileName;
    writeRequestFile(requestPath, plist::binary::encode(encodeRequest()));

    AtomicFlag started;
    auto& logger = AppLogger::shared();
    AdministratorAuthorization::Options options;
    options.passwordWaitTimeout = settings.passwordWaitTimeout;
    options.postAuthorizationCancelGrace = 3;
    options.readyMarkerPath = readyPath;
    options.cancelMarkerPath = cancelPath;
    // The flag is set first, so the outcome logs can tell a run that ended before the privileged
    // side announced itself from one that failed during its work.
    options.onAuthorized = [&] {
        started.set();
        logger.logContext("已获得管理员授权，特权操作已启动",
                          {{"argument", argument},
                           {"app_management_permission",
                            AppManagementPermission::caseName(AppManagementPermission::currentState())}},
                          LogLevel::info);
        if (onAuthorized) onAuthorized();
    };
    options.progressPath = progressPath;
    if (onProgress)
        options.onProgress = [&](const std::string& bytes) {
            // Bytes that do not decode are dropped, and the handler simply waits for the next
            // record.
            if (auto update = ProgressUpdate::decode(bytes)) onProgress(*update);
        };
    options.requestsUserAttention = true;

    // With the program itself these make the four entries the privileged side demands, in this
    // order: program, switch, request path and the user's id in decimal, such as 501.
    const std::string command =
        DiskUtility::shellCommandLine(*executable, {argument, requestPath, std::to_string(::getuid())});
    auto outcomeDetails = [&] {
        return LogDetails{{"argument", argument},
                          {"authorized_started", boolText(started.value())},
                          {"app_management_permission",
                           AppManagementPermission::caseName(AppManagementPermission::currentState())}};
    };
    const AdministratorAuthorization& runner = settings.runner ? *settings.runner : AdministratorAuthorization::shared();
    ShellCommandResult result;
    try {
        result = runner.run(command, options);
    } catch (const DiskUtilityFailure& failure) {
        if (failure.failureCase() != DiskUtilityFailure::Case::administratorPromptCancelled) throw;
        logger.logContext("用户取消了管理员授权弹窗", outcomeDetails(), LogLevel::warn);
        throw CancellationError::administratorDeclined();
    } catch (const Error& error) {
        // An error that does not stand for a cancellation passes on unchanged, without a log line
        // here.
        if (!CancellationError::matches(error)) throw;
        logger.logContext("任务取消中断了管理员授权流程", outcomeDetails(), LogLevel::warn);
        throw CancellationError();
    }
    // Tested before the status, so a timed-out run is neither taken for a success nor reported by
    // its exit status.
    if (result.timedOut) {
        logger.logContext("等待管理员授权超时", outcomeDetails(), LogLevel::warn);
        throw Error(errorDomain, passwordTimeoutCode, timeoutText(argument));
    }
    if (result.status == 0) {
        logger.logContext("特权操作执行完成",
                          {{"argument", argument}, {"authorized_started", boolText(started.value())}}, LogLevel::info);
        return;
    }
    const std::string stderrText = whitespace::trimmed(result.stderrText());
    // Read once, so the log line and the hint in the error text rest on the same answer.
    const auto state = AppManagementPermission::currentState();
    logger.logContext("特权操作执行失败",
                      {{"argument", argument},
                       {"exit_status", std::to_string(result.status)},
                       {"authorized_started", boolText(started.value())},
                       {"app_management_permission", AppManagementPermission::caseName(state)},
                       {"stderr", stderrText}},
                      LogLevel::error);
    throw Error(errorDomain, result.status, formattedAuthorizationFailure(stderrText, state));
}

// The two English phrases match in any letter case, the other words only exactly. With "rm:
// Permission denied", the states denied and unknown both give that text, a line break and the
// hint; granted gives the text alone.
std::string formattedAuthorizationFailure(const std::string& rawError, AppManagementPermission::State state) {
    const bool refusal = containsIgnoringCase(rawError, "permission denied") ||
                         containsIgnoringCase(rawError, "operation not permitted") ||
                         rawError.find("权限被拒绝") != std::string::npos ||
                         rawError.find("不允许") != std::string::npos ||
                         rawError.find("EACCES") != std::string::npos || rawError.find("EPERM") != std::string::npos;
    if (!refusal || state == AppManagementPermission::State::granted) return rawError;
    const std::string hint = localized("请在「系统设置 → 隐私与安全性 → App 管理」中为 Moorwick 开启权限后重试。");
    return rawError.empty() ? hint : rawError + "\n" + hint;
}

}  // namespace moorwick::PrivilegedAppTransfer
