#include "tests/ui/UiTest.hpp"
#include "ui/kit/ProgressOverlay.hpp"

#include <QLabel>
#include <QProgressBar>

using namespace moorwick;

namespace {
class ProgressOverlayTest : public test::UiTest {};
}  // namespace

TEST_F(ProgressOverlayTest, SizeLineCounterAndBarFollowTheValues) {
    setLanguage("en");
    struct Case {
        int64_t copied, total;
        std::optional<std::string> sizes;
        std::optional<double> fraction;
    };
    const Case cases[] = {
        {0, 0, std::nullopt, std::nullopt},
        {5'000'000, 0, "5 MB", std::nullopt},
        {0, 12'000'000, "0 MB / 12 MB", 0.0},
        {20'000'000, 12'000'000, "20 MB / 12 MB", 1.0},
        {1'500'000'000, 3'000'000'000, "1.5 GB / 3 GB", 0.5},
    };
    for (const auto& c : cases) {
        ProgressOverlayValues v;
        v.copiedBytes = c.copied;
        v.totalBytes = c.total;
        EXPECT_EQ(ProgressOverlayValues::formatProgress(c.copied, c.total), c.sizes) << c.copied << "/" << c.total;
        EXPECT_EQ(v.fraction(), c.fraction) << c.copied << "/" << c.total;
    }
    ProgressOverlayValues batch;
    batch.total = 1;
    EXPECT_FALSE(batch.counterText()) << "a single application has no counter";
    batch.current = 1;
    batch.total = 2;
    EXPECT_EQ(batch.counterText(), "App 1 / 2");
}

TEST_F(ProgressOverlayTest, TheCardShowsOnlyWhatIsKnown) {
    ProgressOverlayValues v;
    v.title = "正在迁移应用";
    v.appName = "Keynote";
    v.total = 1;
    ProgressOverlay card(v);
    card.show();
    EXPECT_FALSE(card.findChild<QLabel*>(QStringLiteral("counter"))->isVisible());
    EXPECT_FALSE(card.findChild<QLabel*>(QStringLiteral("sizes"))->isVisible());
    EXPECT_FALSE(card.findChild<QLabel*>(QStringLiteral("currentFile"))->isVisible());
    auto* bar = card.findChild<QProgressBar*>();
    EXPECT_EQ(bar->maximum(), 0) << "nothing known: the bar is indeterminate";
    EXPECT_EQ(bar->width(), ProgressOverlay::barWidth);

    v.current = 2;
    v.total = 3;
    v.copiedBytes = 30;
    v.totalBytes = 10;
    v.currentFile = "/Applications/Keynote.app/Contents/Resources/" + std::string(200, 'x') + "/last-component.jpg";
    card.setValues(v);
    EXPECT_EQ(bar->value(), bar->maximum()) << "more copied than announced keeps the bar full";
    auto* file = card.findChild<QLabel*>(QStringLiteral("currentFile"));
    EXPECT_TRUE(file->isVisible());
    EXPECT_TRUE(file->text().startsWith(QStringLiteral("/Applications/")));
    EXPECT_TRUE(file->text().endsWith(QStringLiteral("last-component.jpg"))) << "shortened in the middle";
    EXPECT_LE(file->fontMetrics().horizontalAdvance(file->text()), ProgressOverlay::barWidth);
}

TEST_F(ProgressOverlayTest, TheShadowStaysUnderTheCardWhereverItGoes) {
    QWidget window;
    window.resize(600, 400);
    auto* card = new ProgressOverlay(ProgressOverlayValues{});
    card->setParent(&window);
    card->setGeometry(100, 80, 300, 200);
    auto* other = new QWidget(&window);
    other->setGeometry(0, 0, 50, 50);
    window.show();
    auto shadowOf = [](QWidget* parent) { return parent->findChild<QWidget*>(QStringLiteral("ProgressOverlayShadow")); };
    QWidget* shadow = shadowOf(&window);
    ASSERT_NE(shadow, nullptr) << "a card in a window brings its shadow";
    auto checkUnder = [&](const char* when) {
        EXPECT_EQ(shadow->geometry(), card->geometry().adjusted(-20, -20, 20, 20)) << when;
        EXPECT_EQ(shadow->isVisible(), card->isVisible()) << when;
        const auto siblings = window.children();
        EXPECT_LT(siblings.indexOf(shadow), siblings.indexOf(card)) << when << ": the shadow is drawn first";
        EXPECT_TRUE(shadow->testAttribute(Qt::WA_TransparentForMouseEvents)) << when;
    };
    checkUnder("placed");
    other->raise();
    card->raise();
    card->move(140, 90);
    card->resize(320, 220);
    checkUnder("raised, moved and resized");
    card->hide();
    checkUnder("hidden");
    card->show();

    QWidget elsewhere;
    card->setParent(&elsewhere);
    EXPECT_EQ(shadowOf(&window), nullptr) << "the shadow leaves with its card";
    ASSERT_NE(shadowOf(&elsewhere), nullptr);
    delete card;
    EXPECT_EQ(shadowOf(&elsewhere), nullptr) << "and goes with it";
}
