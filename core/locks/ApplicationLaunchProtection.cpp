/*
 * Names launch locks, tells whether the current task already holds one, and takes one from the
 * gate. The key made here is what run() stores in the task's set, so contains() must build it the
 * same way.
 */
#include "core/locks/ApplicationLaunchProtection.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "stub-launcher/shared/ApplicationLaunchGate.hpp"

namespace moorwick {

std::string ApplicationLaunchProtection::key(const std::string& directory, const std::string& identifier) {
    // Standardized so that different spellings of one folder give one key.
    return volume_facts::standardizedPath(directory) + "\n" + identifier;
}

bool ApplicationLaunchProtection::contains(const std::optional<std::string>& identifier, const std::string& directory) {
    return !identifier || TaskContext::current().heldLaunchLocks.count(key(directory, *identifier)) > 0;
}

std::shared_ptr<void> ApplicationLaunchProtection::take(const std::string& identifier, const std::string& directory) {
    try {
        return ApplicationLaunchGate::acquire(identifier, true, directory);
    } catch (const Error& e) {
        AppLogger::shared().logContext("无法取得应用启动保护", AppLogger::errorDetails(e, "error"), LogLevel::error);
    } catch (const std::exception& e) {
        AppLogger::shared().logContext("无法取得应用启动保护", {{"error_description", std::string(e.what())}}, LogLevel::error);
    }
    // Reached only after a failure was logged: the log keeps the cause, and the caller gets the
    // same error for either kind.
    throw DataOperationSafetyFailure::inspection(localized("其他程序正在处理磁盘，请稍后重试。"));
}

}  // namespace moorwick
