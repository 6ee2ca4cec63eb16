// Where the keyboard is: Tab rings the control it reaches, whatever kind it
// is (a check box without text, a plain button), the ring follows the focus
// and leaves with a click; a bordered button keeps its own ring alone. A
// control at the edge of its parent gets its whole ring, in a scrolled view too.
#include "tests/ui/UiTest.hpp"
#include "ui/kit/KeyboardFocusRing.hpp"
#include "ui/kit/StyledButton.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace moorwick;

namespace {

class KeyboardFocusRingTest : public test::UiTest {};

// The ring and the control, in the window's coordinates.
QRect inWindow(const QWidget* widget) { return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size()); }

// Every side of the ring is inside what its parent shows, and it stands the same
// three pixels around the control on each side.
void expectWholeRingAround(const QWidget* control, const char* what) {
    const QWidget* ring = KeyboardFocusRing::shownRing();
    ASSERT_TRUE(ring) << what;
    EXPECT_TRUE(ring->parentWidget()->rect().contains(ring->geometry())) << what << ": the ring is cut at its parent's edge";
    EXPECT_EQ(inWindow(ring), inWindow(control).adjusted(-3, -3, 3, 3)) << what;
}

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

// The welcome page's icon tiles sit in a row without margins inside a padded
// card; the text of the boundaries page fills the width of its scrolled column.
TEST_F(KeyboardFocusRingTest, AControlAtItsParentsEdgeGetsItsWholeRingAndKeepsItWhileScrolled) {
    KeyboardFocusRing::install();
    QWidget window;
    window.resize(400, 300);
    auto* column = new QVBoxLayout(&window);
    auto* card = new QWidget(&window);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(16, 16, 16, 16);
    auto* row = new QWidget(card);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* first = new QPushButton(QStringLiteral("Tile"), row);
    rowLayout->addWidget(first);
    cardLayout->addWidget(row);
    column->addWidget(card);

    auto* scroll = new QScrollArea(&window);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget();
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 50, 0, 0);
    auto* text = new QPushButton(QStringLiteral("Text"), content);
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    contentLayout->addWidget(text);
    contentLayout->addSpacing(600);
    scroll->setWidget(content);
    column->addWidget(scroll);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    text->setFocus(Qt::MouseFocusReason);  // the window gave the tile the focus as it came up
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return KeyboardFocusRing::ringedWidget() == first; }));
    expectWholeRingAround(first, "a tile in a row without margins");

    text->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return KeyboardFocusRing::ringedWidget() == text; }));
    const QWidget* ring = KeyboardFocusRing::shownRing();
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->parentWidget() == scroll->viewport() || scroll->viewport()->isAncestorOf(ring))
        << "the ring left the scrolled view and would be drawn over its frame";
    EXPECT_TRUE(ring->parentWidget()->rect().contains(ring->geometry()));
    scroll->verticalScrollBar()->setValue(20);
    QApplication::processEvents();
    EXPECT_EQ(inWindow(ring).center(), inWindow(text).center()) << "the ring stayed behind when the view scrolled";

    auto* whole = new QPushButton(QStringLiteral("Whole"));
    QWidget filled;
    auto* fill = new QVBoxLayout(&filled);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(whole);
    filled.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&filled));
    whole->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return KeyboardFocusRing::ringedWidget() == whole; }));
    ASSERT_TRUE(KeyboardFocusRing::shownRing());
    EXPECT_EQ(KeyboardFocusRing::shownRing()->geometry(), filled.rect()) << "a control filling its window is ringed along its edge";
}

}  // namespace
