// Small things a person notices in the window: the list header keeps its
// count in sight, the search field shows all of its placeholder and the
// shortcut this desktop uses, every language of the menu can be drawn, a
// badge's explanation leaves the next click alone, the update badges do
// not promise a check that never comes, and rows whose badges wrap at a new
// width never reach into the next row.
#include "apps/model/AppStatus.hpp"
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/support/ShippedLanguages.hpp"
#include "tests/ui/QtVisualOrder.hpp"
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
#include <QListView>
#include <QPushButton>
#include <QRawFont>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>
#include <QTextLayout>

#include <set>
#include <sstream>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class MainWindowDetailsTest : public UiTest {
protected:
    // The window at its first size in each language one can choose (the
    // renderings in other characters left out when asked), in that
    // language's direction.
    template <class Check>
    void forEachLanguagesFirstWindow(bool withoutRenderings, Check check) {
        ShippedLanguages shipped(dir / "shipped.plist");
        for (const auto& option : AppLanguageCatalog::selectableLanguages()) {
            if (withoutRenderings && option.origin == LanguageOrigin::rendering) continue;
            const std::string& language = option.code;
            shipped.setLanguage(language);
            QApplication::setLayoutDirection(
                LanguageManager::shared().layoutDirection() == LayoutDirection::rightToLeft ? Qt::RightToLeft
                                                                                           : Qt::LeftToRight);
            ContentViewServices services;
            ContentView view(services);
            view.state().externalDrivePath = "/Volumes/Moorwick External/Moorwick Library";
            view.render();
            view.resize(1200, 780);
            view.show();
            QApplication::processEvents();
            check(language, view);
        }
    }
};

AppItem app(const std::string& name, const std::string& folder) {
    AppItem a;
    a.name = name + ".app";
    a.path = folder + "/" + name + ".app";
    a.bundlePath = a.path;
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

// The external library of the sample world: one row (an App Store
// application that is not linked) has three badges that take a third line
// in the narrowest pane.
std::vector<AppListEntry> sampleExternalRows() {
    struct Row {
        const char* name;
        const char* status;
        bool store;
    } rows[] = {{"Hidden Player", app_status::linked, false},   {"Relocated Notes", app_status::linked, false},
                {"Store Puzzle", app_status::unlinked, true},    {"Stubbed Maps", app_status::linked, false},
                {"Toolbox Helper", app_status::linked, false},   {"Writer Tools", app_status::linked, false}};
    std::vector<AppListEntry> entries;
    for (size_t i = 0; i < std::size(rows); ++i) {
        AppListEntry e;
        e.id = rows[i].name;
        e.index = static_cast<int>(i);
        e.app.name = rows[i].name;
        e.app.path = std::string("/Volumes/External/Applications/") + rows[i].name + ".app";
        e.app.status = rows[i].status;
        e.app.isAppStoreApp = rows[i].store;
        e.app.size = "16 KB";
        entries.push_back(std::move(e));
    }
    return entries;
}

// Rows that reach into the next one, leave a gap before it, or whose parts
// reach out of their own rectangle, as "row: drawn bottom / next top".
std::string misplacedRows(AppListPane& pane) {
    std::ostringstream out;
    QListView* list = pane.listView();
    const int count = pane.model()->rowCount();
    for (int row = 0; row < count; ++row) {
        const QRect rect = list->visualRect(pane.model()->index(row));
        const auto g = pane.delegate()->geometry(rect, *pane.model()->entry(row));
        const double drawnBottom =
            std::max({g.icon.bottom(), g.badges.bottom(), g.button.isNull() ? 0.0 : g.button.bottom()});
        const int nextTop = row + 1 < count ? list->visualRect(pane.model()->index(row + 1)).top() : rect.bottom() + 1;
        if (drawnBottom > rect.bottom() + 1 || nextTop != rect.bottom() + 1)
            out << pane.model()->entry(row)->id << ": " << drawnBottom << " / " << nextTop << "; ";
    }
    return out.str();
}

}  // namespace

