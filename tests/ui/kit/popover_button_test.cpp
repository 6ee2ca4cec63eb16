/*
 * Sends real mouse and key events to a popover button and checks when its panel opens, closes and
 * stays closed. The fixture puts the button and a plain second widget in one window, and the
 * panel's builder counts its runs in `built` and reads `content` when it runs, which tells a fresh
 * panel from an old one. Tests act through send() or click() and then ask the button's controller
 * for its state. After a press that closed the panel, settle() has to run before the state is
 * read.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppPopoverButton.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QTest>

using namespace moorwick;
using Edge = AppPopoverController::Edge;

namespace {

class PopoverButtonTest : public test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        window = std::make_unique<QWidget>();
        window->resize(400, 300);
        auto* layout = new QHBoxLayout(window.get());
        // The builder captures the fixture and reads `content` each time it runs, so a test can
        // change the text and ask for a rebuild. The object name is what the content test searches
        // for.
        button = new AppPopoverButton(QStringLiteral("筛选"), [this] {
            ++built;
            auto* label = new QLabel(content);
            label->setObjectName(QStringLiteral("content"));
            return label;
        });
        layout->addWidget(button);
        layout->addWidget(elsewhere = new QWidget());
        elsewhere->setMinimumSize(120, 120);
        window->show();
        // send() passes its events to windowHandle(), which exists only once the native window has
        // been created, so no test may start before the window is on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        // The window owns the button and `elsewhere` as child widgets, so both raw pointers are
        // dead from here on. It goes before the base class tears down what it set up.
        window.reset();
        UiTest::TearDown();
    }
    // Real input: through the window system, where an open panel sees every press first.
    static void send(QTest::MouseAction action, QWidget* target) {
        QWidget* top = target->window();
        const QPoint at = target->mapTo(top, target->rect().center());
        switch (action) {
            case QTest::MousePress: QTest::mousePress(top->windowHandle(), Qt::LeftButton, {}, at); break;
            case QTest::MouseRelease: QTest::mouseRelease(top->windowHandle(), Qt::LeftButton, {}, at); break;
            default: QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, at); break;
        }
        QApplication::processEvents();
    }
    static void click(QWidget* target) { send(QTest::MouseClick, target); }
    bool shown() { return button->controller().isShown(); }
    AppPopoverWindow* popover() { return button->controller().popover(); }
    // Waits until the deferred clean-up of a click has run.
    void settle() {
        // A timeout ends this helper alone, since ASSERT_TRUE returns from the function it stands
        // in; the calling test carries on and reports its own checks too.
        ASSERT_TRUE(test::waitUntil([&] { return !button->controller().hasMouseUpMonitor(); }));
        QApplication::processEvents();
    }

    std::unique_ptr<QWidget> window;
    AppPopoverButton* button = nullptr;
    QWidget* elsewhere = nullptr;
    QString content = QStringLiteral("第一版");
    int built = 0;
};

}  // namespace

TEST_F(PopoverButtonTest, AClickOnTheButtonAlwaysToggles) {
    click(button);
    ASSERT_TRUE(shown());
    ASSERT_TRUE(popover());
    EXPECT_TRUE(test::waitUntil([&] { return popover()->isVisible(); }));
    EXPECT_EQ(built, 1);
    // Allows 10 pixels of overlap: with the button's lower edge at y = 126, the panel's top may be
    // at 116 or further down.
    EXPECT_GE(popover()->geometry().top(), button->mapToGlobal(QPoint(0, button->height())).y() - 10)
        << "the panel opens below the button";

    // The press closes the transient panel; the release on the button must not reopen it.
    click(button);
    settle();
    EXPECT_FALSE(shown());
    EXPECT_FALSE(popover());
    EXPECT_FALSE(button->controller().suppressesAnchorReopen());
    // Still 1: the second click did not even run the builder, which rules out a panel that opened
    // and closed again at once.
    EXPECT_EQ(built, 1);

    click(button);
    EXPECT_TRUE(shown()) << "the next click opens it again";
    EXPECT_EQ(built, 2);
}

TEST_F(PopoverButtonTest, PressOnTheButtonReleasedElsewhereLeavesItClosedAndReady) {
    click(button);
    ASSERT_TRUE(shown());
    // Press and release are sent apart here, because the press alone must close the panel. The
    // release over another widget is no click on the button, yet it must still end the
    // suppression.
    send(QTest::MousePress, button);
    EXPECT_FALSE(shown());
    send(QTest::MouseRelease, elsewhere);
    settle();
    EXPECT_FALSE(shown());
    EXPECT_FALSE(button->controller().suppressesAnchorReopen());
    click(button);
    EXPECT_TRUE(shown());
}

TEST_F(PopoverButtonTest, ClicksElsewhereAndEscapeCloseWithoutSuppression) {
    click(button);
    ASSERT_TRUE(shown());
    click(elsewhere);
    EXPECT_FALSE(shown());
    EXPECT_FALSE(button->controller().suppressesAnchorReopen());
    // No monitor may be armed by a press away from the button, which is why this test goes on
    // without settle().
    EXPECT_FALSE(button->controller().hasMouseUpMonitor());
    click(button);
    ASSERT_TRUE(shown());

    QTest::keyClick(popover(), Qt::Key_Escape);
    EXPECT_FALSE(shown());
    EXPECT_FALSE(button->controller().suppressesAnchorReopen());
    click(button);
    EXPECT_TRUE(shown());
}

TEST_F(PopoverButtonTest, AnOpenPanelFollowsTheCallersContentAndGoesWithTheButton) {
    click(button);
    ASSERT_TRUE(shown());
    // QPointer turns null when the window is destroyed. It serves twice: to show that the same
    // window survives the content change, and later that it is really gone.
    QPointer<AppPopoverWindow> open = popover();
    content = QStringLiteral("第二版");
    button->contentChanged();
    EXPECT_EQ(popover(), open.data()) << "not reopened";
    ASSERT_TRUE(test::waitUntil([&] { return open->findChildren<QLabel*>("content").size() == 1; }));
    EXPECT_EQ(open->findChild<QLabel*>("content")->text(), QStringLiteral("第二版"));

    button->hide();
    EXPECT_FALSE(shown());
    EXPECT_TRUE(test::waitUntil([&] {
        // Plain processEvents() leaves DeferredDelete events queued, so each poll delivers them
        // itself; without this a panel released through deleteLater() would outlive the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !open;
    })) << "removing the button closes its panel at once";
    EXPECT_FALSE(button->controller().hasMouseUpMonitor());
}

TEST_F(PopoverButtonTest, NothingOpensWithoutAWindowAndForeignNotificationsChangeNothing) {
    AppPopoverController loose;
    QWidget unshown;
    loose.setAnchorView(&unshown);
    int calls = 0;
    // The anchor's window was never shown, so toggle() must give up before it calls the builder,
    // not build a label and then drop it.
    loose.toggle(Edge::bottom, [&] {
        ++calls;
        return new QLabel();
    });
    EXPECT_FALSE(loose.isShown());
    EXPECT_EQ(calls, 0);

    click(button);
    ASSERT_TRUE(shown());
    AppPopoverWindow other(nullptr);
    // A point inside the button, the place where closing the controller's own panel arms the
    // suppression. With `other` as the sender the same point must have no effect, so the sender
    // alone decides.
    const QPointF onButton = button->mapToGlobal(QPointF(2, 2));
    button->controller().popoverWillClose(&other, onButton);
    button->controller().popoverDidClose(&other);
    EXPECT_TRUE(shown());
    EXPECT_FALSE(button->controller().suppressesAnchorReopen());
    // A second arming replaces the first monitor.
    button->controller().popoverWillClose(popover(), onButton);
    button->controller().popoverWillClose(popover(), onButton);
    EXPECT_TRUE(button->controller().suppressesAnchorReopen());
    EXPECT_TRUE(button->controller().hasMouseUpMonitor());
    button->controller().closeImmediately();
    EXPECT_FALSE(button->controller().hasMouseUpMonitor());
}

TEST_F(PopoverButtonTest, TheLookFollowsShownHighlightAndHover) {
    struct Case {
        bool shown, highlighted, hovered;
        double fill, border;
        bool accent;
    };
    // Shown outranks highlighted, and highlighted outranks plain. Hover changes the fill but not
    // the border: a highlighted button goes from 0.08 to 0.11 while its border stays at 0.18.
    for (const Case& c : std::vector<Case>{{true, false, false, 0.14, 0.28, true},
                                            {false, true, true, 0.11, 0.18, true},
                                            {false, true, false, 0.08, 0.18, true},
                                            {false, false, true, 0.07, 0.08, false},
                                            {false, false, false, 0.035, 0.08, false}}) {
        const auto look = AppPopoverButton::look(c.shown, c.highlighted, c.hovered);
        const auto& base = c.accent ? SystemColors::accent() : SystemColors::primary();
        EXPECT_EQ(look.fill.light, base.withAlpha(c.fill).light);
        EXPECT_EQ(look.border.dark, base.withAlpha(c.border).dark);
        EXPECT_EQ(look.foreground.light, (c.accent ? SystemColors::accent() : SystemColors::secondaryLabel()).light);
    }
    EXPECT_EQ(button->height(), 26);
}
