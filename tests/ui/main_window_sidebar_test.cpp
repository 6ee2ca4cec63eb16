// The sidebar's views offscreen, driven by real input: the divider dragged
// and adjusted, the target's buttons redrawn as the appearance switches, and
// the storage section following a real volume of the world as it is
// mounted, pulled and mounted again.
#include "tests/support/WorldDisks.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/MainSidebar.hpp"
#include "ui/sidebar/SidebarSplitView.hpp"
#include "ui/sidebar/SidebarStorageSection.hpp"
#include "ui/sidebar/StorageSamples.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QLabel>
#include <QTest>
#include <QToolButton>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Builds each widget directly, sends it synthetic mouse, key and accessibility input or swaps its
// appearance, then reads the result back from public accessors. The divider tests compare exact
// pixel widths, the colour tests compare resolved colours and rendered icon pixels, and the
// storage test compares labels with a fresh reading of the volume. Changes that may arrive through
// the event loop are polled with waitUntil, while drags and key presses are checked straight after
// the event. Views are shown and exposed before their geometry is used.
class SidebarViews : public UiTest {};

// Moves the pointer to `x` of the split view while the button is down.
void dragTo(SidebarSplitView& split, QPoint pressedAt, int dx) {
    auto* handle = split.handle();
    // The offset counts from the press point, not from the last move. The handle travels with the
    // divider, so the point is fixed in the split view's coordinates and mapped into the handle's
    // at the moment of the move.
    QTest::mouseMove(handle, handle->mapFrom(&split, pressedAt + QPoint(dx, 0)));
}

TEST_F(SidebarViews, TheDividerDragsWithinItsRangeAndAdjustsFromTheKeyboard) {
    SidebarSplitView split(new QWidget, new QWidget);
    split.resize(900, 500);
    split.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&split));
    EXPECT_EQ(split.sidebarBackground()->width(), 205);
    EXPECT_NEAR(split.handle()->geometry().center().x(), 205, 1);

    auto* handle = split.handle();
    // Kept in the split view's coordinates, because the same point inside the handle means another
    // place once the handle has moved.
    const QPoint start = handle->mapTo(&split, handle->rect().center());
    QTest::mousePress(handle, Qt::LeftButton, {}, handle->rect().center());
    // The width at the press is held for the whole drag, and each move is measured from it.
    EXPECT_EQ(split.sidebarWidth().dragStartWidth, 205);
    // 205 + 100 would be 305, so the width stops at its upper limit of 280.
    dragTo(split, start, 100);
    EXPECT_EQ(split.sidebarBackground()->width(), 280);
    // 205 + 70 = 275. Had the move counted from the clamped 280, the sidebar would have stayed at
    // the limit.
    dragTo(split, start, 70);
    EXPECT_EQ(split.sidebarBackground()->width(), 275);
    // Released at the point of the last move, so the release itself asks for no other width.
    QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFrom(&split, start + QPoint(70, 0)));
    // An empty start width marks that no drag is under way.
    EXPECT_FALSE(split.sidebarWidth().dragStartWidth);
    EXPECT_NEAR(split.handle()->geometry().center().x(), 275, 1) << "the handle follows the divider";

    // Dragged far to the left the sidebar stops at its narrowest.
    const QPoint second = handle->mapTo(&split, handle->rect().center());
    QTest::mousePress(handle, Qt::LeftButton, {}, handle->rect().center());
    // 275 - 400 is negative, and the lower limit of 150 applies.
    dragTo(split, second, -400);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFrom(&split, second + QPoint(-400, 0)));
    EXPECT_EQ(split.sidebarBackground()->width(), 150);
    // The sidebar covers pixels 0 to 149 and the divider takes one, which puts the content at 151.
    EXPECT_EQ(split.content()->geometry().left(), 151) << "the content takes the room the sidebar gave up";

    handle->setFocus();
    // One arrow press is a step of 10, from 150 to 160.
    QTest::keyClick(handle, Qt::Key_Right);
    EXPECT_EQ(split.sidebarBackground()->width(), 160);

    // Qt keeps and owns this interface, so the test must not delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(handle);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), "侧边栏宽度");
    EXPECT_EQ(accessible->text(QAccessible::Value).toStdString(), "160");
    ASSERT_NE(accessible->valueInterface(), nullptr);
    EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), 160);
    // The accessible decrease takes the same step of 10 as the key, from 160 to 150. The second
    // one finds the width at its minimum and leaves it there.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(split.sidebarBackground()->width(), 150);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(split.sidebarBackground()->width(), 150);
}

TEST_F(SidebarViews, RightToLeftTheSidebarWidensToTheLeft) {
    // The language is set before the split view is built, so its first layout already runs right
    // to left.
    setLanguage("ar");
    SidebarSplitView split(new QWidget, new QWidget);
    split.resize(900, 500);
    split.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&split));
    // QRect::right() is left + width - 1, hence 899 in a view 900 wide.
    EXPECT_EQ(split.sidebarBackground()->geometry().right(), 899) << "the sidebar leads on the right";
    auto* handle = split.handle();
    const QPoint start = handle->mapTo(&split, handle->rect().center());
    EXPECT_NEAR(start.x(), 900 - 205 - 1, 1);
    QTest::mousePress(handle, Qt::LeftButton, {}, handle->rect().center());
    // The sign of the offset is reversed here: 40 pixels to the left widen the sidebar from 205 to
    // 245.
    dragTo(split, start, -40);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFrom(&split, start + QPoint(-40, 0)));
    EXPECT_EQ(split.sidebarBackground()->width(), 245);
}

