// Restoring a split WeChat account member by member. The journal is the
// state: before each member the operation reads it afresh, finishes (or
// cancels) what an earlier operation of the member left unfinished, passes
// switched restores on to their cleanup, and only then brings the member's
// volume back. An interrupted or failed run is repeated as it is; nothing
// here writes the journal or the disk itself.
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/portable/TextList.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>

namespace moorwick {

namespace {

using SplitGroup = PartialWeChatMigrationPolicy::SplitGroup;
using State = WeChatAccountMigrationService::State;
using WeChatFailure = WeChatAccountMigrationService::Failure;

using text_list::contains;

// Volume transfers of a group's members that were rolled back: what they
// left behind is finished before the members themselves.
std::vector<DataTransferRecord> leftovers(const std::vector<DataTransferRecord>& transfers,
                                          const std::vector<std::string>& members) {
    std::vector<DataTransferRecord> found;
    for (const auto& transfer : transfers)
        if (transfer.mode == DataTransferRecord::Mode::mount && contains(members, transfer.originalPath) &&
            transfer.rollbackCompletedAt)
            found.push_back(transfer);
    return found;
}

// Shows the folder being worked on and passes the job's checkpoint.
void enter(const std::string& folder) {
    MigrationExecution::checkpoint();
    if (const auto progress = DataTransferSession::progress()) progress->setDirectory(folder, false);
}

void append(std::vector<std::string>& messages, const std::optional<std::string>& message) {
    if (message) messages.push_back(*message);
}

// The size a restore of the member expects: measured afresh when the member
// is itself a mounted volume, else unknown (0).
int64_t estimatedSize(const std::string& member) {
    const auto mountPoint = DiskUtility::mountedVolumePath(member);
    if (!mountPoint || !contains(DiskUtility::equivalentPaths(member), *mountPoint)) return 0;
    return measureDirectorySize(member, false, {}, {}, false).bytes;
}

}  // namespace

std::vector<std::string> WeChatAccountMigrationService::restoreSplit(const std::string& account,
                                                                     const ProgressHandler& progress) const {
    return DataTransferSession::run([&] { return restoreSplitInSession(account, progress); });
}

std::vector<std::string> WeChatAccountMigrationService::restoreSplitInSession(const std::string& account,
                                                                              const ProgressHandler& progress) const {
    // Split migration may have been switched off since: a split account is
    // still brought back.
    requireAccount(account);
    const State current = state(account);

    const std::vector<std::string> media = policy.members(account, SplitGroup::media);
    const std::vector<std::string> filesAndVideos = policy.members(account, SplitGroup::filesAndVideos);
    const std::vector<DataTransferRecord> transfers = journal().transfers();
    const std::vector<DataTransferRecord> mediaLeftovers = leftovers(transfers, media);
    const std::vector<DataTransferRecord> filesAndVideosLeftovers = leftovers(transfers, filesAndVideos);

    bool chooseMedia = false;
    switch (current) {
        case State::split: chooseMedia = true; break;
        case State::filesAndVideos: chooseMedia = false; break;
        case State::local:
            // Nothing of the account is managed: only the leftovers of one
            // group tell which split to finish.
            if (mediaLeftovers.empty() == filesAndVideosLeftovers.empty()) throw WeChatFailure::restoreFirst();
            chooseMedia = !mediaLeftovers.empty();
            break;
        case State::whole:
        case State::mixed: throw WeChatFailure::restoreFirst();
    }
    const std::vector<std::string>& members = chooseMedia ? media : filesAndVideos;
    const std::vector<DataTransferRecord>& groupLeftovers = chooseMedia ? mediaLeftovers : filesAndVideosLeftovers;

    const auto shared = DataTransferSession::progress();
    if (shared && shared->snapshot().unitCount <= 1) {
        std::vector<std::string> units, seen;
        const auto offer = [&](const std::string& folder) {
            const std::string standardized = journal_path::standardized(folder);
            if (contains(seen, standardized)) return;
            seen.push_back(standardized);
            units.push_back(folder);
        };
        for (const auto& leftover : groupLeftovers) offer(leftover.originalPath);
        for (const auto& member : members) offer(member);
        if (units.size() >= 2) shared->configureUnits(units);
    }

    std::vector<std::string> messages;
    for (const auto& leftover : groupLeftovers) {
        enter(leftover.originalPath);
        append(messages, migrator->resumeVerifiedTransfer(leftover.operationID, progress));
    }
    for (const auto& member : members) restoreMember(member, progress, messages);
    return messages;
}

void WeChatAccountMigrationService::restoreMember(const std::string& member, const ProgressHandler& progress,
                                                  std::vector<std::string>& messages) const {
    enter(member);

    // The newest unfinished transfer of the member, of either mode and
    // direction: one that never switched is cancelled, any other finished.
    const std::vector<DataTransferRecord> before = journal().transfers();
    const auto unfinished = std::find_if(before.rbegin(), before.rend(), [&](const DataTransferRecord& transfer) {
        return transfer.originalPath == member && !transfer.isDataSwitchComplete() && !transfer.rollbackCompletedAt;
    });
    if (unfinished != before.rend()) {
        if (unfinished->isPreparationRecoverable()) migrator->cancelPreparation(unfinished->operationID, false);
        else append(messages, migrator->resumeVerifiedTransfer(unfinished->operationID, progress));
    }

    // Restores that switched but still hold their retained copy go on to
    // their cleanup; the list read here is walked to its end although the
    // calls change the journal.
    const std::vector<DataTransferRecord> switched = journal().transfers();
    for (const auto& transfer : switched)
        if (transfer.originalPath == member && transfer.mode == DataTransferRecord::Mode::mount &&
            transfer.direction == DataTransferRecord::Direction::restore && transfer.isDataSwitchComplete())
            append(messages, migrator->resumeVerifiedTransfer(transfer.operationID, progress));

    const auto record = journal().recordForRestore(member);
    if (!record) return;
    append(messages, migrator->restoreAndComplete(*record, estimatedSize(member), progress));
}

}  // namespace moorwick
