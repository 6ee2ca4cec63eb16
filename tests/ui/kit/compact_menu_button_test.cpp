/*
 * Checks how the compact menu button is painted, by grabbing it as an image in a simulated hover
 * and looking at its pixels. The fixture shows one button with an empty menu in a small window,
 * starting in the light appearance. The appearance belongs to the whole application, so it is set
 * back to light after each test.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/kit/CompactMenuButton.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace moorwick;

namespace {

class CompactMenuButtonTest : public test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        AppAppearance::apply(test::uiApplication(), Appearance::light);
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        button = new CompactMenuButton(window.get());
        button->setFixedSize(26, 26);
        // The menu belongs to the button and the button to the window, so resetting the window
        // frees them all.
        button->setMenu(new QMenu(button));
        layout->addWidget(button);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        window.reset();
        AppAppearance::apply(test::uiApplication(), Appearance::light);
        UiTest::TearDown();
    }
    QImage hovered() {
        // Hovers without moving the real pointer: the attribute says the mouse is over the button,
        // and the event tells the button that it has entered.
        button->setAttribute(Qt::WA_UnderMouse, true);
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(button, &enter);
        QApplication::processEvents();
        return button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    std::unique_ptr<QWidget> window;
    CompactMenuButton* button = nullptr;
};

// The sidebar's buttons are made in one appearance and hovered in another.
TEST_F(CompactMenuButtonTest, AHoveredButtonAfterASwitchToDarkKeepsTheDarkFaceAndItsSymbol) {
    // The colour is resolved from the palette when this is called, so the icon has to be made
    // again after the switch to dark.
    const auto symbol = [] {
        return QIcon(SymbolImage::pixmap("ellipsis", SystemColors::secondaryLabel().resolve(appearanceOf(QApplication::palette())), 16));
    };
    button->setIcon(symbol());
    AppAppearance::apply(test::uiApplication(), Appearance::dark);
    button->setIcon(symbol());
    const QImage image = hovered();
    // A sample near the left edge at mid-height, clear of the symbol: 16 points centred in 26
    // leave about 5 on either side.
    const QColor face = image.pixelColor(3, image.height() / 2);
    EXPECT_LT(face.lightness(), 110) << "hover face " << face.name().toStdString();
    // Counts pixels whose lightness, on a scale of 0 to 255, is more than 60 away from the face. A
    // symbol in nearly the face's own shade would leave the count near zero.
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (std::abs(image.pixelColor(x, y).lightness() - face.lightness()) > 60) ++ink;
    EXPECT_GT(ink, 4) << "the symbol is not seen on the hovered face";
}

TEST_F(CompactMenuButtonTest, TheMenuArrowIsDrawnOnlyWhereAsked) {
    const QImage without = hovered();
    button->setShowsMenuArrow(true);
    const QImage with = hovered();
    EXPECT_NE(with, without) << "asking for the arrow drew none";
    button->setMenu(nullptr);
    button->setShowsMenuArrow(false);
    // The first picture was taken with a menu set and this one without, so their equality also
    // shows that a menu leaves no trace while the arrow is off.
    EXPECT_EQ(hovered(), without) << "the compact form still draws a menu arrow";
}

}  // namespace
