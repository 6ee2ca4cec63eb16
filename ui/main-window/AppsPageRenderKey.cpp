#include "ui/main-window/AppsPageRenderKey.hpp"

#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick {

std::vector<ActiveJobSignature> activeJobSignatures(const MigrationTaskCenter& center) {
    std::vector<ActiveJobSignature> signatures;
    if (!center.hasUnfinishedJobs()) return signatures;
    for (const auto& job : center.jobs()) {
        auto status = job->status();
        if (status != MigrationJob::Status::queued && status != MigrationJob::Status::running) continue;
        signatures.push_back({job->id, status, job->badgeStatus()});
    }
    return signatures;
}

}  // namespace moorwick
