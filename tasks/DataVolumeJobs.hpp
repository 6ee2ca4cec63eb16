#pragma once
// The work of the data screen's jobs on data volumes of their own: a folder
// moved onto a new (possibly encrypted) volume, the recorded volumes of a
// folder mounted again, one unmounted, a folder brought back from its
// volume, a WeChat account moved and restored member by member, the
// passwords of new volumes on their way from the sheet to their job, and
// what every volume job of that screen works through. Each job body is the
// operation a folder's job runs (`data_folder_jobs::submit`). The task
// center keeps a job queued or running after the screen that asked for it
// is gone (a language switch or a closed window makes the screen afresh),
// so a job holds by value everything it uses, taken when it is submitted,
// and nothing of the screen.
#include "apps/model/AppItem.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "data/preparation/AppDataMigrationPreparation.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "records/ContainerMountRecord.hpp"
#include "tasks/MigrationJob.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ContainerMountStore;
class DataTransferProgress;

namespace data_volume_jobs {

using Encryption = std::optional<APFSVolumeEncryption::Credentials>;

// The journal and the migrator's settings, copied into each job. The
// journal is one that outlives every job (the shared one, or a test's).
struct Services {
    ContainerMountStore* store = nullptr;
    // The migrator's settings for one job (its journal, when none is set, is `store`).
    std::function<ContainerVolumeMigrator::Configuration()> migratorConfiguration;
    std::string homeDirectory;

    std::unique_ptr<ContainerVolumeMigrator> migrator(const Encryption& encryption, bool partialWeChat,
                                                      const std::string& containerIdentifier) const;
    // A WeChat account's members moved and restored through a migrator of these settings.
    WeChatAccountMigrationService weChatService(const Encryption& encryption, bool enabled,
                                                const std::string& containerIdentifier) const;
};

// The passwords of new volumes between the sheet and their job: kept in
// memory under a ticket for no longer than the recent-passphrase lifetime,
// handed to the job when it starts and never to a retry, which holds the
// ticket only. Any thread.
class PasswordTickets {
public:
    std::string keep(const APFSVolumeEncryption::Credentials& credentials);
    std::optional<APFSVolumeEncryption::Credentials> lookup(const std::string& ticket);
    void forget(const std::string& ticket);
    size_t count();
    // The clock (tests move it).
    std::function<double()> now;

private:
    void prune(double at);
    struct Entry {
        APFSVolumeEncryption::Credentials credentials;
        double expiresAt = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// A password's ticket and where it is kept; a new volume of no ticket is not encrypted.
struct Password {
    std::optional<std::string> ticket;
    std::shared_ptr<PasswordTickets> tickets;

    // The password the ticket stands for; throws once it has expired.
    Encryption take() const;
    // The volume is made: the password is no longer kept.
    void forget() const;
};

// A folder moved onto a new volume of its own on the external drive.
struct VolumeMove {
    DataDirItem item;
    // When given, the application's row is rescanned first (a row that changed refuses).
    std::optional<AppDataMigrationPreparation> preparation;
    AppDataMigrationPreparation::Environment environment;
    std::string externalRoot;
    std::string appName;
    // The application whose identifier the volume is recorded under (none:
    // recorded without one, as for a tool folder), looked up as the job runs.
    std::optional<AppItem> app;
    std::function<std::string(const AppItem&)> resolveRealAppPath;
    std::function<std::optional<std::string>(const std::string& bundle)> bundleIdentifier;
    Password password;
};
MigrationJob::Operation moveOntoVolume(VolumeMove move, Services services, std::string containerIdentifier);

// A WeChat account moved onto volumes member by member, or brought back.
struct AccountSplit {
    DataDirItem item;
    WeChatAccountMigrationService::Mode mode = WeChatAccountMigrationService::Mode::split;
    bool restoring = false;
    std::optional<AppDataMigrationPreparation> preparation;
    AppDataMigrationPreparation::Environment environment;
    // The members as planned when the job was submitted (its units when the plan is empty).
    std::vector<std::string> members;
    std::optional<std::string> externalRoot;
    std::string appName;
    Password password;
    bool splitEnabled = false;
    std::string containerIdentifier;
};
MigrationJob::Operation splitAccount(AccountSplit split, Services services);
// The member folders an account's job works on: the journal's plan, else the policy's folders.
std::vector<std::string> plannedAccountMembers(const std::string& account, WeChatAccountMigrationService::Mode mode,
                                               bool splitEnabled, const std::string& containerIdentifier,
                                               const Services& services);

// The bodies of the jobs below.
MigrationJob::Operation mountJob(std::vector<ContainerMountRecord> records, Services services,
                                 std::string containerIdentifier);
MigrationJob::Operation unmountJob(ContainerMountRecord record, Services services, std::string containerIdentifier);
MigrationJob::Operation restoreJob(ContainerMountRecord record, int64_t estimatedBytes, Services services,
                                   std::string containerIdentifier);

// Mounts each recorded volume of a folder (or of a WeChat account's
// members) and clears its manual-unmount pause, one record after the
// other: a paused job waits before the next, a cancelled one ends there.
void mountRecorded(const std::vector<ContainerMountRecord>& records, DataTransferProgress& progress,
                   const Services& services, const std::string& containerIdentifier);
void unmountRecorded(const ContainerMountRecord& record, const Services& services,
                     const std::string& containerIdentifier);
// Brings the folder back from its volume; answers the pending cleanup's notice, if any.
std::optional<std::string> restoreFromVolume(const ContainerMountRecord& record, int64_t estimatedBytes,
                                             DataTransferProgress& progress, const Services& services,
                                             const std::string& containerIdentifier);

}  // namespace data_volume_jobs
}  // namespace moorwick
