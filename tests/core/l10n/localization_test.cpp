#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferStage.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/IsolatedValue.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/OneLineText.hpp"
#include "core/l10n/PluralText.hpp"
#include "core/l10n/StringsTable.hpp"
#include "core/l10n/SystemErrorText.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/portable/TextTemplate.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/core/l10n/SettledTexts.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VisualOrder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <cerrno>
#include <cstring>


#include <sys/stat.h>

using namespace moorwick;

namespace {

// A bundle with a few tables and a manager bound to defaults of its own.
class LocalizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        addTable("en", "\"打开\" = \"Open\";\n\"空白\" = \"\";\n\"已移动 %@ 个\" = \"Moved %@\";\n\"坏模板 %@\" = \"Bad %@ %@\";\n");
        addTable("fr", "\"打开\" = \"Ouvrir\";\n");
        addTable("de", "\"打开\" = \"Öffnen\";\n\"关闭\" = \"Schließen\";\n");
        addTable("pt", "\"打开\" = \"Abrir\";\n");
        addTable("ar", "\"打开\" = \"فتح\";\n\"把 %@ 移到 %@\" = \"نقل %@ إلى %@\";\n\"已移动 %@ 个\" = \"تم نقل %@\";\n"
                       "\"最多 30 分钟\" = \"30 دقيقة على الأكثر (macOS 27، UTF-8، 0x، 15.1) أو 65536 و1\";\n"
                       "\"%@ 最多 10 个\" = \"%@: 10 على الأكثر\";\n");
        bundle = std::make_unique<LocalizationBundle>(dir.path() + "/Resources");
        LocalizationBundle::setMainOverride(bundle.get());
        defaults = std::make_unique<UserDefaults>(dir / "prefs.plist");
        manager = std::make_unique<LanguageManager>(*defaults);
        LanguageManager::setSharedOverride(manager.get());
        SystemLanguages::setOverride(SystemLanguages::Override{{"en-US"}, "en_US"});
    }
    void TearDown() override {
        LanguageManager::setSharedOverride(nullptr);
        LocalizationBundle::setMainOverride(nullptr);
        SystemLanguages::setOverride(std::nullopt);
    }
    void addTable(const std::string& code, const std::string& text) {
        std::string folder = dir.path() + "/Resources/" + code + ".lproj";
        test::shell("mkdir -p '" + folder + "'");
        test::writeFile(folder + "/Localizable.strings", text);
    }

    test::TempDir dir;
    std::unique_ptr<LocalizationBundle> bundle;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageManager> manager;
};

}  // namespace

TEST(AppLanguageCatalogTest, ListsTwentyTwoLanguagesInMenuOrder) {
    EXPECT_EQ(AppLanguageCatalog::primaryLanguages().size(), 3u);
    EXPECT_EQ(AppLanguageCatalog::aiTranslatedLanguages().size(), 17u);
    EXPECT_EQ(AppLanguageCatalog::renderedLanguages().size(), 2u);
    ASSERT_EQ(AppLanguageCatalog::selectableLanguages().size(), 22u);
    EXPECT_EQ(AppLanguageCatalog::selectableLanguages().back().code, "zh-martian");
    EXPECT_FALSE(AppLanguageCatalog::option("EN")) << "codes are case-sensitive";
    auto hant = AppLanguageCatalog::option("zh-Hant");
    ASSERT_TRUE(hant);
    EXPECT_EQ(hant->nativeName, "繁體中文");
    EXPECT_EQ(hant->keyboardShortcut, '3');
    // Each language says how it was made: the renderings are no translations,
    // and Traditional Chinese is generated, not written.
    const std::pair<const char*, LanguageOrigin> origins[] = {
        {"en", LanguageOrigin::written},       {"zh-Hans", LanguageOrigin::written},
        {"zh-Hant", LanguageOrigin::derived},  {"eo", LanguageOrigin::aiTranslated},
        {"ar", LanguageOrigin::aiTranslated},  {"br", LanguageOrigin::rendering},
        {"zh-martian", LanguageOrigin::rendering}};
    for (const auto& [code, origin] : origins) EXPECT_EQ(AppLanguageCatalog::option(code)->origin, origin) << code;
    for (const auto& option : AppLanguageCatalog::aiTranslatedLanguages())
        EXPECT_EQ(option.origin, LanguageOrigin::aiTranslated) << option.code << " is listed among the AI translations";
    EXPECT_EQ(AppLanguageCatalog::option("br")->menuName(), "Braille") << "a rendering is not marked as AI";
    EXPECT_EQ(AppLanguageCatalog::option("de")->menuName(), "Deutsch (AI)");
    EXPECT_EQ(AppLanguageCatalog::option("zh-Hant")->menuName(), "繁體中文 (由簡體轉換)");
}

TEST(StringsTableTest, ParsesEscapesAndCommentsAndRejectsDamage) {
    auto t = StringsTable::parse("/* c */\n// line\n\"a \\\"q\\\"\" = \"x\\ny\\\\z\";\n\"\\U4e2d\" = \"zh\";");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->at("a \"q\""), "x\ny\\z");
    EXPECT_EQ(t->at("中"), "zh");
    EXPECT_FALSE(StringsTable::parse("\"a\" = \"b\""));  // missing semicolon
    EXPECT_FALSE(StringsTable::parse("\"a\" = \"b;"));   // unterminated
    auto round = StringsTable::parse(StringsTable::serialize({{"k\"\\\n", "v\t"}}));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->at("k\"\\\n"), "v\t");
    std::vector<std::string> twice;
    auto again = StringsTable::parse("\"a\" = \"1\";\n\"b\" = \"2\";\n\"a\" = \"3\";", &twice);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("a"), "3");
    EXPECT_EQ(twice, std::vector<std::string>{"a"});
}

