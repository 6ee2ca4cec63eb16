// The update card and sheet: a manual check shows its outcome and opens the
// sheet of a found version, an announced installation closes every update
// sheet, the release notes render as rich text, and only web links open.
#include "platform/notifications/NotificationCenter.hpp"
#include "tests/ui/settings/SettingsFixture.hpp"
#include "ui/settings/UpdateSettingsSection.hpp"
#include "ui/update/AppUpdateSheet.hpp"
#include "ui/update/MarkdownTextView.hpp"

#include <QPushButton>
#include <QTextDocument>
#include <QUrl>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Adds nothing to the settings fixture; it only gives these tests a suite name of their own. They
// share its services, updater and state.
class UpdateSectionTest : public SettingsPageTest {};

TEST(ReleaseNotes, OnlyWebLinksOpen) {
    struct Case {
        const char* url;
        bool opens;
    };
    for (const Case& c : {Case{"https://example.org/notes", true}, Case{"http://example.org", true},
                          Case{"HTTPS://example.org/x", true}, Case{"file:///etc/passwd", false},
                          Case{"javascript:alert(1)", false}, Case{"macappstores://settings", false},
                          Case{"smb://server/share", false}, Case{"https://", false}, Case{"relative/page", false},
                          Case{"", false}})
        EXPECT_EQ(MarkdownTextView::opensLink(QUrl(QString::fromUtf8(c.url))), c.opens) << c.url;
}

TEST_F(UpdateSectionTest, ReleaseNotesRenderHeadingsListsAndLinks) {
    // The bold and the code line each begin right after another line, with no blank line between.
    // Both must still be rendered, so neither an asterisk nor a backtick may survive in the plain
    // text.
    MarkdownTextView notes(QStringLiteral(
        "# 2.5\n\n- **快** 更新\n- see [notes](https://example.org/n)\n**开头**加粗\n`tool` 开头\n\n```\ncode\n```\n"));
    const QString text = notes.document()->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("2.5")));
    EXPECT_TRUE(text.contains(QStringLiteral("快 更新"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1Char('*'))) << "emphasis at a line's start is rendered, not shown: " << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1Char('`'))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("code")));
    // Plain text keeps only a link's label, so its target is looked for in the HTML.
    EXPECT_TRUE(notes.document()->toHtml().contains(QStringLiteral("https://example.org/n")));
}

TEST_F(UpdateSectionTest, AManualCheckShowsItsOutcomeAndAFoundVersionsSheet) {
    auto services = pageServices();
    std::atomic<int> checks{0};
    UpdateCheckResult outcome;
    outcome.kind = UpdateCheckResult::Kind::upToDate;
    // The closure reads outcome by reference, so the test changes the next answer by editing that
    // variable. It does so only after isChecking() is false, when no check can be reading it.
    services.update->check = [&] {
        ++checks;
        return outcome;
    };
    QWidget window;
    // The window owns the section through Qt's parent link and deletes it. Being declared after
    // checks and outcome, the window is destroyed before them, so the section never outlives what
    // its check refers to.
    auto& section = *new UpdateSettingsSection(true, services.completed(), &window);
    window.show();
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    EXPECT_EQ(checks, 0) << "opening the card started a check";
    EXPECT_FALSE(section.statusShown().has_value());
    EXPECT_EQ(section.versionLabel().toStdString(), UpdateSettingsSection::versionText("2.4.0", "240"));
    // An unknown version shows a dash in its place, and the build number stays in brackets.
    EXPECT_NE(UpdateSettingsSection::versionText(std::nullopt, "240").find("— (240)"), std::string::npos)
        << UpdateSettingsSection::versionText(std::nullopt, "240");

    section.checkButton()->click();
    // Disabled within the click itself, before any answer has come, so a second click cannot start
    // another check.
    EXPECT_FALSE(section.checkButton()->isEnabled()) << "one check at a time";
    ASSERT_TRUE(waitUntil([&] { return !section.isChecking(); }));
    EXPECT_EQ(section.statusShown()->toStdString(), "当前已是最新版本。");
    EXPECT_EQ(section.presentation()->sheet(), nullptr);

    AppUpdateInfo found;
    found.version = "2.5.0";
    found.releaseNotesMarkdown = "- faster";
    // The address is given on purpose: the download button checked below must stay hidden although
    // it would have somewhere to lead.
    found.chinaDownloadURL = "https://example.org/download";
    outcome.kind = UpdateCheckResult::Kind::available;
    outcome.update = found;
    section.checkButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !section.isChecking(); }));
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(section.statusShown()->toStdString(), "发现新版本 · 2.5.0");
    auto* sheet = section.presentation()->sheet();
    ASSERT_NE(sheet, nullptr) << "a found version opens its sheet";
    EXPECT_EQ(sheet->update().version, "2.5.0");
    EXPECT_TRUE(sheet->notes()->document()->toPlainText().contains(QStringLiteral("faster")));
    EXPECT_FALSE(sheet->domesticDownload()->isVisible()) << "only after a failed download";

    // The program is about to install: every update sheet closes and forgets its version.
    NotificationCenter::defaultCenter().post(AppUpdateController::willInstallUpdateNotification);
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    EXPECT_EQ(section.presentation()->sheet(), nullptr);
    EXPECT_FALSE(section.presentation()->update().has_value());

    outcome.kind = UpdateCheckResult::Kind::failed;
    // The same outcome object is used again, so the version found before has to be cleared or the
    // failed result would still carry it.
    outcome.update.reset();
    section.checkButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !section.isChecking(); }));
    EXPECT_EQ(section.statusShown()->toStdString(), "无法检查更新，请稍后重试。");

    // The kind is still failed; this flag alone selects the message about the network.
    outcome.unreachable = true;
    section.checkButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !section.isChecking(); }));
    EXPECT_EQ(section.statusShown()->toStdString(), "无法连接到更新服务器。请检查网络连接后重试。")
        << "a check without a network says so";
}

TEST_F(UpdateSectionTest, TheSheetOfTheSameVersionStaysAndAnotherReplacesIt) {
    QWidget host;
    host.show();
    UpdateViewServices views{updater.get(), &state};
    AppUpdatePresentation presentation(&host, views);
    int changes = 0;
    presentation.onChange = [&] { ++changes; };
    AppUpdateInfo first;
    first.version = "2.5.0";
    presentation.setUpdate(first);
    auto* sheet = presentation.sheet();
    ASSERT_NE(sheet, nullptr);
    // The same version again must keep the very same sheet, hence the comparison of pointers. For
    // the other version below, the sheet is judged by the version it holds, since a new object
    // could get the address of a deleted one.
    presentation.setUpdate(first);
    EXPECT_EQ(presentation.sheet(), sheet);
    AppUpdateInfo second = first;
    second.version = "2.6.0";
    presentation.setUpdate(second);
    ASSERT_NE(presentation.sheet(), nullptr);
    EXPECT_EQ(presentation.sheet()->update().version, "2.6.0");
    presentation.sheet()->laterButton()->click();
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    EXPECT_EQ(presentation.sheet(), nullptr);
    EXPECT_FALSE(presentation.update().has_value()) << "closing the sheet clears the found version";
    // The three setUpdate() calls report nothing. The single change comes from the user closing
    // the sheet.
    EXPECT_EQ(changes, 1);
}

}  // namespace
