#pragma once
// Which folders under the user's Library belong to an application when they
// are not named exactly after its bundle identifier ("Visual Studio Code",
// "com.example.MyApp.Sync", "MyApp 2024"): the application's name and
// identifier become a profile of whole names, substrings and prefixes, and a
// folder name belongs when it carries one of them. Everything here is a pure
// function of its arguments; nothing touches the disk.
#include "records/DataPathTopology.hpp"

#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace moorwick {

struct AppMatchProfile {
    // Whole names a folder may carry, letter case as given; compared ignoring case.
    std::set<std::string> candidateNames;
    // A folder name containing one of these (ignoring case) belongs.
    std::vector<std::string> substringTokens;
    // A folder name beginning with one of these (ignoring case) belongs.
    std::vector<std::string> prefixTokens;

    // The comparison forms of the three lists, made once by
    // buildMatchProfile so that matching many folders folds no token again.
    // A profile assembled by hand leaves them empty and is folded per match.
    std::vector<std::string> foldedCandidateNames;
    std::vector<std::string> foldedSubstringTokens;
    std::vector<std::string> lowercasedPrefixTokens;

    bool operator==(const AppMatchProfile& other) const {
        return candidateNames == other.candidateNames && substringTokens == other.substringTokens &&
               prefixTokens == other.prefixTokens;
    }
};

// One folder of a Library sub-folder, indexed once for many applications,
// with the forms of its name every match reads made ahead.
struct IndexedDirectoryEntry {
    std::string url;  // standardized
    std::string name;
    std::string compactName;
    std::string lowercasedName;
    std::string lowercasedCompactName;
    // Case-folded, composed forms of `name` and `compactName` for the
    // whole-name and substring tests.
    std::string foldedName;
    std::string foldedCompactName;

    static IndexedDirectoryEntry make(const std::string& path);
    bool operator==(const IndexedDirectoryEntry&) const = default;
};

namespace app_match {

// The 26 words that never become tokens on their own.
const std::unordered_set<std::string>& stopWords();

// The trimmed name, and the name without a trailing year or version number
// after white space; one to three members, no duplicates.
std::vector<std::string> strippedNameVariants(const std::string& name);
// The words of the text that can serve as tokens: split at white space,
// punctuation and symbols, at least two characters, not all digits.
std::vector<std::string> tokens(const std::string& text);
// The text without white space, line breaks and punctuation (symbols stay).
std::string compactName(const std::string& text);

AppMatchProfile buildMatchProfile(const std::optional<std::string>& bundleID, const std::string& appName);

bool matchesDirectoryName(const std::string& folderName, const AppMatchProfile& profile);
bool matchesIndexedDirectory(const IndexedDirectoryEntry& entry, const AppMatchProfile& profile);

// The folder's path relative to the container ("Data/Library/Caches"), or
// its last component when it does not lie inside the container.
std::string containerRelativeSuffix(const std::string& folder, const std::string& container);

// An Anaconda or Miniconda distribution, by identifier or name.
bool isCondaDistribution(const std::optional<std::string>& bundleID, const std::string& appName);

// First occurrence kept, input order. Strings: empty ones dropped, letter case ignored.
std::vector<std::string> deduplicateStrings(const std::vector<std::string>& strings);
// By standardized path (exact); the standardized paths are returned.
std::vector<std::string> deduplicatePaths(const std::vector<std::string>& paths);
// Rows by the standardized path of their `path`; survivors unchanged.
template <class Item>
std::vector<Item> deduplicateItems(std::vector<Item> items) {
    std::unordered_set<std::string> seen;
    std::vector<Item> out;
    out.reserve(items.size());
    for (auto& item : items)
        if (seen.insert(journal_path::standardized(std::string(item.path))).second) out.push_back(std::move(item));
    return out;
}

// Case-folded, canonically composed form: two texts equal under it are equal
// ignoring case, whatever their Unicode normalization on disk.
std::string folded(const std::string& text);

}  // namespace app_match
}  // namespace moorwick
