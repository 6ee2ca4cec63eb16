#include "tasks/AppTransferJobs.hpp"

#include "tasks/MigrationApplicationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick::app_transfer_jobs {

std::string submit(MigrationTaskCenter& center, AppTransferJob job, bool presentDetails,
                   std::function<AppMigrationService()> makeService, AppTransferJob::Transferred transferred,
                   std::function<void()> ended) {
    const DisplayText title = job.title();
    auto resources = MigrationResources::application(job.claimedPaths(), job.appBundlePath());
    auto operation = [job = std::move(job), makeService = std::move(makeService),
                      transferred = std::move(transferred)](DataTransferProgress& progress) {
        const AppMigrationService service = makeService ? makeService() : AppMigrationService();
        auto isRunning = [](const std::string& appBundlePath) {
            return MigrationApplicationState::isRunning(appBundlePath, std::nullopt);
        };
        return job.run(service, progress, isRunning, transferred);
    };
    return center.submit(title, MigrationCategory::apps, resources, presentDetails, std::nullopt, {},
                         std::move(operation), std::move(ended));
}

}  // namespace moorwick::app_transfer_jobs
