// The account rows of the data-folder list. The scan lists a WeChat account's
// member folders (msg, business, msg/file, msg/video) as items of their own,
// because a split migration moves them one by one; the list shows one row per
// account instead, whose members are those items, whose status is computed
// from theirs and which knows how many members a complete split has. Items
// that are no member folders pass through unchanged.
#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace moorwick {

namespace {

using SplitGroup = PartialWeChatMigrationPolicy::SplitGroup;

// A member with journal work around it: a volume transfer, a volume of its
// own, or an interrupted transfer to recover.
bool isBusy(const DataDirItem& item) {
    return item.hasMountTransferRecord || DataDirStatus::isMountStatus(item.status) || item.recoveryOperationID;
}

bool isPlainLocal(const DataDirItem& item) {
    return item.status == DataDirStatus::local && !item.hasMountTransferRecord && !item.recoveryOperationID;
}

// Stays in the list as an item of its own: anything that is no member, and a
// member with a managed link or with an unfinished link-mode transfer.
bool passesThrough(const DataDirItem& item, const PartialWeChatMigrationPolicy& policy) {
    return !policy.memberMatch(item.path) || item.hasManagedLinkRecord ||
           (item.recoveryOperationID && !item.hasMountTransferRecord);
}

struct Account {
    std::string path;
    std::vector<std::pair<DataDirItem, SplitGroup>> candidates;
};

DataDirItem newAccountRow(const std::string& account) {
    DataDirItem row;
    row.name = path_components::lastComponent(account);
    row.path = account;
    row.type = DataDirType::containers;
    row.priority = DataDirPriority::critical;
    row.sizeBytes = 0;
    row.sizeIsIncomplete = false;
    row.isMigratable = true;
    row.managesExternalSlotDirectory = true;
    return row;
}

std::optional<SplitGroup> rowGroup(const std::vector<DataDirItem>& media, const std::vector<DataDirItem>& filesAndVideos,
                                   const std::optional<SplitGroup>& preferred) {
    const bool mediaBusy = std::any_of(media.begin(), media.end(), isBusy);
    const bool filesAndVideosBusy = std::any_of(filesAndVideos.begin(), filesAndVideos.end(), isBusy);
    // Both kinds of split in the journal at once: no single row can stand for it.
    if (mediaBusy && filesAndVideosBusy) return std::nullopt;
    if (filesAndVideosBusy) return SplitGroup::filesAndVideos;
    if (mediaBusy) return SplitGroup::media;
    return preferred == SplitGroup::filesAndVideos ? SplitGroup::filesAndVideos : SplitGroup::media;
}

int expectedMemberCount(SplitGroup group, const std::string& account, const std::vector<DataDirItem>& members,
                        const PartialWeChatMigrationPolicy& policy) {
    if (group == SplitGroup::media) return 2;
    std::set<std::string> paths;
    for (const auto& path : policy.existingDirectoryMembers(account, group)) paths.insert(path);
    for (const auto& member : members) paths.insert(journal_path::standardized(member.path));
    return std::max<int>(1, static_cast<int>(paths.size()));
}

std::string rowStatus(bool ready, bool restored, const std::vector<DataDirItem>& members, int expected) {
    const auto any = [&](const char* status) {
        return std::any_of(members.begin(), members.end(), [&](const DataDirItem& m) { return m.status == status; });
    };
    if (ready) return DataDirStatus::local;
    if (restored) return DataDirStatus::restoredToLocal;
    if (any(DataDirStatus::local)) return DataDirStatus::pendingCompletion;
    if (any(DataDirStatus::volumeMissing)) return DataDirStatus::volumeMissing;
    if (any(DataDirStatus::awaitingUnlock)) return DataDirStatus::awaitingUnlock;
    const bool allMounted = std::all_of(members.begin(), members.end(),
                                        [](const DataDirItem& m) { return m.status == DataDirStatus::mounted; });
    if (static_cast<int>(members.size()) == expected && allMounted) return DataDirStatus::mounted;
    return DataDirStatus::awaitingMount;
}

// The row for one account made from its base, or none when the account gets no row.
std::optional<DataDirItem> accountRow(const Account& account, const DataDirItem& base, bool splitMode,
                                      const std::optional<SplitGroup>& preferred,
                                      const PartialWeChatMigrationPolicy& policy) {
    std::vector<DataDirItem> media, filesAndVideos;
    for (const auto& [item, group] : account.candidates)
        (group == SplitGroup::media ? media : filesAndVideos).push_back(item);
    const auto group = rowGroup(media, filesAndVideos, preferred);
    if (!group) return std::nullopt;

    std::vector<DataDirItem> members;
    for (const auto& item : *group == SplitGroup::media ? media : filesAndVideos)
        if ((splitMode && item.status == DataDirStatus::local && item.isMigratable) || item.canRestore() ||
            item.recoveryOperationID)
            members.push_back(item);
    if (members.empty()) return std::nullopt;

    const int expected = expectedMemberCount(*group, account.path, members, policy);
    const bool complete = static_cast<int>(members.size()) == expected;
    const bool allPlainLocal = std::all_of(members.begin(), members.end(), isPlainLocal);
    const bool ready = splitMode && complete && allPlainLocal && base.isMigratable;
    const bool restored =
        std::any_of(members.begin(), members.end(), [](const DataDirItem& m) { return m.hasCompletedRestore; }) &&
        std::all_of(members.begin(), members.end(), [](const DataDirItem& m) {
            return m.status == DataDirStatus::local && (m.hasCompletedRestore || isPlainLocal(m));
        });
    // Members that are all quietly local and not ready to split: the account
    // is an ordinary folder, no split row.
    if (!ready && !restored && allPlainLocal) return std::nullopt;

    DataDirItem row = base;
    row.weChatExpectedMemberCount = expected;
    row.autoMountPaused =
        std::any_of(members.begin(), members.end(), [](const DataDirItem& m) { return m.autoMountPaused; });
    row.description = localized(*group == SplitGroup::media ? "微信账号 · 拆分迁移（msg + business）"
                                                            : "微信账号 · 拆分迁移（msg/file + msg/video）");
    if (restored && !ready && splitMode)
        row.isMigratable = base.isMigratable && complete &&
                           std::all_of(members.begin(), members.end(), [](const DataDirItem& m) { return m.isMigratable; });
    else
        row.isMigratable = ready;
    row.hasMountTransferRecord = !ready;
    row.status = rowStatus(ready, restored, members, expected);
    row.weChatSplitMembers = std::move(members);
    return row;
}

}  // namespace

