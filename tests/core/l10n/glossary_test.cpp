/*
 * Checks the translation tables in the source tree against the glossary kept for each language. A
 * glossary's Markdown table is read into rows of source words and ruled-out words; each row is
 * then held against every entry of that language's strings table. An entry counts for a row when
 * its key holds all of the row's source words, and its translation must then hold none of the
 * ruled-out ones.
 */
#include "core/l10n/StringsTable.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace moorwick;

namespace {

// A glossary row: the source words a text holds, and the words its
// translation must not use for the thing they name.
struct Row {
    // Sources must all be present for a row to apply, while a single avoided word is enough to
    // fail it.
    std::vector<std::string> sources, avoided;
};

// Cuts the text at each separator, trims spaces and drops empty parts, so "clean up, tidy" cut at
// "," gives "clean up" and "tidy", and a blank cell gives nothing. The separator must not be
// empty, or the position would never advance.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> out;
    for (size_t from = 0; from <= text.size();) {
        size_t at = text.find(separator, from);
        if (at == std::string::npos) at = text.size();
        std::string part = text.substr(from, at - from);
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        while (!part.empty() && part.back() == ' ') part.pop_back();
        if (!part.empty()) out.push_back(part);
        // When no separator is left, at is the text's size and this step moves past it, which ends
        // the loop.
        from = at + separator.size();
    }
    return out;
}

// The rows of a glossary's table: "| Source | Term | Not | Note |".
std::vector<Row> rowsOf(const std::string& glossary) {
    std::vector<Row> rows;
    std::istringstream lines(glossary);
    for (std::string line; std::getline(lines, line);) {
        // The header starts with "| " as the rows do, so it has to be left out by its first word.
        if (line.rfind("| ", 0) != 0 || line.rfind("| Source", 0) == 0 || line.rfind("|---", 0) == 0) continue;
        std::vector<std::string> cellsWithEmpty;
        for (size_t from = 1; from < line.size();) {
            const size_t at = line.find('|', from);
            if (at == std::string::npos) break;
            // Blank cells are kept so that the columns stay in place: "| 卷 | volume | | |" gives
            // four cells, with the blank third one as its avoided words.
            cellsWithEmpty.push_back(line.substr(from, at - from));
            from = at + 1;
        }
        // The third cell is read below, so a shorter line is passed over.
        if (cellsWithEmpty.size() < 3) continue;
        rows.push_back({split(cellsWithEmpty[0], " + "), split(cellsWithEmpty[2], ",")});
    }
    return rows;
}

}  // namespace

TEST(Glossary, ReadsItsRows) {
    const auto rows = rowsOf("| Source | Term | Not | Note |\n|---|---|---|---|\n"
                             "| 旧副本 + 清理 | remove | clean up, tidy | x |\n| 卷 | volume | | |\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].sources, (std::vector<std::string>{"旧副本", "清理"}));
    EXPECT_EQ(rows[0].avoided, (std::vector<std::string>{"clean up", "tidy"}));
    EXPECT_TRUE(rows[1].avoided.empty());
}

// Each language's glossary names the words its texts use for the things that
// recur in them; a translation of a text that speaks of such a thing uses
// none of the words the glossary rules out for it.
TEST(Glossary, EveryTableKeepsTheTermsOfItsGlossary) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(MOORWICK_TEST_SOURCE_DIR) / "resources" / "glossary";
    std::set<std::string> languages;
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string language = entry.path().stem().string();
        if (entry.path().extension() != ".md" || language == "README") continue;
        languages.insert(language);
        const auto table = StringsTable::readFile(std::string(MOORWICK_TEST_SOURCE_DIR) + "/resources/" + language +
                                                  ".lproj/Localizable.strings");
        ASSERT_TRUE(table) << "a glossary for a language without a table: " << language;
        const auto rows = rowsOf(test::readFile(entry.path().string()));
        EXPECT_GE(rows.size(), 5u) << language;
        for (const auto& row : rows) {
            // A row without sources would match every key, since the test below starts from true
            // and nothing would turn it false.
            ASSERT_FALSE(row.sources.empty()) << language;
            for (const auto& [key, text] : *table) {
                bool speaks = true;
                for (const auto& source : row.sources) speaks = speaks && key.find(source) != std::string::npos;
                if (!speaks) continue;
                const std::string lower = ascii_case::lowercased(text);
                for (const auto& avoided : row.avoided) {
                    ++checked;
                    // The search finds parts of words too: with "tidy" ruled out, "Untidy" would
                    // fail as well.
                    EXPECT_EQ(lower.find(ascii_case::lowercased(avoided)), std::string::npos)
                        << language << ": “" << avoided << "” for " << row.sources.front() << " in " << key << " = "
                        << text;
                }
            }
        }
    }
    // The loop above sees only the glossaries that exist, so a deleted one is noticed here.
    for (const char* language : {"en", "de", "fr", "es", "ru", "ar", "ja", "zh-Hant", "it", "pl", "eo", "tr", "id"})
        EXPECT_TRUE(languages.count(language)) << "no glossary for " << language;
    // Guards against a pass in which rows or keys no longer match and hardly anything was
    // compared.
    EXPECT_GT(checked, 100);
}
