#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/PluralText.hpp"
#include "core/l10n/StringsTable.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "core/log/LogText.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

using namespace moorwick;

namespace {

LocalizationBundle shippedBundle() {
    const std::string exe = currentExecutablePath();
    return LocalizationBundle(exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources");
}

// The text as a reader sees it, without the marks that keep a value's
// direction and with the Arabic-Indic digits read as the ASCII ones.
std::string seen(const std::string& text) {
    const icu::UnicodeString in = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString out;
    for (int32_t i = 0; i < in.length();) {
        const UChar32 c = in.char32At(i);
        i += U16_LENGTH(c);
        if (c >= 0x2066 && c <= 0x2069) continue;
        if (c == 0x200E || c == 0x200F || c == 0x061C) continue;
        const int32_t digit = u_charDigitValue(c);
        out.append(digit >= 0 && c > 0x7F ? static_cast<UChar32>('0' + digit) : c);
    }
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

}  // namespace

// A block takes the form of its count, which is the number filled into its
// own placeholder, or else into the last one before it; a malformed block
// is no text to fill.
TEST(PluralText, EachBlockTakesTheFormOfItsOwnCount) {
    struct Case {
        std::string text;
        std::vector<std::string> arguments;
        std::optional<std::string> shown;
    } cases[] = {
        {"[[one:%lld folder|other:%lld folders]]", {"1"}, "%lld folder"},
        {"[[one:%lld folder|other:%lld folders]]", {"0"}, "%lld folders"},
        {"Found [[one:%lld folder|other:%lld folders]] and [[one:%lld link|other:%lld links]]", {"1", "3"},
         "Found %lld folder and %lld links"},
        {"Found [[one:%lld folder|other:%lld folders]] and [[one:%lld link|other:%lld links]]", {"2", "1"},
         "Found %lld folders and %lld link"},
        // A block without a number of its own counts the one before it.
        {"%lld [[one:app|other:apps]]: [[one:it|other:they]] may not open", {"1"}, "%lld app: it may not open"},
        // Or the text's first when none stands before it.
        {"[[one:This app|other:These apps]] (%@, %lld)", {"x", "1"}, "This app (%@, %lld)"},
        {"%2$@ [[one:%1$lld item|other:%1$lld items]]", {"1", "x"}, "%2$@ %1$lld item"},
        // A count that is not a whole number, and a text without a number, take "other".
        {"[[one:%lld item|other:%lld items]]", {"1.5"}, "%lld items"},
        {"[[one:it|other:they]]", {}, "they"},
        {"no choice here", {"1"}, "no choice here"},
        {"[[one:%lld item|other:%lld items", {"1"}, std::nullopt},
        {"%lld items]]", {"1"}, std::nullopt},
        {"[[one:%lld item]]", {"1"}, std::nullopt},
        {"[[single:%lld item|other:%lld items]]", {"1"}, std::nullopt},
        {"[[one:a|one:b|other:c]]", {"1"}, std::nullopt},
        {"[[one:[[one:a|other:b]]|other:c]]", {"1"}, std::nullopt},
        {"[[one:%lld item|other:%lld items]]", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(withPluralForms(c.text, c.arguments, "en"), c.shown) << c.text;
}

// The singular and the plural as each language counts them.
TEST(PluralText, ShippedTextsChooseTheirFormsAsTheirLanguagesCount) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    struct Case {
        const char* language;
        const char* key;
        int64_t count;
        const char* shown;
    } cases[] = {
        {"en", "%lld 个目录", 0, "0 folders"},        {"en", "%lld 个目录", 1, "1 folder"},
        {"en", "%lld 个目录", 2, "2 folders"},        {"en", "还原 %lld 个文件夹", 1, "Restore 1 Folder"},
        {"en", "迁移 %lld 个文件夹", 3, "Move 3 Folders"}, {"en", "%@ (%lld 个应用)", 1, "x (1 app)"},
        {"de", "%lld 个应用", 1, "1 App"},             {"de", "%lld 个应用", 0, "0 Apps"},
        {"de", "%lld 个目录", 1, "1 Ordner"},          {"de", "迁移 %lld 个应用", 2, "2 Apps verschieben"},
        // French counts 0 and 1 as one.
        {"fr", "%lld 个目录", 0, "0 dossier"},         {"fr", "%lld 个目录", 1, "1 dossier"},
        {"fr", "%lld 个目录", 2, "2 dossiers"},        {"fr", "还原 %lld 个文件夹", 1, "Restaurer 1 dossier"},
        {"ru", "%lld 个目录", 1, "1 папка"},           {"ru", "%lld 个目录", 3, "3 папки"},
        {"ru", "%lld 个目录", 5, "5 папок"},           {"ru", "%lld 个目录", 11, "11 папок"},
        {"ru", "%lld 个目录", 21, "21 папка"},         {"ru", "%lld 个目录", 22, "22 папки"},
        {"ru", "%lld 个目录", 0, "0 папок"},           {"ru", "迁移 %lld 个文件夹", 1, "Перенести 1 папку"},
        {"ar", "%lld 个目录", 0, "0 مجلد"},            {"ar", "%lld 个目录", 1, "مجلد واحد"},
        {"ar", "%lld 个目录", 2, "مجلدان"},            {"ar", "%lld 个目录", 3, "3 مجلدات"},
        {"ar", "%lld 个目录", 11, "11 مجلدًا"},        {"ar", "%lld 个目录", 100, "100 مجلد"},
        {"ar", "迁移 %lld 个文件夹", 2, "نقل مجلدين"},
        // Chinese and Japanese have one form.
        {"zh-Hans", "%lld 个目录", 1, "1 个目录"},     {"zh-Hans", "%lld 个目录", 2, "2 个目录"},
        {"ja", "%lld 个目录", 1, "1 個のフォルダ"},    {"ja", "%lld 个目录", 5, "5 個のフォルダ"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{std::to_string(c.count)};
        if (std::string(c.key).rfind("%@", 0) == 0) arguments.insert(arguments.begin(), "x");
        EXPECT_EQ(seen(localizedFormat(c.key, arguments, c.language, bundle)), c.shown)
            << c.language << ": " << c.key << " with " << c.count;
    }
}

// Every choice a table makes is well formed and names the forms its
// language has: each category a count below a thousand takes there (one and
// other in English, one, few and many in Russian, all six in Arabic), and
// none the language does not know. A language with one form chooses nothing.
TEST(PluralText, EveryShippedChoiceNamesTheFormsOfItsLanguage) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    int blocks = 0;
    for (const auto& language : bundle.localizations()) {
        const auto table = StringsTable::readFile(bundle.localizationPath(language) + "/Localizable.strings");
        ASSERT_TRUE(table) << language;
        const auto known = pluralCategoriesOf(language);
        std::set<std::string> counted;
        for (int64_t n = 0; n < 1000; ++n) counted.insert(pluralCategory(n, language));
        counted.insert("other");
        for (const auto& [key, text] : *table) {
            if (!hasPluralBlock(text)) continue;
            const auto named = pluralBlockCategories(text);
            ASSERT_TRUE(named) << language << ": a malformed choice in " << text;
            for (const auto& categories : *named) {
                ++blocks;
                EXPECT_GT(counted.size(), 1u) << language << " has one form and chooses none: " << text;
                for (const auto& category : counted)
                    EXPECT_TRUE(categories.count(category)) << language << ": no " << category << " form in " << text;
                for (const auto& category : categories)
                    EXPECT_TRUE(known.count(category)) << language << " has no " << category << " form: " << text;
            }
        }
    }
    EXPECT_GT(blocks, 50) << "the counted texts of the tables";
}

// A text that counts things says how many in a phrase of its language, in
// the form the count takes, not as a label with the count after it
// ("Удалено папок: %lld") or the count in brackets ("у приложений (%lld)"),
// which sidesteps the forms the languages with several of them need.
TEST(PluralText, CountedTextsOfLanguagesWithManyFormsCountInAPhrase) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    const std::regex counts(R"(%(lld|d) ?(个|项))");
    const std::regex aside(R"((:\s+|：\s*|\()%(lld|d)\b)");
    for (const char* language : {"ru", "pl", "ar"}) {
        const auto table = StringsTable::readFile(bundle.localizationPath(language) + "/Localizable.strings");
        ASSERT_TRUE(table) << language;
        int counted = 0;
        for (const auto& [key, text] : *table) {
            if (!std::regex_search(key, counts)) continue;
            ++counted;
            EXPECT_FALSE(std::regex_search(text, aside)) << language << ": " << key << " = " << text;
        }
        EXPECT_GT(counted, 10) << language;
    }
}

// No text leaves the choice to the reader with a bracketed ending:
// "Folder(s)", "dossier(s)", "map(pen)", "dosierujo(j)n".
TEST(PluralText, NoShippedTextWritesItsPluralInBrackets) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    auto bracketedEnding = [](const std::string& text) {
        const icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
        for (int32_t i = 1; i < s.length(); ++i) {
            if (s[i] != u'(' || !u_isalpha(s.char32At(i - 1))) continue;
            int32_t j = i + 1;
            while (j < s.length() && u_islower(s.char32At(j)) && j - i <= 4) ++j;
            if (j > i + 1 && j - i <= 4 && j < s.length() && s[j] == u')') return true;
        }
        return false;
    };
    EXPECT_TRUE(bracketedEnding("%lld folder(s)"));
    EXPECT_TRUE(bracketedEnding("Movi %lld dosierujo(j)n"));
    EXPECT_TRUE(bracketedEnding("%lld map(pen)"));
    EXPECT_FALSE(bracketedEnding("Apps (AI)"));
    EXPECT_FALSE(bracketedEnding("Déplacer (%lld)"));
    for (const auto& language : bundle.localizations()) {
        const auto table = StringsTable::readFile(bundle.localizationPath(language) + "/Localizable.strings");
        ASSERT_TRUE(table) << language;
        for (const auto& [key, text] : *table)
            EXPECT_FALSE(bracketedEnding(text)) << language << ": " << key << " = " << text;
    }
}

// The log writes a counted text in the interface language as the window
// does, each value still a part of its own.
TEST(PluralText, TheLogChoosesTheFormAsTheWindowDoes) {
    test::TempDir dir;
    test::shell("mkdir -p '" + dir.path() + "/Resources/en.lproj'");
    test::writeFile(dir.path() + "/Resources/en.lproj/Localizable.strings",
                    "\"%lld 个目录\" = \"[[one:%lld folder|other:%lld folders]]\";\n");
    LocalizationBundle bundle(dir.path() + "/Resources");
    LocalizationBundle::setMainOverride(&bundle);
    UserDefaults defaults(dir / "prefs.plist");
    LanguageManager manager(defaults);
    LanguageManager::setSharedOverride(&manager);
    manager.setLanguage("en");
    for (const auto& [count, shown] : std::vector<std::pair<std::string, std::string>>{{"1", "1 folder"}, {"4", "4 folders"}}) {
        const LogText text = log_text::localizedFormat("%lld 个目录", {LogText::own(count)});
        EXPECT_EQ(text.rendered(), shown);
        EXPECT_EQ(localizedFormat("%lld 个目录", {count}), shown);
    }
    LanguageManager::setSharedOverride(nullptr);
    LocalizationBundle::setMainOverride(nullptr);
}
