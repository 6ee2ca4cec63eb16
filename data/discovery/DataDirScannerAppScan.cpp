// The scan of one application: its identity and journal first, then its
// folders in every row of the Library table (its own sandbox container by
// name, elsewhere the folders its name profile matches, containers walked
// inside), the folders that wait on the external drive to be linked back,
// its special folders, its recorded volumes, the journal's links and
// transfers, and the missing members of a split WeChat account; last the
// path policy over every container row. Failures never end the scan: they
// become read issues, an identity issue or a missing row. A cancelled task
// gets nothing rather than part of the answer.
#include "apps/model/AppItem.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "data/discovery/AppMatchProfile.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/discovery/LibraryFolderTable.hpp"
#include "data/discovery/ScanStatusSummary.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace moorwick {
namespace {

bool scanCancelled() { return TaskContext::isTaskCancelled(); }

std::string key(const std::string& path) { return journal_path::standardized(path); }

std::string withoutAppSuffixes(std::string name) {
    for (size_t at = name.find(".app"); at != std::string::npos; at = name.find(".app", at)) name.erase(at, 4);
    return name;
}

bool hasReason(const std::optional<DataPathPolicy::Decision>& policy, std::initializer_list<DataPathPolicy::Reason> reasons) {
    return policy && policy->reason && std::find(reasons.begin(), reasons.end(), *policy->reason) != reasons.end();
}

// A container row that must not move for a reason of this scan: its policy
// keeps its role and carries the reason, nothing of it may move or be listed
// below it.
void block(DataDirItem& item, DataPathPolicy::Reason reason, std::string text) {
    const auto role = item.pathPolicy ? item.pathPolicy->role : DataPathPolicy::Role::businessData;
    item.pathPolicy = DataPathPolicy::Decision{role, reason, false, false, false};
    item.isMigratable = false;
    item.nonMigratableReason = std::move(text);
}

// Names ordered as the interface language compares them, letter case aside.
class NameOrder {
public:
    NameOrder() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::forLanguageTag(LanguageManager::shared().language(), status);
        if (U_FAILURE(status)) locale = icu::Locale::getRoot();
        status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) collator_.reset();
        if (collator_) collator_->setStrength(icu::Collator::SECONDARY);
    }
    bool less(const std::string& a, const std::string& b) const {
        if (!collator_) return a < b;
        UErrorCode status = U_ZERO_ERROR;
        return collator_->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status) ==
               UCOL_LESS;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

// The folders of the Library table that match the application, and those
// that live only on the external drive and wait to be linked back at their
// place. False when the scan was cancelled meanwhile.
bool DataDirScanner::addLibraryRows(ItemMap& items, const AppMatchProfile& profile,
                                    const std::optional<std::string>& bundleID, const std::string& appName,
                                    const std::optional<std::string>& externalRootPath) {
    auto newRow = [&](const std::string& folder, const AppDataSearchConfig& config) {
        DataDirItem row;
        row.name = data_dir_type::localizedTitle(config.type) + ": " + path_components::lastComponent(key(folder));
        row.path = folder;
        row.type = config.type;
        row.priority = config.priority;
        row.description = localized(config.description);
        row.associatedAppName = appName;
        row.isMigratable = true;
        row.managesExternalSlotDirectory = true;
        return row;
    };

    for (const auto& config : appDataSearchConfigs()) {
        if (scanCancelled()) return false;
        const bool isContainers = config.type == DataDirType::containers;
        const bool isGroupContainers = config.type == DataDirType::groupContainers;
        const auto found = isContainers ? findExactAppContainer(config.localBasePath, bundleID)
                                        : findMatchingDirs(config.localBasePath, profile);
        for (const auto& folder : found) {
            if (scanCancelled()) return false;
            if (isContainers || isGroupContainers) {
                for (auto& row : scanContainerStructure(folder, config.type, config.priority, appName, externalRootPath))
                    items[key(row.path)] = std::move(row);
                continue;
            }
            DataDirItem row = newRow(folder, config);
            applyInspectionResult(row, inspectItem(folder, config.type), externalRootPath);
            items[key(folder)] = std::move(row);
        }
        if (isContainers) continue;

        // Folders that live only on the external drive wait to be linked back
        // at their place in the Library.
        for (const auto& base : externalBasePaths(config.localBasePath, externalRootPath)) {
            if (scanCancelled()) return false;
            const std::string standardBase = key(base);
            for (const auto& match : findMatchingDirs(base, profile)) {
                const std::string standardMatch = key(match);
                if (standardMatch.compare(0, standardBase.size() + 1, standardBase + "/") != 0) continue;
                const std::string counterpart =
                    key(path_components::appending(config.localBasePath, standardMatch.substr(standardBase.size() + 1)));
                struct stat st {};
                if (isGroupContainers || items.count(counterpart) || ::stat(counterpart.c_str(), &st) == 0) continue;
                DataDirItem row = newRow(counterpart, config);
                row.status = DataDirStatus::awaitingReconnect;
                row.linkedDestination = standardMatch;
                items[counterpart] = std::move(row);
            }
        }
    }
    return true;
}

