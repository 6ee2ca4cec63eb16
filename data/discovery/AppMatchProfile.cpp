/*
 * Decides by name whether a folder belongs to an application. buildMatchProfile turns the
 * application's name and bundle identifier into whole names, longer tokens that may stand anywhere
 * in a folder name, and short tokens that must stand at its start. IndexedDirectoryEntry::make
 * prepares the matching forms of a folder name, so that testing many folders against many
 * applications repeats no folding. Both entry points, for a bare name and for an indexed entry,
 * end in the same matchesForms tests. The scanner's members at the end only pass calls on.
 */
#include "data/discovery/AppMatchProfile.hpp"

#include "data/discovery/DataDirScanner.hpp"

#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UnicodeText.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace moorwick {
namespace {


// Tab to carriage return and U+0085 are control characters in Unicode, so the category test below
// would miss them.
bool isBlankOrLineBreak(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isPunctuation(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }
bool isSymbol(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_S_MASK) != 0; }
bool isNumber(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

// Splits the text at every code point `separates` accepts; empty pieces kept
// out. An ill-formed byte stays inside its piece.
template <class Separates>
std::vector<std::string> split(const std::string& text, Separates separates) {
    // For "A--B" the first dash stores "A", the second finds nothing between itself and start, and
    // the rest "B" is added after the loop.
    std::vector<std::string> pieces;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0, i = 0;
    while (i < length) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT yields a negative value for an ill-formed byte, which must not reach the
        // category tests.
        if (c >= 0 && separates(c)) {
            if (at > start) pieces.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
            start = i;
        }
    }
    if (length > start) pieces.push_back(text.substr(static_cast<size_t>(start)));
    return pieces;
}

// True for an empty text as well; tokens rules that out by testing the length first.
bool allNumbers(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !isNumber(c)) return false;
    }
    return true;
}

// Length limits use this and not size(), which counts three bytes for a single common Chinese
// character.
size_t characters(const std::string& text) { return unicode_text::characterCount(text); }

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The size test has to come first: the subtraction is unsigned and would wrap around for a suffix
// longer than the text.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Cuts " 2024" from "Acme 2024". The space is required, so "Acme2024" stays whole, and a year has
// to begin with 19 or 20.
const IcuRegex& trailingYear() {
    static const IcuRegex pattern(R"(\s+(19|20)\d{2}$)");
    return pattern;
}

// Cuts " 3.2.1" from "Acme 3.2.1". A plain year matches as well, so both patterns often give the
// same variant, which strippedNameVariants then keeps once.
const IcuRegex& trailingVersion() {
    static const IcuRegex pattern(R"(\s+\d+([._-]\d+)*$)");
    return pattern;
}

// The stub portals this program places carry identifiers of this ending; they
// name the portal, not the application's data.
constexpr const char* stubIdentifierSuffix = ".moorwick.stub";

struct FoldedProfile {
    std::vector<std::string> candidates, substrings, prefixes;
};

// Prefixes are only lower-cased while the other two are folded, because matchesForms compares
// prefixes with the lower-case forms of the folder name.
FoldedProfile foldProfile(const AppMatchProfile& profile) {
    FoldedProfile f;
    for (const auto& c : profile.candidateNames) f.candidates.push_back(app_match::folded(c));
    for (const auto& t : profile.substringTokens) f.substrings.push_back(app_match::folded(t));
    for (const auto& t : profile.prefixTokens) f.prefixes.push_back(unicode_text::lowercased(t));
    return f;
}

// Compares only the counts. Code that replaces a token in a finished profile without preparing the
// forms again would go on matching the old one.
bool isPrepared(const AppMatchProfile& p) {
    return p.foldedCandidateNames.size() == p.candidateNames.size() &&
           p.foldedSubstringTokens.size() == p.substringTokens.size() &&
           p.lowercasedPrefixTokens.size() == p.prefixTokens.size();
}

