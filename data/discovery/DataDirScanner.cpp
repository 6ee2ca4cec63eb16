/*
 * Builds a scanner from its options and supplies the primitives its walks share: listing folders,
 * collecting read failures, asking about volumes, and looking up links and mount records. Failures
 * of listing or lstat do not throw but go to recordReadIssue, which judges each against the paused
 * mount directories known at that moment, so that set has to be filled before the walks begin.
 * Likewise mountRecord answers from mountRecordsByPath_ alone and finds nothing while that map is
 * empty. Volume answers are cached, so one volume keeps one state for as long as its entry stays.
 */
#include "data/discovery/DataDirScanner.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace moorwick {

DataDirScanner::DataDirScanner() : DataDirScanner(Options{}) {}

// The mount point and sandbox tests always end up callable, while the two volume tests may stay
// empty, which volumeState takes as "ask the disk utility". A store passed in the options is not
// owned and has to outlive the scanner.
DataDirScanner::DataDirScanner(Options options)
    : homeDir_(journal_path::standardized(options.homeDir ? *options.homeDir : user_paths::home())),
      mountStore_(options.mountStore ? options.mountStore : &ContainerMountStore::shared()),
      isMountPoint_(options.isMountPoint ? std::move(options.isMountPoint) : PathTest(&defaultIsMountPoint)),
      isVolumeOnlineOverride_(std::move(options.isVolumeOnline)),
      isVolumeLockedOverride_(std::move(options.isVolumeLocked)),
      isSandboxedApplication_(options.isSandboxedApplication ? std::move(options.isSandboxedApplication)
                                                             : PathTest(&defaultIsSandboxedApplication)),
      partialWeChatMigrationEnabled_(options.partialWeChatMigrationEnabled),
      preferredWeChatSplitGroup_(options.preferredWeChatSplitGroup),
      weChatContainerIdentifier_(std::move(options.weChatContainerIdentifier)) {}

bool DataDirScanner::defaultIsMountPoint(const std::string& path) { return DataDirReadIssue::defaultIsMountPoint(path); }

bool DataDirScanner::defaultIsSandboxedApplication(const std::string& appPath) {
    // The answer only goes into the scan's log: anything that cannot be read
    // (a portal that leads nowhere, an unsigned or damaged bundle) is "not sandboxed".
    std::string bundle;
    try {
        bundle = CodeSigningQueries::resolveAppPath(appPath);
    } catch (const std::exception&) {
        return false;
    }
    std::optional<codesigning::StaticCode> code;
    if (codesigning::StaticCode::create(bundle, code) != codesigning::status::ok || !code) return false;
    codesigning::StaticCode::SigningInformation information;
    if (code->signingInformation(information) != codesigning::status::ok || !information.isSigned) return false;
    if (!information.entitlements) return false;
    // A missing key and a value that is not a boolean both count as not sandboxed.
    const auto* sandbox = information.entitlements->find("com.apple.security.app-sandbox");
    return sandbox && sandbox->boolValue().value_or(false);
}

std::string DataDirScanner::journalFilePath() const {
    return path_components::appending(homeDir_, "Library/Application Support/Moorwick/container-mounts.plist");
}

// An empty result can mean an empty folder, an unreadable one or a cancelled task; only the
// unreadable one leaves a read issue. Cancellation midway returns the entries gathered so far, so
// callers that need a complete list must test for it themselves.
std::vector<std::string> DataDirScanner::directoryEntries(const std::string& folder, bool includeHidden) {
    if (TaskContext::isTaskCancelled()) return {};
    auto names = folder_names::list(folder);
    if (!names) {
        recordReadIssue(folder, lastPosixError(folder));
        return {};
    }
    std::vector<std::string> entries;
    for (const auto& name : *names) {
        if (TaskContext::isTaskCancelled()) continue;
        if (!includeHidden && !name.empty() && name.front() == '.') continue;
        std::string entry = journal_path::standardized(path_components::appending(folder, name));
        struct stat st {};
        // lstat looks at the link itself, so a link whose target is gone is still listed.
        if (::lstat(entry.c_str(), &st) != 0) {
            recordReadIssue(entry, lastPosixError(entry));
            continue;
        }
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) entries.push_back(entry);
    }
    return entries;
}

