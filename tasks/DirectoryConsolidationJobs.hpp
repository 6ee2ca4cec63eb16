#pragma once
// The job that gathers folders left under earlier category names into the
// folders the current names designate (`ExternalDirectoryConsolidationService`):
// what it claims, and its body, which plans again first when the names
// changed since the plan was made (here or elsewhere) and reports what it
// did. A job holds by value what it uses: the task center keeps it after the
// settings card that asked for it is gone.
#include "integration/layout/ExternalDirectoryConsolidationService.hpp"
#include "tasks/MigrationJob.hpp"
#include "tasks/MigrationResources.hpp"

#include <functional>
#include <string>

namespace moorwick {

class MigrationTaskCenter;
class UserDefaults;

namespace directory_consolidation_jobs {

using Service = ExternalDirectoryConsolidationService;

struct Consolidation {
    Service::ConsolidationPlan plan;
    // What the plan was made for: its folder and the names it planned for.
    Service::InspectionToken planned;
    // The names as they stand when the job runs are read here. The defaults
    // outlive every job (the program's own, or a test's).
    const UserDefaults* defaults = nullptr;
    std::function<Service::ConsolidationPlan(const std::string& externalRoot)> inspect;
    std::function<Service::ConsolidationReport(const Service::ConsolidationPlan& plan,
                                               const Service::ProgressHandler& progress)>
        consolidate;
    // Hears the report's summary on the job's thread.
    std::function<void(const std::string& summary)> reported;
};

// Every folder the plan touches, and every other file operation.
MigrationResources resources(const Service::ConsolidationPlan& plan);
// The report's summary is the job's result when a link was skipped or failed.
MigrationJob::Operation jobBody(Consolidation consolidation);
// Returns the job's identifier (an unfinished conflicting job's, when it is refused).
std::string submit(MigrationTaskCenter& center, Consolidation consolidation, MigrationJob::Completion completion);

}  // namespace directory_consolidation_jobs
}  // namespace moorwick
