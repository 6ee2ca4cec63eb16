// Migrating one WeChat account: every planned member is checked before any
// of them moves, then the members move one after the other, each onto a
// volume of its own made, filled, verified and mounted by the driver. The
// driver journals each member before it touches it, so a run that ends early
// leaves the members moved so far recorded on their volumes, and a later run
// in the same mode skips their checks, mounts them again and moves the rest.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/files/FileSystem.hpp"
#include "records/DataPathTopology.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace moorwick {

namespace {

using WeChatMode = WeChatAccountMigrationService::Mode;
using State = WeChatAccountMigrationService::State;
using WeChatFailure = WeChatAccountMigrationService::Failure;

bool isLive(const DataTransferRecord& transfer) { return !transfer.rollbackCompletedAt && !transfer.isDataSwitchComplete(); }

// A split account may be migrated again in its own mode (to finish an earlier
// run), never in another one before it is restored.
void requireStateAllows(State state, WeChatMode mode, bool enabled) {
    switch (mode) {
        case WeChatMode::whole:
            if (state != State::local) throw WeChatFailure::restoreFirst();
            return;
        case WeChatMode::split:
            if (state != State::local && state != State::split) throw WeChatFailure::restoreFirst();
            break;
        case WeChatMode::filesAndVideos:
            if (state != State::local && state != State::filesAndVideos) throw WeChatFailure::restoreFirst();
            break;
    }
    if (!enabled) throw WeChatFailure::disabled();
}

// The volumes the journal knows: its mount records, then the volumes of live
// transfers that recorded one for their recovery.
std::vector<ContainerMountRecord> knownMounts(const std::vector<ContainerMountRecord>& mounts,
                                              const std::vector<DataTransferRecord>& transfers) {
    std::vector<ContainerMountRecord> known = mounts;
    for (const auto& transfer : transfers)
        if (isLive(transfer) && transfer.recoveryMountRecord) known.push_back(*transfer.recoveryMountRecord);
    return known;
}

// Members of one account live under one external root: a member already on a
// volume recorded under another root cannot be joined by members under this one.
void requireSameExternalRoot(const std::vector<std::string>& members, const std::vector<ContainerMountRecord>& known,
                             const std::string& externalRoot) {
    const std::string root = journal_path::standardized(externalRoot);
    for (const auto& mount : known)
        if (std::find(members.begin(), members.end(), mount.mountPointPath) != members.end() &&
            journal_path::standardized(mount.externalRootPath) != root)
            throw WeChatFailure::restoreFirst();
}

// What the driver is told about a member: a critical folder of WeChat's
// container, local and movable.
DataDirItem memberItem(const std::string& member) {
    DataDirItem item;
    item.name = PartialWeChatMigrationPolicy::displayMemberLabel(member);
    item.path = member;
    item.type = DataDirType::containers;
    item.priority = DataDirPriority::critical;
    item.description = localized("微信账号数据");
    item.status = textKey("本地");
    item.isMigratable = true;
    item.weChatExpectedMemberCount = 2;
    item.managesExternalSlotDirectory = true;
    return item;
}

// A cancel once some members are on their volumes. A member that moved stays
// there (a later run in this mode moves the rest, the split restore brings it
// back), so the cancel says which members moved and which did not; none when
// none or all of them did, where a plain cancel says it all.
std::optional<CancellationError> cancelledPartway(const std::vector<std::string>& members,
                                                  std::vector<std::string> onVolumes,
                                                  const ContainerMountStore& journal) {
    // A member the driver was moving when the cancel came is on its volume
    // only if the journal says so now.
    ignoreFailure<Error>([&] {
        // Unreadable now: the members this run saw finish are still true.
        for (const auto& record : journal.recordsStrict())
            if (std::find(members.begin(), members.end(), record.mountPointPath) != members.end() &&
                std::find(onVolumes.begin(), onVolumes.end(), record.mountPointPath) == onVolumes.end())
                onVolumes.push_back(record.mountPointPath);
    });
    std::vector<std::string> moved, left;
    for (const auto& member : members)
        (std::find(onVolumes.begin(), onVolumes.end(), member) != onVolumes.end() ? moved : left).push_back(member);
    if (moved.empty() || left.empty()) return std::nullopt;
    auto labels = [](const std::vector<std::string>& folders) {
        std::string joined;
        for (const auto& folder : folders)
            joined += (joined.empty() ? "" : ", ") + PartialWeChatMigrationPolicy::displayMemberLabel(folder);
        return joined;
    };
    return CancellationError::partway(
        textKey("已取消。已移到外部存储：%1$@；仍在本机：%2$@。再次迁移此账号可以移完其余部分，也可以将它还原。"),
        {labels(moved), labels(left)});
}

}  // namespace

std::vector<std::string> WeChatAccountMigrationService::migrate(const std::string& account, WeChatMode mode,
                                                                const std::string& externalRoot,
                                                                const std::string& appName,
                                                                const std::set<std::string>& preverifiedSources,
                                                                const ProgressHandler& progress) const {
    return DataTransferSession::run(
        [&] { return migrateInSession(account, mode, externalRoot, appName, preverifiedSources, progress); });
}

