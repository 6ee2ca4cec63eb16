// The release's pages and how a page's picture is found: the catalog reads
// its texts in the language of the moment, and the lookup tries the full
// language, its short form and the plain name, every extension, the
// subfolder before the top, and stops at the first file found.
#include "tests/ui/UiTest.hpp"
#include "ui/whats-new/WhatsNewCatalog.hpp"

#include <QImage>

using namespace moorwick;
using namespace moorwick::test;
namespace L = WhatsNewImageLoader;

namespace {

class WhatsNewCatalogTest : public UiTest {};

void writePNG(const std::string& path, QColor color) {
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(color);
    ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
}

}  // namespace

TEST_F(WhatsNewCatalogTest, TheReleaseHasItsSixPagesAndFollowsTheLanguage) {
    const auto chinese = WhatsNewCatalog::current();
    setLanguage("en");
    const auto english = WhatsNewCatalog::current();
    EXPECT_EQ(chinese.revision, 1);
    EXPECT_EQ(chinese.version, "2.6.0");
    ASSERT_EQ(chinese.pages.size(), 6u);
    ASSERT_EQ(english.pages.size(), 6u);
    using Control = WhatsNewPage::Control;
    const Control controls[] = {Control::appIconPicker, Control::none, Control::none,
                                Control::migrationNotificationToggle, Control::none, Control::none};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(chinese.pages[i].id, english.pages[i].id);
        EXPECT_EQ(chinese.pages[i].control, controls[i]) << chinese.pages[i].id;
        EXPECT_EQ(chinese.pages[i].stage.kind, WhatsNewPage::Stage::Kind::liveDemo) << chinese.pages[i].id;
        EXPECT_NE(chinese.pages[i].title, english.pages[i].title) << "no English title for " << chinese.pages[i].id;
        EXPECT_NE(chinese.pages[i].detail, english.pages[i].detail) << "no English detail for " << chinese.pages[i].id;
    }
    EXPECT_EQ(chinese.pages[0].title, "应用图标焕新，四款风格随时切换");
    EXPECT_EQ(chinese.pages[5].stage, WhatsNewPage::Stage::liveDemo(WhatsNewPage::DemoKind::toolDirsCatalog));
}

TEST_F(WhatsNewCatalogTest, StagesCompareByKindAndPayload) {
    const DynamicColor blue{QColor(0, 0, 255), QColor(0, 0, 200)};
    using Stage = WhatsNewPage::Stage;
    EXPECT_NE(Stage::bundledImage("hero", "WhatsNew", "star", blue), Stage::bundledVideo("hero", "WhatsNew", "star", blue));
    EXPECT_EQ(Stage::bundledImage("hero", "WhatsNew", "star", blue), Stage::bundledImage("hero", "WhatsNew", "star", blue));
    EXPECT_NE(Stage::bundledImage("hero", "WhatsNew", "star", blue), Stage::bundledImage("hero", "Other", "star", blue));
    EXPECT_EQ(Stage::liveDemo(WhatsNewPage::DemoKind::diagnosticRedaction),
              Stage::liveDemo(WhatsNewPage::DemoKind::diagnosticRedaction));
    EXPECT_NE(Stage::liveDemo(WhatsNewPage::DemoKind::diagnosticRedaction),
              Stage::liveDemo(WhatsNewPage::DemoKind::toolDirsCatalog));
}

TEST_F(WhatsNewCatalogTest, CandidateNamesGoFromTheFullLanguageToThePlainName) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"zh-Hans", {"hero_zh-Hans", "hero_zh", "hero"}},
        {"pt_BR", {"hero_pt_BR", "hero_pt", "hero"}},
        {"zh-Hant-TW", {"hero_zh-Hant-TW", "hero_zh", "hero"}},
        {"en", {"hero_en", "hero"}},
        {"  en \n", {"hero_en", "hero"}},
        {"-", {"hero_-", "hero"}},
        {"system", {"hero"}},
        {"", {"hero"}},
    };
    for (const auto& [language, expected] : cases)
        EXPECT_EQ(L::candidateResourceNames("hero", language), expected) << "language '" << language << "'";
}

TEST_F(WhatsNewCatalogTest, TheFullLanguageWinsOverThePlaceAndAFoundFileEndsTheSearch) {
    const std::string resources = dir / "bundle";
    ASSERT_EQ(shell("mkdir -p '" + resources + "/WhatsNew'"), 0);
    writePNG(resources + "/WhatsNew/hero_zh.png", Qt::red);
    // A later extension and the top level, but the full language: found first.
    writePNG(resources + "/hero_zh-Hans.jpg", Qt::green);
    EXPECT_EQ(L::resourcePath("hero", "WhatsNew", "zh-Hans", resources, L::supportedImageExtensions()),
              resources + "/hero_zh-Hans.jpg");
    const auto found = L::image("hero", "WhatsNew", "zh-Hans", resources);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pixelColor(0, 0), QColor(Qt::green));
    // The subfolder before the top for one name and extension.
    writePNG(resources + "/WhatsNew/hero_en.png", Qt::blue);
    writePNG(resources + "/hero_en.png", Qt::red);
    EXPECT_EQ(L::image("hero", "WhatsNew", "en", resources)->pixelColor(0, 0), QColor(Qt::blue));

    // A found file that is no picture gives none, although a later candidate would do.
    ASSERT_EQ(shell("printf 'not a picture' > '" + resources + "/WhatsNew/hero_fr.png'"), 0);
    writePNG(resources + "/hero.png", Qt::red);
    EXPECT_FALSE(L::image("hero", "WhatsNew", "fr", resources));
    EXPECT_FALSE(L::image("missing", "WhatsNew", "fr", resources));
    // Videos are found the same way, with their own extensions.
    ASSERT_EQ(shell("printf 'v' > '" + resources + "/intro_en.mov' && printf 'v' > '" + resources + "/intro.mp4'"), 0);
    EXPECT_EQ(L::resourcePath("intro", "WhatsNew", "en", resources, L::supportedVideoExtensions()),
              resources + "/intro_en.mov");
}
