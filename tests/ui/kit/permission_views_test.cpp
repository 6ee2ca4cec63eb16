/*
 * Exercises the views that lead a user to grant a permission: the card with the icon to drag, the
 * two buttons with a warning dot, and the floating guide panel. A drag runner set by the test
 * takes the place of the system's drag session, so the offered data and actions can be inspected
 * and the outcome chosen. The panel is driven from a second thread and then checked against the
 * real window.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/permissions/PermissionViews.hpp"

#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

using namespace moorwick;
using Action = LaunchReadinessChecker::Item::Action;

namespace {
class PermissionViewsTest : public test::UiTest {};

// Presses at (20, 20) and moves to (30, 30), a distance of 20 by Qt's measure and past its default
// threshold of 10. The move is built by hand so that it carries Alt, which must not change the
// offered action.
void drag(QWidget* view) {
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(20, 20));
    QMouseEvent move(QEvent::MouseMove, QPointF(30, 30), view->mapToGlobal(QPointF(30, 30)), Qt::NoButton,
                     Qt::LeftButton, Qt::AltModifier);
    QApplication::sendEvent(view, &move);
}
}  // namespace

TEST_F(PermissionViewsTest, DraggingTheIconOffersTheApplicationAsACopyAndReportsTheEndOnce) {
    std::vector<bool> ended;
    FullDiskAccessGuideView card("/Applications/Moorwick.app", Action::fullDiskAccess,
                                 [&](bool accepted) { ended.push_back(accepted); });
    card.resize(FullDiskAccessGuideView::panelWidth, FullDiskAccessGuideView::panelHeight);
    card.show();
    auto* source = card.dragView();
    EXPECT_EQ(source->accessibleName(), "将 Moorwick 图标拖入系统设置的应用列表");
    EXPECT_EQ(source->size(), QSize(72, 72));

    int sessions = 0;
    // Captured by reference, so changing it between two gestures changes how the next session
    // ends: a copy is reported as true, an ignored drop as false.
    Qt::DropAction answer = Qt::CopyAction;
    source->setDragRunner([&](QDrag& d, Qt::DropActions supported, Qt::DropAction preferred) {
        ++sessions;
        EXPECT_EQ(supported, Qt::DropActions(Qt::CopyAction)) << "copy only, whatever the modifier keys";
        EXPECT_EQ(preferred, Qt::CopyAction);
        EXPECT_EQ(d.mimeData()->urls(), QList<QUrl>{QUrl::fromLocalFile("/Applications/Moorwick.app")});
        EXPECT_TRUE(source->isDraggingApplication());
        drag(source);  // a second gesture while the session runs starts nothing
        return answer;
    });
    drag(source);
    answer = Qt::IgnoreAction;
    drag(source);
    // Four gestures were made, two of them from inside a running session; only the outer two may
    // count.
    EXPECT_EQ(sessions, 2);
    EXPECT_EQ(ended, (std::vector<bool>{true, false}));
    EXPECT_FALSE(source->isDraggingApplication());
}

TEST_F(PermissionViewsTest, TheCardNamesThePermissionAndKeepsItsDragSourceAcrossUpdates) {
    FullDiskAccessGuideView card("/Applications/Moorwick.app", Action::appManagement, {});
    EXPECT_EQ(card.instructionLabel()->text(), "把图标拖入“App 管理”列表，再打开开关。");
    auto* source = card.dragView();
    // Taken as a baseline, so the test does not depend on how often the icon loads while the card
    // is built.
    const int loads = source->iconLoads();
    card.update("/Applications/Moorwick.app", Action::fullDiskAccess, {});
    EXPECT_EQ(card.instructionLabel()->text(), "把图标拖入“完全磁盘访问权限”列表，再打开开关。");
    // The view must be the same object, as source is still used below and a gesture under way
    // belongs to it.
    EXPECT_EQ(card.dragView(), source);
    EXPECT_EQ(source->iconLoads(), loads) << "the same address reloads nothing";
    card.update("/Applications/Other.app", Action::fullDiskAccess, {});
    EXPECT_EQ(source->iconLoads(), loads + 1);
    EXPECT_EQ(source->applicationPath(), "/Applications/Other.app");
}

TEST_F(PermissionViewsTest, ButtonsShowTheDotAndTheAttentionText) {
    using Level = ReadinessLevel;
    EXPECT_EQ(PermissionSettingsButton::helpText(""), "设置 (⌘,)");
    EXPECT_EQ(PermissionSettingsButton::helpText("需要授权"), "设置 (⌘,) · 需要授权");
    // No level yet and a level of ok both mean there is nothing to point out.
    for (auto level : {std::optional<Level>(), std::optional<Level>(Level::ok)}) {
        PermissionSettingsButton gear(level, "", false, {});
        // The gear is never shown here, so isVisible() would be false in any case; showsDot()
        // tells what it would display.
        EXPECT_FALSE(gear.dot()->showsDot());
        PermissionCheckButton check(level, "", {});
        check.show();
        EXPECT_FALSE(check.dot()->isVisible());
        EXPECT_EQ(check.button()->geometry().left(), 0) << "no dot takes no room";
    }
    QWidget window;
    int opened = 0;
    auto* gear = new PermissionSettingsButton(Level::failed, "完全磁盘访问权限未授权", true, [&] { ++opened; }, &window);
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    // Qt delivers a shortcut only in the active window, so the key press below has to wait for
    // this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_TRUE(gear->dot()->isVisible());
    // The dot is 6 wide and stands 4 from the top and right of a button 32 wide: 32 - 4 - 6 = 22.
    EXPECT_EQ(gear->dot()->geometry(), QRect(32 - 4 - 6, 4, 6, 6));
    EXPECT_EQ(gear->accessibleDescription(), "完全磁盘访问权限未授权");
    EXPECT_EQ(gear->toolTip(), "设置 (⌘,) · 完全磁盘访问权限未授权");
    QTest::mouseClick(gear, Qt::LeftButton);
    // On macOS Qt's ControlModifier is the Command key, so this is the ⌘, of the tooltip.
    QTest::keyClick(window.windowHandle(), Qt::Key_Comma, Qt::ControlModifier);
    // A shortcut presses the button visibly: the click follows a moment later.
    EXPECT_TRUE(test::waitUntil([&] { return opened == 2; })) << "a click and the shortcut";

    int checked = 0;
    PermissionCheckButton check(Level::warning, "App 管理权限无法确认", [&] { ++checked; });
    check.show();
    EXPECT_TRUE(check.dot()->isVisible());
    EXPECT_EQ(check.toolTip(), "App 管理权限无法确认");
    EXPECT_EQ(check.button()->accessibleDescription(), "App 管理权限无法确认");
    QTest::mouseClick(check.button(), Qt::LeftButton);
    EXPECT_EQ(checked, 1);
}

TEST_F(PermissionViewsTest, TheGuidePanelFollowsTheGuideFromAnyThread) {
    auto panel = makePermissionGuidePanel();
    std::vector<bool> ended;
    panel->present("/Applications/Moorwick.app", Action::fullDiskAccess, [&](bool a) { ended.push_back(a); });
    const FullDiskAccessGuide::Rect frame{100, 200, 640, 116};
    // join() blocks the main thread, so neither call may wait for it, or the test would hang.
    // frame() and isVisible() must already answer correctly before any event has run.
    std::thread([&] {
        panel->setFrame(frame);
        panel->orderFront();
    }).join();
    EXPECT_EQ(panel->frame(), frame);
    EXPECT_TRUE(panel->isVisible());
    QWidget* window = nullptr;
    // The window itself appears only once the main thread handles events, and it is found by its
    // object name.
    ASSERT_TRUE(test::waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "PermissionGuidePanel" && w->isVisible()) window = w;
        return window != nullptr;
    }));
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    // The guide counts y upwards from the bottom of the screen, Qt downwards from the top. On a
    // screen 900 high the top edge is 900 - 200 - 116 = 584.
    EXPECT_EQ(window->geometry(), QRect(100, screenHeight - 200 - 116, 640, 116)) << "bottom-left origin turned";
    panel->orderOut();
    EXPECT_FALSE(panel->isVisible());
    // The window is hidden and not deleted, as it is still read here.
    EXPECT_TRUE(test::waitUntil([&] { return !window->isVisible(); }));
}
