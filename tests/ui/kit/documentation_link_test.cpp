/*
 * Checks where the documentation links lead for a language, and the guidance sheet that asks the
 * user to move the program to the Applications folder. The link tests compare the built addresses
 * with ones put together from the base address. The sheet tests show a real dialog and answer it
 * by keyboard, counting the callbacks.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppInstallationLocation.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "ui/kit/WarningSheet.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QTest>

using namespace moorwick;

namespace {
class DocumentationLinkTest : public test::UiTest {};
}  // namespace

TEST_F(DocumentationLinkTest, EveryLanguageLandsInOneOfTheThreeSections) {
    // Simplified Chinese sits at the root with an empty prefix, Traditional has its own section,
    // and any other language listed, even an empty code, goes to English. Case does not matter, as
    // "EN" shows, but the separator does: "zh_TW" with an underscore lands at the root, "zh-TW"
    // does not.
    const std::pair<const char*, const char*> cases[] = {
        {"zh-Hans", ""}, {"zh-Hant", "zh-Hant/"}, {"zh-HK", "zh-Hant/"}, {"zh-TW", "zh-Hant/"}, {"zh-MO", "zh-Hant/"},
        {"zh-Hant-HK", "zh-Hant/"}, {"zh", ""}, {"zh-CN", ""}, {"zh-SG", ""}, {"en", "en/"}, {"en-GB", "en/"},
        {"EN", "en/"}, {"fr", "en/"}, {"ja", "en/"}, {"pt-BR", "en/"}, {"", "en/"}, {"zh_TW", ""},
    };
    for (const auto& [code, prefix] : cases) EXPECT_EQ(DocumentationLink::sitePrefix(code), prefix) << code;

    const std::string root = DocumentationLink::baseURL();
    // The addresses expected below are made by appending to the root, so it must end in a slash.
    ASSERT_EQ(root.back(), '/');
    EXPECT_EQ(DocumentationLink::homeURL("zh-Hans"), root);
    // The home address drops the prefix's closing slash: "en/" becomes "en" after the root.
    EXPECT_EQ(DocumentationLink::homeURL("en-US"), root + "en");
    EXPECT_EQ(DocumentationLink::homeURL("zh-Hant"), root + "zh-Hant");

    setLanguage("zh-Hans");
    EXPECT_EQ(DocumentationLink::pageURL("faststart"), root + "docs/faststart");
    setLanguage("en");
    EXPECT_EQ(DocumentationLink::pageURL("faststart", std::string("install")), root + "en/docs/faststart#install");
    setLanguage("de");
    EXPECT_EQ(DocumentationLink::pageURL("faststart"), root + "en/docs/faststart") << "a language the site lacks reads English";
}

TEST_F(DocumentationLinkTest, TheInstallationGuidanceOpensTheApplicationsFolderOnReturn) {
    int opened = 0;
    auto request = AppInstallationLocation::makeGuidanceRequest([&] { ++opened; });
    EXPECT_EQ(request.title, "请先将 Moorwick 放入“应用程序”文件夹");
    EXPECT_EQ(request.bullets.size(), 3u);
    ASSERT_TRUE(request.documentationURL);
    // Looks for the page and its anchor alone, because what stands before them depends on the
    // language.
    EXPECT_NE(request.documentationURL->find("docs/faststart#install"), std::string::npos);
    std::unique_ptr<QDialog> dialog(WarningSheet::makeDialog(request));
    dialog->show();
    dialog->activateWindow();
    // Key presses are sent just once the window is active, so that Return reaches the sheet as it
    // would for a user.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    EXPECT_FALSE(dialog->findChild<QCheckBox*>()) << "no acknowledgement";
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    EXPECT_EQ(opened, 1);

    int cancelled = 0;
    auto again = AppInstallationLocation::makeGuidanceRequest([&] { ++opened; });
    // The handler goes into the request before the dialog is made from it.
    again.onCancel = [&] { ++cancelled; };
    std::unique_ptr<QDialog> second(WarningSheet::makeDialog(again));
    second->show();
    second->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(second.get()));
    QTest::keyClick(second.get(), Qt::Key_Escape);
    EXPECT_EQ(cancelled, 1);
    // Still 1 from the first dialog: Escape ran the cancel handler and did not open the folder.
    EXPECT_EQ(opened, 1);
}
