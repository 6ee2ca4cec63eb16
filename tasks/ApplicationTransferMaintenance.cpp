#include "tasks/ApplicationTransferMaintenance.hpp"

#include "apps/search/AppSearchRecordStore.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick {

namespace {

DisplayText titleOf(const AppTransferRecord& record) {
    return DisplayText::translated(record.direction == AppTransferRecord::Direction::restore ? "还原应用" : "迁移应用") +
           DisplayText(" · " + record.appName);
}

MigrationResources resourcesOf(const AppTransferRecord& record) {
    return MigrationResources({record.sourcePath, record.destinationPath}, {MigrationResources::applicationRecordsKey});
}

}  // namespace

ApplicationTransferMaintenance::ApplicationTransferMaintenance(ServiceFactory service, MigrationTaskCenter* taskCenter,
                                                               ExternalRoot externalRoot,
                                                               const AppSearchRecordStore* searchRecords)
    : service_(std::move(service)),
      taskCenter_(taskCenter),
      externalRoot_(std::move(externalRoot)),
      searchRecords_(searchRecords) {}

void ApplicationTransferMaintenance::install(ServiceFactory service, MigrationTaskCenter* taskCenter,
                                             ExternalRoot externalRoot, const AppSearchRecordStore* searchRecords) {
    auto stages = OperationMaintenance::installedStages();
    stages.applicationTransfers = std::make_shared<ApplicationTransferMaintenance>(
        std::move(service), taskCenter, std::move(externalRoot), searchRecords);
    OperationMaintenance::installStages(std::move(stages));
}

std::string ApplicationTransferMaintenance::taskKey(const std::string& operationID) {
    return "application-transfer-recovery:" + operationID;
}

ApplicationTransferMaintenance::Inspection ApplicationTransferMaintenance::pendingTransferInspection() {
    Inspection inspection;
    // Exclusions first: a portal never stays pointing at a place its
    // application left. What cannot be resolved stays as a warning.
    if (auto root = externalRoot_ && searchRecords_ ? externalRoot_() : std::nullopt)
        for (auto& kept : service_().finishInterruptedSearchExclusions(*root, *searchRecords_))
            inspection.issueMessages.push_back(std::move(kept));
    auto inventory = service_().pendingTransferInspection();
    std::lock_guard lock(mutex_);
    records_.clear();
    for (const auto& record : inventory.records) {
        inspection.transfers.push_back({record.operationID, record.appName});
        records_[record.operationID] = record;
    }
    for (const auto& issue : inventory.issues)
        inspection.issueMessages.push_back(issue.appName.empty() ? issue.message : issue.appName + ": " + issue.message);
    return inspection;
}

std::optional<std::string> ApplicationTransferMaintenance::retryDisposition(const PendingTransfer& transfer) {
    std::optional<AppTransferRecord> record;
    {
        std::lock_guard lock(mutex_);
        if (auto found = records_.find(transfer.operationID); found != records_.end()) record = found->second;
    }
    if (!record) return localized("操作记录读取失败：") + transfer.operationID;
    auto disposition = service_().retryDisposition(*record);
    if (disposition.retryable) return std::nullopt;
    return localized(disposition.reason);
}

std::optional<std::string> ApplicationTransferMaintenance::retryTransfer(const std::string& operationID) {
    std::optional<AppTransferRecord> record;
    {
        std::lock_guard lock(mutex_);
        if (auto found = records_.find(operationID); found != records_.end()) record = found->second;
    }
    auto show = [&](MigrationJob::Status status, const DisplayText& message,
                    std::optional<MigrationJob::ObservedResult> result) {
        if (!taskCenter_ || !record) return;
        taskCenter_->updateObserved(taskKey(operationID), titleOf(*record), resourcesOf(*record), status, message,
                                    result, {});
    };
    show(MigrationJob::Status::running, DisplayText::translated("正在处理上次未完成的应用迁移…"), std::nullopt);
    AppTransferResult result;
    try {
        // Nobody is at the screen to answer an administrator prompt.
        result = service_().retryTransfer(operationID, false);
    } catch (const Error& error) {
        show(MigrationJob::Status::attention, DisplayText::describing(std::current_exception()), std::nullopt);
        throw;
    }
    const bool finished = result.isSwitchComplete;
    // A record the person cancelled is only ever cleaned up, never resumed;
    // its outcome is no interrupted move's.
    const bool cancelled = record && record->phase == AppTransferRecord::Phase::cancelled;
    // At start-up or when the drive came back: the texts say neither.
    DisplayText message = DisplayText::translated(cancelled  ? "已取消的移动留下的副本已清除，应用仍在原来的位置。"
                                                  : finished ? "上次中断的操作已自动完成。"
                                                             : "上次中断的操作已自动撤销，应用仍在原来的位置。");
    if (auto pending = result.pendingMessage()) message += DisplayText("\n" + *pending);
    // An observed result would title the task with an update takeover's
    // outcome ("update rolled back"); a settled move says what became of it
    // in its message only.
    show(MigrationJob::Status::completed, message, std::nullopt);
    // The job that was cut short points to what became of its work, and
    // says as its status what its message says: a move carried through is
    // complete, one undone or a cancelled one's leftovers cleared is not.
    if (taskCenter_ && record) {
        const auto claimed = MigrationTaskCenter::normalizedPathSet({record->sourcePath, record->destinationPath});
        for (const auto& job : taskCenter_->jobs()) {
            if (job->observedKey || job->status() != MigrationJob::Status::attention) continue;
            bool overlaps = false;
            for (const auto& path : job->resources.paths) overlaps = overlaps || claimed.count(path);
            if (!overlaps) continue;
            if (finished && !cancelled) taskCenter_->markArchivedCompleted(job->id, message);
            else taskCenter_->markArchivedIncomplete(job->id, message);
        }
    }
    AppLogger::shared().logContext("启动维护处理了未完成的应用迁移",
                                   {{"operation_id", operationID},
                                    {"outcome", cancelled ? "cancelled_cleaned" : finished ? "finished" : "rolled_back"}},
                                   LogLevel::info);
    return result.pendingMessage();
}

std::vector<std::string> ApplicationTransferMaintenance::retireUnrecoverableTransfers() {
    return service_().retireUnrecoverableTransfers();
}

}  // namespace moorwick
