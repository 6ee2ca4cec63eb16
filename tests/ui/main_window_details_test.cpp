// Small things a person notices in the window: the list header keeps its
// count in sight, the search field shows all of its placeholder and the
// shortcut this desktop uses, every language of the menu can be drawn, a
// badge's explanation leaves the next click alone, and the update badges do
// not promise a check that never comes.
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/app-list/BadgePopover.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/PageToolbar.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QShortcut>
#include <QTest>
#include <QTextLayout>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class MainWindowDetailsTest : public UiTest {};

AppItem app(const std::string& name, const std::string& folder) {
    AppItem a;
    a.name = name + ".app";
    a.path = folder + "/" + name + ".app";
    a.bundleURL = a.path;
    a.status = "外部";
    return a;
}

// The characters of a text that no installed font can draw.
int undrawable(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int missing = 0;
    for (const auto& run : layout.glyphRuns())
        for (quint32 glyph : run.glyphIndexes()) missing += glyph == 0 ? 1 : 0;
    return missing;
}

}  // namespace

TEST_F(MainWindowDetailsTest, TheHeaderKeepsItsCountInSightAndCountsOneAppAsOne) {
    setLanguage("en");
    ContentViewServices services;
    ContentView view(services);
    const std::string folder = "/Volumes/A Drive With A Rather Long Name/Moorwick Library/Nested/Deeper/Still Deeper";
    view.state().externalDriveURL = folder;
    view.state().externalApps = {app("Notes", folder)};
    view.render();
    view.resize(900, 600);
    view.show();
    QApplication::processEvents();
    AppListPane* pane = view.externalPane();
    EXPECT_EQ(pane->headerCountText().toStdString(), "1 app");
    const QString shown = pane->headerSubtitleShownText();
    EXPECT_TRUE(shown.contains(QStringLiteral("1 app"))) << shown.toStdString() << " (of "
                                                        << pane->headerSubtitleText().toStdString() << ")";
    EXPECT_NE(shown, pane->headerSubtitleText()) << "the folder is the part that gives way";
}

TEST_F(MainWindowDetailsTest, TheSearchFieldShowsItsWholePlaceholderAndTheShortcutInUse) {
    for (const char* language : {"en", "zh-Hans"}) {
        setLanguage(language);
        ToolbarSearchField field(QString::fromStdString(localized("搜索应用 (本地 / 外部)...")));
        field.show();
        QApplication::processEvents();
        QLineEdit* edit = field.lineEdit();
        EXPECT_GE(edit->width(), edit->fontMetrics().horizontalAdvance(edit->placeholderText()) + 4)
            << language << ": the placeholder is cut";
        EXPECT_EQ(field.keyCap()->text(), QKeySequence(QKeySequence::Find).toString(QKeySequence::NativeText));
        EXPECT_EQ(field.focusShortcut()->key(), QKeySequence(QKeySequence::Find));
        EXPECT_FALSE(field.keyCap()->text().contains(QStringLiteral("⌘"))) << "this desktop has no command key";
    }
}

TEST_F(MainWindowDetailsTest, EveryLanguageOfTheMenuCanBeDrawnFlagsIncluded) {
    const QFont menuFont = QApplication::font("QMenu");
    for (const auto* list : {&AppLanguageCatalog::primaryLanguages(), &AppLanguageCatalog::aiTranslatedLanguages()})
        for (const auto& option : *list) {
            EXPECT_EQ(undrawable(QString::fromStdString(option.nativeName), menuFont), 0) << option.code;
            EXPECT_EQ(undrawable(QString::fromStdString(option.flag), menuFont), 0) << option.code << " flag";
        }
}

TEST_F(MainWindowDetailsTest, ABadgesExplanationLeavesTheNextClickToWhatWasClicked) {
    QWidget window;
    window.resize(300, 200);
    auto* button = new QPushButton(QStringLiteral("Next"), &window);
    button->setGeometry(10, 120, 100, 30);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPointer<BadgePopover> popover = new BadgePopover(QStringLiteral("Why this badge shows"), &window);
    popover->showBelow(QRect(window.mapToGlobal(QPoint(10, 10)), QSize(40, 16)));
    QApplication::processEvents();
    ASSERT_TRUE(popover && popover->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1) << "the click reached the button";
    QApplication::processEvents();
    EXPECT_TRUE(!popover || !popover->isVisible()) << "and closed the explanation";
}

TEST_F(MainWindowDetailsTest, WithoutAGuardianAgentTheUpdateBadgesDoNotWaitForOne) {
    ContentViewServices services;
    ContentView alone(services);
    EXPECT_EQ(alone.updateContext().guardian, UpdateRecommendationContext::Guardian::disabled)
        << "no agent to wait for: not \"checking\" forever";
    bool ready = false;
    services.guardianReady = [&] { return ready; };
    ContentView watched(services);
    EXPECT_EQ(watched.updateContext().guardian, UpdateRecommendationContext::Guardian::unavailable);
    ready = true;
    EXPECT_EQ(watched.updateContext().guardian, UpdateRecommendationContext::Guardian::ready);
}
