// Where the keyboard is: Tab rings the control it reaches, whatever kind it
// is (a check box without text, a plain button), the ring follows the focus
// and leaves with a click; a bordered button keeps its own ring alone.
#include "tests/ui/UiTest.hpp"
#include "ui/kit/KeyboardFocusRing.hpp"
#include "ui/kit/StyledButton.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace moorwick;

namespace {

class KeyboardFocusRingTest : public test::UiTest {};

TEST_F(KeyboardFocusRingTest, TabRingsEachControlAndAClickTakesTheRingAway) {
    KeyboardFocusRing::install();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* box = new QCheckBox(&window);  // the welcome page's box has its text beside it, not in it
    auto* plain = new StyledButton(QStringLiteral("Plain"), StyledButton::Look::plain, &window);
    auto* bordered = new StyledButton(QStringLiteral("Bordered"), StyledButton::Look::bordered, &window);
    for (QWidget* w : {static_cast<QWidget*>(box), static_cast<QWidget*>(plain), static_cast<QWidget*>(bordered)})
        layout->addWidget(w);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_TRUE(test::waitUntil([&] { return box->hasFocus(); }));
    EXPECT_FALSE(KeyboardFocusRing::shownRing()) << "a window coming up is no keyboard move";

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(test::waitUntil([&] { return KeyboardFocusRing::ringedWidget() == plain; })) << "the plain button shows no focus";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(test::waitUntil([&] { return bordered->hasFocus(); }));
    EXPECT_FALSE(KeyboardFocusRing::shownRing()) << "a bordered button draws its own ring; no second one";

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    ASSERT_TRUE(test::waitUntil([&] { return KeyboardFocusRing::ringedWidget() == box; })) << "the box shows no focus";
    EXPECT_TRUE(KeyboardFocusRing::shownRing()->geometry().contains(box->geometry()));
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_TRUE(box->isChecked()) << "Space ticks the box the keyboard is on";

    QTest::mouseClick(plain, Qt::LeftButton);
    EXPECT_FALSE(KeyboardFocusRing::shownRing()) << "a click leaves no keyboard ring behind";
}

}  // namespace