std::vector<DataDirItem> WeChatAccountMigrationService::groupedItems(
    const std::vector<DataDirItem>& items, const std::string& homeDirectory, bool splitMode,
    const std::optional<PartialWeChatMigrationPolicy::SplitGroup>& preferredSplitGroup,
    const std::string& containerIdentifier) {
    const PartialWeChatMigrationPolicy policy(journal_path::standardized(homeDirectory), containerIdentifier);

    // Accounts in the order their first candidate appears.
    std::vector<Account> accounts;
    std::map<std::string, size_t> accountIndex;
    for (const auto& item : items) {
        const auto match = policy.memberMatch(item.path);
        if (!match) continue;
        if (!splitMode && !item.hasMountTransferRecord && !DataDirStatus::isMountStatus(item.status)) continue;
        const auto [at, added] = accountIndex.emplace(match->account, accounts.size());
        if (added) accounts.push_back(Account{match->account, {}});
        accounts[at->second].candidates.emplace_back(item, match->group);
    }

    std::vector<DataDirItem> result;
    for (const auto& item : items)
        if (passesThrough(item, policy)) result.push_back(item);

    for (const auto& account : accounts) {
        const auto base = std::find_if(result.begin(), result.end(), [&](const DataDirItem& item) {
            return journal_path::standardized(item.path) == account.path;
        });
        const bool listed = base != result.end();
        auto row = accountRow(account, listed ? *base : newAccountRow(account.path), splitMode, preferredSplitGroup,
                              policy);
        if (!row) continue;
        if (listed) *base = std::move(*row);
        else result.push_back(std::move(*row));
    }
    return result;
}

}  // namespace moorwick
