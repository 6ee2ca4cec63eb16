/*
 * Checks how an application's name and bundle identifier become a match profile, and how that
 * profile decides which folder names belong to the application. Stripped name variants, tokens and
 * compact names are checked first on their own, then as the candidate names, substring tokens and
 * prefix tokens that buildMatchProfile assembles from them. Folder names then go through the
 * direct matcher and the indexed one, which must agree. The last test covers path and string
 * helpers that need no profile.
 */
#include "data/discovery/AppMatchProfile.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace moorwick;
using namespace moorwick::app_match;

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> names(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(AppMatchProfile, NameVariantsStripAYearOrAVersionFromTheTrimmedName) {
    struct Case {
        const char* name;
        std::vector<std::string> variants;
    } cases[] = {
        {"Foo 2023", {"Foo", "Foo 2023"}},          // both rules strip the year
        {"Bar 3000", {"Bar", "Bar 3000"}},          // not a year: the version rule alone
        {"  MyApp 2.1\n", {"MyApp", "MyApp 2.1"}},  // trimmed first
        {"Tool 1_2-3", {"Tool", "Tool 1_2-3"}},
        {"Suite 2024 3", {"Suite 2024", "Suite 2024 3"}},  // only the last number goes; the year rule needs the end
        {"2023", {"2023"}},                                // white space must come before the digits
        {"App2023", {"App2023"}},
        {" \t\n", {}},
    };
    // Only the result is sorted here, so each variants list in the table must already stand in
    // ascending order, a shorter string before the longer one it begins, as with "Foo" and "Foo
    // 2023".
    for (const auto& c : cases) EXPECT_EQ(sorted(strippedNameVariants(c.name)), c.variants) << c.name;
}

TEST(AppMatchProfile, TokensAndCompactNames) {
    EXPECT_EQ(tokens("Visual Studio Code"), (std::vector<std::string>{"Visual", "Studio", "Code"}));
    // The text falls apart into a, b2, 33, x, ray and Go; b2 stays because it is neither a single
    // character nor digits alone.
    EXPECT_EQ(tokens("a b2 33 x-ray+Go"), (std::vector<std::string>{"b2", "ray", "Go"}))
        << "single letters and digit runs fall away; symbols split too";
    EXPECT_EQ(tokens("２０２４ 微信"), (std::vector<std::string>{"微信"})) << "wide digits are numbers as well";
    EXPECT_EQ(compactName("My App-Pro"), "MyAppPro");
    EXPECT_EQ(compactName("Foo+ Bar"), "Foo+Bar") << "a symbol is not punctuation";
    EXPECT_EQ(compactName(" .-_ "), "");
}

TEST(AppMatchProfile, ProfileOfNameAndBundleIdentifier) {
    struct Case {
        const char* what;
        std::optional<std::string> bundleID;
        const char* name;
        // Substrings may match anywhere in a folder name, prefixes only at its start. In these
        // rows a name token of four letters, such as Code, is a substring, while Foo and Xy are
        // short enough to be prefixes.
        std::vector<std::string> candidates, substrings, prefixes;
    } cases[] = {
        {"worked example", "com.example.MyApp", "MyApp 2.1",
         {"MyApp", "MyApp 2.1", "MyApp21", "com.example.MyApp"}, {"MyApp", "example.MyApp"}, {}},
        {"long tokens", std::nullopt, "Visual Studio Code",
         {"Visual Studio Code", "VisualStudioCode"}, {"Visual", "Studio", "Code"}, {}},
        {"stop word dropped, short token kept", std::nullopt, "Foo Pro", {"Foo Pro", "FooPro"}, {}, {"Foo"}},
        {"two letters", std::nullopt, "Xy", {"Xy"}, {}, {"Xy"}},
        {"suffix of stop words skipped", "com.foo.app", "", {"com.foo.app"}, {"foo.app"}, {}},
        {"short single-piece suffix", "io.abc", "", {"io.abc"}, {}, {}},
        {"one piece", "localapp", "", {"localapp"}, {}, {}},
        {"empty pieces dropped", "com..acme.Writer", "", {"com..acme.Writer"}, {"acme.Writer", "Writer"}, {}},
        {"stub portal identifier ignored", "com.example.Foo.MOORWICK.Stub", "Foo", {"Foo"}, {}, {"Foo"}},
        {"blank name, identifier alone", "org.gimp.GIMP", "  ", {"org.gimp.GIMP"}, {"gimp.GIMP", "GIMP"}, {}},
        {"duplicates ignore case", "com.acme.acme", "ACME acme", {"ACME acme", "ACMEacme", "com.acme.acme"},
         {"ACME", "acme.acme"}, {}},
    };
    // In the first row the version is stripped to give MyApp, the full name is compacted to
    // MyApp21, and the identifier joins the candidates whole. Its suffixes start after the first
    // piece: example.MyApp is new, MyApp is already there as a name token. In the last row ACME
    // keeps the spelling of the name and the later acme adds nothing.
    for (const auto& c : cases) {
        const AppMatchProfile p = buildMatchProfile(c.bundleID, c.name);
        EXPECT_EQ(names(p.candidateNames), sorted(c.candidates)) << c.what;
        EXPECT_EQ(sorted(p.substringTokens), sorted(c.substrings)) << c.what;
        EXPECT_EQ(sorted(p.prefixTokens), sorted(c.prefixes)) << c.what;
    }
}

TEST(AppMatchProfile, FolderNamesMatchByWholeNameSubstringOrPrefix) {
    // This profile has the substrings MyApp and example.MyApp and the prefix My. YourApp contains
    // neither substring and does not start with My, so it fails.
    const AppMatchProfile myApp = buildMatchProfile(std::string("com.example.MyApp"), "My App");
    const AppMatchProfile xy = buildMatchProfile(std::nullopt, "Xy");
    const AppMatchProfile code = buildMatchProfile(std::string("com.microsoft.VSCode"), "Visual Studio Code");
    struct Case {
        const AppMatchProfile* profile;
        const char* folder;
        bool matches;
    } cases[] = {
        {&myApp, "my app", true},                    // whole name, letter case ignored
        {&myApp, "My-App", true},                    // through its compact form
        {&myApp, "MYAPP", true},
        {&myApp, "com.example.MyApp.Sync", true},    // contains the identifier's suffix
        {&myApp, "COM.EXAMPLE.MYAPP", true},
        {&myApp, "example.myapp-helper", true},
        {&myApp, "Mystery", true},                   // "My" is a prefix token ("App" is a stop word)
        {&myApp, "YourApp", false},
        {&myApp, "Another", false},
        {&xy, "XyNotes", true},
        {&xy, "xy notes", true},
        {&xy, "MyXy", false},                        // a short token only matches at the start
        {&code, "Code", true},
        {&code, "Code - Insiders", true},
        {&code, "com.microsoft.VSCode.ShipIt", true},
        {&code, "Visual Studio Code", true},
        {&code, "Xcode", true},                      // substrings do not respect word boundaries
        {&code, "Cursor", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchesDirectoryName(c.folder, *c.profile), c.matches) << c.folder;
        // The entry is made from a path, so /L/ merely gives the folder a parent. Running one
        // table through both matchers keeps them from drifting apart.
        EXPECT_EQ(matchesIndexedDirectory(IndexedDirectoryEntry::make(std::string("/L/") + c.folder), *c.profile),
                  c.matches)
            << c.folder << " (indexed)";
    }
}

TEST(AppMatchProfile, NamesMatchWhateverTheirUnicodeFormOnDisk) {
    // A name typed in composed form and a folder name stored decomposed.
    const AppMatchProfile p = buildMatchProfile(std::nullopt, "Caf\xC3\xA9");
    // The folder name ends in a capital E followed by a combining acute accent, the profile in one
    // composed small letter, so the match needs both normalization and case folding.
    EXPECT_TRUE(matchesDirectoryName("CAFE\xCC\x81", p));
    EXPECT_TRUE(matchesDirectoryName("Cafe\xCC\x81-Backup", p)) << "the token inside a decomposed name";
    EXPECT_FALSE(matchesDirectoryName("Cafe", p)) << "an accent still counts";

    AppMatchProfile byHand;
    byHand.candidateNames = {"Straße"};
    byHand.substringTokens = {"Ärger"};
    byHand.prefixTokens = {"Üb"};
    // Full case folding turns ß into ss; merely lowering the letters would leave straße, which
    // differs from strasse.
    EXPECT_TRUE(matchesDirectoryName("STRASSE", byHand)) << "a profile built by hand is folded when matched";
    EXPECT_TRUE(matchesDirectoryName("kein ärger", byHand));
    EXPECT_TRUE(matchesDirectoryName("übung", byHand));
}

TEST(AppMatchProfile, ContainerSuffixCondaAndDeduplication) {
    EXPECT_EQ(containerRelativeSuffix("/u/Library/Containers/x/Data/Library/Caches", "/u/Library/Containers/x/"),
              "Data/Library/Caches");
    EXPECT_EQ(containerRelativeSuffix("/u/Library/Containers/x/./Data", "/u/Library/Containers/x"), "Data");
    // With nothing left below the root, the last path component is returned, as it is for a path
    // outside the root, so the result is not empty.
    EXPECT_EQ(containerRelativeSuffix("/u/Library/Containers/x", "/u/Library/Containers/x"), "x");
    EXPECT_EQ(containerRelativeSuffix("/u/Library/Containers/xy/Data", "/u/Library/Containers/x"), "Data")
        << "a sibling with a longer name is outside";
    EXPECT_EQ(containerRelativeSuffix("/elsewhere/Folder", "/u/Library/Containers/x"), "Folder");

    struct Conda {
        std::optional<std::string> id;
        const char* name;
        bool is;
    } condas[] = {
        {"com.anaconda.io", "Navigator", true}, {std::nullopt, "Miniconda3", true}, {"org.CONDA.x", "X", true},
        {std::nullopt, "Anaconda-Navigator", true}, {"com.example.snake", "Python", false}, {std::nullopt, "", false},
    };
    for (const auto& c : condas) EXPECT_EQ(isCondaDistribution(c.id, c.name), c.is) << c.name;

    EXPECT_EQ(deduplicateStrings({"Foo", "foo", "", "Bar", "BAR"}), (std::vector<std::string>{"Foo", "Bar"}));
    // Dots and trailing slashes are resolved before the comparison, so /a/c/../b counts as /a/b,
    // and the normalized form is what comes back. Letter case still separates paths, unlike in
    // deduplicateStrings.
    EXPECT_EQ(deduplicatePaths({"/a/b/", "/a/./b", "/a/B", "/a/c/../b"}), (std::vector<std::string>{"/a/b", "/a/B"}));
    struct Row {
        std::string path;
        int tag;
    };
    // Rows are compared by normalized path: tags 2 and 4 repeat tag 1 and are dropped, which
    // leaves 1 and 3 in their original order.
    const auto rows = deduplicateItems(std::vector<Row>{{"/x/y", 1}, {"/x/y/", 2}, {"/x/z", 3}, {"/x/./y", 4}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].tag, 1);
    EXPECT_EQ(rows[0].path, "/x/y") << "the surviving row is unchanged";
    EXPECT_EQ(rows[1].tag, 3);
}