TEST_F(SidebarViews, TheSidebarBackgroundFollowsAppearanceAndTransparency) {
    SidebarSplitView split(new QWidget, new QWidget);
    auto* background = split.sidebarBackground();
    EXPECT_EQ(background->tint(), QColor::fromRgbF(1, 1, 1, 0.25f));
    AppAppearance::apply(uiApplication(), Appearance::dark);
    EXPECT_TRUE(waitUntil([&] { return background->tint() == QColor::fromRgbF(0.03f, 0.075f, 0.09f, 0.6f); }))
        << "the dark tint follows the appearance";
    background->setReduceTransparency(true);
    // With transparency reduced there is no tint at all, and the surface becomes the opaque
    // sidebar colour of the current appearance, here still dark.
    EXPECT_FALSE(background->tint());
    EXPECT_EQ(background->surface(), AppSurfaceColors::opaqueSidebar().resolve(Appearance::dark));
}

// The colour a button's symbol is inked in: its icon's most opaque pixel.
QColor symbolInk(const QToolButton* button) {
    const QImage image = button->icon().pixmap(QSize(16, 16)).toImage();
    // Starts fully transparent, so an icon without pixels yields alpha 0. The strict comparison
    // keeps the first of several equally opaque pixels.
    QColor ink(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor c = image.pixelColor(x, y); c.alpha() > ink.alpha()) ink = c;
    return ink;
}

// The symbol's colour, at the colour's own opacity where it covers whole
// pixels (a small symbol's edges cover only part of any pixel).
bool inkedAs(const QToolButton* button, const QColor& expected) {
    const QColor ink = symbolInk(button);
    // Each channel may differ by 3 for rounding. Opacity may fall to four fifths of the expected
    // one, since thin strokes may never fill a pixel: an expected alpha of 128 accepts 102 to 131.
    return std::abs(ink.red() - expected.red()) <= 3 && std::abs(ink.green() - expected.green()) <= 3 &&
           std::abs(ink.blue() - expected.blue()) <= 3 && ink.alpha() <= expected.alpha() + 3 &&
           ink.alpha() >= expected.alpha() * 4 / 5;
}

TEST_F(SidebarViews, TheTargetsEjectAndMoreButtonsTakeTheSymbolColourOfTheAppearanceSwitchedTo) {
    ContentViewServices services;
    services.storage = storage_samples::sources();
    ContentView window(services);
    // The target path is set before render(), which draws the target section from the state.
    window.state().externalDrivePath = "/Volumes/Moorwick External/Moorwick Library";
    window.render();
    window.resize(1120, 640);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* target = window.parts().sidebar->targetSection();
    const QToolButton* buttons[] = {target->ejectControls(), target->targetImageControls()};
    for (const auto* button : buttons) {
        ASSERT_TRUE(button->isVisibleTo(&window));
        ASSERT_FALSE(button->icon().isNull()) << "the button shows a symbol";
    }

    // Dark comes first and light second, so the second round is a real switch back on buttons that
    // were already drawn dark.
    for (const Appearance appearance : {Appearance::dark, Appearance::light}) {
        AppAppearance::apply(uiApplication(), appearance);
        const QColor expected = SystemColors::secondaryLabel().resolve(appearance);
        // The message is built only after the wait has failed, so it reports the ink the button
        // ended with.
        for (const auto* button : buttons)
            EXPECT_TRUE(waitUntil([&] { return inkedAs(button, expected); }))
                << button->objectName().toStdString() << (appearance == Appearance::dark ? " in dark" : " in light")
                << ": inked " << symbolInk(button).name(QColor::HexArgb).toStdString() << ", not "
                << expected.name(QColor::HexArgb).toStdString();
    }
}

TEST_F(SidebarViews, TheStorageSectionFollowsARealVolume) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string volume = attachWorldDisk("Sidebar Drive");
    // Declared before the section that receives a pointer to it, so it is destroyed after the
    // section.
    DiskEjectionController ejection;
    SidebarStorageModel::Sources sources;
    sources.ejection = &ejection;
    SidebarStorageSection section(sources);
    section.model().setInputs(volume, true, 0);
    section.resize(220, 200);
    section.show();

    auto* target = section.targetBlock();
    // Both are required: a visible bar with an empty summary does not count as figures shown.
    auto showsFigures = [&] { return target->bar()->isVisibleTo(&section) && !target->summaryLabel()->text().isEmpty(); };
    ASSERT_TRUE(waitUntil(showsFigures)) << "the mounted volume's space is shown";
    EXPECT_TRUE(waitUntil([&] { return section.localBlock()->bar()->isVisibleTo(&section); }));
    // Read independently of the section, then put through the section's own formatters, so the
    // labels are compared with the volume's real numbers.
    const auto space = StorageSpaceSnapshot::read(volume);
    ASSERT_TRUE(space);
    EXPECT_EQ(target->summaryLabel()->toolTip(), SidebarStorageSection::usedAndTotalHelpText(*space));
    EXPECT_EQ(target->percentLabel()->text(), SidebarStorageSection::percentText(space->usedFraction()));

    detachWorldDisk("Sidebar Drive");
    EXPECT_TRUE(waitUntil([&] { return target->statusLabel()->isVisibleTo(&section) && target->statusLabel()->text() == "无法读取"; }))
        << "a pulled drive reads as unavailable, never as the internal disk";

    attachWorldDisk("Sidebar Drive", "");
    EXPECT_TRUE(waitUntil(showsFigures)) << "the drive's return brings its figures back";
    // Hidden before the last detach, so the drive goes away from under a section that is no longer
    // on screen.
    section.hide();
    detachWorldDisk("Sidebar Drive");
}

}  // namespace
