/*
 * Reduces the task center's jobs to plain values that the page's render key can compare. A job is
 * listed only while queued or running, so its start, a new badge text and its end each change the
 * key.
 */
#include "ui/main-window/AppsPageRenderKey.hpp"

#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick {

std::vector<ActiveJobSignature> activeJobSignatures(const MigrationTaskCenter& center) {
    std::vector<ActiveJobSignature> signatures;
    if (!center.hasUnfinishedJobs()) return signatures;
    for (const auto& job : center.jobs()) {
        auto status = job->status();
        if (status != MigrationJob::Status::queued && status != MigrationJob::Status::running) continue;
        // The last field marks an application job that carries an observed key, which is how work
        // not started by the user is told apart here.
        signatures.push_back({job->id, status, job->badgeStatus(),
                              job->observedKey.has_value() && job->category == MigrationCategory::apps});
    }
    return signatures;
}

bool AppsPageRenderKey::settlesInterruptedAppMove() const {
    for (const auto& job : activeJobSignatures)
        if (job.settlesInterruptedAppMove) return true;
    return false;
}

}  // namespace moorwick
