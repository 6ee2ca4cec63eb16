#pragma once
// The road every data operation of the screen ends on: the job that already
// works on a folder, the checks before a job (the associated application has
// quit, no process writes into the folder, the program runs from an
// Applications folder), the submission of each operation's job, what its end
// and its failure bring back to the screen, the pending operations retried
// and the folder pair of a record that outlived it saved again.
#include "tasks/MigrationJob.hpp"
#include "ui/data-directories/DataDirsContext.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class DataDirsScans;

class DataDirsJobs : private DataDirsFlow {
public:
    using Operation = std::function<std::optional<std::string>(DataTransferProgress& progress)>;
    using Recovery = std::function<void(const Error& error, const MigrationJob::RetryToken& token)>;

    DataDirsJobs(DataDirsContext& context, DataDirsScans& scans) : DataDirsFlow(context), scans_(scans) {}

    std::shared_ptr<MigrationJob> activeJob(const DataDirItem& item) const;
    void openJob(const MigrationJob& job);
    // The job of one folder's operation, once its application is found not
    // running; at its end the current tab is loaded again.
    void submitDataTask(const DataDirItem& item, const DisplayText& title, const std::vector<std::string>& destinations,
                        const std::optional<AppItem>& associatedApp, bool mount, bool requireAppStopped,
                        const std::optional<MigrationJob::RetryToken>& retrying, Recovery recovery, Operation operation);
    std::optional<std::string> runningAssociatedAppName(const DataDirItem& item,
                                                        const std::optional<AppItem>& associatedApp) const;
    // Asks to quit the running application the operation works for; true
    // when it was asked (the operation goes on in `continuing`, if ever).
    bool requestAssociatedAppExit(const DataDirItem& item, const std::optional<AppItem>& associatedApp,
                                  bool useSelectedApp, const std::optional<MigrationJob::RetryToken>& retrying,
                                  std::function<void()> continuing);
    // `outside`: where the data the operation works on lies (a restore's
    // link target); on a drive that is not connected, the drive is named and
    // nothing proceeds.
    void guardNoWriters(const std::string& path, std::function<void()> proceed,
                        const std::optional<std::string>& outside = std::nullopt);
    // The folder's row shows its controls busy while what was chosen there is
    // prepared in the background; the end is that of the same folder only.
    void beginPreparing(const std::string& path);
    void endPreparing(const std::string& path);
    // Whether the program runs from an Applications folder; shows the guidance when not.
    bool passesInstallationGate();
    // A job's failure brought to the interface thread, while the screen lives.
    MigrationJob::RecoveryHandler recoveredOnMain(Recovery recovery) const;
    // At a job's end the current tab is loaded again, while the screen lives.
    MigrationJob::Completion reloadWhenEnded() const;
    // The folder pair of a listed folder whose record outlived it, saved
    // again so that its page restores the data; the refusal is shown.
    void restoreFolderPair(const std::string& operationID);
    // The pending operations (one, or every one) finished by a job.
    void retryPendingOperations(const std::optional<std::string>& operationID);

private:
    std::vector<std::string> subjectPaths(const DataDirItem& item) const;

    DataDirsScans& scans_;
};

}  // namespace moorwick
