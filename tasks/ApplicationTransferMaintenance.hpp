#pragma once
// The maintenance pass's stage for application transfers that an earlier run
// left unfinished (the program was killed, the drive went away): each one is
// resumed or rolled back by the relocation service, and the task list shows
// what became of it, beside the job that was cut short. A move into the
// non-indexed library of the selected external folder that stopped half-way
// is finished or undone in the same stage.
#include "apps/relocation/AppMigrationService.hpp"
#include "tasks/OperationMaintenance.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace moorwick {

class AppSearchRecordStore;
class MigrationTaskCenter;

class ApplicationTransferMaintenance : public ApplicationTransferRecovery {
public:
    using ServiceFactory = std::function<AppMigrationService()>;
    // The selected external folder, whose library's exclusions are resolved.
    using ExternalRoot = std::function<std::optional<std::string>()>;

    // Without a task center nothing is shown. Exclusions are settled only
    // with both an external folder and the portal records they are kept in.
    ApplicationTransferMaintenance(ServiceFactory service, MigrationTaskCenter* taskCenter,
                                   ExternalRoot externalRoot = {}, const AppSearchRecordStore* searchRecords = nullptr);

    // Makes this the application-transfer stage of every later pass; the
    // other stages stay as installed.
    static void install(ServiceFactory service, MigrationTaskCenter* taskCenter, ExternalRoot externalRoot = {},
                        const AppSearchRecordStore* searchRecords = nullptr);

    Inspection pendingTransferInspection() override;
    std::optional<std::string> retryDisposition(const PendingTransfer& transfer) override;
    std::optional<std::string> retryTransfer(const std::string& operationID) override;
    std::vector<std::string> retireUnrecoverableTransfers() override;

    // The key of the task that shows one transfer's recovery.
    static std::string taskKey(const std::string& operationID);

private:
    ServiceFactory service_;
    MigrationTaskCenter* taskCenter_;
    ExternalRoot externalRoot_;
    const AppSearchRecordStore* searchRecords_;
    std::mutex mutex_;
    std::map<std::string, AppTransferRecord> records_;  // of the last inspection
};

}  // namespace moorwick
