/*
 * Checks the dialogs around the log and the diagnostic archive: the sheet that confirms clearing
 * the log, the export dialog and the notice after an export. The fixture first fixes the languages
 * the system reports and shares a language manager kept on a temporary preference file, so the
 * Chinese texts can be compared literally. Some tests build a dialog and press its buttons
 * directly. Others go through a presenter, where a timer set beforehand acts on the modal window
 * that is up by then. Presenters and hooks are installed for the whole process, so a test that
 * installs one takes it out at its end.
 */
#include "core/diagnostics/DiagnosticExportInterface.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/settings/DiagnosticExportDialog.hpp"
#include "platform/portable/ProcessKind.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

using namespace moorwick;

namespace {

// Several buttons may share an object name, and `index` picks among them. With one match, index 1
// fails `1 < 1` and gives null, as a name that is not found does.
QPushButton* button(QDialog* dialog, const char* objectName, int index = 0) {
    auto buttons = dialog->findChildren<QPushButton*>(QString::fromLatin1(objectName));
    return index < buttons.size() ? buttons[index] : nullptr;
}

// Clicks a button of the modal panel once it is up.
void clickInModalSoon(const char* objectName) {
    // The timer fires from whichever event loop is running 50 ms later, the panel's own or the
    // test's. If no modal dialog is up at that moment the click is dropped and not tried again.
    QTimer::singleShot(50, [objectName] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        if (auto* b = button(dialog, objectName)) b->click();
    });
}

// A modal window of the application, shown for the life of the value.
struct ModalBlocker {
    QDialog dialog;
    ModalBlocker() {
        // Modality has to be set before the dialog is shown, since Qt does not apply a change to a
        // visible window. `show()` returns at once, unlike `exec()`, so the test goes on while the
        // dialog counts as the active modal window.
        dialog.setModal(true);
        dialog.show();
    }
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These loggers stand for the program's own.
        process_kind::declare(ProcessKind::program);
        // Widgets need the application object, so it has to exist before a test builds its first
        // dialog.
        moorwick::test::uiApplication();
        SystemLanguages::setOverride(SystemLanguages::Override{{"zh-Hans"}, "zh_CN"});
        defaults = std::make_unique<UserDefaults>(dir / "prefs.plist");
        languages = std::make_unique<LanguageManager>(*defaults);
        // The shared override is a bare pointer and the fixture stays the owner of the manager.
        LanguageManager::setSharedOverride(languages.get());
    }
    void TearDown() override {
        // Withdrawn here because the members are destroyed after `TearDown`; left in place, the
        // pointer would dangle into the next test.
        LanguageManager::setSharedOverride(nullptr);
        SystemLanguages::setOverride(std::nullopt);
        process_kind::declare(ProcessKind::testRun);
    }
    // Members are destroyed in reverse order: the language manager, then the defaults it was built
    // on, then the folder holding their file. Reordering these lines would break that.
    test::TempDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageManager> languages;
};

}  // namespace

TEST_F(DialogTest, ClearLogConfirmationShowsEveryPartAndRunsTheChosenAction) {
    bool confirmed = false;
    auto request = LogMaintenance::makeClearLogConfirmationRequest([&] { confirmed = true; });
    EXPECT_EQ(request.title, "确定要清空日志吗？");
    EXPECT_EQ(request.icon, "trash.fill");
    EXPECT_EQ(request.tint, "red");
    // Fatal on a mismatch, because the next line indexes the first action.
    ASSERT_EQ(request.actions.size(), 1u);
    EXPECT_EQ(request.actions[0].style, WarningActionStyle::destructive);
    std::unique_ptr<QDialog> dialog(WarningSheet::makeDialog(request));
    EXPECT_EQ(dialog->minimumWidth(), 520);
    EXPECT_EQ(dialog->findChildren<QLabel*>(QStringLiteral("bullet")).size(), 2);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("intro"))->text().toStdString(),
              "将清空主日志、追踪日志、滚动备份与近期操作摘要缓存。");
    auto* action = button(dialog.get(), "action");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->text().toStdString(), "清空日志");
    // `click()` runs the connected handlers before it returns, even on a dialog that was never
    // shown, so the result can be checked without an event loop.
    action->click();
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(DialogTest, AcknowledgementGatesTheActionsThatRequireIt) {
    WarningSheetRequest r;
    r.title = "t";
    r.cancelTitle = "取消";
    r.acknowledgementTitle = "我已了解";
    r.actions = {WarningAction{"继续", WarningActionStyle::preferred, true, true, false, {}}};
    std::unique_ptr<QDialog> dialog(WarningSheet::makeDialog(r));
    // Looked up once: the same button must turn from disabled to enabled when the box is ticked.
    auto* action = button(dialog.get(), "action");
    EXPECT_FALSE(action->isEnabled());
    dialog->findChild<QCheckBox*>(QStringLiteral("acknowledgement"))->setChecked(true);
    EXPECT_TRUE(action->isEnabled());

    // The direction is checked on a second dialog made from the same request after the switch; the
    // first was built under Chinese.
    languages->setLanguage("ar");
    std::unique_ptr<QDialog> rtl(WarningSheet::makeDialog(r));
    EXPECT_EQ(rtl->layoutDirection(), Qt::RightToLeft) << "a right-to-left language mirrors the panel";
}

