// The sandbox data an application's signature depends on: before a
// signature is restored from its backup, every folder of the application's
// container and group containers is listed with where its data lives, so
// that a restore is refused while any of it has been moved. Whatever could
// hide moved data (a bad identifier, an unreadable folder or journal, an
// unfinished transfer, a cancellation) becomes a read issue: the result is
// complete only without one.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/ContainerMountStoreError.hpp"
#include "records/DataPathTopology.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <vector>

namespace moorwick {

namespace {

// A folder the signature vouches for; its type is passed on to each row found below it.
struct DependencyRoot {
    std::string path;  // standardized
    DataDirType type;
};

// The separator must follow the root's text, so ".../Containers/com.a" does not take in
// ".../Containers/com.a.helper".
bool liesAtOrInside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return !path.empty() && path[0] == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

// Works in three stages: the identifiers become root folders, each root is walked on disk, and the
// journal then adds what the disk alone cannot tell. A failure in one stage is recorded and the
// next still runs, so the caller can get rows together with issues and has to check both.
DataDirScanResult DataDirScanner::scanSignatureDependencies(const std::string& bundleIdentifier,
                                                            const std::vector<std::string>& applicationGroups) {
    // Both members outlive a call. Issues left from an earlier scan would be returned as this
    // one's, and cached volume states could be out of date.
    readIssues_.clear();
    volumeStateCache_.clear();

    const std::string home = journal_path::standardized(homeDir());
    const std::string containersBase = journal_path::standardized(home + "/Library/Containers");
    const std::string groupsBase = journal_path::standardized(home + "/Library/Group Containers");

    std::vector<DependencyRoot> roots;
    auto accept = [&](const std::string& base, const std::string& name, DataDirType type) {
        const std::string folder = journal_path::standardized(base + "/" + name);
        // One plain component only: an identifier is never allowed to reach
        // another folder than its own below the base ("..", "a/b", "a/").
        const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                           name.find('\0') == std::string::npos;
        // The parent test backs up the name test: whatever standardizing does to the name, the
        // folder must still sit directly below the base. A refused name adds an issue but does not
        // stop the other names.
        if (!plain || journal_path::parentOfStandardized(folder) != base) {
            recordReadIssue(base, Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile,
                                        "不是有效的文件夹名称：%@", {name})
                                      .withPath(base));
            return;
        }
        roots.push_back({folder, type});
    };
    accept(containersBase, bundleIdentifier, DataDirType::containers);
    for (const std::string& group : applicationGroups) accept(groupsBase, group, DataDirType::groupContainers);

    const DataPathPolicy policy(home, partialWeChatMigrationEnabled(), weChatContainerIdentifier());
    const std::string description = localized("容器内部数据目录");
    // Keyed by standardized path, so a folder met both on disk and in the journal has one row. The
    // rows also come out sorted by path.
    std::map<std::string, DataDirItem> items;

    // Records the folder's row; answers whether to open it: only a local
    // folder that is neither a link nor the root of a volume.
    auto inspect = [&](const std::string& folder, DataDirType type) {
        const Inspection inspection = inspectItem(folder, type);
        DataDirItem item;
        item.name = data_dir_type::localizedTitle(type) + ": " + path_components::lastComponent(folder);
        item.path = folder;
        item.type = type;
        item.priority = DataDirPriority::recommended;
        item.description = description;
        item.associatedAppName = bundleIdentifier;
        applyInspectionResult(item, inspection, std::nullopt);
        // Applied after the inspection so that the policy decides these fields; the reset drops
        // any reason the inspection may have left.
        const DataPathPolicy::Decision decision = policy.evaluate(folder);
        item.pathPolicy = decision;
        item.isMigratable = decision.canMigrate;
        item.nonMigratableReason.reset();
        if (decision.reason) item.nonMigratableReason = DataPathPolicy::localizedDescription(*decision.reason);
        // Worked out before the item is moved into the map, as it reads the item's status.
        const bool open = item.status == DataDirStatus::local && !isSymbolicLinkPath(folder) && !isMountPoint(folder);
        // Replaces the whole row if there is one, including hasManagedLinkRecord. That flag can
        // therefore only be set after the last inspection of a folder.
        items[journal_path::standardized(folder)] = std::move(item);
        return open;
    };

    for (const DependencyRoot& root : roots) {
        // An explicit stack instead of recursion, and unlike visit it has no depth limit: data
        // moved from a deeply nested folder must be found too.
        std::vector<std::string> stack{root.path};
        while (!stack.empty()) {
            const std::string folder = std::move(stack.back());
            stack.pop_back();
            // The break leaves this root only. The next root meets the same check on its first
            // folder and records its own issue.
            if (TaskContext::isTaskCancelled()) {
                recordReadIssue(folder, CancellationError());
                break;
            }
            struct stat st{};
            // lstat looks at the link itself, so a dangling link still gets a row. Any failure
            // counts as an issue, including a root that does not exist.
            if (::lstat(folder.c_str(), &st) != 0) {
                recordReadIssue(folder, lastPosixError(folder));
                continue;
            }
            // Plain files, sockets and the like get no row; links do, but inspect keeps them from
            // being opened.
            if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
            if (!inspect(folder, root.type)) continue;
            for (std::string& entry : directoryEntries(folder, true)) stack.push_back(std::move(entry));
        }
    }

    auto rootOf = [&](const std::string& path) -> const DependencyRoot* {
        const std::string s = journal_path::standardized(path);
        for (const DependencyRoot& root : roots)
            if (liesAtOrInside(s, root.path)) return &root;
        return nullptr;
    };

    // Stays empty when the journal cannot be read or fails validation. The rows from the walk are
    // then still returned, alongside the issue.
    std::optional<ContainerMountStore::Inspection> journal;
    try {
        journal = mountStore().recordsForInspection();
        if (journal->validationError) {
            recordReadIssue(journalFilePath(), *journal->validationError);
            journal.reset();
        }
    } catch (const Error& error) {
        recordReadIssue(journalFilePath(), error);
    } catch (const std::exception& other) {
        recordReadIssue(journalFilePath(), ContainerMountStoreError::unreadable(
                                               journalFilePath(), Error(error_domain::posix, EIO, other.what())));
    }
    if (journal) {
        for (const ManagedDataLinkRecord& link : journal->managedLinks) {
            const DependencyRoot* root = rootOf(link.originalPath);
            if (!root) continue;
            const std::string path = journal_path::standardized(link.originalPath);
            // Inspects again even if the walk saw the folder, and adds a row if it did not, for
            // example because the folder is gone. The answer is ignored, as nothing is opened
            // here.
            inspect(path, root->type);
            items[path].hasManagedLinkRecord = true;
        }
        // Only transfers in these two phases pass. One in another phase becomes an issue if its
        // original path belongs to one of the roots, and is ignored otherwise.
        for (const DataTransferRecord& transfer : journal->transfers) {
            if (transfer.phase == DataTransferRecord::Phase::awaitingUserVerification ||
                transfer.phase == DataTransferRecord::Phase::cleanupRequested)
                continue;
            if (!rootOf(transfer.originalPath)) continue;
            recordReadIssue(transfer.originalPath,
                            ContainerMountStoreError::conflict("Container transfer has not completed"));
        }
    }

    DataDirScanResult result;
    for (auto& [path, item] : items) result.items.push_back(std::move(item));
    result.readIssues = readIssues_;
    result.sizeCachePolicy = AppDataSizeCachePolicy::empty();
    return result;
}

}  // namespace moorwick
