/*
 * Holds the groundwork for portal changes: admission, the running check, volume lookup and
 * registration with Launch Services. A change first takes its turn with the coordinator shared by
 * the whole process, then the operation lock of the transfer store; the PortalChange it gets holds
 * both and gives them back when released or destroyed. Collaborators come in through Options, with
 * defaults for those left out. Admission failures are thrown, while failures of the registration
 * tool are only logged.
 */
#include "apps/relocation/AppMigrationService.hpp"

#include "apps/relocation/ApplicationListing.hpp"
#include "apps/relocation/RelocationIntegration.hpp"
#include "apps/transfer/AppTransferError.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <thread>

namespace moorwick {
namespace {

constexpr const char* kLaunchServicesRegister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
constexpr const char* kLockBusy = textKey("其他操作正在使用应用记录，请稍后重试。");

struct KindNames {
    AppMigrationService::LocalPortalKind kind;
    const char* raw;
    const char* log;
};

// Read in both directions: by kind for the two names and by raw name in portalKind. The raw names
// must stay distinct, and a kind without a row could never be returned by portalKind.
constexpr KindNames kKindNames[] = {
    {AppMigrationService::LocalPortalKind::wholeAppSymlink, "wholeAppSymlink", "whole_app_symlink"},
    {AppMigrationService::LocalPortalKind::deepContentsWrapper, "deepContentsWrapper", "deep_contents_wrapper"},
    {AppMigrationService::LocalPortalKind::stubPortal, "stubPortal", "stub_portal"},
    {AppMigrationService::LocalPortalKind::folderMirror, "folderMirror", "folder_mirror"},
    {AppMigrationService::LocalPortalKind::transparentHybrid, "transparentHybrid", "transparent_hybrid"},
};

// Prefers the lock's own reason for refusing; a missing or empty one falls back to the general
// busy message.
std::string lockRefusal(const OperationLock& lock) {
    auto text = lock.lastAdmissionFailure();
    return text && !text->empty() ? *text : std::string(kLockBusy);
}

// Any standard exception, timeout or non-zero exit ends as a warning, so callers carry on and
// cannot tell whether registration worked. The path serves only the log, where the message names
// its last component.
void runRegisterTool(const std::vector<std::string>& arguments, const LogText& failureMessage,
                     const std::string& path) {
    ShellCommandResult result;
    try {
        result = ProcessCommandRunner().run(kLaunchServicesRegister, arguments, AppMigrationService::toolTimeLimitSeconds());
    } catch (const std::exception& e) {
        AppLogger::shared().logContext(failureMessage + log_text::path(path_components::lastComponent(path)),
                                       AppLogger::errorDetails(AppMigrationService::asError(e), "error"), LogLevel::warn);
        return;
    }
    if (result.timedOut) {
        // A hung registration must not hold every portal change; the portal
        // itself is in place, the system finds it again on its own.
        AppLogger::shared().log(failureMessage + log_text::path(path_components::lastComponent(path)), LogLevel::warn);
        return;
    }
    if (result.status != 0) AppLogger::shared().log("lsregister 退出码: " + log_text::number(result.status), LogLevel::warn);
}

}  // namespace

const char* AppMigrationService::rawValue(LocalPortalKind kind) {
    for (const auto& names : kKindNames)
        if (names.kind == kind) return names.raw;
    return "";
}

const char* AppMigrationService::logName(LocalPortalKind kind) {
    for (const auto& names : kKindNames)
        if (names.kind == kind) return names.log;
    return "";
}

std::optional<AppMigrationService::LocalPortalKind> AppMigrationService::portalKind(const std::string& raw) {
    // Matches the raw name exactly: "stubPortal" is found, while the log name "stub_portal" gives
    // nothing.
    for (const auto& names : kKindNames)
        if (raw == names.raw) return names.kind;
    return std::nullopt;
}

AppMigrationService::AppMigrationService() : AppMigrationService(Options{}) {}

// A transfer store passed in is kept by pointer, not copied, so it must outlive the service. The
// Homebrew routing is taken from the current integration here, once; a later change of the
// integration does not reach an existing service.
AppMigrationService::AppMigrationService(Options options)
    : updaterCacheDirectory_(options.updaterCacheDirectory ? *options.updaterCacheDirectory
                                                           : user_paths::library() + "/Caches"),
      dockShortcutUpdater_(std::move(options.dockShortcutUpdater)),
      dockShortcutRetryUpdater_(std::move(options.dockShortcutRetryUpdater)),
      runningApplications_(std::move(options.runningApplications)),
      transferStore_(options.transferStore ? options.transferStore : &AppTransferStore::shared()),
      signatureFacts_(options.signatureFacts.isEmpty() ? AppTransferSignatureFacts::over(SignatureFactStore(std::nullopt),
                                                                                         SignatureOperationStore(std::nullopt))
                                                       : std::move(options.signatureFacts)),
      transferHooks_(options.transferHooks ? std::move(*options.transferHooks) : AppTransferHooks::defaults()),
      homebrewRouting_(options.homebrewRouting ? std::move(*options.homebrewRouting)
                                               : RelocationIntegration::current().homebrewRouting),
      writerAdmissionCheck_(std::move(options.writerAdmissionCheck)),
      administrator_(std::move(options.administrator)) {
    // Gives requireNotRunning a function it can call without testing for an empty one.
    if (!runningApplications_) runningApplications_ = [] { return AppRunningState::workspaceApplications(); };
}

AppMigrationService::DockUpdater AppMigrationService::effectiveDockUpdater(bool retrying) const {
    // A missing retry updater does not fall back to the ordinary one set in the options; it goes
    // on to the integration.
    if (const DockUpdater& own = retrying ? dockShortcutRetryUpdater_ : dockShortcutUpdater_) return own;
    // Looked up on each call, so an integration installed after construction is still used. With
    // none, the result is an empty function, which callers must test before calling.
    auto redirect = RelocationIntegration::current().redirectDockShortcuts;
    if (!redirect) return {};
    return [redirect, retrying](const std::string& from, const std::string& to) { return redirect(from, to, retrying); };
}

double AppMigrationService::toolTimeLimitSeconds() {
    if (const char* text = std::getenv("MOORWICK_TOOL_TIME_LIMIT"); text && *text) {
        char* end = nullptr;
        double seconds = std::strtod(text, &end);
        // The whole text must be a positive number: "30" gives 30 seconds, while "30s", "0" and
        // "-5" fall back to 120.
        if (end && *end == '\0' && seconds > 0) return seconds;
    }
    return 120;
}

// --- Admission ---------------------------------------------------------------------

PortalMutationCoordinator& AppMigrationService::mutationCoordinator() {
    // Never destroyed: a portal change may still end while the process exits.
    static auto* coordinator = new PortalMutationCoordinator();
    return *coordinator;
}

// Clearing held_ in the source keeps its destructor from ending the coordinator's turn a second
// time.
AppMigrationService::PortalChange::PortalChange(PortalChange&& other) noexcept
    : lock_(std::move(other.lock_)), held_(std::exchange(other.held_, false)) {}

AppMigrationService::PortalChange::~PortalChange() { release(); }

void AppMigrationService::PortalChange::release() {
    if (!held_) return;
    // Cleared first, which makes a second call, such as the destructor's after an explicit
    // release, do nothing.
    held_ = false;
    // The lock goes before the turn, so the next change in this process does not find it still
    // held by this one.
    if (lock_) lock_->release();
    mutationCoordinator().end();
}

AppMigrationService::PortalChange AppMigrationService::beginPortalChangeSynchronously(const std::string& path,
                                                                                   bool waitForOtherProcesses) const {
    mutationCoordinator().beginSynchronously();
    try {
        return PortalChange(waitForOtherProcesses ? waitForOperationLock(path) : acquireOperationLock(path));
    } catch (...) {
        // No PortalChange exists yet to give the turn back, so a refused lock must do it here;
        // otherwise later changes in this process would wait for a turn that never ends.
        mutationCoordinator().end();
        throw;
    }
}

AppMigrationService::PortalChange AppMigrationService::beginPortalChange(const std::string& path) const {
    mutationCoordinator().begin();
    try {
        // Inside the try because the turn is already taken: a task cancelled while it waited must
        // still hand it on.
        TaskContext::checkCancellation();
        return PortalChange(waitForOperationLock(path));
    } catch (...) {
        mutationCoordinator().end();
        throw;
    }
}

// Tries once and throws at once if refused; waitForOperationLock is the patient form.
std::unique_ptr<OperationLock> AppMigrationService::acquireOperationLock(const std::string& path) const {
    auto lock = std::make_unique<OperationLock>(transferStore_->operationLockPath(), writerAdmissionCheck_);
    if (lock->tryAcquire()) return lock;
    throw AppTransferError(lockRefusal(*lock), path);
}

std::unique_ptr<OperationLock> AppMigrationService::waitForOperationLock(const std::string& path) const {
    auto lock = std::make_unique<OperationLock>(transferStore_->operationLockPath(), writerAdmissionCheck_);
    // A steady clock keeps the limit at 15 seconds even if the system time is changed. With pauses
    // of 100 ms that allows about 150 tries, and at least one is made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        if (lock->tryAcquire()) return lock;
        auto admission = lock->lastAdmissionFailure();
        // A refusal that states a reason ends the wait at once; only a refusal without one is
        // worth retrying.
        if (admission && !admission->empty()) break;
        // Cancellation also ends in the AppTransferError below, not in a cancellation error of its
        // own.
        if (TaskContext::isTaskCancelled()) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw AppTransferError(lockRefusal(*lock), path);
}

Error AppMigrationService::asError(const std::exception& e) {
    // Returned by value as a plain Error: a JSONDecodingError keeps its domain, code and
    // description but loses its derived type. Other exceptions get the general write error with
    // their what() text.
    if (auto* error = dynamic_cast<const Error*>(&e)) return *error;
    return Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, e.what());
}

