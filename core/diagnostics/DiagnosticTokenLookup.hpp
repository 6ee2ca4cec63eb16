#pragma once
// What the redaction-token lookup shows for a pasted token or redacted line:
// which restored path comes first, which place "show in Finder" reveals,
// which further paths are listed and whether the path is gone; and the
// whole outcome of one lookup against the local maps (status line,
// selection, matched tokens). The file-system queries are parameters, so
// that the rules can be tested alone; the default asks lstat.
#include "core/log/DiagnosticRedactionMapStore.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::token_lookup {

enum class PathPresence { exists, permissionDenied, missing };
using PresenceQuery = std::function<PathPresence(const std::string& path)>;

struct DisplaySelection {
    std::string primaryText;
    std::optional<std::string> revealPath;
    std::vector<std::string> additionalPaths;
    bool isPrimaryMissing = false;
    bool operator==(const DisplaySelection&) const = default;
};

// lstat on the path: a final link is examined itself; EACCES and EPERM mean
// permission denied, any other failure missing.
PathPresence lstatPresence(const std::string& path);

DisplaySelection resolveDisplaySelection(const DiagnosticTokenLookupResult& result, int maxAdditionalPaths,
                                         const PresenceQuery& inspectPresence = lstatPresence);
// The nearest folder above the path that exists; never "/".
std::optional<std::string> nearestAccessibleAncestor(const std::string& path,
                                                     const PresenceQuery& inspectPresence = lstatPresence);

struct Outcome {
    std::string status;  // translated
    std::optional<DisplaySelection> selection;
    std::vector<DiagnosticTokenLookupResult::MatchedToken> matchedTokens;
    bool isErrorStatus = false;
    bool operator==(const Outcome&) const = default;
    // The lines under the primary path: each matched token with its value, then the other paths.
    std::vector<std::string> detailLines() const;
};

// One lookup as the sheet shows it: nothing to look up in without records,
// nothing asked for a blank query, otherwise the store's lookup (the chosen
// batch first) and the display selection with at most four further paths.
Outcome evaluate(const DiagnosticRedactionMapStore& store, bool hasRecords, const std::string& query,
                 const std::optional<std::string>& preferredExportID, const std::string& homeDirectory,
                 const PresenceQuery& inspectPresence = lstatPresence);

}  // namespace moorwick::token_lookup
