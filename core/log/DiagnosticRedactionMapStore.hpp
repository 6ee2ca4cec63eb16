#pragma once
// The redaction maps that stay on this machine after each diagnostics
// export, and the lookup that turns tokens of a shared package back into the
// names they stand for.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct DiagnosticRedactionMapRecord {
    struct PathEntry {
        std::string redactedPath;
        std::string originalPath;
        bool operator==(const PathEntry&) const = default;
    };
    std::string exportID;
    std::string createdAt;
    std::map<std::string, std::string> tokens;  // bare token → original text
    std::vector<PathEntry> paths;
    bool operator==(const DiagnosticRedactionMapRecord&) const = default;

    std::string toJSON() const;  // pretty-printed, keys sorted
    static std::optional<DiagnosticRedactionMapRecord> fromJSON(const std::string& text);
};

struct DiagnosticTokenLookupResult {
    struct MatchedToken {
        std::string token;
        std::string originalValue;
        bool operator==(const MatchedToken&) const = default;
    };
    std::string exportID;
    std::string createdAt;
    std::string restoredText;
    std::vector<MatchedToken> matchedTokens;
    std::vector<std::string> resolvedPaths;
    // The query is a redacted path that stands for several originals (two
    // volumes or two users behind one placeholder): `restoredText` keeps the
    // query and `resolvedPaths` lists every candidate.
    bool ambiguous = false;
    bool operator==(const DiagnosticTokenLookupResult&) const = default;
};

class DiagnosticRedactionMapStore {
public:
    DiagnosticRedactionMapStore(std::string directoryPath, int maxRetainedMaps)
        : directoryPath_(std::move(directoryPath)), maxRetainedMaps_(maxRetainedMaps) {}

    const std::string& directoryPath() const { return directoryPath_; }
    int maxRetainedMaps() const { return maxRetainedMaps_; }

    // Throws moorwick::Error when the folder cannot be made or the file written.
    void save(const DiagnosticRedactionMapRecord& record) const;
    // Every readable map, newest first.
    std::vector<DiagnosticRedactionMapRecord> listRecords() const;
    // Removes every map. A link standing in place of the folder is left alone:
    // clearing must not reach into whatever it points at.
    void clearAll() const;
    std::optional<DiagnosticTokenLookupResult> lookup(const std::string& query,
                                                      const std::optional<std::string>& preferredExportID,
                                                      const std::string& homeDirectory) const;

    static std::vector<std::string> extractBareTokens(const std::string& text);
    static std::string restoreRenderedTokens(const std::string& text, const std::map<std::string, std::string>& tokens);
    static std::optional<std::string> prefixEndingAtToken(const std::string& token, const std::string& originalSegment,
                                                          const DiagnosticRedactionMapRecord::PathEntry& entry);

private:
    struct Listed {
        std::string name;
        std::optional<int64_t> modifiedNs;
    };
    std::optional<std::vector<Listed>> listMapFiles() const;
    void pruneExcessRecords() const;

    std::string directoryPath_;
    int maxRetainedMaps_;
};

}  // namespace moorwick
