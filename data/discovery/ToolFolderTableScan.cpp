// The tool folders of the home folder as rows: each row of the table that is
// present at home, waiting on the external drive or recorded in the journal.
// A folder under a redirected parent (a link or a volume above it) cannot
// move on its own; one whose relative links leave it can only move onto a
// volume of its own.
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/discovery/ScanStatusSummary.hpp"
#include "data/discovery/ToolFolderTable.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/safety/RedirectedAncestor.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <map>
#include <sys/stat.h>

namespace moorwick {
namespace {

// The tool folder's counterpart on the external drive: a real folder of its
// name in one of the tools category folders the drive has, current name first.
std::optional<std::string> externalCounterpart(const std::string& homePath, const std::string& externalRoot) {
    const std::string root = journal_path::standardized(externalRoot);
    std::string resolvedRoot = path_components::resolvingSymlinks(root);
    if (resolvedRoot.empty()) resolvedRoot = root;
    const std::string name = path_components::lastComponent(journal_path::standardized(homePath));
    for (const auto& candidate :
         ExternalDirectoryNaming::candidateDirectoryNames(ExternalDirectorySlot::tools, UserDefaults::standard())) {
        const std::string category = path_components::appending(root, candidate);
        if (!ExternalDirectoryNaming::directoryExists(category, resolvedRoot)) continue;
        const std::string counterpart = journal_path::standardized(path_components::appending(category, name));
        struct stat st {};
        if (::stat(counterpart.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (::lstat(counterpart.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        return counterpart;
    }
    return std::nullopt;
}

}  // namespace

const std::vector<KnownDotFolder>& DataDirScanner::knownDotFolders() { return tool_folder_table::knownDotFolders(); }

std::vector<DataDirItem> DataDirScanner::scanKnownDotFolders(const std::optional<std::string>& externalRootPath) {
    const std::string scanID = "scanner-dot-folders-" + uuid_text::random().substr(0, 8);
    const auto& table = knownDotFolders();
    AppLogger::shared().logContext("DataDirScanner 开始扫描工具目录",
                                   {{"scan_id", scanID},
                                    {"known_count", std::to_string(table.size())},
                                    {"external_root", externalRootPath.value_or("")}},
                                   LogLevel::trace);
    // The tool folders have no place for read issues: the list stays as the
    // last application scan left it (a journal that cannot be read is logged).
    const std::vector<DataDirReadIssue> keptReadIssues = readIssues_;
    refreshMountRecords(std::nullopt);
    volumeStateCache_.clear();

    std::vector<DataDirItem> result;
    for (const auto& row : table) {
        const std::string homePath = path_components::appending(homeDir_, row.relativePath);
        DataDirItem item;
        item.name = localized(row.name);
        item.path = homePath;
        item.type = DataDirType::dotFolder;
        item.priority = row.priority;
        item.description = localized(row.description);
        item.status = DataDirStatus::local;
        item.isMigratable = row.isMigratable;
        if (row.nonMigratableReason) item.nonMigratableReason = localized(*row.nonMigratableReason);
        item.managesExternalSlotDirectory = true;

        const bool present = directoryExistsOrIsSymlink(homePath);
        if (present || mountRecord(homePath)) {
            applyInspectionResult(item, inspectItem(homePath, DataDirType::dotFolder), externalRootPath);
            if (item.canRestore()) {
                result.push_back(std::move(item));
                continue;
            }
        }

        const auto ancestor = RedirectedAncestor::find(homePath, homeDir_, isMountPoint_);
        if (!ancestor && present) {
            if (row.checksEscapingRelativeSymlinks && item.isMigratable && item.status == DataDirStatus::local &&
                hasEscapingRelativeSymlink(homePath))
                item.symlinkMigrationBlockedReason = localized("该目录包含指向相邻目录的相对链接，仅支持挂载迁移");
            result.push_back(std::move(item));
            continue;
        }
        if (!ancestor) {
            struct stat st {};
            if (::lstat(homePath.c_str(), &st) == 0 || !externalRootPath) continue;
            auto counterpart = externalCounterpart(homePath, *externalRootPath);
            if (!counterpart) continue;
            item.status = DataDirStatus::awaitingReconnect;
            item.linkedDestination = *counterpart;
            result.push_back(std::move(item));
            continue;
        }

        // Below a redirected parent: a journal that breaks its own rules vouches for no link.
        const ManagedDataLinkRecord* link = nullptr;
        if (recoveryInspection_ && !recoveryInspection_->validationError) {
            const std::string standardHome = journal_path::standardized(homePath);
            for (const auto& candidate : recoveryInspection_->managedLinks)
                if (candidate.originalPath == standardHome) {
                    link = &candidate;
                    break;
                }
        }
        if (!present && !link) continue;
        item.status = DataDirStatus::notMigratable;
        item.isMigratable = false;
        item.nonMigratableReason = ancestor->localizedReason(homeDir_);
        item.hasManagedLinkRecord = link != nullptr;
        item.linkedDestination =
            link ? std::optional<std::string>(journal_path::standardized(link->destinationPath)) : std::nullopt;
        result.push_back(std::move(item));
    }
    for (auto& item : result) markIfHeldByUnreadable(item);
    readIssues_ = keptReadIssues;
    std::stable_sort(result.begin(), result.end(),
                     [](const DataDirItem& a, const DataDirItem& b) { return a.priority < b.priority; });

    AppLogger::shared().logContext("DataDirScanner 完成工具目录扫描",
                                   {{"scan_id", scanID},
                                    {"result_count", std::to_string(result.size())},
                                    {"statuses", scan_log::statusSummary(result)}},
                                   LogLevel::trace);
    return result;
}

}  // namespace moorwick