TEST_F(LocalizationTest, LanguageSwitchChangesEveryText) {
    EXPECT_EQ(manager->language(), "system");
    EXPECT_EQ(localized("打开"), "Open") << "system language en-US picks en.lproj";
    EXPECT_EQ(localized("没有翻译"), "没有翻译") << "a key without entry comes back unchanged";

    std::vector<std::string> seen;
    int token = manager->addWillChangeObserver([&](const std::string& next) {
        seen.push_back(manager->language() + "->" + next);
    });
    const std::pair<const char*, const char*> cases[] = {{"fr", "Ouvrir"}, {"de", "Öffnen"}, {"ar", "فتح"},
                                                          {"en", "Open"}};
    for (const auto& [code, expected] : cases) {
        manager->setLanguage(code);
        EXPECT_EQ(localized("打开"), expected) << "language " << code;
        EXPECT_EQ(defaults->string("selectedLanguage"), code) << "the choice is kept across launches";
    }
    manager->removeObserver(token);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "system->fr") << "observers hear of the change before it happens";
    EXPECT_EQ(LanguageManager(*defaults).language(), "en") << "a new manager starts with the stored choice";
}

TEST_F(LocalizationTest, MissingEntriesFallThroughToSystemLanguages) {
    SystemLanguages::setOverride(SystemLanguages::Override{{"de-DE"}, "de_DE"});
    manager->setLanguage("fr");
    EXPECT_EQ(localized("关闭"), "Schließen") << "missing in fr, found for the German system";
    EXPECT_EQ(localized("无此键"), "无此键");

    manager->setLanguage("pt-BR");
    EXPECT_EQ(localized("打开"), "Abrir") << "a regional code is served by its language's folder";

    manager->setLanguage("en");
    EXPECT_EQ(localized("空白"), "") << "an empty translation is a translation";
}

TEST_F(LocalizationTest, ALanguageFolderAddedOrRemovedCountsAtTheNextLookup) {
    SystemLanguages::setOverride(SystemLanguages::Override{{"it-IT"}, "it_IT"});
    const std::string resources = dir.path() + "/Resources";
    EXPECT_EQ(localized("打开"), "打开") << "no Italian folder yet";
    addTable("it", "\"打开\" = \"Apri\";\n");
    EXPECT_EQ(localized("打开"), "Apri") << "a folder added since the last lookup";
    test::shell("rm -rf '" + resources + "/it.lproj'");
    EXPECT_EQ(localized("打开"), "打开") << "a folder removed since the last lookup";
    addTable("es", "\"打开\" = \"Apri\";\n");
    EXPECT_EQ(localized("打开"), "打开");
    test::shell("mv '" + resources + "/es.lproj' '" + resources + "/it.lproj'");
    EXPECT_EQ(localized("打开"), "Apri") << "a folder renamed into place since the last lookup";
}

TEST_F(LocalizationTest, FormatsFallBackToChineseTemplateOnMismatch) {
    manager->setLanguage("en");
    EXPECT_EQ(localizedFormat("已移动 %@ 个", {"3"}), "Moved 3");
    EXPECT_EQ(localizedFormat("坏模板 %@", {"x"}), "坏模板 x") << "a translated template needing two arguments must not be filled";
    EXPECT_EQ(localizedFormat("无参数", {"x"}), "无参数");
    Error e("Test", 1, "已移动 %@ 个", {"7"});
    EXPECT_EQ(localizedDescription(e), "Moved 7");
}

