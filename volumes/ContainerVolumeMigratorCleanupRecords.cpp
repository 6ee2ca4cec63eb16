// Finishing a cleanup that earlier versions recorded without its transfer: the
// journal only, after the restored folder is proven in place. Nothing on disk
// is deleted here; the detached volume stays on record as preserved.
#include "volumes/ContainerVolumeMigratorSteps.hpp"
#include "platform/files/FileSystem.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace moorwick {

std::optional<ContainerVolumeMigrator::CleanupWarning> ContainerVolumeMigrator::RetainedCleanup::performCleanup(
    const ContainerCleanupRecord& cleanup, bool /*recordUpdateOnly*/) {
    // Whatever the caller asks, a legacy record is only ever finished in the journal.
    auto warning = [&](const Error& error) {
        return CleanupWarning{cleanup, localizedDescription(error), false, std::nullopt};
    };
    try {
        const ContainerMountInspection journal = volumes_.store_->recordsForInspection();
        if (journal.validationError) return warning(*journal.validationError);
        auto stored = std::find_if(journal.cleanups.begin(), journal.cleanups.end(),
                                   [&](const ContainerCleanupRecord& c) { return c.id == cleanup.id; });
        if (stored == journal.cleanups.end()) return std::nullopt;  // finished already
        // A kept original is user data whose fate a person decides.
        if (stored->kind == ContainerCleanupRecord::Kind::migrationBackup)
            return warning(DataOperationSafetyFailure::inspection(stored->localPath));

        const ContainerCleanupRecord record = *stored;
        volumes_.store_->finishCleanup(record, true, [&] {
            const std::string& local = record.localPath;
            if (!volumes_.existingRealDirectory(local) || Volumes::isSymbolicLink(local) ||
                volumes_.isMountPoint_(local))
                throw MigrationError::cleanupRecordLocalUnavailable(local);
            if (record.restoreStagingPath) {
                struct stat st{};
                if (files::lstat(record.restoreStagingPath->c_str(), &st) == 0)
                    throw MigrationError::cleanupRecordStagingExists(*record.restoreStagingPath);
                if (errno != ENOENT) throw posixError(errno, *record.restoreStagingPath);
            }
        });
        invalidateSizeCache(record.localPath);
        if (record.restoreStagingPath) invalidateSizeCache(*record.restoreStagingPath);
        return std::nullopt;
    } catch (const Error& error) {
        return warning(error);
    }
}

}  // namespace moorwick
