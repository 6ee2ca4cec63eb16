/*
 * Checks the boundary consensus sheet and the text helpers behind it. Pure tests compare the
 * formatter's runs, the links and the colours without showing a window. The others show the view
 * or the whole dialog, change the language or close the sheet, and then wait for the event loop to
 * bring the result. Both `shape` and `deleted` turn a state that is hard to compare, styled runs
 * and a pending deletion, into a plain value.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/boundary/BoundaryConsensusView.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "ui/kit/EditorialText.hpp"

#include <QPointer>
#include <QPushButton>
#include <QTest>

using namespace moorwick;
using namespace moorwick::EditorialRichText;

namespace {

class BoundaryConsensusTest : public test::UiTest {};

StyledText seg(const char* text) { return emphasis(QString::fromUtf8(text), 13); }

// The runs as "text|text" with a marker for emphasised ones.
std::string shape(const StyledText& text) {
    // Two segments in "%@ and %@" come out as "*A| and |*B": the star marks a run in the primary
    // tone, the bar a border between runs.
    std::string out;
    for (const auto& run : text) {
        if (!out.empty()) out += "|";
        out += (run.tone == StyledRun::Tone::primary ? "*" : "") + run.text.toStdString();
    }
    return out;
}

bool deleted(const QPointer<QObject>& object) {
    // `deleteLater` only posts an event, and an ordinary round of event processing may leave it
    // pending. Sending it explicitly, for any receiver, lets the guarded pointer turn null as soon
    // as the object is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return !object;
}

}  // namespace

TEST_F(BoundaryConsensusTest, TheFormatterPutsSegmentsInPlaceOfPlaceholders) {
    const std::vector<StyledText> two = {seg("A"), seg("B")};
    struct Case {
        const char* templateText;
        std::vector<StyledText> segments;
        std::string expected;
    };
    // Numbers count from 1, so 0 and 3 name no segment: the placeholder vanishes but still parts
    // the text into "x|y". A numbered placeholder does not advance the plain ones, hence "%1$@ %@"
    // gives A twice. A number too long for an integer is expected to give the first segment, and
    // "%d" or a lone "%" stays literal.
    const std::vector<Case> cases = {
        {"no placeholders", two, "no placeholders"},
        {"%@ and %@", two, "*A| and |*B"},
        {"%2$@ then %1$@", two, "*B| then |*A"},
        {"%1$@ %@", two, "*A| |*A"},
        {"%@", {}, ""},
        {"x%3$@y", two, "x|y"},
        {"x%0$@y", two, "x|y"},
        {"%@ ends here", two, "*A| ends here"},
        {"starts %@", two, "starts |*A"},
        {"100% sure, %d items, %", two, "100% sure, %d items, %"},
        {"%99999999999999999999$@!", two, "*A|!"},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(format(QString::fromUtf8(c.templateText), c.segments, 13)), c.expected) << c.templateText;
    const auto literal = format("plain", {}, 15)[0];
    EXPECT_EQ(literal, body("plain", 15)[0]) << "literal text takes the body style at the given size";
}

TEST_F(BoundaryConsensusTest, ColoursFollowTheAppearanceAndLinksGoWhereTheyShould) {
    // With a start position of 0, `rfind` can match only at the very beginning, so this is a
    // prefix test.
    EXPECT_EQ(BoundaryConsensusStyle::githubIssuesURL().rfind("https://", 0), 0u);
    EXPECT_TRUE(BoundaryConsensusStyle::githubIssuesURL().ends_with("/Moorwick/issues"));
    EXPECT_NE(BoundaryConsensusStyle::cardFill().light, BoundaryConsensusStyle::cardFill().dark);
    const QString light = html(EditorialRichText::link("Docs", "https://example.invalid/"), Appearance::light);
    const QString dark = html(EditorialRichText::link("Docs", "https://example.invalid/"), Appearance::dark);
    EXPECT_TRUE(light.contains("href=\"https://example.invalid/\""));
    EXPECT_NE(light, dark);

    setLanguage("en");
    EXPECT_EQ(BoundaryConsensusContentView::documentationURL(), DocumentationLink::homeURL("en"));
    // With the setting back on the system's language there is no code to pass by hand, so the
    // address is compared with that of the language in effect.
    setLanguage(LanguageManager::systemLanguage);
    EXPECT_EQ(BoundaryConsensusContentView::documentationURL(),
              DocumentationLink::homeURL(DocumentationLink::currentLanguage()));
}

TEST_F(BoundaryConsensusTest, TheTextFollowsTheInterfaceLanguage) {
    BoundaryConsensusContentView view;
    view.setFixedWidth(560);
    view.show();
    // Takes the text of the first intro label that is not hidden in the view. With none it gives
    // an empty string, so the check fails instead of crashing.
    auto introText = [&] {
        for (auto* label : view.findChildren<QLabel*>("intro"))
            if (label->isVisibleTo(&view)) return label->text();
        return QString();
    };
    EXPECT_TRUE(introText().contains("Moorwick 改变了"));
    setLanguage("en");
    // The view is not rebuilt here: the one already shown has to change its text, possibly after
    // some events.
    EXPECT_TRUE(test::waitUntil([&] { return introText().contains("Moorwick changes"); }));
}

TEST_F(BoundaryConsensusTest, EveryWayOutClosesTheSheet) {
    QWidget window;
    window.resize(800, 800);
    window.show();
    // Escape, Return, the close button and the footer button, each tried on a dialog of its own,
    // since the one before has been destroyed.
    const std::vector<std::function<void(BoundaryConsensusDialog*)>> ways = {
        [](BoundaryConsensusDialog* d) { QTest::keyClick(d, Qt::Key_Escape); },
        [](BoundaryConsensusDialog* d) { QTest::keyClick(d, Qt::Key_Return); },
        [](BoundaryConsensusDialog* d) { QTest::mouseClick(d->sheet()->closeButton(), Qt::LeftButton); },
        [](BoundaryConsensusDialog* d) { QTest::mouseClick(d->sheet()->footerButton(), Qt::LeftButton); },
    };
    for (size_t i = 0; i < ways.size(); ++i) {
        // Guarded, because the dialog is expected to be deleted on closing and not merely hidden.
        // The bare `d` must not be used once the way out has been taken.
        QPointer<QObject> dialog = BoundaryConsensusDialog::present(&window);
        auto* d = static_cast<BoundaryConsensusDialog*>(dialog.data());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        EXPECT_EQ(d->size(), QSize(620, 670));
        ways[i](d);
        EXPECT_TRUE(test::waitUntil([&] { return deleted(dialog); })) << "way " << i;
    }
}