TEST_F(LocalizationTest, AFailureReadsAsItsOwnTranslatedText) {
    manager->setLanguage("en");
    struct Case {
        const char* what;
        std::exception_ptr failure;
        std::string shown;
    };
    const Case cases[] = {
        {"the program's error, translated", std::make_exception_ptr(Error("Test", 1, "已移动 %@ 个", {"7"})), "Moved 7"},
        {"a cancellation in its own words", std::make_exception_ptr(CancellationError()),
         localizedDescription(CancellationError())},
        {"a standard exception's message", std::make_exception_ptr(std::runtime_error("bad state")), "bad state"},
        {"no failure", nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(failureText(c.failure), c.shown) << c.what;
    EXPECT_THROW(failureText(std::make_exception_ptr(7)), int) << "what is no exception goes on";
}

// The text as a right-to-left line shows it, read from left to right, with
// the invisible direction controls taken out.
std::string shownRightToLeft(const std::string& text) { return test::shownInOrder(text, true); }

TEST_F(LocalizationTest, ValuesInARightToLeftSentenceKeepTheirOwnDirection) {
    struct Case {
        const char* value;
        const char* shownAs;  // how the value must read inside the Arabic line
    } const cases[] = {
        {"/Applications", "/Applications"},
        {"/Volumes/Moorwick External/Apps", "/Volumes/Moorwick External/Apps"},
        {"~/Library/Containers", "~/Library/Containers"},
        {"Final Cut Pro 10.6", "Final Cut Pro 10.6"},
        {"2026-12-29 20:15:46", "2026-12-29 20:15:46"},  // an export's time, as the token lookup names it
    };
    manager->setLanguage("ar");
    for (const auto& c : cases) {
        const std::string filled = localizedFormat("把 %@ 移到 %@", {c.value, "/Volumes/Backup/"});
        const std::string shown = shownRightToLeft(filled);
        EXPECT_NE(shown.find(c.shownAs), std::string::npos) << c.value << " reads as: " << shown;
        EXPECT_NE(shown.find("/Volumes/Backup/"), std::string::npos) << "the trailing slash stays at the end: " << shown;
    }
    // A value set on its own beside a translated text, as a pane's heading
    // puts its folder before its count, is held the same way.
    for (const auto& c : cases) {
        const std::string shown = shownRightToLeft(isolatedValue(c.value) + " · " + localized("打开"));
        EXPECT_NE(shown.find(c.shownAs), std::string::npos) << c.value << " reads as: " << shown;
    }
    EXPECT_EQ(isolatedValue("3"), "3");
    EXPECT_EQ(isolatedValue(""), "");
    EXPECT_EQ(localizedFormat("已移动 %@ 个", {"3"}), "تم نقل 3") << "a plain number needs no isolation";
    Error e("Test", 1, "把 %@ 移到 %@", {"/Applications/Notes.app", "/Volumes/X"});
    EXPECT_NE(shownRightToLeft(localizedDescription(e)).find("/Applications/Notes.app"), std::string::npos)
        << "an error's path is filled in the same way";

    manager->setLanguage("en");
    EXPECT_EQ(localizedFormat("已移动 %@ 个", {"/Applications"}), "Moved /Applications")
        << "a left-to-right language gets its values as they are";
    EXPECT_EQ(isolatedValue("/Applications"), "/Applications");
}

TEST_F(LocalizationTest, FormattingLocaleAndLayoutDirection) {
    EXPECT_EQ(LanguageManager::formattingLocale("br", *bundle), "en");
    EXPECT_EQ(LanguageManager::formattingLocale("zh-martian", *bundle), "zh-Hans");
    EXPECT_EQ(LanguageManager::formattingLocale("de", *bundle), "de");
    EXPECT_EQ(LanguageManager::formattingLocale("system", *bundle), "en_US");
    EXPECT_EQ(LanguageManager::layoutDirection("ar", *bundle), LayoutDirection::rightToLeft);
    EXPECT_EQ(LanguageManager::layoutDirection("br", *bundle), LayoutDirection::leftToRight);
    EXPECT_EQ(LanguageManager::layoutDirection("zh-martian", *bundle), LayoutDirection::leftToRight);
    EXPECT_EQ(LanguageManager::layoutDirection("en", *bundle), LayoutDirection::leftToRight);
    manager->setLanguage("ar");
    EXPECT_EQ(manager->layoutDirection(), LayoutDirection::rightToLeft);
}

TEST_F(LocalizationTest, ByteCountsFollowTheFormattingLocale) {
    manager->setLanguage("de");
    EXPECT_EQ(LocalizedByteCountFormatter::string(10485760), "10,5 MB");
    manager->setLanguage("en");
    EXPECT_EQ(LocalizedByteCountFormatter::string(10485760), "10.5 MB");
    EXPECT_EQ(LocalizedByteCountFormatter::string(3145728), "3.1 MB");
    EXPECT_EQ(LocalizedByteCountFormatter::string(0), "0 bytes");
    EXPECT_EQ(LocalizedByteCountFormatter::string(12000, byte_units::kb | byte_units::mb), "12 KB");
    EXPECT_EQ(LocalizedByteCountFormatter::string(1234567890), "1.23 GB");
    manager->setLanguage("de");
    EXPECT_EQ(LocalizedByteCountFormatter::string(10485760), "10,5 MB") << "each locale keeps its own formatter";
}

// Within one language a count, a byte count and the larger sizes read alike:
// the same digits, and the byte unit spaced as the others are.
TEST_F(LocalizationTest, CountsAndSizesOfOneLanguageShareDigitsAndSpacing) {
    struct Case {
        const char* language;
        const char* bytes;
        const char* kilobytes;
        const char* count;
    } const cases[] = {
        {"en", "78 bytes", "78 KB", "显示 4 / 12"},
        {"de", "78 Byte", "78 KB", "显示 4 / 12"},
        {"zh-Hans", "78 字节", "78 KB", "显示 4 / 12"},
        {"ko", "78바이트", "78KB", "显示 4 / 12"},  // Korean writes every unit against its number
        {"ar", "٧٨ بايت", "٧٨ كيلوبايت", "显示 ٤ / ١٢"},
    };
    for (const auto& c : cases) {
        manager->setLanguage(c.language);
        EXPECT_EQ(LocalizedByteCountFormatter::string(78), c.bytes) << c.language;
        EXPECT_EQ(LocalizedByteCountFormatter::string(78'000), c.kilobytes) << c.language;
        EXPECT_EQ(localizedFormat("显示 %lld / %lld", {"4", "12"}), c.count) << c.language;
        EXPECT_EQ("显示 " + localizedCount(4) + " / " + localizedCount(12), c.count) << "a count set on its own in " << c.language;
    }
    manager->setLanguage("ar");
    EXPECT_EQ(localizedFormat("已移动 %@ 个", {"3"}), "تم نقل 3") << "a text that only looks like a number keeps its digits";
    // The numbers the translation writes itself read as the counts do; those of names keep their digits.
    EXPECT_EQ(localized("最多 30 分钟"), "٣٠ دقيقة على الأكثر (macOS 27، UTF-8، 0x، 15.1) أو ٦٥٥٣٦ و١");
    EXPECT_EQ(localizedFormat("%@ 最多 10 个", {"Tool Suite 4"}), "\u2068Tool Suite 4\u2069: ١٠ على الأكثر");
    manager->setLanguage("en");
    EXPECT_EQ(localized("最多 30 分钟"), "最多 30 分钟");
}

TEST(ShippedTables, EveryEnglishTextReplacesItsChineseKey) {
    std::string exe = currentExecutablePath();
    std::string resources = exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources";
    LocalizationBundle bundle(resources);
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    auto en = StringsTable::readFile(bundle.localizationPath("en") + "/Localizable.strings");
    auto zh = StringsTable::readFile(bundle.localizationPath("zh-Hans") + "/Localizable.strings");
    ASSERT_TRUE(en && zh) << "the shipped tables must parse";
    EXPECT_EQ(en->size(), zh->size()) << "both tables carry every key";
    // A few source texts are English (the App Store guidance): their Chinese
    // text is the translation, and the English one the text itself.
    auto isChinese = [](const std::string& text) {
        for (size_t i = 0; i + 1 < text.size(); ++i) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (lead >= 0xE3 && lead <= 0xE9) return true;  // U+3000 to U+9FFF: CJK marks and characters
            if (lead == 0xEF && next >= 0xBC && next <= 0xBF) return true;  // U+FF00 to U+FFFF: full-width forms
        }
        return false;
    };
    for (const auto& [key, text] : *en) {
        EXPECT_EQ(localizedTemplate(key, "en", bundle), text);
        if (isChinese(key)) {
            // A menu item's key carries a note for the translator, which its Chinese text leaves out.
            std::string chinese = key;
            if (const size_t note = chinese.find("（菜单）"); note != std::string::npos)
                chinese.replace(note, std::string("（菜单）").size(), "…");
            EXPECT_EQ(localizedTemplate(key, "zh-Hans", bundle), chinese);
            EXPECT_NE(text, key) << "untranslated English entry: " << key;
        } else {
            EXPECT_EQ(text, key) << "an English source text is its own English text";
            EXPECT_TRUE(isChinese(localizedTemplate(key, "zh-Hans", bundle))) << "untranslated Chinese entry: " << key;
        }
        EXPECT_EQ(templateArgumentCount(withPluralCategory(text, "other").value_or(text)), templateArgumentCount(key))
            << "placeholders differ: " << key;
    }
}

// The texts of a move's stages and checks reach the progress card from the job
// thread; each must read in English once the English tables are chosen.
TEST_F(LocalizationTest, EveryStageOfAMoveHasItsEnglishText) {
    std::string exe = currentExecutablePath();
    LocalizationBundle shipped(exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources");
    if (!shipped.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    LocalizationBundle::setMainOverride(&shipped);
    manager->setLanguage("en");
    auto isEnglish = [](const std::string& text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0xE3 || static_cast<unsigned char>(c) > 0xE9;
        });
    };
    for (auto stage : {DataTransferStage::waiting, DataTransferStage::preparing, DataTransferStage::scanning,
                       DataTransferStage::copying, DataTransferStage::synchronizing, DataTransferStage::verifying,
                       DataTransferStage::switching, DataTransferStage::cleaning, DataTransferStage::recovering}) {
        EXPECT_TRUE(isEnglish(title(stage))) << title(stage);
        EXPECT_TRUE(isEnglish(explanation(stage))) << explanation(stage);
    }
    for (auto kind : {DataTransferVerification::copyResult, DataTransferVerification::sourceUnchanged,
                      DataTransferVerification::dataBeforeSwitch, DataTransferVerification::activeDataBeforeCleanup,
                      DataTransferVerification::retainedCopy, DataTransferVerification::relocatedApplication,
                      DataTransferVerification::existingDestinationApplication}) {
        EXPECT_TRUE(isEnglish(title(kind))) << title(kind);
        EXPECT_TRUE(isEnglish(explanation(kind))) << explanation(kind);
    }
    LocalizationBundle::setMainOverride(bundle.get());
}

// English wordings a reader stumbled over: each reads as plain English of what
// its Chinese source says.
TEST(ShippedTables, EnglishWordingsSayWhatTheirSourceSays) {
    std::string exe = currentExecutablePath();
    LocalizationBundle bundle(exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources");
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    const std::pair<const char*, const char*> cases[] = {
        {"处理时间：%@", "Time taken: %@"},  // how long a task took, not who handled it
    };
    for (const auto& [key, english] : cases) EXPECT_EQ(localizedTemplate(key, "en", bundle), english) << key;
}

// The system's own words never reach the person: a failure worded by the
// system reads as a sentence naming the item as the person knows it, and
// says what to do; the error keeps the words for the log.
TEST_F(LocalizationTest, SystemWordedFailuresReadAsPlainSentences) {
    const std::string caches = "/Users/ana/Library/Caches/com.example.Notes";
    const std::string permission =
        "没有权限读取或更改「%@」。请在「系统设置」中确认 Moorwick 有「完全磁盘访问权限」，并关闭正在使用它的应用，然后重试。";
    Error named(error_domain::posix, EPERM, "%@\n路径：%@", {std::strerror(EPERM), "Cache.db-wal-dir"});
    // Refused by its own permission bits (a file of mode 000), not by the system's privacy protection.
    const std::string ownPermissions =
        "Moorwick 无法读取或更改「%@」：它的权限不允许。请在「显示简介」的「共享与权限」中给自己读写权限，然后重试。";
    Error written(error_domain::posix, ENOSPC, "%@失败：%@\n系统错误：%@", {"写入", "/Volumes/Drive/a.plist", std::strerror(ENOSPC)});
    struct Case {
        const char* what;
        Error error;
        std::string shown;
    };
    const Case cases[] = {
        {"not permitted, with its path", posixError(EPERM, caches), *fillTemplate(permission, {caches})},
        {"denied by its permissions, with its path", posixError(EACCES, caches), *fillTemplate(ownPermissions, {caches})},
        {"denied by its permissions, no path", posixError(EACCES),
         "Moorwick 无法读取或更改所需的文件：它的权限不允许。请在「显示简介」中检查它的权限，然后重试。"},
        {"not permitted, named by a tree copy", named, *fillTemplate(permission, {"Cache.db-wal-dir"})},
        {"a folder set aside while it moves is named by its own name",
         posixError(EACCES, "/Users/ana/Library/.moorwick-migration-backup-Mail-3F2504E0-4F89-11D3-9A0C-0305E82C3301/V10"),
         *fillTemplate(ownPermissions, {"/Users/ana/Library/Mail/V10"})},
        {"a step of the program's that quotes the system keeps its words", written, written.description()},
        {"denied, no path", posixError(EPERM),
         "没有权限读取或更改所需的文件。请在「系统设置」中确认 Moorwick 有「完全磁盘访问权限」，然后重试。"},
        {"any other code", posixError(EXDEV, caches),
         *fillTemplate("系统未能完成对「%@」的操作。请重试；如果仍然失败，请导出诊断信息并反馈。", {caches})},
        {"the program's own words stay", Error(error_domain::posix, EIO, "输入输出错误"), "输入输出错误"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localizedDescription(c.error), c.shown) << c.what;
        if (c.error.sourceText() != "%@失败：%@\n系统错误：%@")
            EXPECT_EQ(localizedDescription(c.error).find(std::strerror(c.error.code())), std::string::npos) << c.what;
    }
    EXPECT_EQ(posixError(EACCES, caches).description(), std::strerror(EACCES)) << "the log keeps the system's words";
    EXPECT_EQ(system_error_text::personPath("/a/.moorwick-migration-backup-x-y"), "/a/.moorwick-migration-backup-x-y")
        << "a name without an operation's identifier is left as it is";
}

// The Traditional table is generated: the phrases the conversion got wrong
// read as Taiwan's system settings write them. A check that passed is 通過,
// not "by way of" (透過); the program's items are 項目, not projects (專案);
// a permission is 權限, not the programmer's 許可權.
TEST(ShippedTables, TraditionalChineseKeepsTheSensesOfItsSource) {
    std::string exe = currentExecutablePath();
    LocalizationBundle bundle(exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources");
    if (!bundle.hasLocalization("zh-Hant")) GTEST_SKIP() << "no application bundle beside the test executable";
    auto hans = StringsTable::readFile(bundle.localizationPath("zh-Hans") + "/Localizable.strings");
    auto hant = StringsTable::readFile(bundle.localizationPath("zh-Hant") + "/Localizable.strings");
    ASSERT_TRUE(hans && hant) << "the shipped tables must parse";
    const struct {
        const char* source;
        const char* wanted;
        const char* wrong;
    } senses[] = {{"已通过", "已通過", "已透過"}, {"未通过", "未通過", "未透過"}, {"签名通过", "簽名通過", "簽名透過"},
                  {"项目", "項目", "專案"},     {"权限", "權限", "許可權"}};
    for (const auto& sense : senses) {
        int seen = 0;
        for (const auto& [key, source] : *hans) {
            if (source.find(sense.source) == std::string::npos) continue;
            ++seen;
            const std::string& converted = hant->at(key);
            EXPECT_NE(converted.find(sense.wanted), std::string::npos) << sense.source << " in: " << converted;
            EXPECT_EQ(converted.find(sense.wrong), std::string::npos) << sense.source << " in: " << converted;
        }
        EXPECT_GT(seen, 0) << "no source text has " << sense.source;
    }
    EXPECT_EQ(hant->at("通过 App Store 更新外盘副本。").find("透過"), 0u) << "\"by way of\" stays 透過";
}

namespace {

std::optional<StringsTable::Entries> shippedTable(const LocalizationBundle& bundle, const std::string& language) {
    return StringsTable::readFile(bundle.localizationPath(language) + "/Localizable.strings");
}

LocalizationBundle shippedBundle() {
    std::string exe = currentExecutablePath();
    return LocalizationBundle(exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources");
}

const char* const translatedLanguages[] = {"en", "ar", "de", "eo", "es", "fr", "hi", "id", "it",
                                           "ja", "ko", "nl", "pl", "pt", "ru", "th", "tr", "vi"};

}  // namespace

// The English window says "move" and "entry", never "migrate" or "portal":
// one word for one thing. The English source texts the settings carry, and
// the stub launcher's two messages, are written as they stand.
TEST(ShippedTables, EnglishCallsAMoveAMoveAndAnEntryAnEntry) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    const auto en = shippedTable(bundle, "en");
    ASSERT_TRUE(en);
    const std::set<std::string> keptAsWritten{"正在迁移或迁回应用数据，请等待完成后再打开。",
                                              "无法确认应用数据迁移状态，请打开 Moorwick 检查后重试。"};
    for (const auto& [key, text] : *en) {
        if (static_cast<unsigned char>(key.front()) < 0x80 || keptAsWritten.count(key)) continue;
        std::string lower = ascii_case::lowercased(text);
        // The light launcher's own name, as its source writes it.
        if (const auto named = lower.find("(stub portal)"); named != std::string::npos) lower.erase(named, 13);
        EXPECT_EQ(lower.find("migrat"), std::string::npos) << key << " = " << text;
        EXPECT_EQ(lower.find("portal"), std::string::npos) << key << " = " << text;
    }
}

// Texts that name a button name it as the window titles it, in every language.
TEST(ShippedTables, HelpNamesTheButtonsByTheirTitles) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    const std::string help = "外置存储为 APFS 时，开发工具与普通数据目录默认直接提供「挂载迁移」，一键即可按物理盘创建 APFS "
                             "卷挂载；点右侧下拉箭头仍可改用「符号链接迁移」，需要时点「还原」即可卸载回迁。";
    for (const char* language : translatedLanguages) {
        const std::string text = localizedTemplate(help, language, bundle);
        ASSERT_NE(text, help) << language << ": the help text is translated";
        for (const char* button : {"挂载迁移", "符号链接迁移", "还原"}) {
            const std::string title = localizedTemplate(button, language, bundle);
            EXPECT_NE(text.find(title), std::string::npos) << language << ": the help calls “" << title
                                                           << "” otherwise: " << text;
        }
    }
}

// A text that names the sidebar's folder page calls it by the page's title.
TEST(ShippedTables, TextsNameTheFolderPageByItsTitle) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    const auto zh = shippedTable(bundle, "zh-Hans");
    ASSERT_TRUE(zh);
    int seen = 0;
    for (const auto& [key, source] : *zh) {
        if (key.find("「目录迁移」") == std::string::npos) continue;
        ++seen;
        for (const char* language : translatedLanguages) {
            const std::string page = localizedTemplate("目录迁移", language, bundle);
            const std::string text = localizedTemplate(key, language, bundle);
            EXPECT_NE(text.find(page), std::string::npos) << language << ": “" << page << "” called otherwise: " << text;
        }
    }
    EXPECT_GE(seen, 2);
}

// Chinese quotes the names of applications, folders, drives, settings and
// buttons in 「」, as the confirmations and the done texts do; “” is left
// for a term the text speaks of, and stays in a settled text that has it.
TEST(ShippedTables, ChineseQuotesNamesInCornerBrackets) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    const std::set<std::string> terms = {"本地磁盘", "本地磁碟"};
    const auto settled = test::settledTexts();
    for (const char* language : {"zh-Hans", "zh-Hant"}) {
        const auto table = shippedTable(bundle, language);
        ASSERT_TRUE(table) << language;
        for (const auto& [key, text] : *table)
            for (size_t open = text.find("“"); open != std::string::npos && !settled.count(key);
                 open = text.find("“", open + 1)) {
                const size_t from = open + std::string("“").size(), close = text.find("”", from);
                ASSERT_NE(close, std::string::npos) << language << ": " << text;
                const std::string quoted = text.substr(from, close - from);
                EXPECT_TRUE(terms.count(quoted)) << language << ": “" << quoted << "” in " << text;
            }
    }
}

// The language menu's header over the machine translations marks them as
// its items do, in each of those languages.
TEST(ShippedTables, TheMachineTranslationsHeaderUsesTheMarkOfItsItems) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    for (const auto& option : AppLanguageCatalog::aiTranslatedLanguages()) {
        // The item: the native name, then the mark in parentheses.
        const std::string item = option.menuName();
        const size_t open = item.rfind(" ("), close = item.rfind(')');
        ASSERT_TRUE(open != std::string::npos && close > open) << item;
        const std::string mark = item.substr(open + 2, close - open - 2);
        const std::string header = localizedTemplate("AI Translated", option.code, bundle);
        EXPECT_NE(header.find(mark), std::string::npos) << option.code << ": the header reads “" << header
                                                          << "”, its items “" << item << "”";
    }
}

// 国内 means inside mainland China, where the second download source is:
// read in Japan or Korea (or anywhere) as "domestic" it would point at a
// mirror in the reader's own country.
TEST(ShippedTables, TheMirrorInMainlandChinaIsNamedSoInEveryLanguage) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    // How each language names China, as a noun or as the adjective of a short button.
    const std::map<std::string, std::vector<std::string>> china{
        {"en", {"China"}},    {"ar", {"صين"}},         {"de", {"China", "china"}},         {"eo", {"Ĉinio"}},
        {"es", {"China", "chino"}}, {"fr", {"Chine", "chinois"}}, {"hi", {"चीन"}},   {"id", {"Tiongkok"}},
        {"it", {"Cina", "cinese"}}, {"ja", {"中国"}},       {"ko", {"중국"}},          {"nl", {"Chin"}},
        {"pl", {"Chin", "chiń"}},     {"pt", {"China", "chinês"}}, {"ru", {"Кита"}},         {"th", {"จีน"}},
        {"tr", {"Çin"}},      {"vi", {"Trung Quốc"}}};
    const auto zh = shippedTable(bundle, "zh-Hans");
    ASSERT_TRUE(zh);
    int seen = 0;
    for (const auto& [key, source] : *zh) {
        if (key.find("国内") == std::string::npos) continue;
        ++seen;
        for (const auto& [language, words] : china) {
            const std::string text = localizedTemplate(key, language, bundle);
            EXPECT_TRUE(std::any_of(words.begin(), words.end(),
                                    [&](const std::string& word) { return text.find(word) != std::string::npos; }))
                << language << ": " << key << " = " << text;
        }
    }
    EXPECT_GE(seen, 4) << "the update source's texts";
}