// The three tests in their order on already prepared forms of a folder name:
// whole name, substring, prefix.
bool matchesForms(const std::string& foldedName, const std::string& foldedCompact, const std::string& lowerName,
                  const std::string& lowerCompact, const std::vector<std::string>& candidates,
                  const std::vector<std::string>& substrings, const std::vector<std::string>& prefixes) {
    // The compact form of a name made only of punctuation is empty and must not equal a candidate.
    for (const auto& candidate : candidates)
        if (foldedName == candidate || (!foldedCompact.empty() && foldedCompact == candidate)) return true;
    for (const auto& token : substrings) {
        // find reports an empty token at position 0 of every name, so it would match all folders.
        if (token.empty()) continue;
        if (foldedName.find(token) != std::string::npos || foldedCompact.find(token) != std::string::npos) return true;
    }
    // There is no such test here: an empty prefix would match everything. Profiles from
    // buildMatchProfile hold none, as deduplicateStrings drops empty strings.
    for (const auto& token : prefixes)
        if (startsWith(lowerName, token) || startsWith(lowerCompact, token)) return true;
    return false;
}

bool matchesForms(const std::string& foldedName, const std::string& foldedCompact, const std::string& lowerName,
                  const std::string& lowerCompact, const AppMatchProfile& profile) {
    if (isPrepared(profile))
        return matchesForms(foldedName, foldedCompact, lowerName, lowerCompact, profile.foldedCandidateNames,
                            profile.foldedSubstringTokens, profile.lowercasedPrefixTokens);
    // A profile without prepared forms still works, but is folded anew for each folder tested.
    const FoldedProfile f = foldProfile(profile);
    return matchesForms(foldedName, foldedCompact, lowerName, lowerCompact, f.candidates, f.substrings, f.prefixes);
}

}  // namespace

IndexedDirectoryEntry IndexedDirectoryEntry::make(const std::string& path) {
    IndexedDirectoryEntry e;
    // Each form builds on the one before: the name comes from the standardized path and the
    // compact name from that name.
    e.url = journal_path::standardized(path);
    e.name = path_components::lastComponent(e.url);
    e.compactName = app_match::compactName(e.name);
    e.lowercasedName = unicode_text::lowercased(e.name);
    e.lowercasedCompactName = unicode_text::lowercased(e.compactName);
    e.foldedName = app_match::folded(e.name);
    e.foldedCompactName = app_match::folded(e.compactName);
    return e;
}