TEST_F(DialogTest, ConfirmAndClearLogClearsOnlyWhenConfirmed) {
    CapturingUnifiedLog unified;
    // Set before the logger is built, so that its log file lies in the temporary folder.
    defaults->set(AppLogger::logPathKey, dir / "logs/Moorwick_Log.txt");
    AppLogger::Options o;
    o.userDefaults = defaults.get();
    o.unifiedLog = &unified;
    o.applicationSupportDirectory = dir / "Support";
    // Deletes the file outright, so the test puts nothing in the user's real Trash.
    o.trashItemHandler = [](const std::string& p) { ::unlink(p.c_str()); };
    AppLogger logger(std::move(o));
    WarningSheet::installAsPresenter();
    auto logText = [&] { return test::readFile(dir / "logs/Moorwick_Log.txt"); };

    // The line has to be in the file before any clearing is tried, since both the cancelled and
    // the confirmed round look for it there.
    logger.log("keep me");
    logger.drain();
    bool cleared = false;
    // Set before the call, so the click comes whether the call runs an event loop of its own or
    // returns at once.
    clickInModalSoon("cancel");
    logger.maintenance().confirmAndClearLog([&] { cleared = true; });
    // The limit keeps a panel that never closes from hanging the test. 20 ms is the ceiling of a
    // round, not its length, so 50 rounds take about a second at most.
    for (int i = 0; i < 50 && AppModalPanel::isPresenting(); ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
    // One more round delivers a callback still queued, which would otherwise escape the check that
    // nothing was cleared.
    QApplication::processEvents();
    EXPECT_FALSE(cleared);
    EXPECT_NE(logText().find("keep me"), std::string::npos);

    {
        ModalBlocker blocker;  // another modal window is up: nothing is shown or cleared
        logger.maintenance().confirmAndClearLog([&] { cleared = true; });
        EXPECT_FALSE(cleared);
    }

    clickInModalSoon("action");
    logger.maintenance().confirmAndClearLog([&] { cleared = true; });
    // Here the callback itself ends the wait, with 100 rounds as the limit.
    for (int i = 0; i < 100 && !cleared; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(cleared);
    // Clearing does not leave an empty file: the old line is gone, and an entry saying that the
    // log was cleared stands in it.
    EXPECT_EQ(logText().find("keep me"), std::string::npos);
    EXPECT_NE(logText().find("日志已清空"), std::string::npos);
    WarningSheetPresenter::install(nullptr);
}

TEST_F(DialogTest, ExportDialogPresetsAWritableDestinationAndReturnsTheOptions) {
    std::string desktop = dir / "Desktop", downloads = dir / "Downloads";
    // Only Downloads is created. Of the three candidates Desktop is missing, so the second is
    // taken and the temporary folder, third in the list, is not needed.
    test::shell("mkdir -p '" + downloads + "'");
    DiagnosticExportDialogModel model("Moorwick-Diagnostic-20240501-093012.zip", {desktop, downloads, dir.path()});
    EXPECT_EQ(model.destination, downloads + "/Moorwick-Diagnostic-20240501-093012.zip")
        << "a missing Desktop is skipped";

    // The dialog works on the caller's model: the box ticked below shows up in `model.options()`.
    // The model is declared first and so outlives the dialog.
    std::unique_ptr<QDialog> dialog(DiagnosticExportDialog::makeDialog(model));
    EXPECT_EQ(dialog->windowTitle().toStdString(), "导出诊断包");
    dialog->findChild<QCheckBox*>(QStringLiteral("includeAppInventory"))->setChecked(true);
    button(dialog.get(), "export")->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    auto options = model.options();
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->includeAppInventory);
    EXPECT_FALSE(options->includeFullFileNames);

    model.destination = dir / "no/such/folder/x.zip";
    EXPECT_FALSE(model.options()) << "an unwritable destination is not accepted";

    int calls = 0;
    // Starts out filled, so that an empty value at the end can only have come from the callback.
    std::optional<DiagnosticExportOptions> got = DiagnosticExportOptions{};
    {
        ModalBlocker blocker;
        DiagnosticExportDialog::present("x.zip", [&](std::optional<DiagnosticExportOptions> o) {
            ++calls;
            got = o;
        });
    }
    // No events are processed between the call and this check, so the callback must have run
    // inside `present`.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(got) << "with a panel already up the completion gets nothing at once";
}

// The notice after an export offers to show the archive or only to close:
// Escape closes it as its last button does, and never opens the folder.
TEST_F(DialogTest, EscapeClosesTheExportedArchivesNoticeAsItsClosingButtonDoes) {
    installDiagnosticsInterface();
    const auto hooks = DiagnosticExportInterface::installed();
    ASSERT_TRUE(hooks.askChoice);
    QTimer::singleShot(50, [] {
        if (auto* box = QApplication::activeModalWidget()) QTest::keyClick(box, Qt::Key_Escape);
    });
    // A box that ignores Escape is ended here rather than left up for ever.
    QTimer::singleShot(3000, [] {
        if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->done(QDialog::Rejected);
    });
    // Empty means no answer yet, which the index 0 of the first button could not express.
    std::optional<size_t> chosen;
    hooks.askChoice("诊断包已导出", "诊断包保存在“x.zip”。", {"在 Finder 中显示", "好的"}, [&](size_t i) { chosen = i; });
    // Asked in the program's own panel, drawn in the sheet frame.
    ASSERT_TRUE(test::waitUntil([&] { return chosen.has_value() || QApplication::activeModalWidget(); }));
    // The wait above also ends when the answer is already in, and then no panel may be left to
    // inspect.
    if (auto* panel = QApplication::activeModalWidget()) EXPECT_TRUE(sheet_frame::isFramed(*panel));
    ASSERT_TRUE(test::waitUntil([&] { return chosen.has_value(); }));
    // The answer is the button's position in the list passed in: 0 shows the archive in Finder, 1
    // just closes.
    EXPECT_EQ(*chosen, 1u) << "Escape is the button that only closes";
    DiagnosticExportInterface::install({});
    WarningSheetPresenter::install(nullptr);
}