std::vector<std::string> WeChatAccountMigrationService::migrateInSession(
    const std::string& account, WeChatMode mode, const std::string& externalRoot, const std::string& appName,
    const std::set<std::string>& preverifiedSources, const ProgressHandler& progress) const {
    requireAccount(account);
    requireStateAllows(state(account), mode, enabled);

    const std::vector<std::string> members = plannedMembers(account, mode);
    if (mode == WeChatMode::filesAndVideos && members.empty()) throw WeChatFailure::missingFilesAndVideos();
    if (members.empty()) return {};

    const std::vector<ContainerMountRecord> mounts = journal().recordsStrict();
    const std::vector<DataTransferRecord> transfers = journal().transfers();
    if (mode != WeChatMode::whole) requireSameExternalRoot(members, knownMounts(mounts, transfers), externalRoot);

    // Every member passes before the first one moves.
    for (const auto& member : members) checkMember(member, mode, mounts, transfers, preverifiedSources);

    const auto shared = DataTransferSession::progress();
    if (members.size() >= 2 && shared && shared->snapshot().unitCount <= 1) shared->configureUnits(members);

    std::vector<std::string> messages;
    std::vector<std::string> onVolumes;
    try {
        for (const auto& member : members) {
            MigrationExecution::checkpoint();
            if (shared) shared->setDirectory(member, false);
            moveMember(member, mode, externalRoot, appName, progress, messages);
            onVolumes.push_back(member);
        }
    } catch (const CancellationError&) {
        if (auto partway = cancelledPartway(members, onVolumes, journal())) throw *partway;
        throw;
    }
    return messages;
}

void WeChatAccountMigrationService::moveMember(const std::string& member, WeChatMode mode,
                                               const std::string& externalRoot, const std::string& appName,
                                               const ProgressHandler& progress,
                                               std::vector<std::string>& messages) const {
    // The journal may have changed since the checks (another job, the
    // maintenance pass): a member found on its recorded volume now is only
    // mounted again.
    const std::vector<ContainerMountRecord> current = journal().recordsStrict();
    const auto recorded = std::find_if(current.begin(), current.end(), [&](const ContainerMountRecord& record) {
        return record.mountPointPath == member;
    });
    if (recorded != current.end()) {
        if (mode == WeChatMode::whole) throw WeChatFailure::restoreFirst();
        migrator->mountRecordedVolumeUnlessPaused(*recorded);
        return;
    }
    const auto result =
        migrator->migrateAndComplete(memberItem(member), externalRoot, appName, policy.containerIdentifier(), progress);
    if (result.cleanupWarning) messages.push_back(*result.cleanupWarning);
}

void WeChatAccountMigrationService::checkMember(const std::string& member, WeChatMode mode,
                                                const std::vector<ContainerMountRecord>& mounts,
                                                const std::vector<DataTransferRecord>& transfers,
                                                const std::set<std::string>& preverifiedSources) const {
    // A member the journal already cares for (on its volume, or in a transfer
    // that will be finished) is the driver's to check when it comes to it.
    const bool mounted = std::any_of(mounts.begin(), mounts.end(),
                                     [&](const ContainerMountRecord& record) { return record.mountPointPath == member; });
    const bool inTransfer = std::any_of(transfers.begin(), transfers.end(), [&](const DataTransferRecord& transfer) {
        return transfer.originalPath == member && isLive(transfer);
    });
    if (mounted || inTransfer) return;

    struct stat st{};
    if (files::lstat(member.c_str(), &st) != 0) throw posixError(errno, member);
    if (!S_ISDIR(st.st_mode)) {
        if (mode == WeChatMode::filesAndVideos) throw WeChatFailure::missingFilesAndVideos();
        throw WeChatFailure::missingMembers();
    }

    const std::set<std::string> owned = completedRestoreTransferIDs(member, transfers);
    const DataOperationSafety safety(policy.homeDirectory(), &journal(), enabled, policy.containerIdentifier());
    safety.requirePolicy(member);
    safety.requireNoOverlap(member, std::nullopt, owned, std::nullopt, std::nullopt);
    safety.requireNoManagedFileSystemAncestor(member);
    safety.requireNoManagedDescendants(member);

    // Only completeness counts: a member that cannot be read whole is never
    // moved, since its copy could not be proven against it.
    if (preverifiedSources.count(journal_path::standardized(member))) return;
    const bool complete = measureDirectorySize(member, false, {}, {}, false).readIssues.empty();
    // A walk that a cancel stopped is incomplete too: it ends as the cancel
    // it was, not as a folder that could not be read.
    MigrationExecution::checkpoint();
    if (!complete) throw WeChatFailure::incompleteSize();
}

std::set<std::string> WeChatAccountMigrationService::completedRestoreTransferIDs(
    const std::string& folder, const std::vector<DataTransferRecord>& transfers) {
    std::vector<const DataTransferRecord*> related;
    for (const auto& transfer : transfers)
        if (transfer.originalPath == folder && !transfer.rollbackCompletedAt) related.push_back(&transfer);
    if (related.empty()) return {};
    if (std::any_of(related.begin(), related.end(), [](const auto* t) { return !t->isDataSwitchComplete(); })) return {};

    std::vector<const DataTransferRecord*> heads;
    for (const auto* candidate : related) {
        const bool followed = std::any_of(related.begin(), related.end(), [&](const auto* other) {
            return other->priorOperationID == std::optional<std::string>(candidate->operationID);
        });
        if (!followed) heads.push_back(candidate);
    }
    if (heads.size() != 1 || heads.front()->direction != DataTransferRecord::Direction::restore) return {};
    std::set<std::string> ids;
    for (const auto* transfer : related) ids.insert(transfer->operationID);
    return ids;
}

}  // namespace moorwick
