#include "tests/ui/UiTest.hpp"
#include "ui/kit/StyledButton.hpp"

#include <QHBoxLayout>
#include <QImage>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

using namespace moorwick;

namespace {

int borderedInkDistance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Where a bordered button is seen to have its bezel and its title: the
// columns just inside the bezel's outline on either side, and the first and
// last columns holding the title's strokes.
struct BorderedColumns {
    int bezelLeft = -1, bezelRight = -1;
    int inkLeft = -1, inkRight = -1;
};

BorderedColumns borderedColumns(QWidget* button) {
    const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int mid = image.height() / 2;
    // The face is the colour most of the middle row has.
    std::map<QRgb, int> counts;
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, mid)];
    const QColor face(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                      })->first);
    auto isFace = [&](int x, int y) { return borderedInkDistance(image.pixelColor(x, y), face) <= 8; };
    BorderedColumns seen;
    // The outline is what the middle row crosses before it first meets the face.
    for (int x = 0; x < image.width() / 2 && seen.bezelLeft < 0; ++x)
        if (isFace(x, mid)) seen.bezelLeft = x;
    for (int x = image.width() - 1; x >= image.width() / 2 && seen.bezelRight < 0; --x)
        if (isFace(x, mid)) seen.bezelRight = x;
    // The title's strokes: any pixel of the title's band clearly off the face.
    const int top = image.height() / 4, bottom = image.height() - image.height() / 4;
    auto hasInk = [&](int x) {
        for (int y = top; y < bottom; ++y)
            if (borderedInkDistance(image.pixelColor(x, y), face) > 40) return true;
        return false;
    };
    for (int x = seen.bezelLeft; x >= 0 && x <= seen.bezelRight && seen.inkLeft < 0; ++x)
        if (hasInk(x)) seen.inkLeft = x;
    for (int x = seen.bezelRight; x >= seen.bezelLeft && x >= 0 && seen.inkRight < 0; --x)
        if (hasInk(x)) seen.inkRight = x;
    return seen;
}

class BorderedButtonTest : public test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        window = std::make_unique<QWidget>();
        row = new QHBoxLayout(window.get());
        row->setContentsMargins(20, 20, 20, 20);
        button = new StyledButton(QString(), StyledButton::Look::bordered, window.get());
        row->addWidget(button);
        row->addStretch();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        window.reset();
        UiTest::TearDown();
    }
    // Shown at `width` (its own size hint when 0) in `appearance`.
    BorderedColumns show(const QString& title, Appearance appearance, int width = 0) {
        AppAppearance::apply(test::uiApplication(), appearance);
        button->setText(title);
        button->setFixedWidth(width > 0 ? width : button->sizeHint().width());
        window->adjustSize();
        QApplication::processEvents();
        return borderedColumns(button);
    }

    std::unique_ptr<QWidget> window;
    QHBoxLayout* row = nullptr;
    StyledButton* button = nullptr;
};

const char* borderedAppearanceName(Appearance a) { return a == Appearance::dark ? "dark" : "light"; }

// Titles that once nearly touched their bezel, in both scripts and both
// appearances, and a short one the minimum width already gives room.
const char* const borderedTitles[] = {"全部恢复默认", "清理旧版授权记录", "打开系统设置 ↗", "Clear Old Permission Records",
                                      "Open System Settings ↗", "保存"};

}  // namespace

TEST_F(BorderedButtonTest, AtItsOwnSizeTheTitleKeepsAComfortableMarginToTheBezel) {
    QPushButton plain(QStringLiteral("全部恢复默认"));
    plain.setFont(button->font());
    for (const Appearance appearance : {Appearance::light, Appearance::dark})
        for (const char* title : borderedTitles) {
            const auto seen = show(QString::fromUtf8(title), appearance);
            const std::string what = std::string(title) + " " + borderedAppearanceName(appearance);
            ASSERT_GE(seen.bezelLeft, 0) << what;
            ASSERT_GE(seen.inkLeft, 0) << what << ": no title seen";
            EXPECT_GE(seen.inkLeft - seen.bezelLeft, 10) << what << ": room left of the title";
            EXPECT_GE(seen.bezelRight - seen.inkRight, 10) << what << ": room right of the title";
            EXPECT_LE(std::abs((seen.inkLeft - seen.bezelLeft) - (seen.bezelRight - seen.inkRight)), 2)
                << what << ": the title is centred";
            EXPECT_LE(seen.bezelLeft, 3) << what << ": the bezel is the style's own, drawn to the edge";
        }
    EXPECT_EQ(button->sizeHint().height(), plain.sizeHint().height()) << "the height is the platform button's";
}

// A layout may give a button more room than it asks for, or a fixed width:
// the title stays centred on the native bezel.
TEST_F(BorderedButtonTest, AWiderButtonStillCentresItsTitle) {
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        const QString title = QStringLiteral("全部恢复默认");
        const int natural = show(title, appearance).inkRight;
        ASSERT_GT(natural, 0);
        const auto seen = show(title, appearance, button->sizeHint().width() + 60);
        EXPECT_LE(std::abs((seen.inkLeft - seen.bezelLeft) - (seen.bezelRight - seen.inkRight)), 2)
            << borderedAppearanceName(appearance);
        EXPECT_GE(seen.inkLeft - seen.bezelLeft, 38) << borderedAppearanceName(appearance);
    }
}

