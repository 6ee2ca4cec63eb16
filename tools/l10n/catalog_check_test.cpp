#include "tools/l10n/CatalogCheck.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace moorwick;
namespace fs = std::filesystem;

TEST(CatalogCheck, PlaceholdersMustTakeTheKeysArgumentsByPosition) {
    struct Case {
        const char* key;
        const char* translation;
        bool fits;
    };
    const Case cases[] = {
        {"已移动 %@ 个项目", "Moved %@ items", true},
        {"%@ (%lld 个应用)", "%@ (%lld apps)", true},
        {"%@ (%lld 个应用)", "%lld apps (%@)", false},               // plain forms keep the key's order
        {"%@ (%lld 个应用)", "%2$lld apps in %1$@", true},           // positional forms may reorder
        {"%@ (%lld 个应用)", "%2$@ apps in %1$lld", false},          // ... but keep each position's kind
        {"%@ (%lld 个应用)", "%@ (%d apps)", false},                 // %d is not %lld
        {"%@ (%lld 个应用)", "%@ apps", false},                      // one argument dropped
        {"路径：%@", "Path: %@ %@", false},                          // one added
        {"100%% 完成", "100% done", false},                         // a lone % is malformed
        {"100%% 完成", "100%% done", true},                         // %% takes no argument
        {"进度 %.1f%%", "Progress %.1f%%", true},
        {"%1$@ 和 %1$@", "%1$@ and %1$@", true},
        {"%1$@ 和 %1$@", "%1$@ and %1$d", false},                   // one position, two kinds
        {"没有占位符", "No placeholders", true},
        {"没有占位符", "", true},
        // A text that chooses its words by the count takes the key's placeholders in each form...
        {"%@ (%lld 个应用)", "%@ ([[one:%lld app|other:%lld apps]])", true},
        {"%@ (%lld 个应用)", "%@ ([[one:%lld app|other:%d apps]])", false},
        {"%@ (%lld 个应用)", "%@ ([[one:%lld app|other:apps]])", false},
        {"%@ (%lld 个应用)", "%@ ([[one:%lld app|other:%lld apps)", false},  // an unclosed choice
        // ... but a form other than "other" may leave the count out, the rest where it stands.
        {"%@ (%lld 个应用)", "%@ ([[one:تطبيق واحد|other:%lld تطبيق]])", true},
        {"%lld 个应用：%@", "[[one:One app|other:%lld apps]]: %@", false},     // %@ would take the count's place
        {"%lld 个应用：%@", "[[one:One app|other:%1$lld apps]]: %2$@", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!catalog_check::placeholderMismatch(c.key, c.translation).has_value(), c.fits)
            << c.key << " -> " << c.translation;
}

TEST(CatalogCheck, ReportsMissingUnusedDuplicatedAndMismatchedEntriesPerLanguage) {
    const fs::path dir = fs::temp_directory_path() / ("catalog-check-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto write = [&](const std::string& code, const std::string& text) {
        fs::create_directories(dir / (code + ".lproj"));
        std::ofstream(dir / (code + ".lproj") / "Localizable.strings") << text;
    };
    write("en", "\"打开\" = \"Open\";\n\"已移动 %@ 个\" = \"Moved %@\";\n");
    write("de", "\"打开\" = \"Öffnen\";\n\"打开\" = \"Aufmachen\";\n\"旧文字\" = \"Alt\";\n\"已移动 %@ 个\" = \"%d verschoben\";\n");
    write("fr", "\"打开\" = \"Ouvrir\";\n");  // lacks a key
    // A table folder holding a folder, not a file, counts as no table.
    fs::create_directories(dir / "ja.lproj" / "Localizable.strings");
    const std::set<std::string> keys{"打开", "已移动 %@ 个"};
    const std::set<std::string> literals{"打开", "已移动 %@ 个", "别处的文字"};

    auto report = catalog_check::check(dir.string(), {"en", "de", "fr", "ja", "ko"}, keys, literals, false);
    EXPECT_EQ(report.tablesChecked, 3u);
    EXPECT_EQ(report.missingCodes, (std::vector<std::string>{"ja", "ko"}));
    auto has = [&](const std::string& prefix, const std::string& text) {
        for (const auto& line : report.problems)
            if (line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("de: given twice", "打开"));
    EXPECT_TRUE(has("de: no code uses", "旧文字"));
    EXPECT_TRUE(has("de: placeholders", "%d verschoben"));
    EXPECT_TRUE(has("fr: missing", "已移动 %@ 个"));
    EXPECT_FALSE(has("en:", ""));
    EXPECT_EQ(report.problems.size(), 4u);

    auto strict = catalog_check::check(dir.string(), {"en", "ja", "ko"}, keys, literals, true);
    EXPECT_EQ(strict.problems.size(), 2u) << "each language without a table is a failure";
    EXPECT_TRUE(catalog_check::check(dir.string(), {"en"}, keys, literals, true).problems.empty());
    fs::remove_all(dir);
}
