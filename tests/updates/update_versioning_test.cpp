/*
 * Checks the text rules behind update offers with tables of input and expected result: how
 * versions parse, normalize and compare, in which languages release notes are looked up, and how
 * release HTML becomes Markdown. The tests share no state and touch no files or network, so each
 * row stands alone.
 */
#include "updates/UpdateVersioning.hpp"

#include <gtest/gtest.h>

using namespace moorwick::UpdateVersioning;

namespace {
// Both functions capture copies, so the source stays usable after the arguments are gone. The
// preferred list matters when the language is "system".
LanguageSource source(std::string language, std::vector<std::string> preferred = {}) {
    return {[language] { return language; }, [preferred] { return preferred; }};
}
}  // namespace

TEST(UpdateVersioning, VersionsParseNormalizeAndCompare) {
    using V = std::vector<int64_t>;
    EXPECT_EQ(parseVersion("1.-2"), (V{1, -2}));
    EXPECT_EQ(parseVersion("+1.01"), (V{1, 1}));
    // The rows cover empty components, a sign without digits, stray characters, and a number of
    // twenty nines, which exceeds the range of int64_t and must fail instead of wrapping around.
    for (const char* bad : {"1..2", "1.2.", ".1", "", "1.2a", "1.+", "1.-", "99999999999999999999", "1. 2"})
        EXPECT_FALSE(parseVersion(bad)) << bad;

    struct Case {
        const char* text;
        std::optional<std::string> normalized;
    };
    // Normalizing trims surrounding whitespace and one leading v, but keeps the text otherwise:
    // "2.6.01" does not become "2.6.1". A suffix or a second v gives no version at all.
    for (const Case& c : std::vector<Case>{{"v2.6.0", "2.6.0"}, {"V2.6", "2.6"}, {"2.6.01", "2.6.01"},
                                           {" 2.6.0\n", "2.6.0"}, {"2.6.0-beta", std::nullopt},
                                           {"2.6.0 beta", std::nullopt}, {"v 1.2", std::nullopt},
                                           {"vv1.2", std::nullopt}, {"", std::nullopt}})
        EXPECT_EQ(normalizedVersion(c.text), c.normalized) << c.text;

    // Missing components count as zero, so 1.2 and 1.2.0 are one version and no update is seen
    // between them.
    EXPECT_EQ(compareVersions(*normalizedVersion("1.2"), *normalizedVersion("v1.2.0")), Ordering::same);
    EXPECT_EQ(compareVersions("1.10", "1.9"), Ordering::descending) << "a newer version is published";
    EXPECT_EQ(compareVersions("1.09", "1.9"), Ordering::same);
    EXPECT_EQ(compareVersions("2.0", "2.0.1"), Ordering::ascending);
    EXPECT_EQ(compareVersions("2.0b10", "2.0b9"), Ordering::descending) << "texts compare digit runs by value";
    EXPECT_EQ(compareVersions("abc", "abd"), Ordering::ascending);
}

TEST(UpdateVersioning, ReleaseNotesFollowTheInterfaceLanguage) {
    using L = std::vector<std::string>;
    EXPECT_EQ(normalizedLanguageCandidates("zh-Hans-CN"), (L{"zh-Hans-CN", "zh-Hans", "zh"}));
    // The underscore becomes a hyphen, and the region brings in the traditional script ahead of
    // the simplified one.
    EXPECT_EQ(normalizedLanguageCandidates("zh_TW"), (L{"zh-TW", "zh-Hant", "zh-Hans", "zh"}));
    EXPECT_EQ(normalizedLanguageCandidates("en-US"), (L{"en-US", "en"}));
    EXPECT_EQ(normalizedLanguageCandidates("ja"), (L{"ja"}));
    // The tag comes first and the script fallback repeats it; this list is not freed of
    // duplicates.
    EXPECT_EQ(normalizedLanguageCandidates("zh-Hant"), (L{"zh-Hant", "zh-Hant", "zh-Hans", "zh"}));
    EXPECT_EQ(normalizedLanguageCandidates(""), L{});
    EXPECT_EQ(releaseNoteLanguageCandidates(source("system", {"zh-Hans-CN", "en-US"})),
              (L{"zh-Hans-CN", "zh-Hans", "zh", "en-US", "en"}));
    EXPECT_EQ(releaseNoteLanguageCandidates(source("zh_HK")), (L{"zh-HK", "zh-Hant", "zh-Hans", "zh"}));

    const std::map<std::string, std::string> all{{"en", "EN"}, {"zh-Hans", "简"}, {"zh-Hant", "繁"}};
    // zh-HK has no entry, so the next candidate, zh-Hant, supplies the text.
    EXPECT_EQ(localizedReleaseNotes(all, source("zh_HK")), "繁");
    EXPECT_EQ(localizedReleaseNotes(all, source("system")), "EN") << "no preferred languages: English first";
    // An entry with empty text counts as absent, and the search goes on to the next language.
    EXPECT_EQ(localizedReleaseNotes({{"en", ""}, {"zh-Hans", "简"}}, source("system")), "简");
    EXPECT_EQ(localizedReleaseNotes({{"EN", "caps"}, {"fr", ""}}, source("en")), "caps") << "any text beats none";
    EXPECT_EQ(localizedReleaseNotes({{"de", " "}}, source("en")), " ") << "spaces are not empty";
    EXPECT_EQ(localizedReleaseNotes({{"de", ""}}, source("en")), "");
}

TEST(UpdateVersioning, ReleaseHTMLBecomesMarkdown) {
    // Tag and attribute names match in any case and inner tags are dropped, but a single-quoted
    // address is left as it was.
    EXPECT_EQ(replaceHTMLLinks(R"(see <A class="x" HREF="https://e.invalid/1">the <strong>notes</strong></a> and <a href='q'>q</a>)"),
              R"(see [the notes](https://e.invalid/1) and <a href='q'>q</a>)");
    const std::string html =
        "<h2>What's new</h2>\n<p>Faster <b>copies</b> &amp; <i>safer</i> moves</p>\n\n\n\n\n"
        "<ul><li>One</li><li>Two<br/>more</li></ul>"
        "<pre><code>x &lt;b&gt; y</code></pre>"
        "<blockquote>quoted</blockquote><img src=\"a.png\"><p>See <a href=\"https://e.invalid/\">this</a>.</p>";
    // Runs of blank lines shrink to one. The quote and the image leave no break behind, so
    // "quoted" runs straight into "See".
    EXPECT_EQ(markdownFromGitHubHTML(html),
              "## What's new\n\nFaster **copies** & *safer* moves\n\n- One\n- Two\nmore\n\n```text\n`x <b> y`\n```\n\n"
              "quotedSee [this](https://e.invalid/).");
}
