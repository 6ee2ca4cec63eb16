#pragma once
// The data operations on data volumes of their own: the move onto a new
// (possibly encrypted) volume with the destination check and its guidance,
// the password of new and locked volumes, the failure dialog of every volume
// job, mounting and unmounting recorded volumes, the restore from a volume,
// and WeChat accounts moved and restored member by member. Each request ends
// in a sheet of the state's (`mountMigrationRequest`, `confirmRequest`, the
// WeChat and password sheets), an error, or a job through `DataDirsJobs`.
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "tasks/DataVolumeJobs.hpp"
#include "ui/data-directories/DataDirsContext.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class DataDirsJobs;
class DataDirsScans;

class DataDirsVolumeFlow : private DataDirsFlow {
public:
    // The passwords of new volumes between the sheet and their job.
    using Credentials = data_volume_jobs::PasswordTickets;

    DataDirsVolumeFlow(DataDirsContext& context, DataDirsScans& scans, DataDirsJobs& jobs);

    void askMountMigrate(const DataDirItem& item);
    void askMountRestore(const DataDirItem& item);
    void performMount(const DataDirItem& item, const std::optional<MigrationJob::RetryToken>& retrying);
    void performUnmount(const DataDirItem& item);
    // The destination's check before a move onto a volume; its guidance
    // sheet, or the move itself, follows.
    void checkMountMigrationDestination(const DataDirItem& item, const std::optional<std::string>& destination);
    // `credentials`: the ticket of a new volume's password (see Credentials).
    void performMountMigrate(const DataDirItem& item, const std::optional<std::string>& credentials,
                             const std::optional<MigrationJob::RetryToken>& retrying);
    // The same once the folder's writers are gone.
    void performMountMigrateNow(const DataDirItem& item, const std::optional<std::string>& credentials,
                                const std::optional<MigrationJob::RetryToken>& retrying);
    // The failure dialog of a volume job; `retry` runs the job again.
    void presentAPFSFailure(const Error& error, const DataDirItem& item,
                            const std::optional<MigrationJob::RetryToken>& retryToken, std::function<void()> retry);
    // The WeChat migration sheet's answer, and the row it moves.
    void confirmWeChatMigration(WeChatAccountMigrationService::Mode mode,
                                const std::optional<WeChatAccountMigrationService::Sizing>& sizing);
    DataDirItem configuredWeChatMigrationItem(const DataDirItem& item, WeChatAccountMigrationService::Mode mode,
                                              const std::optional<WeChatAccountMigrationService::Sizing>& sizing) const;
    // The password sheet's confirmation; runs on a worker thread and throws
    // what the sheet shows. The request is the one the sheet was opened for.
    void confirmEncryptedRequest(const EncryptedMigrationRequest& request,
                                 const APFSVolumeEncryption::Credentials& credentials);
    void cancelEncryptedRequest();
    Credentials& credentials() { return *credentials_; }

private:
    // `recheck`, when given, is what the recheck action does instead of
    // checking the destination again for a new move.
    void presentMountMigrationGuidance(const DataDirItem& item, const std::optional<std::string>& destination,
                                       const MountMigrationPreflight::Outcome& outcome,
                                       std::function<void()> recheck = {});
    // The same for a move onto volumes, whose drive may have gone since it
    // was checked: then the person is asked to connect it.
    void presentMountMigrationFailure(const Error& error, const DataDirItem& item,
                                      const std::optional<MigrationJob::RetryToken>& retryToken,
                                      std::function<void()> retry);
    void performMountRestore(const DataDirItem& item, const ContainerMountRecord& record,
                             const std::optional<MigrationJob::RetryToken>& retrying);
    void performMountRestoreNow(const DataDirItem& item, const ContainerMountRecord& record,
                                const std::optional<MigrationJob::RetryToken>& retrying);
    void performWeChatSplitOperation(const DataDirItem& item, WeChatAccountMigrationService::Mode mode, bool restoring,
                                     const std::optional<std::string>& credentials,
                                     const std::optional<MigrationJob::RetryToken>& retrying);
    void submitWeChatSplit(data_volume_jobs::AccountSplit split, const DisplayText& title,
                           const std::optional<MigrationJob::RetryToken>& retrying);
    void setPasswordRequest(const DataDirItem& item, std::optional<std::string> volumeUUID,
                            std::optional<MigrationJob::RetryToken> token, std::function<void()> retry);
    void openDocumentation(const std::string& page, const std::optional<std::string>& anchor);
    // What a volume job works through, copied into the job: it may run after the screen is gone.
    data_volume_jobs::Services volumeJobServices() const;

    DataDirsScans& scans_;
    DataDirsJobs& jobs_;
    std::shared_ptr<Credentials> credentials_;
};

}  // namespace moorwick