namespace app_match {

// Lower case only, so callers have to lower-case a word before looking it up.
const std::unordered_set<std::string>& stopWords() {
    static const std::unordered_set<std::string> words{
        "app", "com", "org", "net", "io", "dev", "cn", "us",   "uk",   "de",  "fr",  "jp",   "kr",
        "mac", "macos", "osx", "desktop", "client", "helper", "dmg", "pkg", "free", "pro", "lite", "beta", "ide"};
    return words;
}

// Makes names equal that differ in letter case or in how accents are stored: "é" as one code point
// or as "e" with a combining accent gives the same result. Composing comes after folding, since
// folding can itself leave uncomposed text. Full folding also turns "ß" into "ss", which
// lower-casing does not. If the normalizer is not available, the text is only case-folded.
std::string folded(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    if (U_SUCCESS(status) && nfc) {
        icu::UnicodeString composed = nfc->normalize(u, status);
        if (U_SUCCESS(status)) u = composed;
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The trimmed name comes first, followed by shorter forms that differ from it. "Acme 2 2024" gives
// itself and "Acme 2" but not "Acme"; a name that is blank gives nothing.
std::vector<std::string> strippedNameVariants(const std::string& name) {
    const std::string trimmed = unicode_text::trimmedWhitespace(name);
    if (trimmed.empty()) return {};
    std::vector<std::string> variants{trimmed};
    auto add = [&](const std::string& v) {
        if (!v.empty() && std::find(variants.begin(), variants.end(), v) == variants.end()) variants.push_back(v);
    };
    // Both rules read the trimmed name, never each other's result.
    add(trailingYear().replace(trimmed, [](const IcuRegex::Match&) { return std::string(); }));
    add(trailingVersion().replace(trimmed, [](const IcuRegex::Match&) { return std::string(); }));
    return variants;
}

// Here symbols separate words too: "C++ Builder 6" yields only "Builder", because "C" is a single
// character and "6" a number.
std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> out;
    for (auto& piece : split(text, [](UChar32 c) { return isBlankOrLineBreak(c) || isPunctuation(c) || isSymbol(c); })) {
        std::string word = unicode_text::trimmedWhitespace(piece);
        if (characters(word) > 1 && !allNumbers(word)) out.push_back(std::move(word));
    }
    return out;
}

// Unlike in tokens, symbols are kept, so "Acme-Notes++" becomes "AcmeNotes++".
std::string compactName(const std::string& text) {
    std::string out;
    for (const auto& piece : split(text, [](UChar32 c) { return isBlankOrLineBreak(c) || isPunctuation(c); }))
        out += piece;
    return out;
}

// "Acme Notes 2024" with com.acme.notes gives the candidates "Acme Notes 2024", "Acme Notes",
// their compact forms and the identifier. The substring tokens are "Acme", "Notes" and
// "acme.notes"; the final "notes" repeats "Notes" and falls away.
AppMatchProfile buildMatchProfile(const std::optional<std::string>& bundleID, const std::string& appName) {
    AppMatchProfile profile;
    std::vector<std::string> longTokens, shortTokens;
    const auto variants = strippedNameVariants(appName);
    for (const auto& variant : variants) {
        profile.candidateNames.insert(variant);
        if (auto compact = compactName(variant); !compact.empty()) profile.candidateNames.insert(compact);
    }
    for (const auto& variant : variants)
        for (auto& token : tokens(variant)) {
            // Such words occur in the names of many unrelated folders and would tie them to this
            // application. A token of two or three characters is kept, but only as a prefix, since
            // it easily turns up inside other words.
            if (stopWords().count(unicode_text::lowercased(token))) continue;
            (characters(token) > 3 ? longTokens : shortTokens).push_back(std::move(token));
        }

    if (bundleID && !bundleID->empty() && !endsWith(unicode_text::lowercased(*bundleID), stubIdentifierSuffix)) {
        profile.candidateNames.insert(*bundleID);
        std::vector<std::string> pieces;
        for (auto& p : split(*bundleID, [](UChar32 c) { return c == '.'; })) pieces.push_back(std::move(p));
        // The first piece (the reverse-domain top word) never starts a suffix,
        // so the whole identifier is never one.
        for (size_t j = 1; pieces.size() >= 2 && j < pieces.size(); ++j) {
            // For com.acme.mac the suffix "acme.mac" is kept because of "acme", while "mac" alone
            // consists of stop words only and is dropped.
            bool onlyStopWords = true;
            std::string suffix;
            for (size_t k = j; k < pieces.size(); ++k) {
                if (!stopWords().count(unicode_text::lowercased(pieces[k]))) onlyStopWords = false;
                suffix += (k == j ? "" : ".") + pieces[k];
            }
            if (onlyStopWords) continue;
            // A last piece standing alone needs more than three characters: com.acme.vlc adds
            // "acme.vlc" but not "vlc", which would match anywhere in a name.
            const bool lastPieceOnly = j == pieces.size() - 1;
            if (characters(suffix) > (lastPieceOnly ? 3u : 2u)) longTokens.push_back(suffix);
        }
    }
    profile.substringTokens = deduplicateStrings(longTokens);
    profile.prefixTokens = deduplicateStrings(shortTokens);

    // Has to follow the removal of duplicates, as isPrepared expects one prepared form for each
    // entry.
    for (const auto& c : profile.candidateNames) profile.foldedCandidateNames.push_back(folded(c));
    for (const auto& t : profile.substringTokens) profile.foldedSubstringTokens.push_back(folded(t));
    for (const auto& t : profile.prefixTokens) profile.lowercasedPrefixTokens.push_back(unicode_text::lowercased(t));
    return profile;
}

// Builds the forms on each call; for many applications an IndexedDirectoryEntry saves that work
// and gives the same answer.
bool matchesDirectoryName(const std::string& folderName, const AppMatchProfile& profile) {
    const std::string compact = compactName(folderName);
    return matchesForms(folded(folderName), folded(compact), unicode_text::lowercased(folderName),
                        unicode_text::lowercased(compact), profile);
}

bool matchesIndexedDirectory(const IndexedDirectoryEntry& entry, const AppMatchProfile& profile) {
    return matchesForms(entry.foldedName, entry.foldedCompactName, entry.lowercasedName, entry.lowercasedCompactName,
                        profile);
}

std::string containerRelativeSuffix(const std::string& folder, const std::string& container) {
    const std::string f = journal_path::standardized(folder);
    const std::string c = journal_path::standardized(container);
    // The closing separator keeps /a/bc from passing as part of /a/b.
    const std::string prefix = c == "/" ? c : c + "/";
    // /a/b/Data/x in the container /a/b gives "Data/x". The container itself, or a folder outside
    // it, falls through to its last component.
    if (f.size() > prefix.size() && startsWith(f, prefix)) return f.substr(prefix.size());
    return path_components::lastComponent(f);
}

bool isCondaDistribution(const std::optional<std::string>& bundleID, const std::string& appName) {
    const std::string id = unicode_text::lowercased(bundleID.value_or(""));
    const std::string name = unicode_text::lowercased(appName);
    // "conda" is inside every other word looked for, so one test answers for all.
    return id.find("conda") != std::string::npos || name.find("conda") != std::string::npos;
}

// Letter case is ignored and the first spelling stays, so the order of the input decides which one
// is kept.
std::vector<std::string> deduplicateStrings(const std::vector<std::string>& strings) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& s : strings)
        if (!s.empty() && seen.insert(unicode_text::lowercased(s)).second) out.push_back(s);
    return out;
}

