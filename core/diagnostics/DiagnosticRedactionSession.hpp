#pragma once
// One export's redaction: takes user, volume, host and share names, the
// names of the user's files and chat account identifiers out of everything
// that goes into a diagnostics package, and remembers which token stands for
// which name so the map can give them back on this machine.
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/log/LogText.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

enum class DiagnosticRedactionMode { redactedPaths, fullPaths };
std::string rawValue(DiagnosticRedactionMode mode);  // "share_safe_redacted_paths" / "share_safe_full_paths"

class DiagnosticRedactionSession {
public:
    static constexpr size_t maxTokens = 5000;
    static constexpr size_t maxPaths = 2000;
    static constexpr size_t maxOriginalsPerPath = 32;
    // The map keeps no more of one outside text than this.
    static constexpr size_t maxMappedTextBytes = 65536;

    // `personalNames` are the user's own names (full name, account name),
    // removed wherever they stand as words.
    DiagnosticRedactionSession(std::string exportID, DiagnosticRedactionMode mode, std::string homeDirectory,
                               std::vector<std::string> hostNames, std::set<std::string> volumeNameLabels,
                               std::vector<std::string> personalNames = {},
                               std::optional<std::string> salt = std::nullopt);

    const std::string& exportID() const { return exportID_; }
    DiagnosticRedactionMode mode() const { return mode_; }

    static std::string makeExportID(std::chrono::system_clock::time_point date);
    static std::vector<std::string> currentLocalHostNames();
    static std::vector<std::string> normalizedHostNames(const std::vector<std::string>& names);
    // The current user's full name and account name.
    static std::vector<std::string> currentUserNames();
    std::optional<DiagnosticRedactionMapRecord> makeMapRecord(const std::string& createdAt) const;
    // The names of the volumes mounted now (the entries of /Volumes).
    static std::vector<std::string> currentVolumeNames();
    // A path into one of these volumes loses the volume's whole name, also
    // when the name holds what ends a path in running text (a quote, a comma).
    void setVolumeNames(std::vector<std::string> names);
    std::string redactKnownVolumePaths(const std::string& text) const;

    // Tokens and names. The map shows `shownAs` for the token when given,
    // else the name without what the secret net finds in it: a password is
    // kept nowhere, not even on this machine.
    std::string allocateToken(const std::string& name, const std::string& kind,
                              const std::optional<std::string>& shownAs = std::nullopt);
    std::string formatItemSegment(const std::string& name, const std::string& bareToken) const;
    static std::string safeFileExtension(const std::string& base);
    static std::vector<std::string> technicalAnomalyTags(const std::string& name);
    static bool looksLikeBundleIdentifier(const std::string& text);
    static const std::set<std::string>& standardToolDotDirs();
    static const std::set<std::string>& moorwickFixedNames();

    // Paths.
    std::string redactStructuredPath(const std::string& value);
    std::string applyBasePathRedaction(const std::string& text) const;
    std::string redactInlinePaths(const std::string& text);
    std::string redactFileURLs(const std::string& text);
    std::string redactEscapedJSONPaths(const std::string& text);
    std::string redactKnownErrorTrailingPaths(const std::string& text);
    std::string redactPlistVolumeEntries(const std::string& text);
    std::string redactAPFSVolumeNames(const std::string& text);
    static bool isAccountSegment(const std::string& segment, const std::optional<std::string>& previousSegment);
    static bool looksLikeAppFolderName(const std::string& name);
    std::optional<std::string> expandedOriginalPath(const std::string& path) const;
    void recordPathMapping(const std::string& redactedPath, const std::string& originalPath);
    static std::pair<std::string, std::string> splitTrailingCommandOrSentence(const std::string& text);
    static bool looksLikePathOrFileName(const std::string& text);

    // Secrets and personal data in running text: every rule of the net, over
    // the text and over its look-alike skeleton.
    static std::string redactSecrets(const std::string& text);
    // Whether the net finds anything in the text: a name, a code or a folder
    // the package would otherwise keep as it is goes whole when it does.
    static bool holdsSecret(const std::string& text);
    static std::string redactURLSecrets(const std::string& text);
    static std::string redactEmailAddresses(const std::string& text);
    // Secrets on command lines, HTTP credentials and cookies, Wi-Fi names,
    // passwords and base stations, serial numbers and hardware identifiers.
    static std::string redactCredentialsAndMachineFacts(const std::string& text);
    std::string redactPersonalNames(const std::string& text) const;
    static bool isSecretKey(const std::string& key);

    // What a package keeps: the program's words and the values of kinds
    // known to be safe, through the pattern rules above as a second net;
    // everything else that came from outside becomes an item token with
    // its length ("<item_3f8a>[len=23]"), which the map gives back on this
    // machine (a placeholder with the length when full file names are kept,
    // which keeps no map).
    std::string redactShareSafeLogText(const std::string& text);
    std::string redactOutsideText(const std::string& text);
    std::string keepProgramText(const std::string& text);
    std::string redactPart(const LogPart& part, const std::optional<std::string>& key);
    // A detail's value made of parts (a plain value is one part of its
    // key's kind); a key that names a secret or a volume decides alone.
    std::string redactDetailParts(const std::vector<LogPart>& parts, const std::string& key);
    std::string redactKeyedValue(const std::string& value, const std::string& key);
    std::string redactParts(const LogText& text) { return redactPartList(text.parts()); }
    // A file or application name.
    std::string redactName(const std::string& name);

    // Content, by the pattern rules alone.
    std::string redactLogText(const std::string& text);
    nlohmann::json redactJSONValue(const nlohmann::json& value, const std::optional<std::string>& key);
    std::string redactFieldValue(const std::string& value, const std::optional<std::string>& key);
    std::string redactFreeText(const std::string& text);
    std::string redactSingleLogLine(const std::string& line);
    std::string redactIssuesBlock(const std::string& value);
    std::string redactTaskTitle(const std::string& title);
    std::string redactTaskSubject(const std::string& subject);
    std::string redactItemNameValue(const std::string& value);
    std::string redactHostNames(const std::string& text) const;
    bool isPathDetailKey(const std::string& key) const;
    bool isRecognizedKey(const std::string& key) const;
    static bool isSafeTaskSubject(const std::string& subject);

private:
    std::string redactPathForURLOrJSON(const std::string& path);
    std::string redactPartList(const std::vector<LogPart>& parts);
    std::string redactKeyedPath(const std::string& value, const std::optional<std::string>& key);
    std::string redactUnknownLine(const std::string& line);

    const std::string exportID_;
    const DiagnosticRedactionMode mode_;
    const std::string homeDirectory_;
    const std::vector<std::string> hostNames_;
    const std::set<std::string> volumeNameLabels_;
    const std::vector<std::string> personalNames_;
    const std::string salt_;
    std::vector<std::string> volumeNames_;  // set before the session is used; longest first

    mutable std::mutex lock_;
    std::map<std::string, std::string> segmentToToken_;
    std::map<std::string, std::string> tokenToSegment_;
    // Several originals may collapse to one redacted path (two volumes, two
    // users); every one is kept so the lookup can say the answer is ambiguous.
    std::map<std::string, std::set<std::string>> redactedToOriginalPath_;
};

}  // namespace moorwick
