/*
 * Exercises the settings kit on live widgets: rows inside a card, colours that follow the
 * appearance, the look of a pressed button, and the switching of pages. Decisions that can be
 * computed without a widget, such as the accessibility title and the press look, are checked as
 * plain calls first, then on shown widgets. Appearance and reduced motion are set through static
 * calls and so reach beyond one widget. A test that changes them changes what later code in the
 * same process starts from.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppPageVisibility.hpp"
#include "ui/kit/AppPressButtonStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace moorwick;

namespace {
class SettingsKitTest : public test::UiTest {};
}  // namespace

TEST_F(SettingsKitTest, RowsShowTheirBadgeAndDetailOnlyWhenGiven) {
    EXPECT_EQ(AppSettingsToggle::accessibilityTitle("Sync", QStringLiteral("Beta")), QStringLiteral("Sync (Beta)"));
    EXPECT_EQ(AppSettingsToggle::accessibilityTitle("Sync", std::nullopt), QStringLiteral("Sync"));
    // An empty badge counts as none, so no empty brackets are read out after the title.
    EXPECT_EQ(AppSettingsToggle::accessibilityTitle("Sync", QString()), QStringLiteral("Sync"));

    AppSettingsCard card;
    // The fixed width forces the long detail to wrap: 7 characters repeated 12 times make 84, too
    // many for one line of 420 points.
    card.setFixedWidth(420);
    // The badge is left out in both ways across these rows: as an empty string here, as no value
    // in the wrapped row.
    auto* plain = new AppSettingsRow(QStringLiteral("标题"), QString(), QString(), nullptr);
    auto* control = new QPushButton(QStringLiteral("按钮"));
    auto* wrapped = new AppSettingsRow(QStringLiteral("标题"), std::nullopt,
                                       QString(QStringLiteral("很长的说明文字")).repeated(12), control);
    auto* toggle = new AppSettingsToggle(QStringLiteral("同步"), QStringLiteral("Beta"), QStringLiteral("说明"), true);
    card.addRow(plain);
    card.addDivider();
    card.addRow(wrapped);
    card.addDivider();
    card.addRow(toggle);
    card.show();
    EXPECT_FALSE(plain->badge());
    EXPECT_FALSE(plain->detailLabel());
    EXPECT_EQ(plain->height(), 48) << "a title alone keeps the minimum height";
    EXPECT_GT(wrapped->height(), 70) << "a long detail wraps and the row grows";
    EXPECT_EQ(control->size(), control->sizeHint()) << "the control keeps its ideal size";
    // QRect::right() is left + width - 1, hence the extra 1 besides the 16 points of padding.
    EXPECT_EQ(control->geometry().right(), wrapped->width() - 16 - 1) << "at the trailing edge";
    ASSERT_TRUE(toggle->badge());
    EXPECT_EQ(toggle->control()->accessibleName(), QStringLiteral("同步 (Beta)"));
    EXPECT_EQ(toggle->control()->accessibleDescription(), QStringLiteral("说明"));
    EXPECT_TRUE(toggle->control()->isChecked());
    QTest::mouseClick(toggle->control(), Qt::LeftButton);
    EXPECT_FALSE(toggle->control()->isChecked());
}

TEST_F(SettingsKitTest, SurfacesFollowTheAppearance) {
    EXPECT_EQ(appearanceOf(AppAppearance::palette(Appearance::dark)), Appearance::dark);
    EXPECT_EQ(appearanceOf(AppAppearance::palette(Appearance::light)), Appearance::light);
    // Equal parts of 128 sit in the middle of the range, which pins down the tie: it falls to
    // light.
    QPalette mid;
    mid.setColor(QPalette::Window, QColor(128, 128, 128));
    EXPECT_EQ(appearanceOf(mid), Appearance::light) << "neither clearly dark nor light counts as light";

    QWidget window;
    auto* label = new ThemedLabel(QStringLiteral("x"), QFont(), AppSurfaceColors::canvas(), &window);
    window.show();
    // Nothing here sets the light appearance first, so this colour relies on the one the test
    // starts with.
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(246, 246, 248));
    AppAppearance::apply(test::uiApplication(), Appearance::dark);
    // Lets pending change events reach the label before its colour is read again.
    QApplication::processEvents();
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(26, 27, 29)) << "recoloured without reopening";
    EXPECT_EQ(AppSurfaceColors::content().resolve(&window), QColor(35, 37, 39));
}

TEST_F(SettingsKitTest, PressedButtonsDimAndShrinkUnlessMotionIsReduced) {
    using Look = AppPressButtonStyle::Look;
    // The button dims to 0.8 only when the first two arguments are both true. The third keeps the
    // scale at 1.0 and clears the last flag, but leaves the dimming alone.
    EXPECT_EQ(AppPressButtonStyle::look(true, true, false), (Look{0.8, 0.97, true}));
    EXPECT_EQ(AppPressButtonStyle::look(true, true, true), (Look{0.8, 1.0, false}));
    EXPECT_EQ(AppPressButtonStyle::look(true, false, false), (Look{1.0, 1.0, true}));
    EXPECT_EQ(AppPressButtonStyle::look(false, true, false), (Look{1.0, 1.0, true}));

    AppMotion::setReduceMotion(true);
    QPushButton button(QStringLiteral("x"));
    auto* effect = AppPressButtonStyle::apply(&button);
    button.show();
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(effect->currentOpacity(), 0.8);
    EXPECT_DOUBLE_EQ(effect->currentScale(), 1.0);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(effect->currentOpacity(), 1.0);
    // The setting is static, so it is put back. The checks above are EXPECTs, which do not return
    // early, so this line is reached even when one fails.
    AppMotion::setReduceMotion(false);
}

TEST_F(SettingsKitTest, AnInactivePageKeepsItsStateButIsOutOfReach) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* first = new QWidget(&window);
    auto* input = new QLineEdit(first);
    auto* second = new QWidget(&window);
    layout->addWidget(first);
    layout->addWidget(second);
    window.show();
    QWidget outside;
    // A widget that was never given to setActive, and has no page above it, counts as active.
    EXPECT_TRUE(AppPageVisibility::isPageActive(&outside));
    AppPageVisibility::setActive(first, true);
    AppPageVisibility::setActive(second, false);
    input->setText(QStringLiteral("typed"));
    AppPageVisibility::setActive(first, false);
    AppPageVisibility::setActive(second, true);
    // The question is put to the field, not to the page: a child answers for the page that holds
    // it.
    EXPECT_FALSE(AppPageVisibility::isPageActive(input));
    EXPECT_FALSE(input->isVisible());
    EXPECT_TRUE(AppPageVisibility::isPageActive(second));
    AppPageVisibility::setActive(first, true);
    EXPECT_EQ(input->text(), QStringLiteral("typed")) << "switching back shows it as it was";
    EXPECT_TRUE(AppPageVisibility::isPageActive(input));
}