// How long a task took reads as a length of time in every language, not as
// "handled:" before a moment.
TEST(ShippedTables, ATasksTimeReadsAsALengthOfTime) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    const std::map<std::string, std::string> shown{
        {"en", "Time taken: %@"}, {"ar", "وقت المعالجة: %@"}, {"de", "Dauer: %@"},   {"eo", "Daŭro: %@"},
        {"es", "Duración: %@"},   {"fr", "Durée : %@"},        {"hi", "लगा समय: %@"}, {"id", "Durasi: %@"},
        {"it", "Durata: %@"},     {"ja", "所要時間：%@"},      {"ko", "처리 시간: %@"}, {"nl", "Duur: %@"},
        {"pl", "Czas trwania: %@"}, {"pt", "Duração: %@"},    {"ru", "Длительность: %@"}, {"th", "ใช้เวลา: %@"},
        {"tr", "Süre: %@"},       {"vi", "Thời gian thực hiện: %@"}};
    for (const char* language : translatedLanguages)
        EXPECT_EQ(localizedTemplate("处理时间：%@", language, bundle), shown.at(language)) << language;
}

// Korean calls the local stand-in of a moved app or folder 진입점 (entry
// point); 항목 (item) is what a list holds, and the Dock's item.
TEST(ShippedTables, KoreanCallsAnEntryAnEntryPoint) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("ko")) GTEST_SKIP() << "no application bundle beside the test executable";
    const auto ko = shippedTable(bundle, "ko");
    ASSERT_TRUE(ko);
    int seen = 0;
    for (const auto& [key, text] : *ko) {
        if (key.find("入口") == std::string::npos) continue;
        ++seen;
        if (key.find("项目") != std::string::npos || key.find("Dock 入口") != std::string::npos) continue;
        EXPECT_EQ(text.find("항목"), std::string::npos) << key << " = " << text;
    }
    EXPECT_GT(seen, 40);
}