TEST_F(MainWindowDetailsTest, TheHeaderKeepsItsCountInSightAndCountsOneAppAsOne) {
    setLanguage("en");
    ContentViewServices services;
    ContentView view(services);
    const std::string folder = "/Volumes/A Drive With A Rather Long Name/Moorwick Library/Nested/Deeper/Still Deeper";
    view.state().externalDrivePath = folder;
    view.state().externalApps = {app("Notes", folder)};
    view.render();
    view.resize(900, 600);
    view.show();
    QApplication::processEvents();
    AppListPane* pane = view.parts().externalPane;
    EXPECT_EQ(pane->headerCountText().toStdString(), "1 app");
    const QString shown = pane->headerSubtitleShownText();
    EXPECT_TRUE(shown.contains(QStringLiteral("1 app"))) << shown.toStdString() << " (of "
                                                        << pane->headerSubtitleText().toStdString() << ")";
    EXPECT_NE(shown, pane->headerSubtitleText()) << "the folder is the part that gives way";
}

// In Arabic both panes' folders are held left to right as a whole: "/Applications"
// is never drawn "Applications/", what the pane draws (the elided line) included.
TEST_F(MainWindowDetailsTest, ArabicPaneHeadersHoldTheirFoldersLeftToRight) {
    setLanguage("ar");
    ContentViewServices services;
    services.localAppsPath = "/Applications";
    ContentView view(services);
    const std::string folder = "/Volumes/Drive/Moorwick Library";
    view.state().externalDrivePath = folder;
    view.render();
    view.resize(900, 600);
    view.show();
    QApplication::processEvents();
    const std::pair<AppListPane*, QString> panes[] = {{view.parts().localPane, QStringLiteral("/Applications")},
                                                      {view.parts().externalPane, QString::fromStdString(folder)}};
    for (const auto& [pane, path] : panes) {
        for (const QString& line : {pane->headerSubtitleText(), pane->headerSubtitleShownText()}) {
            SCOPED_TRACE(line.toStdString());
            ASSERT_FALSE(line.isEmpty());
            EXPECT_EQ(line.front(), QChar(0x2066));
            if (line == pane->headerSubtitleText())
                EXPECT_TRUE(qtShownInOrder(line, Qt::RightToLeft).contains(path))
                    << qtShownInOrder(line, Qt::RightToLeft).toStdString();
        }
    }
}

// Tab from a pane's list goes on to that pane's own buttons ("Move to
// External" under the local list), not to the other pane first.
TEST_F(MainWindowDetailsTest, TabFromAPanesListReachesItsOwnFooterButtons) {
    setLanguage("en");
    ContentViewServices services;
    ContentView view(services);
    view.state().externalDrivePath = "/Volumes/Drive/Moorwick Library";
    view.render();
    view.resize(900, 600);
    view.show();
    QApplication::processEvents();
    for (AppListPane* pane : {view.parts().localPane, view.parts().externalPane}) {
        ASSERT_TRUE(pane->footerButton(0));
        QWidget* next = pane->listView()->nextInFocusChain();
        while (next && next->focusPolicy() == Qt::NoFocus && next != pane->footerButton(0)) next = next->nextInFocusChain();
        EXPECT_EQ(next, pane->footerButton(0)) << (next ? next->objectName().toStdString() : "none");
    }
}

// Both lists start at one height at the window's first size: a pane title
// that takes more room than it has would push its column header below the
// other's. The renderings too: Braille writes the English titles in cells
// of its own, wider than letters.
TEST_F(MainWindowDetailsTest, BothPanesTitlesFitTheWindowsFirstSizeInEveryLanguage) {
    forEachLanguagesFirstWindow(false, [](const std::string& language, ContentView& view) {
        auto top = [&view](AppListPane* pane) {
            return pane->findChild<QWidget*>("columnHeader")->mapTo(&view, QPoint()).y();
        };
        EXPECT_EQ(top(view.parts().localPane), top(view.parts().externalPane)) << language;
        for (AppListPane* pane : {view.parts().localPane, view.parts().externalPane}) {
            auto* title = pane->findChild<QLabel*>("title");
            EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->width())
                << language << ": " << title->text().toStdString();
        }
    });
}