// Returns the standardized spellings in the order of their first appearance. Paths that differ in
// letter case stay separate here, unlike in deduplicateStrings.
std::vector<std::string> deduplicatePaths(const std::vector<std::string>& paths) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& p : paths) {
        std::string s = journal_path::standardized(p);
        if (seen.insert(s).second) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace app_match
// The scanner's view of the same functions; they read none of its state.
std::vector<std::string> DataDirScanner::strippedNameVariants(const std::string& name) {
    return app_match::strippedNameVariants(name);
}
std::vector<std::string> DataDirScanner::tokens(const std::string& text) { return app_match::tokens(text); }
// BatchPlanning calls this and matchesIndexedDirectory by their bare names without a scanner
// object, which works only as long as they are static members.
AppMatchProfile DataDirScanner::buildMatchProfile(const std::optional<std::string>& bundleID,
                                                  const std::string& appName) {
    return app_match::buildMatchProfile(bundleID, appName);
}
std::string DataDirScanner::compactName(const std::string& text) { return app_match::compactName(text); }
bool DataDirScanner::matchesDirectoryName(const std::string& name, const AppMatchProfile& profile) {
    return app_match::matchesDirectoryName(name, profile);
}
bool DataDirScanner::matchesIndexedDirectory(const IndexedDirectoryEntry& entry, const AppMatchProfile& profile) {
    return app_match::matchesIndexedDirectory(entry, profile);
}
std::string DataDirScanner::containerRelativeSuffix(const std::string& folder, const std::string& container) {
    return app_match::containerRelativeSuffix(folder, container);
}
bool DataDirScanner::isCondaDistribution(const std::optional<std::string>& bundleID, const std::string& appName) {
    return app_match::isCondaDistribution(bundleID, appName);
}
std::vector<std::string> DataDirScanner::deduplicateStrings(const std::vector<std::string>& strings) {
    return app_match::deduplicateStrings(strings);
}
std::vector<std::string> DataDirScanner::deduplicatePaths(const std::vector<std::string>& urls) {
    return app_match::deduplicatePaths(urls);
}
std::vector<DataDirItem> DataDirScanner::deduplicateItems(const std::vector<DataDirItem>& items) {
    return app_match::deduplicateItems(items);
}

}  // namespace moorwick