// The Chinese texts are the interface's own Chinese: a colon after Chinese
// words is the full-width "：" ("处理时间：%@"), unless a settled text stands
// otherwise ("当前大小: %@"), and no text shown carries a note of where it is
// used: the menu items keyed "导出诊断包（菜单）" read "导出诊断包…".
TEST(ShippedTables, ChineseTextsArePunctuatedAsChineseAndCarryNoNotes) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("zh-Hans")) GTEST_SKIP() << "no application bundle beside the test executable";
    const auto zh = shippedTable(bundle, "zh-Hans");
    ASSERT_TRUE(zh);
    const auto settled = test::settledTexts();
    for (const auto& [key, text] : *zh) {
        for (size_t at = text.find(": "); at != std::string::npos && !settled.count(text); at = text.find(": ", at + 1)) {
            const bool afterChinese = at >= 3 && static_cast<unsigned char>(text[at - 3]) >= 0xE3 &&
                                      static_cast<unsigned char>(text[at - 3]) <= 0xE9;
            EXPECT_FALSE(afterChinese) << "an ASCII colon after Chinese words: " << text;
        }
        for (const char* note : {"（菜单）", "（按钮）", "（标题）"})
            EXPECT_EQ(text.find(note), std::string::npos) << "a note for the translator shown to the person: " << text;
    }
}