// Volumes the journal records for the application, also where no folder
// of the table led to them. Without a readable identity no record can be
// told to belong to it: the journal is then read whole (its paused
// volumes still keep the sizes from walking into them), but the volumes
// of every other application must not be listed as its own.
void DataDirScanner::addRecordedVolumes(ItemMap& items, const std::optional<std::string>& bundleID,
                                        const std::string& appName,
                                        const std::optional<std::string>& externalRootPath) {
    const auto recordedVolumes = bundleID ? mountRecordsByPath_ : std::map<std::string, ContainerMountRecord>{};
    for (const auto& [path, record] : recordedVolumes) {
        const auto type = data_dir_type::fromRawValue(record.dataDirType);
        if (!type) continue;
        const std::string mountPoint = key(record.mountPointPath);
        if (items.count(mountPoint)) continue;
        DataDirItem row;
        row.name = data_dir_type::localizedTitle(*type) + ": " + path_components::lastComponent(mountPoint);
        row.path = mountPoint;
        row.type = *type;
        row.priority = DataDirPriority::critical;
        row.description = localized(library_folder_table::containerInnerDescription);
        row.associatedAppName = appName;
        row.isMigratable = true;
        applyInspectionResult(row, inspectItem(mountPoint, *type), externalRootPath);
        items[mountPoint] = std::move(row);
    }
}

// A WeChat account split into files and videos shows both members, also
// the one nothing else found.
void DataDirScanner::addWeChatSplitMembers(ItemMap& items, const std::string& appName,
                                           const std::optional<std::string>& externalRootPath) {
    const PartialWeChatMigrationPolicy split(homeDir_, weChatContainerIdentifier_);
    using Group = PartialWeChatMigrationPolicy::SplitGroup;
    std::vector<std::string> accounts;
    auto addAccount = [&](const std::string& account) {
        if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) accounts.push_back(account);
    };
    if (preferredWeChatSplitGroup_ == Group::filesAndVideos)
        for (const auto& [path, row] : items)
            if (split.isAccount(row.path)) addAccount(key(row.path));
    for (const auto& [path, row] : items)
        if (auto member = split.memberMatch(row.path); member && member->group == Group::filesAndVideos)
            addAccount(member->account);
    for (const auto& account : accounts) {
        for (const auto& member : split.existingDirectoryMembers(account, Group::filesAndVideos)) {
            if (items.count(key(member))) continue;
            DataDirItem row;
            row.name = localized("Containers") + ": " + PartialWeChatMigrationPolicy::displayMemberLabel(member);
            row.path = member;
            row.type = DataDirType::containers;
            row.priority = DataDirPriority::critical;
            row.description = localized(library_folder_table::containerInnerDescription);
            row.associatedAppName = appName;
            row.isMigratable = true;
            applyInspectionResult(row, inspectItem(member, DataDirType::containers), externalRootPath);
            items[key(member)] = std::move(row);
        }
    }
}

// The path policy over every container row, and what the journal and the
// scan's read issues say against moving it.
void DataDirScanner::applyContainerPolicy(ItemMap& items) const {
    const DataPathPolicy policy(homeDir_, partialWeChatMigrationEnabled_, weChatContainerIdentifier_);
    const bool journalInvalid = recoveryInspection_ && recoveryInspection_->validationError;
    using Reason = DataPathPolicy::Reason;
    for (auto& [path, row] : items) {
        if (row.type != DataDirType::containers && row.type != DataDirType::groupContainers) continue;
        if (!hasReason(row.pathPolicy, {Reason::runtimeConflict, Reason::readFailure, Reason::retainedOriginal})) {
            const auto decision = policy.evaluate(row.path);
            row.pathPolicy = decision;
            row.isMigratable = decision.canMigrate;
            row.nonMigratableReason =
                decision.reason ? std::optional<std::string>(DataPathPolicy::localizedDescription(*decision.reason))
                                : std::nullopt;
        }
        if (journalInvalid) block(row, Reason::runtimeConflict, localized("此路径存在链接或挂载冲突，请先检查现有数据。"));
        const std::string rowKey = key(row.path);
        if (std::any_of(readIssues_.begin(), readIssues_.end(), [&](const DataDirReadIssue& issue) {
                return !issue.isExpectedMountPause() && key(issue.url()) == rowKey;
            })) {
            block(row, Reason::readFailure, localized("目录无法完整读取，请检查访问权限后重试。"));
            row.sizeIsIncomplete = true;
        }
        if (auto record = mountRecord(row.path); record && recoveryInspection_) {
            const auto& interventions = recoveryInspection_->remountInterventions;
            if (auto found = interventions.find(ascii_case::uppercased(record->volumeUUID)); found != interventions.end())
                block(row, Reason::runtimeConflict, found->second);
        }
        if (row.isUserDirectoryLink() && !hasReason(row.pathPolicy, {Reason::runtimeConflict, Reason::readFailure})) {
            row.isMigratable = false;
            row.nonMigratableReason = row.sizeScopeExplanation();
            row.applySize(DirectorySizeResult{});
        }
        // What cannot be told is never offered for a move, whatever the policy says of its place.
        if (row.status == DataDirStatus::unreadable && row.isMigratable) {
            row.isMigratable = false;
            row.nonMigratableReason = localized("目录无法完整读取，请检查访问权限后重试。");
        }
        row.requiresMountMigration = true;
        row.migrationWarning.reset();
    }
}

