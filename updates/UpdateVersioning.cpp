/*
 * Compares version numbers, picks release notes by language and turns release HTML into Markdown.
 * A language choice becomes an ordered list of codes, from the closest match to the broadest, and
 * localizedReleaseNotes takes the first one with a text. The HTML conversion is a chain of
 * replacements in which each step works on the result of the one before, so their order matters.
 * Apart from the settings read through LanguageSource, results depend only on the arguments; the
 * compiled patterns are built once and reused.
 */
#include "updates/UpdateVersioning.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/NaturalOrder.hpp"

#include <algorithm>
#include <charconv>

namespace moorwick::UpdateVersioning {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Ordering numericCompare(const std::string& a, const std::string& b) {
    const int c = natural_order::compare(a, b);
    return c < 0 ? Ordering::ascending : (c > 0 ? Ordering::descending : Ordering::same);
}

void appendUnique(std::vector<std::string>& list, const std::string& code) {
    if (std::find(list.begin(), list.end(), code) == list.end()) list.push_back(code);
}

}  // namespace

// Gives the numbers between the dots, or nothing if one component is invalid. "1.10" gives 1 and
// 10; an empty text, "1..2" and "1.2." fail on an empty component.
std::optional<std::vector<int64_t>> parseVersion(const std::string& text) {
    std::vector<int64_t> values;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        std::string component = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (component.empty()) return std::nullopt;
        // An optional sign, then ASCII digits only.
        const size_t digits = (component[0] == '+' || component[0] == '-') ? 1 : 0;
        // Rejects a sign with no digits after it, and suffixes such as the "0-beta" in
        // "1.2.0-beta".
        if (digits == component.size() ||
            !std::all_of(component.begin() + static_cast<std::ptrdiff_t>(digits), component.end(), isDigit))
            return std::nullopt;
        // from_chars understands a minus but not a plus, so a plus is stepped over.
        const char* first = component.data() + (component[0] == '+' ? 1 : 0);
        int64_t value = 0;
        auto [end, error] = std::from_chars(first, component.data() + component.size(), value);
        // A number too large for int64_t ends here as well, so it makes the version invalid and
        // does not wrap around.
        if (error != std::errc() || end != component.data() + component.size()) return std::nullopt;
        values.push_back(value);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return values;
}

// Returns the cleaned text, not the numbers: " v1.2.0 " gives "1.2.0". Only one leading v is
// removed, so "vv1" gives nothing.
std::optional<std::string> normalizedVersion(const std::string& text) {
    std::string version = trimmed(text);
    if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.erase(0, 1);
    if (version.empty() || !parseVersion(version)) return std::nullopt;
    return version;
}

Ordering compareVersions(const std::string& left, const std::string& right) {
    const auto l = parseVersion(left), r = parseVersion(right);
    // If either side is not purely numeric, both are compared as text by the natural order. A
    // leading v is not removed here, so "v1.2" takes this path.
    if (!l || !r) return numericCompare(left, right);
    const size_t count = std::max(l->size(), r->size());
    for (size_t i = 0; i < count; ++i) {
        // Missing components count as 0, so "1.2" equals "1.2.0". The first difference decides:
        // "1.10" is above "1.9" because 10 is above 9.
        const int64_t a = i < l->size() ? (*l)[i] : 0;
        const int64_t b = i < r->size() ? (*r)[i] : 0;
        if (a != b) return a > b ? Ordering::descending : Ordering::ascending;
    }
    return Ordering::same;
}

// Holds functions and not values, so a language changed later is seen at the next call.
LanguageSource LanguageSource::live() {
    return {[] { return LanguageManager::shared().language(); }, [] { return SystemLanguages::preferredLanguages(); }};
}

// Lists the code itself first, then broader ones: "zh_TW" gives zh-TW, zh-Hant, zh-Hans, zh, and
// "en-US" gives en-US, en. Repeats are possible, as zh-Hans yields itself twice;
// releaseNoteLanguageCandidates removes them.
std::vector<std::string> normalizedLanguageCandidates(const std::string& code) {
    std::string normalized = code;
    std::replace(normalized.begin(), normalized.end(), '_', '-');
    if (normalized.empty()) return {};
    std::vector<std::string> candidates{normalized};
    const std::string l = lower(normalized);
    auto startsWith = [&](const char* prefix) { return l.rfind(prefix, 0) == 0; };
    // The traditional forms must be tested before plain "zh", which is a prefix of them all.
    if (startsWith("zh-hant") || startsWith("zh-tw") || startsWith("zh-hk") || startsWith("zh-mo")) {
        candidates.push_back("zh-Hant");
        candidates.push_back("zh-Hans");
    } else if (startsWith("zh")) {
        candidates.push_back("zh-Hans");
    }
    // Leading hyphens are skipped to find the base, so "-en" still yields "en", and a code of
    // hyphens alone adds no base.
    size_t b = 0;
    while (b < normalized.size() && normalized[b] == '-') ++b;
    const size_t e = normalized.find('-', b);
    const std::string base = normalized.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (!base.empty() && base != normalized) candidates.push_back(base);
    return candidates;
}