// Nothing is returned, so a refusal can reach the caller only as an exception. A check given in
// the options replaces the standard one completely.
void AppMigrationService::recheckWriterAdmission() const {
    if (writerAdmissionCheck_) {
        writerAdmissionCheck_();
        return;
    }
    WriterAdmission::recheck(path_components::parent(transferStore_->directoryPath()));
}

// --- Shared steps ----------------------------------------------------------------------

std::string AppMigrationService::volumeRoot(const std::string& path) {
    const std::string standardized = volume_facts::standardizedPath(path);
    std::vector<std::string> components;
    std::stringstream parts(standardized);
    for (std::string part; std::getline(parts, part, '/');)
        if (!part.empty()) components.push_back(part);
    // Stops one short of the end because the volume name is the next component.
    // "/Volumes/Disk/Apps/A.app" gives "/Volumes/Disk"; "/Volumes" alone, or a path without that
    // component, comes back standardized.
    for (size_t i = 0; i + 1 < components.size(); ++i)
        if (components[i] == "Volumes") return "/Volumes/" + components[i + 1];
    return standardized;
}

void AppMigrationService::requireNotRunning(const AppItem& app) const {
    std::vector<std::string> urls{app.path};
    // For these the applications inside count as well, since moving the folder would move a
    // running one along with it.
    if (app.isFolder || app.containerKind == AppContainerKind::singleAppContainer) {
        for (const auto& name : application_listing::applicationNames(app.path))
            urls.push_back(path_components::appending(app.path, name));
    }
    // Taken once, so every path is judged against the same moment. It says nothing about an
    // application started afterwards.
    const AppRunningState::Snapshot snapshot(runningApplications_());
    for (const auto& url : urls)
        if (AppRunningState::isRunning(url, snapshot)) throw BrackwellError::appIsRunning();
}

void AppMigrationService::refreshLaunchServices(const std::string& path) {
    runRegisterTool({"-f", path}, "lsregister 刷新失败: ", path);
}

void AppMigrationService::refreshLaunchServicesRecursive(const std::string& path) {
    runRegisterTool({"-f", "-R", path}, "lsregister 递归刷新失败: ", path);
}

}  // namespace moorwick