// A path an Arabic text writes itself ("~/Library", "~/.npm") reads from its
// tilde to its last name inside the right-to-left line, as the paths filled
// into a text do.
TEST(ShippedTables, PathsWrittenInArabicTextsReadLeftToRight) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("ar")) GTEST_SKIP() << "no application bundle beside the test executable";
    const auto ar = shippedTable(bundle, "ar");
    ASSERT_TRUE(ar);
    const std::regex path(R"((^|[^A-Za-z0-9_./~])(~?/[A-Za-z.][A-Za-z0-9_./-]*[A-Za-z0-9_-]))");
    int seen = 0;
    for (const auto& [key, text] : *ar) {
        const std::string shown = shownRightToLeft(text);
        for (std::sregex_iterator it(text.begin(), text.end(), path), end; it != end; ++it) {
            ++seen;
            const std::string written = (*it)[2];
            EXPECT_NE(shown.find(written), std::string::npos) << written << " reads as: " << shown;
        }
    }
    EXPECT_GE(seen, 5) << "the tool folders' and the library's paths";
}

// An Arabic text quotes a name with the marks its other texts use, never with
// the low opening mark of German ("„%@“"), and names a folder move's way of
// staying at its place with no word a reader takes for another: "الحمل"
// reads as pregnancy before it reads as carrying.
TEST(ShippedTables, ArabicTextsQuoteAndNameAsArabicTextsDo) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("ar")) GTEST_SKIP() << "no application bundle beside the test executable";
    const auto ar = shippedTable(bundle, "ar");
    ASSERT_TRUE(ar);
    for (const auto& [key, text] : *ar) {
        for (const char* mark : {"„", "‚"}) EXPECT_EQ(text.find(mark), std::string::npos) << key << " = " << text;
        if (key.find("承载") != std::string::npos)
            EXPECT_EQ(text.find("الحمل"), std::string::npos) << key << " = " << text;
    }
}