// At the window's first size each pane's footer buttons stand on one line
// in every language, German's long titles drawn a little smaller rather
// than broken onto a second line, and never shortened. (The renderings in
// other characters, Braille's cells far wider than letters, may break.)
TEST_F(MainWindowDetailsTest, EachPanesFooterButtonsStandOnOneLineInEveryLanguage) {
    forEachLanguagesFirstWindow(true, [](const std::string& language, ContentView& view) {
        for (AppListPane* pane : {view.parts().localPane, view.parts().externalPane}) {
            std::set<int> lines;
            for (int i = 0; pane->footerButton(i) && pane->footerButton(i)->isVisible(); ++i) {
                auto* button = pane->footerButton(i);
                lines.insert(button->geometry().center().y());
                EXPECT_EQ(button->shownTitle(), button->text()) << language << ": " << button->text().toStdString();
            }
            EXPECT_EQ(lines.size(), 1u) << language << ": " << pane->objectName().toStdString();
        }
    });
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
    for (const auto* list : {&AppLanguageCatalog::primaryLanguages(), &AppLanguageCatalog::aiTranslatedLanguages(),
                             &AppLanguageCatalog::renderedLanguages()})
        for (const auto& option : *list) {
            EXPECT_EQ(undrawable(QString::fromStdString(option.menuName()), menuFont), 0) << option.code;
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
    EXPECT_EQ(alone.lists().updateContext().guardian, UpdateRecommendationContext::Guardian::disabled)
        << "no agent to wait for: not \"checking\" forever";
    bool ready = false;
    services.guardianReady = [&] { return ready; };
    ContentView watched(services);
    EXPECT_EQ(watched.lists().updateContext().guardian, UpdateRecommendationContext::Guardian::unavailable);
    ready = true;
    EXPECT_EQ(watched.lists().updateContext().guardian, UpdateRecommendationContext::Guardian::ready);
}

TEST_F(MainWindowDetailsTest, RowsFollowEveryChangeOfTheListsWidth) {
    struct Case {
        const char* what;
        QSize from, to;
    } cases[] = {
        // Within one limit of the names' lines, so nothing else asks for a layout.
        {"narrowed", {410, 900}, {330, 900}},
        {"widened", {330, 900}, {410, 900}},
    };
    setLanguage("en");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppListPane pane("external", false, {});
        pane.setBody(AppListPane::Body::list);
        pane.resize(c.from);
        pane.show();
        pane.setEntries(sampleExternalRows(), {});
        ASSERT_TRUE(waitUntil([&] { return misplacedRows(pane).empty(); })) << misplacedRows(pane);
        pane.resize(c.to);
        EXPECT_TRUE(waitUntil([&] { return misplacedRows(pane).empty(); })) << misplacedRows(pane);
    }
}

TEST_F(MainWindowDetailsTest, AtTheWindowsSmallestSizeNoRowReachesIntoTheNext) {
    setLanguage("en");
    ContentViewServices services;
    ContentView view(services);
    const std::string folder = "/Volumes/Moorwick External";
    view.state().externalDrivePath = folder;
    for (const auto& row : sampleExternalRows()) {
        AppItem item = row.app;
        item.path = folder + "/" + item.name + ".app";
        view.state().externalApps.push_back(item);
    }
    view.render();
    view.resize(1200, 780);
    view.show();
    AppListPane* pane = view.parts().externalPane;
    ASSERT_TRUE(waitUntil([&] { return pane->model()->rowCount() == 6 && misplacedRows(*pane).empty(); }))
        << misplacedRows(*pane);
    // Made smaller by its corner, as a person does: through every size on the way.
    for (int step = 0; step <= 27; ++step) {
        view.resize(1200 - step * 10, 780 - step * 6);
        QApplication::processEvents();
    }
    ASSERT_EQ(view.size(), view.minimumSize());
    ASSERT_TRUE(waitUntil([&] { return pane->listView()->verticalScrollBar()->isVisible(); }));
    EXPECT_TRUE(waitUntil([&] { return misplacedRows(*pane).empty(); })) << misplacedRows(*pane);
}
