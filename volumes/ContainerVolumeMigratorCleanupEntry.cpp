// The entry of a retained copy's removal: whether it may run now (the user's
// decision, the automatic back-off), the application's exclusive launch lock
// so that it cannot start from its portal meanwhile, and the one report of a
// failure. The removal itself is performRetainedTransferCleanup.
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/DiagnosticCode.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

namespace {

namespace pc = path_components;

void reportFailure(const std::string& operationID, const Error& error) {
    const std::string code = ContainerVolumeMigrator::RetainedCleanup::cleanupFailureCode(error);
    LogDetails details{{"operation_id", operationID},
                       {"category", "data_cleanup"},
                       {"diagnostic_code", code},
                       {"failure_stage", "cleaning"}};
    for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(std::move(d));
    AppLogger::shared().logContext("操作执行失败", details, LogLevel::error);

    LogDetails summary{{"failure_stage", "cleaning"}};
    for (auto& d : AppLogger::errorDetails(error, "cause")) summary.push_back(std::move(d));
    AppLogger::shared().logOperationSummary("data_cleanup", operationID, "failed", std::nullopt, code, summary);
}

}  // namespace

std::string ContainerVolumeMigrator::RetainedCleanup::cleanupFailureCode(const Error& error) {
    return firstDiagnosticCode(error);
}

std::string ContainerVolumeMigrator::RetainedCleanup::launchLocksDirectory() const {
    return pc::appending(pc::parent(volumes_.store_->filePath()), "launch-locks");
}

void ContainerVolumeMigrator::RetainedCleanup::cleanupRetainedTransfer(const std::string& operationID) {
    const auto record = volumes_.store_->transfer(operationID);
    if (!record || record->cleanupDisposition || CleanupRetryContext::shouldDefer(*record)) return;
    const std::string locks = launchLocksDirectory();
    if (!ApplicationLaunchProtection::contains(record->bundleIdentifier, locks)) {
        // The whole entry again, under the lock: the record may have changed
        // while the lock was being taken. Only that run books and reports.
        ApplicationLaunchProtection::run(record->bundleIdentifier, locks,
                                         [&] { cleanupRetainedTransfer(operationID); });
        return;
    }
    try {
        performRetainedTransferCleanup(operationID);
    } catch (const CancellationError&) {
        throw;
    } catch (const Error& error) {
        if (CancellationError::matches(error)) throw;
        CleanupRetryContext::record(CleanupRetryTarget::transfer(operationID), true, *volumes_.store_,
                                    localizedDescription(error));
        reportFailure(operationID, error);
        throw;
    } catch (const std::exception& failure) {
        CleanupRetryContext::record(CleanupRetryTarget::transfer(operationID), true, *volumes_.store_,
                                    std::string(failure.what()));
        reportFailure(operationID, Error("Moorwick.DataCleanup", 0, failure.what()));
        throw;
    }
    CleanupRetryContext::record(CleanupRetryTarget::transfer(operationID), false, *volumes_.store_);
}

}  // namespace moorwick
