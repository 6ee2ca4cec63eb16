/*
 * Checks the card that reports a running copy: the texts and bar fraction worked out from its
 * values, the lines it shows, the shadow that follows it, and a layout that holds still while
 * values change. A test fills a ProgressOverlayValues, hands it to the card through the
 * constructor or setValues(), and chooses the buttons with setActions(). The layout tests then
 * call adjustSize() and process events before they measure, and compare later states with the
 * first one measured.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/kit/ProgressOverlay.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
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
        // Empty means that the total is unknown, which differs from 0.0, a known total of which
        // nothing has been copied yet.
        std::optional<double> fraction;
    };
    // A total of 0 counts as unknown: 5,000,000 of 0 gives "5 MB" alone and no fraction. Units are
    // decimal, so 16,384 bytes read as 16 KB, and 900 of 1,200,000 is 0.00075. With 20 MB copied
    // of 12 MB the text keeps the real figures while the fraction stops at 1.0.
    const Case cases[] = {
        {0, 0, std::nullopt, std::nullopt},
        {5'000'000, 0, "5 MB", std::nullopt},
        {0, 12'000'000, "0 bytes / 12 MB", 0.0},
        {16'384, 16'384, "16 KB / 16 KB", 1.0},
        {900, 1'200'000, "900 bytes / 1.2 MB", 0.00075},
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
    // isVisible() is false for any child of a hidden widget, so the card must be shown first or
    // the three checks below would pass without proving anything.
    card.show();
    EXPECT_FALSE(card.findChild<QLabel*>(QStringLiteral("counter"))->isVisible());
    EXPECT_FALSE(card.findChild<QLabel*>(QStringLiteral("sizes"))->isVisible());
    EXPECT_FALSE(card.findChild<QLabel*>(QStringLiteral("currentFile"))->isVisible());
    auto* bar = card.findChild<QProgressBar*>();
    // QProgressBar draws a busy indicator when its minimum and maximum are both 0.
    EXPECT_EQ(bar->maximum(), 0) << "nothing known: the bar is indeterminate";
    EXPECT_EQ(bar->width(), ProgressOverlay::barWidth);

    v.current = 2;
    v.total = 3;
    v.copiedBytes = 30;
    v.totalBytes = 10;
    // The 200 filler characters make the path far wider than the bar, so it has to be shortened;
    // the checks below want its beginning and its file name both kept.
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
    // The card is built without a parent and placed in the window afterwards, so the shadow has to
    // come from the change of parent and not from the constructor.
    card->setParent(&window);
    card->setGeometry(100, 80, 300, 200);
    auto* other = new QWidget(&window);
    other->setGeometry(0, 0, 50, 50);
    window.show();
    auto shadowOf = [](QWidget* parent) { return parent->findChild<QWidget*>(QStringLiteral("ProgressOverlayShadow")); };
    QWidget* shadow = shadowOf(&window);
    ASSERT_NE(shadow, nullptr) << "a card in a window brings its shadow";
    // The shadow reaches 20 pixels beyond the card on each side: a card at (100, 80) of 300 by 200
    // has its shadow at (80, 60) with 340 by 240. Qt paints siblings in the order of children(),
    // so the lower index lies underneath.
    auto checkUnder = [&](const char* when) {
        EXPECT_EQ(shadow->geometry(), card->geometry().adjusted(-20, -20, 20, 20)) << when;
        EXPECT_EQ(shadow->isVisible(), card->isVisible()) << when;
        const auto siblings = window.children();
        EXPECT_LT(siblings.indexOf(shadow), siblings.indexOf(card)) << when << ": the shadow is drawn first";
        EXPECT_TRUE(shadow->testAttribute(Qt::WA_TransparentForMouseEvents)) << when;
    };
    checkUnder("placed");
    // raise() moves a widget to the end of its siblings, so these two calls reorder the list
    // around the shadow before the card moves and grows.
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
    // Looks the shadow up by name in both windows and leaves the earlier pointer alone, so the
    // check holds whether the shadow was moved along or made anew.
    EXPECT_EQ(shadowOf(&window), nullptr) << "the shadow leaves with its card";
    ASSERT_NE(shadowOf(&elsewhere), nullptr);
    delete card;
    EXPECT_EQ(shadowOf(&elsewhere), nullptr) << "and goes with it";
}

// Lines that come and go while the work runs leave the card's height and its
// buttons where they were: the pointer on Cancel stays on Cancel. Each button
// keeps room beside its title, long or short.
TEST_F(ProgressOverlayTest, ARunningCardKeepsItsHeightAndItsButtonsInPlace) {
    // In English, whose "Continue in Background" once filled its button from edge to edge.
    setLanguage("en");
    ProgressOverlayValues full;
    full.title = "正在迁移应用";
    full.appName = "Keynote";
    full.phase = "正在复制";
    full.copiedBytes = 16'384;
    full.totalBytes = 32'768;
    full.currentFile = "/Applications/Keynote.app/Contents/Info.plist";
    // Has no phase, no file and both byte counts at 0, which yields no size text. Title and
    // application name stay, so `full` and `bare` differ just in the lines that come and go during
    // a run.
    ProgressOverlayValues bare = full;
    bare.phase.clear();
    bare.copiedBytes = bare.totalBytes = 0;
    bare.currentFile.clear();

    QWidget window;
    window.resize(700, 500);
    auto* card = new ProgressOverlay(full, &window);
    card->setActions([] {}, [] {});
    window.show();
    auto settle = [&] {
        card->adjustSize();
        QApplication::processEvents();
    };
    settle();
    // Demands 24 pixels beyond the title's own width, 12 for each side, measured in the button's
    // font.
    auto expectRoomBesideTitle = [](QPushButton* button) {
        const int title = button->fontMetrics().horizontalAdvance(button->text());
        EXPECT_GE(button->width() - title, 2 * 12) << "no room beside “" << button->text().toStdString() << "”";
    };
    expectRoomBesideTitle(card->cancelButton());
    expectRoomBesideTitle(card->hideButton());
    // The reference is taken with all the lines present; the steps below must come back to exactly
    // this height and these button positions, even when the lines are empty.
    const int height = card->height();
    const QRect cancel = card->cancelButton()->geometry();
    const QRect hide = card->hideButton()->geometry();
    struct Step {
        const char* what;
        ProgressOverlayValues values;
        bool cancellable;
    };
    const Step steps[] = {{"no phase, sizes or file yet", bare, true},
                          {"every line back", full, true},
                          {"the old copy being removed: no cancel", bare, false}};
    for (const auto& step : steps) {
        card->setValues(step.values);
        // An empty function takes Cancel away. Both branches are spelled as std::function because
        // the conditional operator needs one common type. The hide button must not slide into the
        // free place, so its geometry is compared in every step.
        card->setActions(step.cancellable ? std::function<void()>([] {}) : std::function<void()>(), [] {});
        settle();
        EXPECT_EQ(card->height(), height) << step.what;
        EXPECT_EQ(card->hideButton()->geometry(), hide) << step.what;
        if (step.cancellable) EXPECT_EQ(card->cancelButton()->geometry(), cancel) << step.what;
    }

    ProgressOverlayValues ended = full;
    // A result text turns the card into an ended one. `ended` still carries the current file
    // copied from `full`, so the card itself must hide that line. The height is not compared, as
    // the result may need a different one.
    ended.result = "TextPad: Completed\nMoved to “/Volumes/Moorwick External/Moorwick Library/TextPad.app”; 16 KB freed.";
    card->setValues(ended);
    card->setActions({}, [] {});
    settle();
    EXPECT_FALSE(card->findChild<QLabel*>(QStringLiteral("currentFile"))->isVisible());
    EXPECT_FALSE(card->cancelButton()->isVisible()) << "an ended card offers only its OK";
    expectRoomBesideTitle(card->hideButton());
}

// A move out and its move back end with texts of different lengths: the
// card that reports them keeps one width, as the running card does.
TEST_F(ProgressOverlayTest, AnEndedCardHasOneWidthWhateverItsText) {
    QWidget window;
    window.resize(900, 600);
    ProgressOverlayValues running;
    running.title = "正在迁移应用";
    running.appName = "TextPad";
    auto* card = new ProgressOverlay(running, &window);
    card->setActions([] {}, [] {});
    window.show();
    const char* results[] = {
        "Move App · TextPad.app: Completed\nMoved to “/Volumes/Moorwick External/Moorwick.noindex/TextPad.app”; 16 KB freed on this Mac.",
        "Move App Back · TextPad.app: Completed\nMoved back to “/Applications/TextPad.app”; it takes 16 KB on this Mac.",
        "Done",
    };
    // -1 marks that nothing has been measured yet; the first result sets the width that the two
    // later ones, down to the bare "Done", must match.
    int width = -1;
    for (const char* result : results) {
        ProgressOverlayValues ended = running;
        ended.result = result;
        card->setValues(ended);
        card->setActions({}, [] {});
        card->adjustSize();
        QApplication::processEvents();
        if (width < 0) width = card->width();
        EXPECT_EQ(card->width(), width) << result;
        EXPECT_GE(card->width(), ProgressOverlay::barWidth) << result;
    }
}
