/*
 * Draws a list's footer button in a real window and judges it by its pixels, its press feedback
 * and the title it reports as shown. The fixture builds one button for each test, and show() puts
 * it into a form, state and appearance before anything is measured. Appearance and reduced motion
 * are set for the whole program and not for the button, so TearDown resets both.
 */
#include "tests/ui/ListButtonPixels.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppListPrimaryButton.hpp"
#include "ui/kit/AppPressButtonStyle.hpp"
#include "ui/kit/AppSettingsStyle.hpp"

#include <QHBoxLayout>
#include <QTest>

#include <memory>

using namespace moorwick;
using test::listButtonOver;
using test::listButtonPixels;

namespace {

class ListFooterButtonTest : public test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        AppAppearance::apply(test::uiApplication(), Appearance::light);
        window = std::make_unique<QWidget>();
        auto* row = new QHBoxLayout(window.get());
        // The margin leaves room around the button in which the shadow test can look for the
        // shadow.
        row->setContentsMargins(20, 20, 20, 20);
        button = new AppListPrimaryButton(QStringLiteral("迁移文件夹"), "arrow.forward", false, window.get());
        button->setMinimumSize(112, 26);
        row->addWidget(button);
        window->show();
        // A fatal failure in SetUp keeps the test body from running, so no test measures a window
        // that never came up.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        // The window goes first and takes the button with it, so the resets below no longer reach
        // either.
        window.reset();
        AppAppearance::apply(test::uiApplication(), Appearance::light);
        // Reset here and not at the end of the shadow test, so that it happens even if that test
        // stops early.
        AppMotion::setReduceMotion(false);
        UiTest::TearDown();
    }
    // Runs the pending events last, so that whatever the three changes have queued is done before
    // a test measures.
    void show(bool secondary, bool enabled, Appearance appearance) {
        AppAppearance::apply(test::uiApplication(), appearance);
        button->setSecondary(secondary);
        button->setEnabled(enabled);
        QApplication::processEvents();
    }

    std::unique_ptr<QWidget> window;
    // Belongs to the window as its Qt child; it must not be deleted here and is gone once the
    // window is.
    AppListPrimaryButton* button = nullptr;
};

const char* listButtonAppearanceName(Appearance a) { return a == Appearance::dark ? "dark" : "light"; }

}  // namespace

// A disabled button must not look like an enabled one dimmed (the accent
// faded under white text), and an enabled primary one must not be grey.
TEST_F(ListFooterButtonTest, FaceAndTitleFollowTheFormTheStateAndTheAppearance) {
    struct Case {
        bool secondary;
        bool enabled;
        const DynamicColor& face;
        DynamicColor ink;
    };
    const DynamicColor white{QColor(255, 255, 255), QColor(255, 255, 255)};
    // Only the enabled primary form has the accent face. The two disabled rows want the same
    // colours, so a disabled button looks alike in both forms.
    const Case cases[] = {
        {false, true, SystemColors::accentFill(), white},
        {true, true, SystemColors::controlBackground(), SystemColors::primaryLabel()},
        {false, false, SystemColors::controlBackground(), SystemColors::secondaryLabel()},
        {true, false, SystemColors::controlBackground(), SystemColors::secondaryLabel()},
    };
    for (const Appearance appearance : {Appearance::light, Appearance::dark})
        for (const Case& c : cases) {
            show(c.secondary, c.enabled, appearance);
            const std::string what = std::string(c.secondary ? "secondary" : "primary") +
                                     (c.enabled ? " enabled " : " disabled ") + listButtonAppearanceName(appearance);
            const QColor face = c.face.resolve(appearance);
            // The wanted title colour is worked out against the face it lies on, so the face has
            // to be resolved first.
            const QColor ink = listButtonOver(c.ink.resolve(appearance), face);
            const auto seen = listButtonPixels(button);
            EXPECT_LE(test::listButtonColourDistance(seen.face, face), 2)
                << what << ": face " << seen.face.name().toStdString() << ", wanted " << face.name().toStdString();
            // The face is a flat area and may differ by 2 at most. Thin strokes blend with the
            // face at their edges, so the title gets far more room.
            EXPECT_LE(test::listButtonColourDistance(seen.ink, ink), 40)
                << what << ": title " << seen.ink.name().toStdString() << ", wanted " << ink.name().toStdString();
        }
}

// After the switch show() is not called again: the change of appearance alone has to reach a
// button already on display.
TEST_F(ListFooterButtonTest, AButtonOnShowRedrawsInTheAppearanceSwitchedTo) {
    show(false, false, Appearance::light);
    ASSERT_EQ(listButtonPixels(button).face, SystemColors::controlBackground().light);
    AppAppearance::apply(test::uiApplication(), Appearance::dark);
    QApplication::processEvents();
    EXPECT_EQ(listButtonPixels(button).face, SystemColors::controlBackground().dark);
    button->setEnabled(true);
    EXPECT_EQ(listButtonPixels(button).face, SystemColors::accentFill().dark) << "enabled again";
}

