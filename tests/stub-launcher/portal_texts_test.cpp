// The launcher's built-in texts, chosen by the user's preferred languages,
// and the script line that shows them.
#include "core/l10n/StringsTable.hpp"
#include "stub-launcher/launcher/PortalDialog.hpp"
#include "stub-launcher/shared/ApplicationLaunchGate.hpp"
#include "stub-launcher/shared/PortalLocalizedStrings.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using Strings = PortalLocalizedStrings;

// Preference lists are tried in order against the built-in languages, with English as the last
// resort.
TEST(PortalTexts, PreferredLanguagesChooseTheText) {
    const std::string key = Strings::storageMissing;
    // Expected texts come from the same lookup with a single exact code, so the table checks only
    // how a list is resolved. The literal comparisons after the loop pin the wording itself.
    auto in = [&](const std::string& code) { return Strings::text(key, {code}); };
    // Region and script tags are mapped to a text code: zh-HK and zh-MO give zh-Hant, while plain
    // zh gives zh-Hans. In {"sv", "fr"} the first entry has no text, so fr is used; {"sv"} alone
    // and an empty list end at en. Entries such as "" and "---" are skipped rather than ending the
    // search.
    struct Case {
        std::vector<std::string> languages;
        std::string code;
    } cases[] = {
        {{"fr-CA"}, "fr"},        {{"de_DE"}, "de"},         {{"pt-BR"}, "pt"},     {{"zh-Hant-TW"}, "zh-Hant"},
        {{"zh-HK"}, "zh-Hant"},   {{"zh-MO"}, "zh-Hant"},    {{"zh-CN"}, "zh-Hans"}, {{"zh-SG"}, "zh-Hans"},
        {{"zh"}, "zh-Hans"},      {{"zh-SG", "fr"}, "zh-Hans"}, {{"sv", "fr"}, "fr"}, {{"sv"}, "en"},
        {{}, "en"},               {{"", "---", "ja"}, "ja"}, {{"ZH_martian"}, "zh-martian"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& l : c.languages) joined += l + ",";
        EXPECT_EQ(Strings::text(key, c.languages), in(c.code)) << joined;
    }
    EXPECT_EQ(in("zh-Hant"), "外部儲存裝置未連接，請連接後再試。");
    EXPECT_EQ(in("en"), "External storage is not connected. Connect it and try again.");
    // A key outside the table comes back unchanged, so a caller always has something to show.
    EXPECT_EQ(Strings::text("不在表里的文字", {"fr"}), "不在表里的文字");
}

TEST(PortalTexts, EveryKeyHasEveryLanguage) {
    const char* keys[] = {Strings::storageMissing, Strings::okButton,   Strings::launchBusy,      Strings::launchUnavailable,
                          Strings::cannotOpen,     Strings::launchIncomplete, Strings::storageMissingNamed};
    // Adding or removing a language must change this count too.
    EXPECT_EQ(Strings::languageCodes().size(), 22u);
    for (const char* key : keys) {
        // A set keeps only distinct texts, so its size shows how many languages differ.
        std::set<std::string> texts;
        for (const auto& code : Strings::languageCodes()) {
            std::string t = Strings::text(key, {code});
            EXPECT_FALSE(t.empty()) << key << " " << code;
            texts.insert(t);
        }
        // At least 16 distinct texts among 22 languages are needed, which leaves room for up to
        // six to coincide on short words such as the button's.
        EXPECT_GT(texts.size(), 15u) << key << ": most languages have a text of their own";
    }
    // The code br selects Braille cells here, not the Breton language.
    EXPECT_EQ(Strings::text(Strings::okButton, {"br"}), "⠠⠕⠠⠅");
    EXPECT_EQ(Strings::text(Strings::okButton, {"zh-martian"}), "恏");
    // The fixed unavailableMessage has to stay identical to the zh-Hans text; the first argument
    // chooses between unavailable (false) and busy (true).
    EXPECT_EQ(ApplicationLaunchGate::message(false, {"zh-Hans"}), ApplicationLaunchGate::unavailableMessage);
    EXPECT_EQ(ApplicationLaunchGate::message(true, {"de"}), Strings::text(Strings::launchBusy, {"de"}));
}

TEST(PortalTexts, DialogScriptsKeepQuotesAndBackslashes) {
    EXPECT_EQ(portal_dialog::quoted(R"(a "b" \c)"), R"("a \"b\" \\c")");
    // A line break stays a real line break inside the script's string; only quotes and backslashes
    // are escaped.
    EXPECT_EQ(portal_dialog::script("line\nnext", "OK"),
              "display dialog \"line\nnext\" buttons {\"OK\"} default button 1 with icon caution");
}


// The launcher cannot read the program's tables, so it carries its own copies of
// a few texts; every table the program ships gives the same text for them (the
// derived Braille and Martian renderings included). The launcher's Traditional
// Chinese is phrased by hand, while the program's table is converted by rule.
TEST(PortalTexts, AgreeWithTheProgramsTables) {
    const std::vector<std::string> keys{Strings::storageMissing,    Strings::okButton,   Strings::launchBusy,
                                        Strings::launchUnavailable, Strings::cannotOpen, Strings::launchIncomplete,
                                        Strings::storageMissingNamed};
    size_t tables = 0;
    for (const auto& code : Strings::languageCodes()) {
        // Skipped before the file is read, so it does not add to the count of tables either.
        if (code == "zh-Hant") continue;
        auto table = StringsTable::readFile(std::string(MOORWICK_TEST_RESOURCES_DIR) + "/" + code +
                                            ".lproj/Localizable.strings");
        if (!table) continue;  // not translated yet
        ++tables;
        for (const auto& key : keys) {
            auto entry = table->find(key);
            // Ends the test on a missing key, because the next check dereferences the entry.
            ASSERT_NE(entry, table->end()) << code << ": " << key;
            EXPECT_EQ(Strings::text(key, {code}), entry->second) << code << ": " << key;
        }
    }
    // Missing tables are passed over above, so without this minimum a wrong resources folder would
    // let the test pass with nothing compared.
    EXPECT_GE(tables, 4u) << "en, zh-Hans, br and zh-martian at least";
}