// A text that sends the reader to a menu item names the menu and the item as
// the menu bar titles them ("Log → Export Diagnostic Package"), in every language.
TEST(ShippedTables, TextsNameAMenuItemByItsTitle) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    struct Pointer {
        const char* text;
        const char* item;
    };
    const Pointer pointers[] = {
        {"Moorwick 的各项保护来自真实的实验与踩坑。如果你遇到异常或兼容性问题，或者有任何建议，欢迎通过 %@ "
         "反馈；报告问题时请附上通过「日志 → 导出诊断包」导出的诊断包，也可以通过其他社区渠道联系我们。",
         "导出诊断包（菜单）"},
        {"收到维护者指出的脱敏代号后，可通过菜单栏「日志 → 查找脱敏代号…」在本机还原对应文件", "查找脱敏代号（菜单）"},
    };
    for (const char* language : translatedLanguages) {
        const std::string menu = localizedTemplate("日志", language, bundle);
        for (const auto& pointer : pointers) {
            const std::string text = localizedTemplate(pointer.text, language, bundle);
            ASSERT_NE(text, pointer.text) << language << ": the text is translated";
            // The item's "…" says that it opens a window; a sentence may leave it out.
            std::string item = localizedTemplate(pointer.item, language, bundle);
            for (const std::string tail : {"…", "...", " ", "\u00a0", "\u202f"})
                while (item.size() > tail.size() && item.compare(item.size() - tail.size(), tail.size(), tail) == 0)
                    item.erase(item.size() - tail.size());
            EXPECT_NE(text.find(menu), std::string::npos) << language << ": the menu “" << menu << "” called otherwise: " << text;
            EXPECT_NE(text.find(item), std::string::npos) << language << ": the item “" << item << "” called otherwise: " << text;
        }
    }
}

// Moving a folder's data onto an APFS volume of its own is one choice with one
// name, whether the folder page offers it (卷挂载) or an app's data does (挂载迁移).
TEST(ShippedTables, TheMoveToAVolumeHasOneName) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    EXPECT_EQ(localizedTemplate("卷挂载", "en", bundle), "Move to Volume");
    for (const char* language : translatedLanguages)
        if (std::string(language) == "en" || std::string(language) == "de")
            EXPECT_EQ(localizedTemplate("卷挂载", language, bundle), localizedTemplate("挂载迁移", language, bundle))
                << language;
}

