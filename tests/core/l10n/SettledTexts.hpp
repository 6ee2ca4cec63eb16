#pragma once
// The Chinese texts whose wording and punctuation are settled: the list kept
// beside the tests (settled-texts.txt, one text a line, a line break written
// as \n), and the loose form in which two texts that differ only by their
// quote marks, colons, brackets, ellipses or spaces read the same.
#include "tests/support/TempDir.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace moorwick::test {

inline std::set<std::string> settledTexts() {
    std::set<std::string> texts;
    const std::string list = readFile(MOORWICK_TEST_SOURCE_DIR "/tests/core/l10n/settled-texts.txt");
    size_t from = 0;
    while (from < list.size()) {
        size_t end = list.find('\n', from);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(from, end - from), text;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                text += '\n';
                ++i;
            } else {
                text += line[i];
            }
        }
        if (!text.empty()) texts.insert(text);
        from = end + 1;
    }
    return texts;
}

// The text with every quote mark one mark, the full-width colon, brackets,
// comma, semicolon and marks of a question or exclamation their ASCII forms,
// an ellipsis three dots, and no white space.
inline std::string looseForm(const std::string& text) {
    static const std::vector<std::pair<std::string, std::string>> same{
        {"「", "'"}, {"」", "'"}, {"『", "'"}, {"』", "'"}, {"“", "'"}, {"”", "'"}, {"‘", "'"}, {"’", "'"},
        {"\"", "'"}, {"：", ":"},  {"（", "("},  {"）", ")"},  {"，", ","},  {"；", ";"},  {"！", "!"},  {"？", "?"},
        {"…", "..."}, {"\u3000", ""}, {"\u00a0", ""}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '\n' || text[i] == '\t') {
            ++i;
            continue;
        }
        bool replaced = false;
        for (const auto& [from, to] : same)
            if (text.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
                replaced = true;
                break;
            }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Each text that is not settled but reads as a settled one in the loose
// form, with the settled text it drifted from.
inline std::vector<std::pair<std::string, std::string>> driftedTexts(const std::set<std::string>& settled,
                                                                     const std::set<std::string>& texts) {
    std::multimap<std::string, std::string> byLooseForm;
    for (const auto& text : settled) byLooseForm.emplace(looseForm(text), text);
    std::vector<std::pair<std::string, std::string>> drifted;
    for (const auto& text : texts) {
        if (settled.count(text)) continue;
        const auto [first, last] = byLooseForm.equal_range(looseForm(text));
        for (auto it = first; it != last; ++it) drifted.emplace_back(text, it->second);
    }
    return drifted;
}

}  // namespace moorwick::test