// A missing language function counts as the system language. If the preferred languages are
// missing too, the list is empty and the caller falls back.
std::vector<std::string> releaseNoteLanguageCandidates(const LanguageSource& source) {
    const std::string chosen = source.language ? source.language() : LanguageManager::systemLanguage;
    std::vector<std::string> codes;
    if (chosen == LanguageManager::systemLanguage) {
        if (source.preferredLanguages) codes = source.preferredLanguages();
    } else {
        codes = {chosen};
    }
    std::vector<std::string> answer;
    // The first appearance of a code fixes its place, so all forms of the first language come
    // before new ones of the second.
    for (const auto& code : codes)
        for (const auto& candidate : normalizedLanguageCandidates(code)) appendUnique(answer, candidate);
    return answer;
}

// Keys must match exactly, including case, and an empty text is passed over as if it were missing.
std::string localizedReleaseNotes(const std::map<std::string, std::string>& notes, const LanguageSource& source) {
    for (const auto& candidate : releaseNoteLanguageCandidates(source))
        if (auto it = notes.find(candidate); it != notes.end() && !it->second.empty()) return it->second;
    for (const char* fallback : {"en", "zh-Hans"})
        if (auto it = notes.find(fallback); it != notes.end() && !it->second.empty()) return it->second;
    // As a last resort, takes the first text in key order; the result is empty only if no note has
    // any text.
    for (const auto& [code, text] : notes)
        if (!text.empty()) return text;
    return {};
}

std::string replaceHTMLLinks(const std::string& html) {
    // Letter case is ignored and a label may span lines. The shortest match ends at the first
    // closing tag, so two links in a row stay separate. The address must stand in double quotes.
    static const IcuRegex anchor(R"re((?is)<a\s+[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re");
    static const IcuRegex tag("<[^>]+>");
    return anchor.replace(html, [](const IcuRegex::Match& m) {
        // Tags inside the label are dropped, so a bold label leaves only its words between the
        // brackets.
        const std::string label = tag.replace(m.group(2), [](const IcuRegex::Match&) { return std::string(); });
        return "[" + label + "](" + m.group(1) + ")";
    });
}

std::string markdownFromGitHubHTML(const std::string& html) {
    struct Rule {
        std::string pattern;
        std::string replacement;
    };
    // The name must be followed by the closing bracket, a space or a slash. That keeps the rule
    // for b from matching br, and the one for p from matching pre.
    auto start = [](const char* name) { return std::string("(?i)<") + name + "(?:>|[\\s/][^>]*>)"; };
    auto end = [](const char* name) { return std::string("(?i)</") + name + ">"; };
    static const std::vector<std::pair<std::unique_ptr<IcuRegex>, std::string>> rules = [&] {
        const std::vector<Rule> table = {
            {start("h1"), "\n# "},   {end("h1"), "\n\n"},      {start("h2"), "\n## "},  {end("h2"), "\n\n"},
            {start("h3"), "\n### "}, {end("h3"), "\n\n"},      {start("p"), ""},        {end("p"), "\n\n"},
            {"(?i)<br\\s*/?>", "\n"}, {start("li"), "- "},     {end("li"), "\n"},       {start("strong"), "**"},
            {end("strong"), "**"},   {start("b"), "**"},       {end("b"), "**"},        {start("em"), "*"},
            {end("em"), "*"},        {start("i"), "*"},        {end("i"), "*"},         {start("code"), "`"},
            {end("code"), "`"},      {start("pre"), "\n```text\n"}, {end("pre"), "\n```\n\n"}, {start("div"), "\n"},
            {end("div"), "\n"},
        };
        std::vector<std::pair<std::unique_ptr<IcuRegex>, std::string>> compiled;
        for (const auto& rule : table) compiled.emplace_back(std::make_unique<IcuRegex>(rule.pattern), rule.replacement);
        return compiled;
    }();
    static const IcuRegex anyTag("<[^>]+>");
    static const IcuRegex blankRuns("\n{3,}");

    // Links go first: the removal of leftover tags below would delete the anchors together with
    // their addresses.
    std::string text = replaceHTMLLinks(html);
    for (const auto& [pattern, replacement] : rules)
        text = pattern->replace(text, [&](const IcuRegex::Match&) { return replacement; });
    // Tags without a rule, such as ul, vanish while the text between them stays.
    text = anyTag.replace(text, [](const IcuRegex::Match&) { return std::string(); });
    // Entities wait until the tags are gone, or an escaped tag shown as text would be removed as a
    // real one. The ampersand comes last, so "&amp;lt;" ends as "&lt;" and is not decoded twice.
    for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
             {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        // The search goes on behind the inserted character, so a replacement cannot become part of
        // a new match.
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + character.size()))
            text.replace(at, entity.size(), character);
    }
    // A paragraph end gives two line breaks and a heading start one more; those three are cut to
    // two, which leaves one blank line.
    text = blankRuns.replace(text, [](const IcuRegex::Match&) { return std::string("\n\n"); });
    return trimmed(text);
}

}  // namespace moorwick::UpdateVersioning