void DataDirScanner::recordReadIssue(const std::string& path, const Error& error) {
    // An entry that vanishes between the listing and its lstat is no failure, so it leaves neither
    // an issue nor a log line.
    if (DataDirReadIssue::isMissingFile(error)) return;
    DataDirReadIssue issue(path, error, pausedMountDirectories_, isMountPoint_);
    bool changed = false;
    auto existing = std::find_if(readIssues_.begin(), readIssues_.end(),
                                 [&](const DataDirReadIssue& known) { return known.url() == issue.url(); });
    if (existing == readIssues_.end()) {
        readIssues_.push_back(issue);
        // A real failure replaces an expected pause recorded for the same path, never the reverse,
        // so a later pause cannot hide an error.
        changed = true;
    } else if (existing->isExpectedMountPause() && !issue.isExpectedMountPause()) {
        *existing = issue;
        changed = true;
    }
    // A folder that fails repeatedly is logged once, and an expected pause not at all.
    if (!changed || issue.isExpectedMountPause()) return;
    LogDetails details{{"error_code", "DATA-DIR-SCAN-READ-FAILED"}};
    for (auto& detail : AppLogger::errorDetails(error, "error")) details.push_back(std::move(detail));
    AppLogger::shared().logContext("应用数据目录读取失败，空间统计不完整", details, LogLevel::error);
    AppLogger::shared().logContext("路径状态[path]", AppLogger::pathStateDetails(issue.url()), LogLevel::error);
}

DiskUtility::VolumePresenceAndLockState DataDirScanner::volumeState(const std::string& volumeUUID) {
    // Spellings that differ only in letter case share one entry: "ab-1" and "AB-1" are both stored
    // as "AB-1".
    std::string key = ascii_case::uppercased(volumeUUID);
    if (auto cached = volumeStateCache_.find(key); cached != volumeStateCache_.end()) return cached->second;
    DiskUtility::VolumePresenceAndLockState state;
    if (!isVolumeOnlineOverride_ && !isVolumeLockedOverride_) {
        state = DiskUtility::volumePresenceAndLockState(volumeUUID, volumeStateTimeout);
    } else {
        // The disk utility is asked only for what no override answers.
        std::optional<DiskUtility::VolumePresenceAndLockState> queried;
        // Runs the query at most once, and only on first need: with just the online test
        // overridden and answering false, the disk utility is not asked at all.
        auto query = [&]() -> const DiskUtility::VolumePresenceAndLockState& {
            if (!queried) queried = DiskUtility::volumePresenceAndLockState(volumeUUID, volumeStateTimeout);
            return *queried;
        };
        state.isOnline = isVolumeOnlineOverride_ ? isVolumeOnlineOverride_(volumeUUID) : query().isOnline;
        // The lock is asked about only for an online volume; otherwise isLocked keeps its initial
        // value.
        if (state.isOnline) state.isLocked = isVolumeLockedOverride_ ? isVolumeLockedOverride_(volumeUUID) : query().isLocked;
    }
    volumeStateCache_[key] = state;
    return state;
}

bool DataDirScanner::isSymbolicLinkPath(const std::string& path) const { return destinationOfSymbolicLinkIfPresent(path).has_value(); }

std::optional<std::string> DataDirScanner::resolveSymlinkDestination(const std::string& path) const {
    auto text = destinationOfSymbolicLinkIfPresent(path);
    if (!text) return std::nullopt;
    if (!text->empty() && text->front() == '/') return journal_path::standardized(*text);
    // A relative target counts from the folder holding the link: "../Data/X" read from
    // /Users/a/Library/X gives /Users/a/Data/X. Whether anything exists there is not checked.
    return journal_path::standardized(
        path_components::appending(path_components::parent(journal_path::standardized(path)), *text));
}

bool DataDirScanner::directoryExistsOrIsSymlink(const std::string& path) const {
    struct stat st {};
    // stat follows links, so a link to a folder passes here; the test below adds links that are
    // broken or lead to a file.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return isSymbolicLinkPath(path);
}

std::optional<ContainerMountRecord> DataDirScanner::mountRecord(const std::string& folder) const {
    if (auto found = mountRecordsByPath_.find(journal_path::standardized(folder)); found != mountRecordsByPath_.end())
        return found->second;
    // Catches a folder reached through a linked parent when its record is kept under the real
    // path.
    std::string resolved = path_components::resolvingExistingSymlinks(journal_path::standardized(folder));
    if (auto found = mountRecordsByPath_.find(resolved); found != mountRecordsByPath_.end()) return found->second;
    return std::nullopt;
}

}  // namespace moorwick
