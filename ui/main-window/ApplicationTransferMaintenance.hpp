#pragma once
// The maintenance pass's stage for application transfers that an earlier run
// left unfinished (the program was killed, the drive went away): each one is
// resumed or rolled back by the relocation service, and the task list shows
// what became of it, beside the job that was cut short.
#include "apps/relocation/AppMigrationService.hpp"
#include "tasks/OperationMaintenance.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace moorwick {

class MigrationTaskCenter;

class ApplicationTransferMaintenance : public ApplicationTransferRecovery {
public:
    using ServiceFactory = std::function<AppMigrationService()>;

    // Without a task center nothing is shown.
    ApplicationTransferMaintenance(ServiceFactory service, MigrationTaskCenter* taskCenter);

    // Makes this the application-transfer stage of every later pass; the
    // other stages stay as installed.
    static void install(ServiceFactory service, MigrationTaskCenter* taskCenter);

    Inspection pendingTransferInspection() override;
    std::optional<std::string> retryDisposition(const PendingTransfer& transfer) override;
    std::optional<std::string> retryTransfer(const std::string& operationID) override;
    std::vector<std::string> retireUnrecoverableTransfers() override;

    // The key of the task that shows one transfer's recovery.
    static std::string taskKey(const std::string& operationID);

private:
    ServiceFactory service_;
    MigrationTaskCenter* taskCenter_;
    std::mutex mutex_;
    std::map<std::string, AppTransferRecord> records_;  // of the last inspection
};

}  // namespace moorwick
