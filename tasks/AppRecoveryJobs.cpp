#include "tasks/AppRecoveryJobs.hpp"

#include "apps/relocation/AppMigrationService.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "tasks/MigrationTaskCenter.hpp"

#include <memory>

namespace moorwick::app_recovery_jobs {

namespace {

AppMigrationService made(const MakeService& makeService) { return makeService ? makeService() : AppMigrationService(); }

}  // namespace

Retry serviceRetry(MakeService makeService) {
    return [makeService = std::move(makeService)](const std::string& operationID, DataTransferProgress& progress) {
        const auto result = made(makeService).retryTransfer(
            operationID, true, [&progress](const FileCopyProgress& copied) { progress.update(copied); });
        return result.pendingMessage();
    };
}

Recover serviceRecovery(MakeService makeService) {
    return [makeService = std::move(makeService)](const std::string& operationID, bool restore,
                                                  DataTransferProgress& progress) {
        // The job's own progress object, which the recovery reports into; the job outlives the call.
        std::shared_ptr<DataTransferProgress> reported(&progress, [](DataTransferProgress*) {});
        return made(makeService).recoverTransferIgnoringErrors(operationID, restore, reported);
    };
}

MigrationJob::Operation resumptionBody(Resumption resumption, Retry retry) {
    return [operationID = std::move(resumption.operationID), source = std::move(resumption.sourcePath),
            retry = std::move(retry)](DataTransferProgress& progress) {
        if (source) progress.setDirectory(*source, false);
        return retry(operationID, progress);
    };
}

std::string submitResumption(MigrationTaskCenter& center, Resumption resumption, Retry retry) {
    const DisplayText title = resumption.title;
    const MigrationCategory category = resumption.category;
    const MigrationResources resources = resumption.resources;
    return center.submit(title, category, resources, true, std::nullopt, {},
                         resumptionBody(std::move(resumption), std::move(retry)));
}

DisplayText forcedEndTitle(const ForcedEnd& end) {
    return DisplayText::translated(end.restore ? "强制回迁" : "归档未完成任务") + DisplayText(" · " + end.appName);
}

MigrationJob::Operation forcedEndBody(ForcedEnd end, Recover recover, MigrationTaskCenter& center) {
    // The center that runs the job outlives it: its destructor waits for its workers.
    return [operationID = std::move(end.operationID), restore = end.restore, endedJob = std::move(end.endedJob),
            recover = std::move(recover), &center](DataTransferProgress& progress) -> std::optional<std::string> {
        const std::string outcome = recover(operationID, restore, progress);
        center.markArchivedIncomplete(endedJob, outcome);
        if (restore) return outcome;
        return std::nullopt;
    };
}

std::string submitForcedEnd(MigrationTaskCenter& center, ForcedEnd end, Recover recover) {
    const DisplayText title = forcedEndTitle(end);
    const MigrationResources resources = end.resources;
    return center.submit(title, MigrationCategory::apps, resources, true, std::nullopt, {},
                         forcedEndBody(std::move(end), std::move(recover), center));
}

}  // namespace moorwick::app_recovery_jobs
