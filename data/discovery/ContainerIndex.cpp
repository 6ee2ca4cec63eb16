// Which folders of a Library sub-folder belong to an application: its own
// sandbox container by exact name, and elsewhere the folders whose names match
// its profile, two levels deep. Only the name ties a folder to an
// application; no metadata inside it is read.
#include "data/discovery/ContainerIndex.hpp"

#include "core/jobs/TaskContext.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/UnicodeText.hpp"
#include "records/DataPathTopology.hpp"

#include <cerrno>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace moorwick {
namespace {

bool cancelled() { return TaskContext::isTaskCancelled(); }

using path_target::exists;

// The names of the folder without the hidden ones; nothing when it cannot be listed.
std::optional<std::vector<std::string>> visibleEntries(const std::string& folder) {
    auto names = folder_names::list(folder);
    if (!names) return std::nullopt;
    std::vector<std::string> entries;
    entries.reserve(names->size());
    for (const auto& name : *names)
        if (!name.empty() && name.front() != '.') entries.push_back(path_components::appending(folder, name));
    return entries;
}

enum class EntryKind { directory, symbolicLink, other };

// What the entry itself is (a link is not followed); nothing with errno set when lstat fails.
std::optional<EntryKind> kindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::symbolicLink;
    return EntryKind::other;
}

bool isBelowOrAt(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

}  // namespace

ContainerIndex DataDirScanner::indexOneLevelContainers(const std::string& base, bool& trackRootFailure) {
    ContainerIndex index;
    if (cancelled() || !exists(base)) return index;
    auto entries = visibleEntries(base);
    if (!entries) {
        trackRootFailure = true;
        return index;
    }
    for (const auto& entry : *entries) {
        if (cancelled()) break;
        auto kind = kindOf(entry);
        if (!kind || *kind == EntryKind::other) continue;
        const std::string url = journal_path::standardized(entry);
        const std::string name = path_components::lastComponent(url);
        index.exact[name] = url;
        index.lower.emplace(unicode_text::lowercased(name), url);
    }
    return index;
}

std::vector<IndexedDirectoryEntry> DataDirScanner::indexTwoLevels(const std::string& base, bool& trackRootFailure) {
    std::vector<IndexedDirectoryEntry> indexed;
    if (cancelled() || !exists(base)) return indexed;
    auto entries = visibleEntries(base);
    if (!entries) {
        trackRootFailure = true;
        return indexed;
    }
    std::set<std::string> recorded;
    // Whether the entry is a real folder (worth opening).
    auto record = [&](const std::string& entry) {
        auto kind = kindOf(entry);
        if (!kind) return false;
        if (*kind == EntryKind::other || (*kind == EntryKind::symbolicLink && isRuntimeMetadataSymlink(entry))) return false;
        if (recorded.insert(journal_path::standardized(entry)).second)
            indexed.push_back(IndexedDirectoryEntry::make(entry));
        return *kind == EntryKind::directory;
    };
    for (const auto& entry : *entries) {
        if (cancelled()) break;
        if (!record(entry)) continue;
        // A sub-folder that cannot be listed only shortens the index.
        for (const auto& inner : visibleEntries(entry).value_or(std::vector<std::string>{})) {
            if (cancelled()) break;
            record(inner);
        }
    }
    return indexed;
}

std::vector<std::string> DataDirScanner::findExactAppContainer(const std::string& base,
                                                               const std::optional<std::string>& bundleID) {
    if (!bundleID) return {};
    // The identifier comes from the application's own files: it becomes part
    // of a path only when it names exactly one folder directly in the base
    // ("/", "..", "." or a NUL byte would lead elsewhere).
    if (bundleID->find('\0') != std::string::npos) return {};
    const std::string standardBase = journal_path::standardized(base);
    const std::string candidate = journal_path::standardized(path_components::appending(base, *bundleID));
    if (candidate == standardBase || journal_path::parentOfStandardized(candidate) != standardBase) return {};
    auto kind = kindOf(candidate);
    if (!kind) {
        recordReadIssue(candidate, lastPosixError(candidate));
        return {};
    }
    if (*kind == EntryKind::other) return {};
    return {candidate};
}

std::vector<std::string> DataDirScanner::findMatchingDirs(const std::string& base, const AppMatchProfile& profile) {
    if (cancelled() || !exists(base)) return {};
    const std::string standardBase = journal_path::standardized(base);
    std::vector<std::string> matches;

    // An unreadable place is worth a read issue only where it may hold the
    // application's data: the base itself, inside a match, or a matching name.
    auto issue = [&](const std::string& path, const Error& error) {
        const std::string standardPath = journal_path::standardized(path);
        bool relevant = standardPath == standardBase ||
                        matchesDirectoryName(path_components::lastComponent(standardPath), profile);
        for (const auto& match : matches)
            if (!relevant && isBelowOrAt(standardPath, journal_path::standardized(match))) relevant = true;
        if (relevant) recordReadIssue(standardPath, error);
    };
    auto entries = [&](const std::string& folder) -> std::vector<std::string> {
        if (cancelled()) return {};
        auto listed = visibleEntries(folder);
        if (!listed) {
            issue(folder, lastPosixError(folder));
            return {};
        }
        return *listed;
    };
    // Whether the entry is acceptable (a folder or a link that is no run-time
    // metadata); matching ones are kept.
    auto consider = [&](const std::string& entry) -> std::optional<EntryKind> {
        auto kind = kindOf(entry);
        if (!kind) {
            issue(entry, lastPosixError(entry));
            return std::nullopt;
        }
        if (*kind == EntryKind::other || (*kind == EntryKind::symbolicLink && isRuntimeMetadataSymlink(entry)))
            return std::nullopt;
        if (matchesDirectoryName(path_components::lastComponent(entry), profile)) matches.push_back(entry);
        return kind;
    };

    for (const auto& entry : entries(base)) {
        if (cancelled()) return {};
        auto kind = consider(entry);
        // A matching link is kept but never searched: what it leads to is not this folder's.
        if (kind != EntryKind::directory) continue;
        for (const auto& inner : entries(entry)) {
            if (cancelled()) return {};
            consider(inner);
        }
    }
    if (cancelled()) return {};
    return deduplicatePaths(matches);
}

}  // namespace moorwick
