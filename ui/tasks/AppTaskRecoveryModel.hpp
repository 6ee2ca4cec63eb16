#pragma once
// The application task recovery sheet without widgets: the unfinished
// transfer records that belong to an ended application job (and the
// unreadable ones whose known paths do), whether the App Management
// guidance is due, and the three ways out of a record, each submitted as a
// new task-center job: resume the transfer, force the application back
// without verification, or archive the record as unfinished.
#include "apps/transfer/AppTransferStore.hpp"
#include "tasks/MigrationJob.hpp"
#include "ui/tasks/TaskViewServices.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppTaskRecoveryModel {
public:
    struct ForcedRecoveryRequest {
        std::string id;  // the record's operation id
        std::string appName;
        bool restore = false;
        bool operator==(const ForcedRecoveryRequest&) const = default;
    };
    struct Loaded {
        std::vector<AppTransferRecord> records;
        std::vector<AppTransferRecordIssue> issues;
        std::string message;
        AppManagementPermission::State appManagement = AppManagementPermission::State::unknown;
    };

    AppTaskRecoveryModel(std::shared_ptr<MigrationJob> job, TaskViewServices services);
    ~AppTaskRecoveryModel();

    // The records and issues of the job's paths, and every issue's message
    // (also of other applications); `failure` replaces them with its text.
    static Loaded select(const AppTransferStore::Inventory& inventory, const std::set<std::string>& paths);
    // Whether a text says that the system refused an operation.
    static bool showsRefusal(const std::string& text);
    // The operation id named by an unreadable record's file; none when it is no UUID.
    static std::optional<std::string> issueOperationID(const AppTransferRecordIssue& issue);

    const std::shared_ptr<MigrationJob>& job() const { return job_; }
    bool loading() const { return loading_; }
    const std::vector<AppTransferRecord>& records() const { return loaded_.records; }
    const std::vector<AppTransferRecordIssue>& issues() const { return loaded_.issues; }
    const std::string& message() const { return loaded_.message; }
    AppManagementPermission::State appManagementState() const { return loaded_.appManagement; }
    bool needsAppManagementGuidance() const;
    const std::optional<ForcedRecoveryRequest>& forcedOperation() const { return forcedOperation_; }

    // Reads the journal and the permission once, off the interface thread.
    void load();
    // The permission alone (the program became active again).
    void refreshAppManagementState();
    void openAppManagementSettings();
    void revealInFileViewer(const std::string& path);

    // Each submits a job and then asks the sheet to close.
    void retry(const AppTransferRecord& record);
    void requestForcedRecovery(ForcedRecoveryRequest request);
    void cancelForcedRecovery();
    void confirmForcedRecovery();

    std::function<void()> onChange;
    std::function<void()> onClose;

private:
    void changed();
    void forceRecover(const ForcedRecoveryRequest& request);

    std::shared_ptr<MigrationJob> job_;
    TaskViewServices services_;
    bool loading_ = true;
    bool loadStarted_ = false;
    Loaded loaded_;
    std::optional<ForcedRecoveryRequest> forcedOperation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
