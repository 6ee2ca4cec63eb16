/*
 * Turns a submission for one data folder into a job: its claims, title, category and guarded body.
 * submit derives the first three and then moves the submission into the body, which checks the
 * application again when the job runs, since it may have been started after the job was queued.
 * The pending-operations job takes a separate path: it has no folder of its own, claims the key
 * for all file operations and returns the collected notices as its result.
 */
#include "tasks/DataFolderJobs.hpp"

#include "apps/model/AppItem.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick::data_folder_jobs {

// With the journal at /data/journal.json the locks are in /data/launch-locks.
std::string launchLockFolder(const ContainerMountStore& store) {
    return path_components::appending(path_components::parent(store.filePath()), "launch-locks");
}

// Builds two path lists: the subject, which the job is about, and the claimed paths, which are the
// subject plus the application's paths. A path added to the subject after the copy below would be
// missing from the claims.
MigrationResources resources(const Submission& s) {
    std::vector<std::string> subject{s.item.path};
    for (const auto& d : s.destinations) subject.push_back(d);
    for (const auto& member : s.item.weChatSplitMembers) subject.push_back(member.path);
    if (s.item.linkedDestination) subject.push_back(*s.item.linkedDestination);
    // The application is claimed so that no job moves it meanwhile; it is not the job's subject.
    std::vector<std::string> claimed = subject;
    if (s.appPath) claimed.push_back(*s.appPath);
    if (s.appBundlePath) claimed.push_back(*s.appBundlePath);
    std::set<std::string> keys;
    // The key is the same for every job with mount set, whatever its folder, so two of them share
    // a claim even when their paths have nothing in common.
    if (s.mount) keys.insert("apfs-layout");
    if (s.bundleIdentifier) keys.insert(MigrationResources::applicationKeyPrefix + *s.bundleIdentifier);
    return MigrationResources(claimed, keys, subject, std::set<std::string>{});
}

// Searches the rendered text: for the folder "Caches", "Move Caches" stays as it is and "Move"
// becomes "Move · Caches".
DisplayText jobTitle(const Submission& s) {
    return s.title.rendered().find(s.item.name) != std::string::npos ? s.title
                                                                     : s.title + DisplayText(" · " + s.item.name);
}

MigrationCategory category(const DataDirItem& item) {
    return item.type == DataDirType::dotFolder ? MigrationCategory::tools : MigrationCategory::appData;
}

MigrationJob::Operation jobBody(Submission s, Operation operation) {
    return [s = std::move(s), operation = std::move(operation)](DataTransferProgress& progress) {
        // A job paused before it starts touches nothing until it is resumed.
        MigrationExecution::checkpoint();
        const auto identifier = s.requireAppStopped ? s.bundleIdentifier : std::nullopt;
        return ApplicationLaunchProtection::run(identifier, s.lockFolder, [&] {
            // Asked inside the launch protection, because an application checked before it could
            // start between the check and the operation. With requireAppStopped set,
            // isApplicationRunning must hold a function, as calling an empty one throws.
            if (s.requireAppStopped && s.isApplicationRunning(s.appBundlePath, s.bundleIdentifier))
                throw BrackwellError::appIsRunning();
            progress.setDirectory(s.item.path, false);
            return operation(progress);
        });
    };
}

std::string submit(MigrationTaskCenter& center, Submission submission,
                   const std::optional<MigrationJob::RetryToken>& retrying, MigrationJob::RecoveryHandler recovery,
                   Operation operation, MigrationJob::Completion completion) {
    // Title, category and claims are read before the call below, whose arguments move the
    // submission away.
    const DisplayText title = jobTitle(submission);
    const MigrationCategory kind = category(submission.item);
    const MigrationResources claims = resources(submission);
    return center.submit(title, kind, claims, true, retrying, std::move(recovery),
                         jobBody(std::move(submission), std::move(operation)), std::move(completion));
}

MigrationJob::Operation pendingOperationsBody(RunMaintenance run, std::optional<std::string> operationID,
                                              bool holdsWhilePaused) {
    return [run = std::move(run), operationID = std::move(operationID),
            holdsWhilePaused](DataTransferProgress&) -> std::optional<std::string> {
        // The maintenance runs before the pause or cancel is looked at. A cancel found afterwards
        // throws, so the notices gathered so far are not returned, though the work behind them is
        // done.
        const auto messages = run(operationID);
        if (holdsWhilePaused) MigrationExecution::checkpoint();
        else TaskContext::checkCancellation();
        if (messages.empty()) return std::nullopt;
        std::string joined;
        // A blank line separates the notices: "A" and "B" become "A", an empty line, "B".
        for (const auto& m : messages) joined += (joined.empty() ? "" : "\n\n") + m;
        return joined;
    };
}

std::string submitPendingOperations(MigrationTaskCenter& center, RunMaintenance run,
                                    const std::optional<std::string>& operationID,
                                    MigrationJob::Completion completion) {
    // No paths and no subject are given; the claim rests on the key alone. The operation's
    // identifier is attached just when a single one is asked for.
    const MigrationResources resources({}, {MigrationResources::allFileOperationsKey}, std::vector<std::string>{},
                                       operationID ? std::set<std::string>{*operationID} : std::set<std::string>{});
    return center.submit(DisplayText::translated("继续处理"), MigrationCategory::appData, resources, true, std::nullopt,
                         {}, pendingOperationsBody(std::move(run), operationID), std::move(completion));
}

}  // namespace moorwick::data_folder_jobs