DataDirScanResult DataDirScanner::scanLibraryDirsWithDiagnostics(const AppItem& app,
                                                                 const std::optional<std::string>& externalRootPath) {
    readIssues_.clear();
    if (scanCancelled() || app.isFolder) return DataDirScanResult::empty();
    const std::string scanID = "scanner-library-dirs-" + uuid_text::random().substr(0, 8);

    const std::string appBundlePath = app.bundlePath.value_or(app.path);
    const AppIdentityResolver::Result resolution = AppIdentityResolver::resolve(appBundlePath);
    const ResolvedAppIdentity* identity = AppIdentityResolver::identity(resolution);
    std::optional<AppIdentityIssue> identityIssue;
    if (const auto* issue = AppIdentityResolver::issue(resolution)) identityIssue = *issue;
    const std::optional<std::string> bundleID =
        identity ? std::optional<std::string>(identity->bundleIdentifier) : std::nullopt;

    refreshMountRecords(bundleID);
    volumeStateCache_.clear();

    const std::string appName = withoutAppSuffixes(app.displayName());
    const AppMatchProfile profile = buildMatchProfile(bundleID, appName);
    const bool sandboxed = isSandboxedApplication_(appBundlePath);

    AppLogger::shared().logContext(
        "DataDirScanner 开始扫描应用数据目录",
        {{"scan_id", scanID},
         {"app_name", appName},
         {"app_path", app.path},
         {"bundle_id", bundleID.value_or("")},
         {"identity_source", identity ? rawValue(identity->source) : ""},
         {"identity_bundle_path", identity ? identity->identityBundlePath : ""},
         {"real_app_path", identity ? identity->realAppPath : ""},
         {"identity_error", identityIssue ? AppIdentityIssue::rawValue(identityIssue->reason) : ""},
         {"external_root", externalRootPath.value_or("")},
         {"sandboxed", sandboxed ? "true" : "false"},
         {"exact_match_count", std::to_string(profile.candidateNames.size())},
         {"contains_match_count", std::to_string(profile.substringTokens.size())},
         {"short_prefix_match_count", std::to_string(profile.prefixTokens.size())}},
        LogLevel::trace);

    ItemMap items;
    if (!addLibraryRows(items, profile, bundleID, appName, externalRootPath)) return DataDirScanResult::empty();
    if (scanCancelled()) return DataDirScanResult::empty();

    for (auto& row : scanSpecialAssociatedDirs(app, bundleID, appName, externalRootPath))
        items[key(row.path)] = std::move(row);

    addRecordedVolumes(items, bundleID, appName, externalRootPath);
    mergeRecoveryRecords(items, bundleID, appName, externalRootPath);

    addWeChatSplitMembers(items, appName, externalRootPath);
    for (auto& [path, row] : items) markIfHeldByUnreadable(row);

    applyContainerPolicy(items);

    std::vector<DataDirItem> rows;
    rows.reserve(items.size());
    for (auto& [path, row] : items) {
        row.associatedBundleIdentifier = bundleID;
        rows.push_back(std::move(row));
    }
    const NameOrder order;
    std::stable_sort(rows.begin(), rows.end(), [&](const DataDirItem& a, const DataDirItem& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        return order.less(a.name, b.name);
    });

    AppLogger::shared().logContext("DataDirScanner 完成应用数据目录扫描",
                                   {{"scan_id", scanID},
                                    {"app_name", appName},
                                    {"result_count", std::to_string(rows.size())},
                                    {"statuses", scan_log::statusSummary(rows)}},
                                   LogLevel::trace);

    DataDirScanResult result;
    result.items = std::move(rows);
    result.readIssues = readIssues_;
    result.identityIssue = identityIssue;
    result.pausedMountDirectories = pausedMountDirectories_;
    result.sizeCachePolicy = AppDataSizeCachePolicy(recoveryInspection_, pausedMountDirectories_, isMountPoint_);
    return result;
}

}  // namespace moorwick