TEST_F(ListFooterButtonTest, ItCastsASoftShadowBelowAndFeelsAPressOnlyWhileEnabled) {
    show(false, true, Appearance::light);
    window->setAutoFillBackground(true);
    QPalette white = window->palette();
    white.setColor(QPalette::Window, Qt::white);
    window->setPalette(white);
    QApplication::processEvents();
    const QImage around = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Widget positions are in logical pixels, the grabbed image in device pixels. A window 152
    // wide grabbed as 304 gives a scale of 2.
    const double scale = double(around.width()) / window->width();
    // For a button 26 high with its top at 20, the rows are 20 to 45 and the centre is 32. The
    // points are then at 32 + 13 + 2 = 47, two rows below it, and 32 - 13 - 3 = 16, four rows
    // above.
    const QPoint below = button->geometry().center() + QPoint(0, button->height() / 2 + 2);
    const QPoint above = button->geometry().center() - QPoint(0, button->height() / 2 + 3);
    const QColor underneath = around.pixelColor(int(below.x() * scale), int(below.y() * scale));
    // White reads 255, so the two limits accept a red value from 226 to 251: darkened, but only a
    // little.
    EXPECT_LT(underneath.red(), 252) << "a shadow falls below the button";
    EXPECT_GT(underneath.red(), 225) << "and it is faint";
    EXPECT_LT(underneath.red(), around.pixelColor(int(above.x() * scale), int(above.y() * scale)).red())
        << "it falls downwards";

    // The values are read straight after each mouse event, without waiting for an animation.
    AppMotion::setReduceMotion(true);
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(button->pressStyle()->currentOpacity(), 0.8);
    EXPECT_DOUBLE_EQ(button->pressStyle()->currentScale(), 1.0) << "no shrinking with reduced motion";
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(button->pressStyle()->currentOpacity(), 1.0);

    button->setEnabled(false);
    int clicks = 0;
    // Connected only now, so the click of the enabled button above is not counted.
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(button->pressStyle()->currentOpacity(), 1.0) << "a disabled button gives no feedback";
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
}

TEST_F(ListFooterButtonTest, TheSymbolFollowsTheTitleWithinThePadding) {
    show(false, true, Appearance::light);
    // At exactly the size it asks for there is no slack, so title and symbol must reach the
    // padding on both sides.
    button->resize(button->sizeHint());
    // The symbol is the last thing drawn before the right padding: its ink
    // reaches further right than the title's.
    auto inkColumns = [&] {
        const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QColor face = image.pixelColor(5, image.height() / 2);
        // These starting values mean that no ink was found; a blank button leaves last at -1,
        // which the assertion below catches.
        int first = image.width(), last = -1;
        // Skips the edges, so that border and corners do not count as ink. Columns 11 to width -
        // 11 are still covered, the full range that 14 with a tolerance of 3 allows.
        for (int x = 10; x < image.width() - 10; ++x)
            for (int y = 4; y < image.height() - 4; ++y)
                if (test::listButtonColourDistance(image.pixelColor(x, y), face) > 100) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
        return std::pair{first, last};
    };
    const auto [first, last] = inkColumns();
    ASSERT_GE(last, 0);
    EXPECT_NEAR(first, 14, 3) << "the title starts at the padding";
    EXPECT_NEAR(last, button->width() - 14, 3) << "the symbol ends at the padding";
    // 28 is the padding of 14 on both sides; 6 + 12 is the 18 that the next test also takes off
    // beside the title.
    EXPECT_GE(button->sizeHint().width(), button->fontMetrics().horizontalAdvance(button->text()) + 6 + 12 + 28);
    EXPECT_GE(button->sizeHint().height(), 22);
}

// At the width it asks for, a title is drawn whole in every script; a little
// narrower it shrinks rather than lose letters; far narrower it is shortened.
TEST_F(ListFooterButtonTest, ATitleIsDrawnWholeAtItsOwnWidthAndShortenedOnlyWhenFarTooNarrow) {
    const char* titles[] = {"نقل التطبيقات (2)", "2 ऐप स्थानांतरित करें", "2 個のアプリを移動", "Auf diesen Mac zurückholen",
                            "迁移 2 个应用"};
    for (const char* title : titles) {
        button->setText(QString::fromUtf8(title));
        // Lifts the minimum from SetUp, and the one setFixedWidth left from the title before.
        button->setMinimumSize(0, 0);
        const int natural = button->sizeHint().width();
        button->setFixedWidth(natural);
        EXPECT_EQ(button->shownTitle(), button->text()) << title << " at its own width";
        // Takes 9 percent off the title's own room. A natural width of 158 leaves 158 - 28 - 18 =
        // 112 for the title, and 112 * 9 / 100 is 10 in whole numbers, so the button becomes 148
        // wide. Below 12 the result is 0, hence the minimum of 1.
        const int shrinkable = (natural - 2 * 14 - 18) * 9 / 100;
        button->setFixedWidth(natural - std::max(1, shrinkable));
        EXPECT_EQ(button->shownTitle(), button->text()) << title << " a little narrower";
        button->setFixedWidth(natural / 2);
        // U+2026 is the ellipsis. Half of 158 is 79, which leaves 33 for a title that wants 112.
        EXPECT_TRUE(button->shownTitle().endsWith(QChar(0x2026))) << title << " far too narrow";
    }
}
