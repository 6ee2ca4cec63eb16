/*
 * Turns a pasted token or redacted line into what a lookup shows. evaluate handles the cases with
 * nothing to search, asks the store, and passes the restored paths to resolveDisplaySelection,
 * which ranks them by what the presence query reports. If the best path can only be seen as
 * denied, nearestAccessibleAncestor walks upward for a folder to reveal instead. No state is kept
 * between calls, and the file system is reached only through the query passed in.
 */
#include "core/diagnostics/DiagnosticTokenLookup.hpp"

#include "core/l10n/Localization.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace moorwick::token_lookup {
namespace {

// The parent of a path as a file URL sees it: the path without its last component.
std::string parentOf(const std::string& path) {
    // Trailing slashes go first, or the last component would be taken as empty: "/a/b/" becomes
    // "/a/b" and then gives "/a". The size test keeps "/" itself.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.find_last_of('/');
    // A bare name has no parent; the empty result ends the walk in nearestAccessibleAncestor.
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    // The length runs from the first to the last non-blank, both included: for " ab " that is 2 -
    // 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

PathPresence lstatPresence(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return PathPresence::exists;
    return errno == EACCES || errno == EPERM ? PathPresence::permissionDenied : PathPresence::missing;
}

std::optional<std::string> nearestAccessibleAncestor(const std::string& path, const PresenceQuery& inspectPresence) {
    std::string candidate = parentOf(path);
    // The walk starts at the parent, so the path itself is not asked about again. For "/a/b/c" it
    // tries "/a/b" and "/a", then gives up.
    while (!candidate.empty() && candidate != "/") {
        if (inspectPresence(candidate) == PathPresence::exists) return candidate;
        const std::string next = parentOf(candidate);
        if (next == candidate) break;
        candidate = next;
    }
    return std::nullopt;
}

DisplaySelection resolveDisplaySelection(const DiagnosticTokenLookupResult& result, int maxAdditionalPaths,
                                         const PresenceQuery& inspectPresence) {
    DisplaySelection s;
    // The store may restore text without yielding a path; then there is nothing to reveal and
    // nothing counts as missing.
    if (result.resolvedPaths.empty()) {
        s.primaryText = result.restoredText;
        return s;
    }
    std::vector<PathPresence> presence;
    // Kept in step with resolvedPaths, so an index found here is valid in both lists, and each
    // resolved path is queried once.
    for (const auto& path : result.resolvedPaths) presence.push_back(inspectPresence(path));
    auto first = [&](PathPresence wanted) {
        const auto at = std::find(presence.begin(), presence.end(), wanted);
        return at == presence.end() ? std::optional<size_t>() : std::optional<size_t>(at - presence.begin());
    };
    if (auto i = first(PathPresence::exists)) {
        s.primaryText = result.resolvedPaths[*i];
        s.revealPath = s.primaryText;
    } else if (auto j = first(PathPresence::permissionDenied)) {
        s.primaryText = result.resolvedPaths[*j];
        // The denied path stays the one shown; only the place to reveal moves up, and it stays
        // unset if no ancestor exists.
        s.revealPath = nearestAccessibleAncestor(s.primaryText, inspectPresence);
    } else {
        s.primaryText = result.resolvedPaths.front();
        s.isPrimaryMissing = true;
    }
    for (const auto& path : result.resolvedPaths) {
        // The size is cast so that the comparison is signed: a limit of zero or below lists
        // nothing.
        if (static_cast<int>(s.additionalPaths.size()) >= maxAdditionalPaths) break;
        if (path != s.primaryText) s.additionalPaths.push_back(path);
    }
    return s;
}

std::vector<std::string> Outcome::detailLines() const {
    std::vector<std::string> lines;
    for (const auto& token : matchedTokens) lines.push_back(token.token + " -> " + token.originalValue);
    if (selection)
        for (const auto& path : selection->additionalPaths) lines.push_back(path);
    return lines;
}

Outcome evaluate(const DiagnosticRedactionMapStore& store, bool hasRecords, const std::string& query,
                 const std::optional<std::string>& preferredExportID, const std::string& homeDirectory,
                 const PresenceQuery& inspectPresence) {
    Outcome outcome;
    // Tested before the query, so that without records even a blank query gets the advice to
    // export first.
    if (!hasRecords) {
        outcome.status = localized("尚未找到本机脱敏对照记录。请先导出一次默认脱敏诊断包。");
        return outcome;
    }
    const std::string q = trimmed(query);
    if (q.empty()) {
        outcome.status = localized("请输入诊断包中的代号或整行脱敏路径。");
        return outcome;
    }
    // A chosen batch is only searched first; the others follow it.
    const auto result = store.lookup(q, preferredExportID, homeDirectory);
    if (!result) {
        outcome.status = localized("未在本机对照记录中找到匹配的代号。请确认该诊断包是在当前设备导出的。");
        // Set only when a real search found nothing; the two early returns above are plain hints.
        outcome.isErrorStatus = true;
        return outcome;
    }
    outcome.selection = resolveDisplaySelection(*result, 4, inspectPresence);
    outcome.status = localizedFormat("匹配记录：%@（%@）", {result->exportID, result->createdAt});
    outcome.matchedTokens = result->matchedTokens;
    return outcome;
}

}  // namespace moorwick::token_lookup