// The token lookup names the file a redaction token stands for; it restores
// nothing, and the diagnostics sheet that points to it promises no restore in
// any language (还原 there is the token's file name made readable again).
TEST(ShippedTables, TheTokenLookupIsNotPromisedToRestoreAFile) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("en")) GTEST_SKIP() << "no application bundle beside the test executable";
    const std::map<std::string, std::vector<std::string>> restoring{
        {"en", {"restor", "recover"}}, {"de", {"wiederher"}},          {"fr", {"restaur", "récupér"}},
        {"es", {"restaur", "recupera"}}, {"it", {"ripristin", "recuper"}}, {"pt", {"restaur", "recuper"}},
        {"nl", {"herstel"}},            {"ru", {"восстанов"}},         {"pl", {"odtw", "przywr"}},
        {"ar", {"استعد", "استعادة"}},   {"eo", {"restarig", "restaŭr"}}, {"id", {"pulih"}},
        {"ko", {"복원"}},                {"ja", {"復元"}},               {"tr", {"geri yükle"}},
        {"vi", {"khôi phục"}},          {"th", {"กู้คืน"}},             {"hi", {"पुनर्स्थापित"}}};
    const char* key = "收到维护者指出的脱敏代号后，可通过菜单栏「日志 → 查找脱敏代号…」在本机还原对应文件";
    for (const auto& [language, words] : restoring) {
        const std::string text = ascii_case::lowercased(localizedTemplate(key, language, bundle));
        ASSERT_NE(text, key) << language;
        for (const auto& word : words) EXPECT_EQ(text.find(word), std::string::npos) << language << ": " << text;
    }
}

// Every table holds each of the source's texts once and nothing else: a merge
// of two changes to one table once kept a renamed text under its old name
// beside the new one, and a text twice with two translations (the reader
// takes the last it meets).
TEST(ShippedTables, EveryTableHoldsEachSourceTextOnceAndNoOther) {
    const LocalizationBundle bundle = shippedBundle();
    if (!bundle.hasLocalization("zh-Hans")) GTEST_SKIP() << "no application bundle beside the test executable";
    const std::regex entry(R"re(^"((?:[^"\\]|\\.)*)" = )re");
    auto keysOf = [&](const std::string& language) {
        std::vector<std::string> keys;
        std::istringstream lines(test::readFile(bundle.localizationPath(language) + "/Localizable.strings"));
        std::smatch m;
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, m, entry)) keys.push_back(m[1]);
        return keys;
    };
    const auto source = keysOf("zh-Hans");
    const std::set<std::string> sourceKeys(source.begin(), source.end());
    ASSERT_GT(sourceKeys.size(), 1000u);
    for (const auto& language : bundle.localizations()) {
        std::map<std::string, int> seen;
        for (const auto& key : keysOf(language)) ++seen[key];
        for (const auto& [key, count] : seen) {
            EXPECT_EQ(count, 1) << language << " holds this text " << count << " times: " << key;
            EXPECT_TRUE(sourceKeys.count(key)) << language << " holds a text the source does not: " << key;
        }
    }
}

// A name from outside is one line of plain text where the program shows it:
// its breaks are marks on the line, its controls and invisible format
// characters are shown, and what a name in any script needs stays.
TEST(OneLineText, BreaksAndControlsOfANameAreShownOnItsOneLine) {
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"Invoice \u202Eppa.exe\u202C.app", "Invoice <U+202E>ppa.exe<U+202C>.app"},
        {"First line\nSecond line FAKE.app", "First line\u23CESecond line FAKE.app"},
        {"Windows\r\nline.app", "Windows\u23CEline.app"},
        {"Line\u2028Separator.app", "Line\u23CESeparator.app"},
        {"Next\u0085Line.app", "Next\u23CELine.app"},
        {"Paragraph\u2029Separator.app", "Paragraph\u00B6Separator.app"},
        {"Isolate \u2067\u05D0\u2069.app", "Isolate <U+2067>\u05D0<U+2069>.app"},
        {"Zero\u200Bwidth\uFEFF.app", "Zero<U+200B>width<U+FEFF>.app"},
        {"Bell\x07 and escape \x1B[31m red\x7F", "Bell\u2407 and escape \u241B[31m red\u2421"},
        {std::string("Odd \xFF byte", 10), "Odd \uFFFD byte"},
        // What names in any script need stays as written.
        {"Tab\there.app", "Tab\there.app"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 Family.app", "\U0001F468\u200D\U0001F469\u200D\U0001F467 Family.app"},
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.app", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.app"},
        {"\u05E2\u05D1\u05E8\u05D9\u05EA.app", "\u05E2\u05D1\u05E8\u05D9\u05EA.app"},
        {"Caf\u00E9 \u5FAE\u4FE1.app", "Caf\u00E9 \u5FAE\u4FE1.app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oneLineText(c.name), c.shown) << c.name;
        EXPECT_EQ(withShownCodePointsRestored(oneLineText(c.name)).find("<U+"), std::string::npos) << c.name;
    }
    // Where line feeds are kept from starting a line of their own, as in the
    // log, they stay; every other break is still a mark.
    EXPECT_EQ(visibleControls("a\nb\u2028c\rd"), "a\nb\u23CEc\u23CEd");
    EXPECT_EQ(withShownCodePointsRestored("pass<U+200B>word <U+0041> <U+ZZZZ>"), "pass\u200Bword <U+0041> <U+ZZZZ>")
        << "only what the marks stand for comes back";
}
