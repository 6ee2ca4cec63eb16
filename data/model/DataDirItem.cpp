/*
 * Derives what a data folder row shows and allows from the facts stored on the item. The helpers
 * split a container path into the home folder and the part below Data, which lets the link
 * predicates tell a sandbox's own link into the user's home from one that needs handling. Size,
 * labels, attention and visibility build on that answer, so status, link destination and record
 * flags must be set before a size is applied. Restorability feeds the unsupported check, which in
 * turn feeds visibility. Folders split into members are judged through those members, recursively.
 */
#include "data/model/DataDirItem.hpp"

#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/model/DataPathComponents.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <set>

namespace moorwick {

namespace {

// Folders macOS creates inside a container's Data folder as real folders.
const std::set<std::string>& sandboxContainerStructuralPaths() {
    // Matched as whole relative paths: "Library/Caches" is refused as a home entry link, while
    // "Library/Caches/x" is not caught by this set. "Documents" is listed, so a link there never
    // counts as a personal folder link.
    static const std::set<std::string> paths{
        "Documents",         "Library",      "Library/Application Scripts", "Library/Application Support",
        "Library/Caches",    "Library/Images", "Library/Logs",            "Library/Preferences",
        "Library/Saved Application State", "SystemData", "tmp"};
    return paths;
}

const std::set<std::string>& sandboxPersonalFolderNames() {
    static const std::set<std::string> names{"Desktop", "Downloads", "Movies", "Music", "Pictures"};
    return names;
}

struct SandboxRelativePath {
    std::string home;
    std::vector<std::string> relative;  // the components below the container's Data folder
};

// .../<home>/Library/Containers/<id>/Data/<relative...>, the last
// "Containers" deciding, with at least one component below Data.
std::optional<SandboxRelativePath> parseSandboxDataRelativePath(const std::string& path) {
    const auto components = data_path_components::standardized(path);
    auto found = std::find(components.rbegin(), components.rend(), "Containers");
    if (found == components.rend()) return std::nullopt;
    // Turns the reverse iterator into a forward index: with 8 components and the match 3 from the
    // end, 8 - 3 - 1 = 4.
    const size_t k = static_cast<size_t>(components.rend() - found) - 1;
    // Data sits at k + 2, so k + 3 must still be a valid index; a path ending at Data itself is
    // refused. The checks on k run first and keep k - 1 in range.
    if (k < 3 || components[k - 1] != "Library" || k + 3 >= components.size() || components[k + 2] != "Data")
        return std::nullopt;
    // The first k - 1 components stop just before "Library", so the home folder comes out without
    // it.
    return SandboxRelativePath{journal_path::standardized(data_path_components::join(components, k - 1)),
                               std::vector<std::string>(components.begin() + static_cast<std::ptrdiff_t>(k + 3),
                                                        components.end())};
}

std::string appendingAll(std::string base, const std::vector<std::string>& components) {
    for (const auto& component : components) base = path_components::appending(base, component);
    return journal_path::standardized(base);
}

// Joins with "/" and no leading slash, the form the structural set is written in.
std::string joinedRelative(const std::vector<std::string>& components) {
    std::string text;
    for (const auto& component : components) text += (text.empty() ? "" : "/") + component;
    return text;
}

// A missing policy, or one without a reason, counts as no conflict; other reasons are not failures
// here.
bool hasConflictOrReadFailure(const std::optional<DataPathPolicy::Decision>& policy) {
    return policy && policy->reason &&
           (*policy->reason == DataPathPolicy::Reason::runtimeConflict ||
            *policy->reason == DataPathPolicy::Reason::readFailure);
}

}  // namespace

std::string DataDirItem::id() const { return journal_path::standardized(path); }

// A link into the user's home gets size 0, a dash and no incomplete mark, whatever was measured.
// The decision is taken from the item's state at this moment and is not redone when that state
// changes later.
void DataDirItem::applySize(const DirectorySizeResult& result) {
    const bool userLink = isUserDirectoryLink();
    sizeBytes = userLink ? 0 : result.bytes;
    sizeIsIncomplete = !userLink && !result.readIssues.empty();
    size = userLink ? std::string("—") : result.formattedSize();
}

bool DataDirItem::isSandboxHomeEntryLink(const std::string& source, const std::string& target) {
    const auto split = parseSandboxDataRelativePath(source);
    if (!split) return false;
    if (sandboxContainerStructuralPaths().count(joinedRelative(split->relative))) return false;
    // A single component must be a personal folder such as "Desktop"; anything deeper must start
    // at "Library", so "Library/Fonts" passes and "Desktop/x" does not.
    if (split->relative.size() == 1) {
        if (!sandboxPersonalFolderNames().count(split->relative.front())) return false;
    } else if (split->relative.front() != "Library") {
        return false;
    }
    const std::string expectedAsWritten = appendingAll(split->home, split->relative);
    // Only the home part is resolved here. The entry below it stays as named, so a home reached
    // through a link still matches a target written with its real path.
    const std::string expectedResolved =
        appendingAll(path_components::resolvingExistingSymlinks(split->home), split->relative);
    const std::string targetAsWritten = journal_path::standardized(target);
    const std::string targetResolved = path_components::resolvingExistingSymlinks(target);
    // Either spelling of the target may match either spelling of the expected path, since links in
    // the home path can make the texts differ for the same place.
    return targetAsWritten == expectedAsWritten || targetAsWritten == expectedResolved ||
           targetResolved == expectedAsWritten || targetResolved == expectedResolved;
}

bool DataDirItem::isSandboxPersonalFolderLink(const std::string& source, const std::string& target) {
    const auto split = parseSandboxDataRelativePath(source);
    return split && split->relative.size() == 1 && sandboxPersonalFolderNames().count(split->relative.front()) &&
           isSandboxHomeEntryLink(source, target);
}

bool DataDirItem::isUserDirectoryLink() const {
    // A managed link record or a pending recovery overrides the shape of the link: such an item is
    // the application's to handle, even when it points into the home folder.
    return type == DataDirType::containers && status == DataDirStatus::existingSymlink && !hasManagedLinkRecord &&
           !recoveryOperationID && linkedDestination && isSandboxHomeEntryLink(path, *linkedDestination);
}

// Narrower than isUserDirectoryLink: links below "Library" are left out.
bool DataDirItem::isPersonalFolderShortcut() const {
    return type == DataDirType::containers && status == DataDirStatus::existingSymlink && !hasManagedLinkRecord &&
           !recoveryOperationID && linkedDestination && isSandboxPersonalFolderLink(path, *linkedDestination);
}

bool DataDirItem::isWeChatFilesAndVideosSplit() const {
    return std::any_of(weChatSplitMembers.begin(), weChatSplitMembers.end(), [](const DataDirItem& member) {
        // Looks at the member's parent folder, so ".../msg/file" matches; one such member is
        // enough, and an empty list gives false.
        return path_components::lastComponent(journal_path::parentOfStandardized(member.path)) == "msg";
    });
}

bool DataDirItem::canRestore() const {
    // The record alone suffices, whatever the status says.
    if (hasManagedLinkRecord) return true;
    if (DataDirStatus::isMountStatus(status)) return true;
    if (status == DataDirStatus::linked || status == DataDirStatus::needsNormalization) return true;
    // A member whose transfer still waits for recovery makes the whole
    // account restorable even before any member shows a restorable state.
    return std::any_of(weChatSplitMembers.begin(), weChatSplitMembers.end(), [](const DataDirItem& member) {
        return member.canRestore() || (member.recoveryOperationID && !member.hasCompletedRestore);
    });
}

bool DataDirItem::isMigrationUnsupported() const {
    // An item that can't be migrated still isn't unsupported while a restore, mount transfer or
    // recovery remains open to it.
    return !isMigratable && !canRestore() && !hasMountTransferRecord && !recoveryOperationID;
}

std::string DataDirItem::sizeScopeLabel() const {
    if (!weChatSplitMembers.empty()) return isWeChatFilesAndVideosSplit() ? "msg/file + msg/video" : "msg + business";
    if (isUserDirectoryLink()) return localized("不计入应用数据");
    return localized(linkedDestination ? "目标大小" : "本卷大小");
}

std::string DataDirItem::sizeScopeExplanation() const {
    if (!weChatSplitMembers.empty()) {
        if (status == DataDirStatus::local) return sizeScopeLabel();
        return localized("仅统计已迁移的媒体目录，不包含本地数据库和配置。");
    }
    if (isUserDirectoryLink())
        return localized("此链接指向用户个人目录，不是此应用独占的数据；不统计其目标大小，也不提供迁移或还原。");
    return localized(
        "各行独立统计目录中的文件大小，不包含子目录挂载卷和软链目标。父目录不等于所有子行相加；文件大小也不等于实际磁盘占用。");
}

bool DataDirItem::needsRecoveryOrAttention() const {
    // A user directory link falls through to the checks below instead of counting as attention
    // because of its status.
    if (status != DataDirStatus::local && !isUserDirectoryLink()) return true;
    return sizeIsIncomplete || hasManagedLinkRecord || recoveryOperationID || hasConflictOrReadFailure(pathPolicy);
}

bool DataDirItem::matchesVisibility(bool showZeroByteDirectories, bool showNonMigratableDirectories) const {
    // The order of these tests matters: conflicts and read failures come first, so neither display
    // option can hide them.
    if (hasConflictOrReadFailure(pathPolicy)) return true;
    if (status == DataDirStatus::existingSymlink && !isUserDirectoryLink()) return true;
    // Must precede the attention test, or an unsupported folder with an incomplete size would show
    // despite the option.
    if (isMigrationUnsupported() && !showNonMigratableDirectories) return false;
    if (needsRecoveryOrAttention()) return true;
    if (hasMountTransferRecord) return true;
    if (isUserDirectoryLink()) return false;
    if (!isMigratable || showZeroByteDirectories) return isMigratable || showNonMigratableDirectories;
    // A fully measured local folder of 0 bytes is the one row this hides.
    return status != DataDirStatus::local || !size || sizeIsIncomplete || sizeBytes != 0;
}

// Compares paths in standardized form, and split members and children recursively through this
// same operator. The list is kept by hand: a new field affects equality only once it is added
// here.
bool DataDirItem::operator==(const DataDirItem& other) const {
    return id() == other.id() && status == other.status && autoMountPaused == other.autoMountPaused &&
           size == other.size && sizeBytes == other.sizeBytes && sizeIsIncomplete == other.sizeIsIncomplete &&
           linkedDestination == other.linkedDestination && isMigratable == other.isMigratable &&
           nonMigratableReason == other.nonMigratableReason && pathPolicy == other.pathPolicy &&
           hasManagedLinkRecord == other.hasManagedLinkRecord && recoveryOperationID == other.recoveryOperationID &&
           hasMountTransferRecord == other.hasMountTransferRecord &&
           hasCompletedRestore == other.hasCompletedRestore && weChatSplitMembers == other.weChatSplitMembers &&
           weChatExpectedMemberCount == other.weChatExpectedMemberCount && children == other.children &&
           managesExternalSlotDirectory == other.managesExternalSlotDirectory &&
           migrationWarning == other.migrationWarning && requiresMountMigration == other.requiresMountMigration &&
           symlinkMigrationBlockedReason == other.symlinkMigrationBlockedReason;
}

}  // namespace moorwick
