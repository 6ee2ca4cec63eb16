#pragma once
// The text handling of the update check: reading and comparing version
// texts, choosing the release notes for the interface language, and turning
// a release's HTML (as the release feed delivers it) into Markdown. Pure
// functions of their inputs; safe on any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::UpdateVersioning {

enum class Ordering { ascending = -1, same = 0, descending = 1 };

// "2.6.0" → {2, 6, 0}; none when any dot-separated component is empty or not
// a signed decimal integer of 64 bits.
std::optional<std::vector<int64_t>> parseVersion(const std::string& text);
// Trimmed, one leading "v" or "V" dropped; none unless the rest parses.
std::optional<std::string> normalizedVersion(const std::string& text);
// Component by component (missing ones count as 0); texts that do not parse
// compare with digit runs by their numeric value.
Ordering compareVersions(const std::string& left, const std::string& right);

// Where the interface language comes from: the chosen code ("system" for
// the system's), and the system's preferred languages.
struct LanguageSource {
    std::function<std::string()> language;
    std::function<std::vector<std::string>()> preferredLanguages;
    static LanguageSource live();
};
std::vector<std::string> normalizedLanguageCandidates(const std::string& code);
std::vector<std::string> releaseNoteLanguageCandidates(const LanguageSource& source);
// The notes for the first candidate that has them, else English, else
// simplified Chinese, else any; empty when there are none.
std::string localizedReleaseNotes(const std::map<std::string, std::string>& notes, const LanguageSource& source);

std::string replaceHTMLLinks(const std::string& html);
std::string markdownFromGitHubHTML(const std::string& html);

}  // namespace moorwick::UpdateVersioning