// A fixed-width card whose row cannot give every button its room: the
// buttons give up the room, never below what their titles need, and the
// titles stay whole and centred.
TEST_F(BorderedButtonTest, InATooNarrowRowTheButtonsGiveUpTheRoomButNotTheirTitles) {
    QWidget card;
    auto* cardRow = new QHBoxLayout(&card);
    cardRow->setContentsMargins(0, 0, 0, 0);
    cardRow->setSpacing(10);
    std::vector<StyledButton*> buttons;
    for (const char* title : {"Aufgabe abbrechen", "Pausieren", "Im Hintergrund ausführen"}) {
        buttons.push_back(new StyledButton(QString::fromUtf8(title), StyledButton::Look::bordered, &card));
        cardRow->addWidget(buttons.back());
    }
    cardRow->insertStretch(2);
    int least = 20, wanted = 20;
    for (auto* b : buttons) {
        least += b->minimumSizeHint().width();
        wanted += b->sizeHint().width();
    }
    ASSERT_GT(wanted, least + 3 * 16) << "each asks for room beside its title";
    card.setFixedWidth((least + wanted) / 2);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    for (auto* b : buttons) {
        const std::string what = b->text().toStdString();
        EXPECT_GE(b->width(), b->minimumSizeHint().width()) << what;
        EXPECT_LT(b->width(), b->sizeHint().width()) << what;
        const auto seen = borderedColumns(b);
        ASSERT_GE(seen.inkLeft, 0) << what;
        EXPECT_GE(seen.inkLeft - seen.bezelLeft, 1) << what << ": the title is whole";
        EXPECT_GE(seen.bezelRight - seen.inkRight, 1) << what << ": the title is whole";
        EXPECT_LE(std::abs((seen.inkLeft - seen.bezelLeft) - (seen.bezelRight - seen.inkRight)), 2) << what;
    }
}

// The room is the bordered look's own: the filled looks keep their sheet's padding.
TEST_F(BorderedButtonTest, TheOtherLooksKeepTheirSize) {
    for (const auto look : {StyledButton::Look::prominent, StyledButton::Look::destructive, StyledButton::Look::plain}) {
        StyledButton styled(QStringLiteral("Clear Old Permission Records"), look);
        QPushButton reference(QStringLiteral("Clear Old Permission Records"));
        reference.setFont(styled.font());
        reference.setStyleSheet(styled.styleSheet());
        EXPECT_EQ(styled.sizeHint(), reference.sizeHint()) << int(look);
    }
}

// A symbol beside the title (the folder page's Refresh): the pair sits in
// the middle of the bezel whichever way the language reads, the symbol
// leading on the reading side, and right to left the same picture mirrored.
TEST_F(BorderedButtonTest, ASymbolAndItsTitleStayCentredAndMirrorRightToLeft) {
    const QColor red(230, 0, 0);
    button->setSymbol("arrow.clockwise", DynamicColor{red, red}, 12);
    struct Seen {
        BorderedColumns columns;
        int symbolLeft = -1, symbolRight = -1;
    };
    auto look = [&](Qt::LayoutDirection direction, const QString& title, Appearance appearance) {
        window->setLayoutDirection(direction);
        Seen seen;
        // Wider than it asks for, as a toolbar may make it: where the title goes shows.
        seen.columns = show(title, appearance, button->sizeHint().width() + 40);
        const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 150 && c.green() < 90 && c.blue() < 90) {
                    if (seen.symbolLeft < 0) seen.symbolLeft = x;
                    seen.symbolRight = x;
                }
            }
        return seen;
    };
    for (const Appearance appearance : {Appearance::light, Appearance::dark})
        for (const char* title : {"تحديث", "刷新", "Refresh"}) {
            const QString text = QString::fromUtf8(title);
            const std::string what = std::string(title) + " " + borderedAppearanceName(appearance);
            const Seen ltr = look(Qt::LeftToRight, text, appearance);
            const Seen rtl = look(Qt::RightToLeft, text, appearance);
            for (const Seen* seen : {&ltr, &rtl}) {
                const auto& c = seen->columns;
                ASSERT_GE(c.inkLeft, 0) << what;
                ASSERT_GE(seen->symbolLeft, 0) << what << ": no symbol seen";
                EXPECT_LE(std::abs((c.inkLeft - c.bezelLeft) - (c.bezelRight - c.inkRight)), 3)
                    << what << (seen == &rtl ? " right to left" : " left to right") << ": symbol and title centred";
            }
            EXPECT_LE(ltr.symbolLeft - ltr.columns.inkLeft, 1) << what << ": the symbol leads on the left";
            EXPECT_LE(rtl.columns.inkRight - rtl.symbolRight, 1) << what << ": the symbol leads on the right";
            EXPECT_LE(std::abs((ltr.columns.inkRight - ltr.columns.inkLeft) - (rtl.columns.inkRight - rtl.columns.inkLeft)), 2)
                << what << ": the same gap between symbol and title";
        }
    window->setLayoutDirection(Qt::LeftToRight);
}
