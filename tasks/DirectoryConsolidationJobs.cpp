/*
 * Builds the job that carries out a consolidation plan, from its claims to its result. submit
 * derives the claims from the plan, then moves the whole consolidation into the closure made by
 * jobBody, so the running job depends on nothing the caller still holds except the defaults
 * pointer.
 */
#include "tasks/DirectoryConsolidationJobs.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick::directory_consolidation_jobs {

MigrationResources resources(const Service::ConsolidationPlan& plan) {
    std::vector<std::string> paths;
    for (const auto& link : plan.readyLinks) {
        // Both ends of a move are claimed along with the local path, so a job that touches just
        // the target conflicts too.
        paths.push_back(link.localPath);
        paths.push_back(link.currentExternalPath);
        paths.push_back(link.targetExternalPath);
    }
    paths.insert(paths.end(), plan.legacyDirectories.begin(), plan.legacyDirectories.end());
    paths.insert(paths.end(), plan.emptyLegacyDirectories.begin(), plan.emptyLegacyDirectories.end());
    return MigrationResources(paths, {MigrationResources::allFileOperationsKey}, std::nullopt, std::set<std::string>{});
}

MigrationJob::Operation jobBody(Consolidation c) {
    return [c = std::move(c)](DataTransferProgress& progress) -> std::optional<std::string> {
        // Names changed since the inspection: the plan would move folders to
        // where they no longer belong, so it is made again first.
        Service::ConsolidationPlan current = c.plan;
        // The token is captured again with the planned generation and root, so a mismatch can come
        // only from the defaults.
        const auto now = Service::InspectionToken::capture(c.planned.generation, c.planned.externalRootPath, *c.defaults);
        if (!(now == c.planned)) current = c.inspect(c.planned.externalRootPath);
        const auto report =
            c.consolidate(current, [&progress](const FileCopyProgress& copied) { progress.update(copied); });
        const std::string summary = report.summaryMessage();
        if (c.reported) c.reported(summary);
        // A replaced plan is judged by its own report; a clean run returns nothing, though
        // reported has already heard the summary.
        if (!report.failures.empty() || !report.skippedLinks.empty()) return summary;
        return std::nullopt;
    };
}

std::string submit(MigrationTaskCenter& center, Consolidation consolidation, MigrationJob::Completion completion) {
    // Taken before the call below, because argument evaluation order is unspecified and the
    // consolidation may already be moved from.
    const MigrationResources claims = resources(consolidation.plan);
    return center.submit(DisplayText::translated(Service::jobTitle), MigrationCategory::appData, claims, true,
                         std::nullopt, {}, jobBody(std::move(consolidation)), std::move(completion));
}

}  // namespace moorwick::directory_consolidation_jobs
