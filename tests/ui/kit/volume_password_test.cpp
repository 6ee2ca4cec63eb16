/*
 * Tests the volume password form at two levels: its model alone against a table of passwords, and
 * the dialog through real clicks and keys. Confirming passes the work to a background runner that
 * the test supplies, and that runner decides the timing. One runs everything before confirm
 * returns, the other holds it back until the test calls it. What the form hands over is collected
 * in a list, so both the number of attempts and their content can be checked. The last test
 * compares the dialog's look with a confirmation panel.
 */
#include "core/shared/WarningSheetRequest.hpp"
#include "tests/ui/SheetLook.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/volume-password/VolumePasswordSheet.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <deque>
#include <memory>

using namespace moorwick;
using Credentials = APFSVolumeEncryption::Credentials;

namespace {

// Runs the work and then its continuation on the calling thread, so the outcome can be read
// straight after confirming, without waiting.
BackgroundRunner inline_() {
    return [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
}

class VolumePasswordTest : public test::UiTest {};

}  // namespace

TEST_F(VolumePasswordTest, ChecksThePasswordBeforeHandingItOver) {
    const std::string invalid = "密码不能为空，且不能包含换行或空字符，长度不能超过 1024 字节。";
    struct Case {
        const char* what;
        bool creating;
        std::string password, confirmation;
        std::optional<std::string> error;
    };
    std::string threeByte341, threeByte342;
    // The limit counts bytes, not characters. 341 characters of three UTF-8 bytes make 1023 and
    // fit in 1024; one more makes 1026 and does not.
    for (int i = 0; i < 341; ++i) threeByte341 += "密";
    threeByte342 = threeByte341 + "密";
    const std::vector<Case> cases = {
        {"1024 bytes", false, std::string(1024, 'a'), "", std::nullopt},
        {"1025 bytes", false, std::string(1025, 'a'), "", invalid},
        {"341 three-byte characters", false, threeByte341, "", std::nullopt},
        {"342 three-byte characters", false, threeByte342, "", invalid},
        {"a pasted line break", false, "pass\nword", "", invalid},
        {"a line break when creating", true, "pass\nword", "pass\nword", invalid},
        {"a carriage return", false, "pass\rword", "", invalid},
        {"a trailing space differs", true, "secret", "secret ", "两次输入的密码不一致。"},
        {"invalid comes before the mismatch", true, "a\nb", "other", invalid},
        {"the same twice", true, "secret", "secret", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new list and a new model for each case, so no text or error carries over from the one
        // before.
        std::vector<Credentials> given;
        auto m = VolumePasswordModel::make(c.creating, [&](const Credentials& cr) { given.push_back(cr); }, inline_());
        m->setPassphrase(c.password);
        // The second entry matters only when creating; the unlocking cases leave it unset and must
        // still pass.
        if (c.creating) m->setConfirmation(c.confirmation);
        m->confirm();
        EXPECT_EQ(m->errorMessage(), c.error) << c.what;
        // A rejected password must never reach the callback, and an accepted one reaches it
        // exactly once.
        EXPECT_EQ(given.size(), c.error ? 0u : 1u) << c.what;
        if (!c.error) {
            EXPECT_EQ(given[0].passphrase, c.password) << c.what;
            EXPECT_TRUE(given[0].saveToKeychain) << "saving to the keychain starts switched on";
            EXPECT_TRUE(m->passphrase().empty() && m->confirmation().empty()) << c.what << ": emptied after success";
        } else {
            EXPECT_EQ(m->passphrase(), c.password) << c.what << ": kept for correction";
        }
    }
}

TEST_F(VolumePasswordTest, TheSheetFollowsItsModeAndKeepsItsTextsOnFailure) {
    std::vector<Credentials> given;
    // Captured by reference, so clearing it later lets the same dialog succeed on its second
    // attempt.
    bool fail = true;
    VolumePasswordDialog dialog(true, [&](const Credentials& c) {
        // Recorded before the throw, so the list counts attempts rather than successes: 1 after
        // the failure, 2 after the retry.
        given.push_back(c);
        if (fail) throw Error("test", 1, "加密卷操作失败，请检查密码和磁盘访问权限后重试。");
    }, nullptr, inline_());
    dialog.show();
    dialog.activateWindow();
    // A widget gets the keyboard focus only in an active window, so the focus check and the typed
    // keys depend on this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    auto* sheet = dialog.sheet();
    ASSERT_TRUE(test::waitUntil([&] { return sheet->passwordField()->hasFocus(); })) << "the password field takes the focus";
    EXPECT_FALSE(sheet->forgetWarning()->isVisible());
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    // A click aims at the widget's centre by default, which in a wide check box can miss the part
    // that reacts. (8, 8) lands near the indicator.
    QTest::mouseClick(sheet->keychainBox(), Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_TRUE(sheet->forgetWarning()->isVisible()) << "without the keychain the user must keep the password";

    QTest::keyClicks(sheet->passwordField(), "correct horse");
    EXPECT_FALSE(sheet->confirmButton()->isEnabled()) << "creating needs the password twice";
    QTest::keyClicks(sheet->confirmationField(), "correct horse");
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
    // Return is sent to the dialog rather than to the button, which shows that the key confirms
    // from the sheet as a whole.
    QTest::keyClick(&dialog, Qt::Key_Return);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_FALSE(given[0].saveToKeychain);
    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    EXPECT_EQ(sheet->passwordField()->text(), QStringLiteral("correct horse")) << "a failure keeps what was typed";
    EXPECT_TRUE(dialog.isVisible()) << "the sheet stays open";

    fail = false;
    // Nothing is typed again: the retry goes through with the texts that the failure left in both
    // fields.
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(given.size(), 2u);
    EXPECT_TRUE(sheet->passwordField()->text().isEmpty());
    EXPECT_TRUE(sheet->confirmationField()->text().isEmpty());
    EXPECT_FALSE(sheet->errorLabel()->isVisible());
    EXPECT_TRUE(dialog.isVisible()) << "its caller closes it";
}

TEST_F(VolumePasswordTest, UnlockingNeedsOneFieldAndTheSheetCannotCloseWhileWorking) {
    // Holds the confirmed work until the test runs it, which freezes the sheet in its working
    // state. It is declared before the dialog, so it outlives it.
    std::deque<std::function<void()>> pending;
    BackgroundRunner deferred = [&](std::function<void()> work, std::function<void()> then) {
        pending.push_back([work, then] {
            work();
            then();
        });
    };
    VolumePasswordDialog dialog(false, [](const Credentials&) {}, nullptr, deferred);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    auto* sheet = dialog.sheet();
    // When unlocking there is no second field and the accessor gives null, so this test must not
    // use it.
    EXPECT_FALSE(sheet->confirmationField());
    EXPECT_FALSE(sheet->forgetWarning()->isVisible());
    QTest::mouseClick(sheet->keychainBox(), Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_FALSE(sheet->forgetWarning()->isVisible()) << "the warning is for new volumes only";
    QTest::keyClicks(sheet->passwordField(), "x");
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_TRUE(sheet->model().isWorking());
    EXPECT_FALSE(sheet->passwordField()->isEnabled()) << "everything is disabled while working";
    // Two ways out are tried, the Escape key and a direct close, and both must be refused while
    // the work is pending.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.close();
    EXPECT_TRUE(dialog.isVisible()) << "refuses to close while the action runs";
    // Must hold before front() is called, as that is undefined on an empty queue. It also shows
    // that confirming queued the work once.
    ASSERT_EQ(pending.size(), 1u);
    // Runs the work and its continuation now, which ends the working state and makes Escape
    // effective again.
    pending.front()();
    EXPECT_FALSE(sheet->model().isWorking());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible()) << "Escape cancels once the action has ended";
}

TEST_F(VolumePasswordTest, TheSheetHasTheLookOfTheProgramsOtherSheets) {
    QWidget window;
    window.resize(800, 600);
    window.show();
    // No runner is passed, since nothing is confirmed here and only the drawn frame counts.
    VolumePasswordDialog dialog(true, [](const Credentials&) {}, &window);
    dialog.show();
    WarningSheetRequest request;
    request.title = "Sample";
    request.intro = "A confirmation in the modal panel's frame.";
    std::unique_ptr<QWidget> panel(WarningSheet::makePanel(request));
    panel->show();
    QApplication::processEvents();
    const test::SheetLook look = test::sheetLook(dialog);
    EXPECT_TRUE(look.frameless) << "the sheet draws its own frame";
    // Without an outline that differs from the surface, the comparison below could pass for two
    // sheets that both lack one.
    EXPECT_NE(look.outline, look.surface) << "an outline around the surface: " << look;
    EXPECT_EQ(look, test::sheetLook(*panel));
}
