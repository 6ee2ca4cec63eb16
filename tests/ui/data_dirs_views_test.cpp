// The data screen's views offscreen and the sheet of retained copies as a
// model: what stands in each tab's content area, the toolbar of each sub-tab,
// the page in the main window's stack, and what each retained copy offers
// and does (a decision recorded, an old copy shown in the file browser and
// never opened).
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "data/model/DataDirStatus.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "tests/support/AppStoreInstallProbe.hpp"
#include "tests/ui/DataDirsFixture.hpp"
#include "ui/data-directories/AppDataPane.hpp"
#include "ui/data-directories/CleanupResolutionModel.hpp"
#include "ui/data-directories/CleanupResolutionSheet.hpp"
#include "ui/data-directories/DataDirsView.hpp"
#include "ui/data-directories/DataDirsWidgets.hpp"
#include "ui/data-directories/ToolDirsPane.hpp"
#include "ui/data-browser/DataDirRowView.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/kit/AppPopoverButton.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/DataDirsPage.hpp"
#include "ui/main-window/PageToolbar.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <chrono>
#include <future>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Content = AppDataPane::Content;
using Kind = CleanupResolutionModel::ButtonKind;
using Disposition = DataTransferRecord::CleanupDisposition;

// The name is what follows the last slash, so "/x" gives "x"; a path without a slash is kept
// whole, since npos + 1 wraps round to 0. The size is not zero on purpose: the tool tab hides a
// row of zero bytes under its starting filters, and a test that wants this sets sizeBytes to 0
// afterwards.
DataDirItem row(const std::string& path, const std::string& status = DataDirStatus::local) {
    DataDirItem item;
    item.name = path.substr(path.find_last_of('/') + 1);
    item.path = path;
    item.status = status;
    item.isMigratable = true;
    item.sizeBytes = 100;
    item.size = "100 bytes";
    return item;
}

// All records made here share the application and both paths, so a test tells them apart by id or
// changes a path itself. `switched` picks the phase alone: true gives awaitingUserVerification,
// false preparing, and with preparing a copy is offered neither Kind::open nor Kind::keep.
DataTransferRecord transfer(const std::string& id, std::optional<Disposition> disposition, bool switched) {
    DataTransferRecord r;
    r.operationID = id;
    r.appName = "Inkwell";
    r.originalPath = worldHome + "/Library/Application Support/Inkwell";
    r.backupPath = "/Volumes/Ext/.moorwick-old/Inkwell";
    r.cleanupDisposition = disposition;
    r.phase = switched ? DataTransferRecord::Phase::awaitingUserVerification : DataTransferRecord::Phase::preparing;
    return r;
}

// Keeps the order of the buttons, so a comparison with an expected list checks their sequence as
// well as which ones are there.
std::vector<Kind> kinds(const CleanupResolutionModel::TransferRow& row) {
    std::vector<Kind> out;
    for (const auto& b : row.buttons) out.push_back(b.kind);
    return out;
}

// Runs the work at once, on the calling thread.
CleanupResolutionModel::Services immediate(CleanupResolutionModel::Services s) {
    // With work and follow-up both done before `run` returns, a test can read the model's result
    // on the line after the press, with no waiting. The follow-up comes second because it reports
    // what the work left behind; an exception that escaped `work` would skip it and reach the
    // caller.
    s.run = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    // Filled in only where the test gave no answer of its own, so the test of an administrator's
    // copy keeps its `true`.
    if (!s.requiresAdministrator) s.requiresAdministrator = [](const DataTransferRecord&) { return false; };
    return s;
}

// Joins the fixture's fake services to a real ContentView, for the tests that need the page inside
// its window. Tests of a single pane make the pane directly over the fixture's screen instead.
class DataDirsViews : public DataDirsFixture {
protected:
    // The window's services with its data page built over this fixture's
    // services; `page` names the page once the window has built it.
    ContentViewServices windowServices(DataDirsPage*& page) {
        ContentViewServices s;
        s.taskCenter = center.get();
        s.operationState = &operations;
        s.defaults = defaults.get();
        // The page is made when the window calls this, not here, so `page` keeps its old value
        // until the data tab is opened. The lambda holds a reference to the caller's pointer: that
        // variable has to outlive every window made from these services, and each new window that
        // builds its page overwrites it.
        s.pages[MainTab::dataDirs] = [this, &page](ContentView& w, QWidget* parent) -> QWidget* {
            page = new DataDirsPage(w, services(), {}, parent);
            return page;
        };
        return s;
    }
};

}  // namespace

TEST(AppDataPaneContent, TheFirstCaseThatAppliesStandsInTheContentArea) {
    DataDirsState s;
    AppItem app;
    app.path = "/Applications/Inkwell.app";
    // `sorted` goes to contentFor as its second argument and decides between two cases with the
    // same library item: true gives the browser, false gives noMatch. `what` names the failing
    // case in the test's output.
    struct Case {
        const char* what;
        std::function<void(DataDirsState&)> change;
        bool sorted;
        Content expected;
    };
    const Case cases[] = {
        {"no application", [](DataDirsState&) {}, false, Content::noApp},
        {"permission", [&](DataDirsState& t) { t.selectedApp = app; t.appDataPermissionIncomplete = true; }, false,
         Content::permission},
        {"scanning, nothing yet", [&](DataDirsState& t) { t.selectedApp = app; t.isScanning = true; }, false, Content::loading},
        {"rescanning keeps the browser", [&](DataDirsState& t) {
             // The same flag as in the case before, but with an item already listed: a scan shows
             // the loading state only while there is nothing to keep on screen.
             t.selectedApp = app;
             t.isScanning = true;
             t.libraryItems = {row("/x")};
         }, true, Content::browser},
        {"all filtered away", [&](DataDirsState& t) { t.selectedApp = app; t.libraryItems = {row("/x")}; }, false, Content::noMatch},
        {"identity", [&](DataDirsState& t) { t.selectedApp = app; t.libraryIdentityIssue = AppIdentityIssue{}; }, false,
         Content::identity},
        {"a paused mount is no failure", [&](DataDirsState& t) {
             t.selectedApp = app;
             t.libraryReadIssues = {DataDirReadIssue("/x", false, "paused", true)};
         }, false, Content::none},
        {"unreadable", [&](DataDirsState& t) {
             t.selectedApp = app;
             t.libraryReadIssues = {DataDirReadIssue("/x", true, "denied", false)};
         }, false, Content::unreadable},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the default state, so what one case sets cannot
        // decide the next.
        DataDirsState t = s;
        c.change(t);
        EXPECT_EQ(AppDataPane::contentFor(t, c.sorted), c.expected) << c.what;
    }
}

TEST_F(DataDirsViews, TheToolTabShowsItsLoadingEmptyAndListedStates) {
    auto& screen = makeScreen();
    screen.setSelectedTab(DataDirsTab::toolDirs);
    ToolDirsPane pane(screen);
    auto& s = screen.state();
    // The state is written by hand and the pane shows it only at the next refresh(), so each step
    // below is a change to the state, a refresh and then the checks.
    s.dotFolderItems.clear();
    s.isScanning = true;
    pane.refresh();
    EXPECT_EQ(pane.content(), ToolDirsPane::Content::loading);
    EXPECT_FALSE(pane.statsBar()->isVisibleTo(&pane)) << "no statistics while nothing is listed";
    s.isScanning = false;
    pane.refresh();
    EXPECT_EQ(pane.content(), ToolDirsPane::Content::noFolders);
    EXPECT_EQ(pane.emptyState()->text().toStdString(), "未发现已知工具目录");
    // A folder of zero bytes is in the state but is filtered out of the list. That has to read as
    // noMatch and not as noFolders, because the statistics bar must stay for the user to change
    // the filter.
    DataDirItem empty = row(worldHome + "/.cargo/registry");
    empty.sizeBytes = 0;
    s.dotFolderItems = {empty};
    pane.refresh();
    EXPECT_EQ(pane.content(), ToolDirsPane::Content::noMatch) << "the chips stay to switch it back";
    EXPECT_TRUE(pane.statsBar()->isVisibleTo(&pane));
    // The state now holds two folders, 0 and 100 bytes, and just the second gets a row: hence the
    // content is the list and the count of rows is 1.
    s.dotFolderItems.push_back(row(worldHome + "/.npm"));
    pane.refresh();
    EXPECT_EQ(pane.content(), ToolDirsPane::Content::list);
    ASSERT_EQ(pane.rows().size(), 1u);
    EXPECT_TRUE(pane.row(worldHome + "/.npm"));
}

TEST_F(DataDirsViews, ARowWhoseChoiceIsPreparedShowsItIsBusyUntilItsSheetTakesOver) {
    // The destination's check asks the disk tool, which may take seconds: here it waits for the test.
    std::promise<void> answer;
    // Shared, because the probe below is a copyable function that holds its own copy of the future
    // and may wait on it more than once. If an assertion leaves the test early, the promise's
    // destruction makes the future ready too, so a waiting worker is released and does not sit out
    // the 60 seconds.
    std::shared_future<void> answered = answer.get_future().share();
    auto services = this->services();
    // Blocks the thread that asks until the test calls set_value(). After 60 seconds without an
    // answer it returns false, as for a path that does not exist, so a stuck test fails instead of
    // hanging.
    services.preflightProbe.pathExists = [answered](const std::string&) {
        return answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    };
    // Fixed answers for the destination's disk, the same for any path, with far more room than the
    // 100 bytes of the row. Once released, the check can thus run through to its request without
    // touching a real disk.
    services.preflightProbe.volumeInfo = [](const std::string&) -> std::optional<DiskUtility::VolumeInfo> {
        DiskUtility::VolumeInfo apfs;
        apfs.filesystemType = "apfs";
        apfs.apfsContainerReference = "disk5";
        return apfs;
    };
    services.preflightProbe.availableCapacity = [](const std::string&) { return std::optional<int64_t>(1'000'000'000); };
    auto& screen = makeScreen(services);
    screen.setSelectedTab(DataDirsTab::toolDirs);
    drain();  // the tab's own scan, which would replace the rows below
    ToolDirsPane pane(screen);
    const DataDirItem conda = row(worldHome + "/.conda");
    const DataDirItem npm = row(worldHome + "/.npm");
    screen.state().dotFolderItems = {conda, npm};
    screen.state().isScanning = false;
    pane.refresh();
    // Looks the row up anew at each use, so no pointer to a row's view is held across a refresh.
    // It gives null for a row that is not shown, which is why both rows are asserted before
    // anything is read from them.
    auto buttonsOf = [&](const DataDirItem& item) {
        DataDirRowView* shown = pane.row(item.id());
        return shown ? shown->operationButtons() : nullptr;
    };
    // Counts the enabled buttons, as each bool adds 0 or 1. Zero means that nothing on the row can
    // be pressed.
    auto pressable = [](DataDirOperationButtons* buttons) {
        int enabled = 0;
        for (auto* button : buttons->buttons()) enabled += button->isEnabled();
        return enabled;
    };
    ASSERT_TRUE(buttonsOf(conda) && buttonsOf(npm));
    ASSERT_GT(pressable(buttonsOf(conda)), 0);
    EXPECT_FALSE(buttonsOf(conda)->preparingIndicator()->isVisibleTo(buttonsOf(conda)));

    // This has to return while the probe is still waiting, since the same thread releases the
    // probe further down. The refresh after it is what carries the pending check from the state to
    // the row's buttons.
    screen.volumes().checkMountMigrationDestination(conda, std::string("/Volumes/Ext"));
    pane.refresh();
    EXPECT_TRUE(buttonsOf(conda)->isPreparing());
    EXPECT_EQ(pressable(buttonsOf(conda)), 0) << "the choice cannot be made a second time meanwhile";
    EXPECT_TRUE(buttonsOf(conda)->preparingIndicator()->isVisibleTo(buttonsOf(conda)));
    EXPECT_FALSE(buttonsOf(npm)->isPreparing()) << "only the row the choice was made on";
    EXPECT_GT(pressable(buttonsOf(npm)), 0);

    answer.set_value();
    // The result comes from another thread at a time of its own, so the test waits for the request
    // in the state and refreshes only then; an earlier refresh could still find the row preparing.
    ASSERT_TRUE(settle([&] { return screen.state().mountMigrationRequest.has_value(); }));
    pane.refresh();
    EXPECT_FALSE(buttonsOf(conda)->isPreparing()) << "the guidance sheet is the sign of life now";
    EXPECT_GT(pressable(buttonsOf(conda)), 0);
    EXPECT_FALSE(buttonsOf(conda)->preparingIndicator()->isVisibleTo(buttonsOf(conda)));
    drain();
}

TEST_F(DataDirsViews, TheDataPageIsBuiltOnceItsTabIsChosenAndBringsTheToolbarOfItsSubTab) {
    AppOperationState windowOperations{NotificationCenter::defaultCenter()};
    ContentViewServices s;
    s.taskCenter = center.get();
    s.operationState = &operations;
    s.defaults = defaults.get();
    DataDirsPage* page = nullptr;
    // Counts the calls of the page's factory, which is written out here for that reason instead of
    // taken from windowServices(). It must still be 1 after the window has gone to another page
    // and come back.
    int built = 0;
    s.pages[MainTab::dataDirs] = [&](ContentView& w, QWidget* parent) -> QWidget* {
        ++built;
        page = new DataDirsPage(w, services(), {}, parent);
        return page;
    };
    ContentView window(s);
    EXPECT_FALSE(window.parts().pages[MainTab::dataDirs]) << "not before the data tab is chosen";
    // One call chooses the main tab and the sub-tab under it. As the data tab has not been opened
    // before, it also builds the page, which the next assertion relies on.
    window.selectDataDirsTab(DataDirsTab::toolDirs);
    ASSERT_TRUE(page);
    EXPECT_FALSE(window.parts().pageToolbar->isVisibleTo(&window)) << "the data page brings its own bar";
    EXPECT_EQ(page->searchField()->lineEdit()->placeholderText().toStdString(), "搜索目录或路径…");
    EXPECT_FALSE(page->sortMenu()->isVisibleTo(page));
    window.selectDataDirsTab(DataDirsTab::appDirs);
    EXPECT_EQ(page->searchField()->lineEdit()->placeholderText().toStdString(), "搜索应用...");
    EXPECT_TRUE(page->sortMenu()->isVisibleTo(page));
    EXPECT_FALSE(page->selectedAppName()->isVisibleTo(page)) << "no application chosen";
    // The flag is set directly, with no scan behind it, and sync() passes it on to the bar. While
    // it is set the refresh button shows its activity and cannot be pressed, so a second scan
    // cannot be started from it.
    page->screen().state().isScanning = true;
    page->sync();
    EXPECT_TRUE(page->refreshButton()->isRefreshing());
    EXPECT_FALSE(page->refreshButton()->isEnabled());
    page->screen().state().isScanning = false;

    // Another page and back: the same screen, its state kept.
    window.selectTab(MainTab::apps);
    // Leaving the tab marks the screen as not visible but keeps the page, so the pointer is still
    // good here and the same screen becomes visible again on return.
    EXPECT_FALSE(page->screen().state().isVisible);
    window.selectDataDirsTab(DataDirsTab::appDirs);
    EXPECT_EQ(built, 1);
    EXPECT_TRUE(page->screen().state().isVisible);
    // A folder entry of the applications list is no application with data of its own: a list
    // holding one folder and nothing else comes out empty.
    EXPECT_EQ(DataDirsPage::dataDirsApps({[] {
                                              AppItem folder;
                                              folder.isFolder = true;
                                              return folder;
                                          }()})
                  .size(),
              0u);
}

// The down arrow in a page's search field goes on into the page's list of
// applications, on the applications page and on the data page alike.
TEST_F(DataDirsViews, TheDownArrowInEitherPagesSearchFieldReachesItsApplicationList) {
    DataDirsPage* page = nullptr;
    ContentViewServices s = windowServices(page);
    ContentView window(s);
    window.resize(1200, 780);
    window.state().localApps = {makeApp("Inkwell", "com.example.inkwell"), makeApp("Penwell", "com.example.penwell")};
    window.render();
    window.show();
    window.activateWindow();
    // Qt gives the keyboard focus to a widget only in the active window, so hasFocus() and
    // focusWidget() below would fail for the wrong reason without this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Each pair names a page's search field and its list, as functions and not as widgets, because
    // the data page does not exist until the second pair's first function opens its tab. So the
    // field must be asked for before the list, and the applications page must come first, while
    // the window still shows it.
    const std::function<QWidget*()> pages[][2] = {
        {[&]() -> QWidget* { return window.parts().searchField->lineEdit(); },
         [&]() -> QWidget* { return window.parts().localPane->listView(); }},
        {[&]() -> QWidget* {
             window.selectDataDirsTab(DataDirsTab::appDirs);
             page->view()->appDataPane()->refresh();
             return page->searchField()->lineEdit();
         },
         [&]() -> QWidget* { return page->view()->appDataPane()->appList(); }},
    };
    for (const auto& [field, list] : pages) {
        QWidget* search = field();
        search->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(search->hasFocus());
        QTest::keyClick(search, Qt::Key_Down);
        // The list is asked for after the key press, and focusWidget() is compared with that very
        // widget: focus that had merely left the field for something else would fail as well.
        EXPECT_EQ(QApplication::focusWidget(), list()) << "the down arrow stayed in the search field";
    }
    page->screen().waitForWorkers();
}

// A language switch makes the window's content anew, its data page with it:
// the application chosen there is chosen again, as the lists' choices are,
// and the page's bar names it.
TEST_F(DataDirsViews, ALanguageSwitchKeepsTheApplicationChosenOnTheDataPage) {
    const AppItem inkwell = makeApp("Inkwell", "com.example.inkwell");
    const AppItem penwell = makeApp("Penwell", "com.example.penwell");
    DataDirsPage* page = nullptr;
    ContentViewServices s = windowServices(page);
    auto before = std::make_unique<ContentView>(s);
    before->state().localApps = {inkwell, penwell};
    before->selectDataDirsTab(DataDirsTab::appDirs);
    ASSERT_TRUE(page);
    page->view()->appDataPane()->clickApp(penwell.id());
    ASSERT_TRUE(page->screen().state().selectedApp);
    ASSERT_EQ(page->screen().state().selectedApp->path, penwell.path);
    // Away on the applications page when the language changes: the page is made again once it is opened.
    for (const MainTab shown : {MainTab::dataDirs, MainTab::apps}) {
        before->selectTab(shown);
        // The order matters: the memory is taken while the old window still exists, and `page` is
        // cleared before that window goes, as the pointer would dangle. With it cleared, a
        // non-null `page` later on can only be the new window's page.
        const auto memory = before->memoryForLanguageSwitch();
        page = nullptr;
        before.reset();
        auto after = std::make_unique<ContentView>(s);
        after->appearInNewLanguage(memory);
        if (shown == MainTab::apps) {
            EXPECT_FALSE(page) << "no data page before it is opened again";
            // In this round the old window was left on the applications page, so the memory has to
            // last beyond appearInNewLanguage() until the data page is built here.
            after->selectTab(MainTab::dataDirs);
        }
        ASSERT_TRUE(page);
        const auto& chosen = page->screen().state().selectedApp;
        ASSERT_TRUE(chosen) << "no application chosen after the switch (from " << int(shown) << ")";
        EXPECT_EQ(chosen->path, penwell.path);
        EXPECT_TRUE(page->selectedAppName()->isVisibleTo(page));
        EXPECT_EQ(page->selectedAppName()->text().toStdString(), penwell.displayName());
        // The page's workers have to be done before the next round destroys this window, and
        // before the last window goes at the end of the test.
        page->screen().waitForWorkers();
        before = std::move(after);
    }
}

// The data page asks for a place first; the folder chosen there makes the
// window offer its App Store guidance, and the move is asked for again with
// its place: one question is up at a time, the move's once the guidance has
// been answered.
TEST_F(DataDirsViews, AFolderChosenFromTheDataPagesPromptBringsTheQuestionsThatFollowOneAtATime) {
    const std::string drive = worldHome + "/Chosen";
    makeDirectories(drive);
    AppStoreExternalInstallSettings store(*defaults, test::storeInstallingOntoNoOtherDisk(), true);
    DataDirsPage* page = nullptr;
    ContentViewServices s = windowServices(page);
    s.appStoreInstall = &store;
    // Stands in for the system's folder dialog and answers at once with the directory made above,
    // which exists by the time it is chosen.
    s.chooseFolder = [&](const std::string&) { return std::optional<std::string>(drive); };
    ContentView window(s);
    window.resize(1100, 700);
    window.show();
    window.selectDataDirsTab(DataDirsTab::toolDirs);
    ASSERT_TRUE(page);
    DataDirItem tool;
    tool.name = ".inkwell";
    tool.path = worldHome + "/.inkwell";
    tool.type = DataDirType::dotFolder;
    tool.isMigratable = true;
    put(tool.path + "/notes.txt", "n");
    // Counts the visible warning sheets anywhere below the window. findChildren() searches all
    // levels, so this takes in both the page's host and the window's host, which do not count for
    // each other.
    auto sheetsUp = [&] {
        int up = 0;
        for (QDialog* d : window.findChildren<QDialog*>(QStringLiteral("WarningSheetDialog"))) up += d->isVisible();
        return up;
    };
    WarningSheetHost* pageSheet = page->view()->requestSheet();
    WarningSheetHost* guidance = window.parts().guidanceSheet;

    page->screen().actions().askMigrate(tool);
    ASSERT_TRUE(settle([&] { return pageSheet->sheetView() != nullptr; })) << "no prompt for a place";
    // A reference into the sheet that is up now. It is read before the click below and must not be
    // used after it, since answering takes that sheet away.
    const auto& prompt = pageSheet->sheetView()->model().request();
    ASSERT_EQ(prompt.title, "先选择外部存储");
    QTest::mouseClick(pageSheet->sheetView()->actionButton(0), Qt::LeftButton);
    // The limit of one sheet is checked at each poll, not just at the end, so two questions that
    // were up together for a moment are caught too. The wait ends once the guidance is shown and
    // the move's request sits in its host, waiting.
    ASSERT_TRUE(settle([&] {
        EXPECT_LE(sheetsUp(), 1) << "two questions up at once";
        return guidance->sheetView() && page->screen().state().confirmRequest && pageSheet->request();
    })) << "the guidance and the move's question";
    // Given time to show, the move's question still waits.
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(sheetsUp(), 1);
    // A host can hold a request without a sheet: request() was set above, while sheet() stays null
    // until the guidance has been answered.
    EXPECT_FALSE(pageSheet->sheet()) << "the move's question is not put over the guidance";
    EXPECT_EQ(page->screen().state().confirmRequest->title, "迁移数据目录");

    QTest::mouseClick(guidance->sheetView()->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return pageSheet->sheetView() != nullptr; })) << "the move's question never came";
    EXPECT_EQ(pageSheet->sheetView()->model().request().title, "迁移数据目录");
    EXPECT_EQ(sheetsUp(), 1);
    QTest::mouseClick(pageSheet->sheetView()->cancelButton(), Qt::LeftButton);
    page->screen().waitForWorkers();
}

TEST_F(DataDirsViews, TheApplicationListExplainsTheReSignedSealAndElsewhereTheSizes) {
    auto& screen = makeScreen();
    AppItem app;
    app.name = "Inkwell.app";
    app.path = "/Applications/Inkwell.app";
    app.isResigned = true;
    screen.state().localApps = {app};
    // The summaries are kept by the application's id, and the 2,000,000 bytes given here are the
    // figure looked for in the help below.
    screen.state().appDataSizeSummaries[app.id()] = {2'000'000, 0, false, false, false};
    AppDataPane pane(screen, defaults.get());
    pane.resize(900, 500);
    pane.refresh();
    pane.show();
    QListView* list = pane.appList();
    const QRect rect = list->visualRect(list->model()->index(0, 0));
    ASSERT_FALSE(rect.isEmpty());
    // What the help shows along the name's line, left to right.
    std::set<std::string> shown;
    // Asks for help at every second pixel by sending the event straight to the viewport, with no
    // real pointer and no hover delay. The texts go into a set because neighbouring points repeat
    // them: the test needs the seal's text and the size to turn up somewhere, and does not fix the
    // pixel where one gives way to the other.
    for (int x = rect.left(); x < rect.right(); x += 2) {
        QToolTip::hideText();
        const QPoint at(x, rect.top() + 22);
        QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &help);
        // The tip is shown as written, in markup that says so.
        QTextDocument tip;
        tip.setHtml(QToolTip::text());
        shown.insert(tip.toPlainText().toStdString());
    }
    QToolTip::hideText();
    EXPECT_TRUE(shown.count("此应用已被 Ad-hoc 重签名")) << "the seal after the name";
    EXPECT_TRUE(shown.count(LocalizedByteCountFormatter::string(2'000'000))) << "the size elsewhere on the row";
}

TEST_F(DataDirsViews, TheArrowKeysChooseTheNextApplicationSpaceTheFocusedOneAndFocusStartsFromTheChosenOne) {
    auto& screen = makeScreen();
    screen.state().localApps = {makeApp("Inkwell", "com.example.inkwell"), makeApp("Penwell", "com.example.penwell"),
                                makeApp("Quill", "com.example.quill")};
    AppDataPane pane(screen, defaults.get());
    pane.resize(900, 500);
    pane.refresh();
    pane.show();
    pane.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&pane));
    QListView* list = pane.appList();
    // Reads the id from the model by row, so the test follows the order the list really has and
    // does not depend on the order in which the applications were put into the state.
    const auto idAt = [&](int row) {
        return list->model()->index(row, 0).data(AppDataAppListModel::idRole).toString().toStdString();
    };
    const auto chosen = [&] { return screen.state().selectedApp ? screen.state().selectedApp->id() : std::string(); };

    // Focus arriving on the list chooses nothing by itself.
    list->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(chosen(), "");
    QTest::keyClick(list, Qt::Key_Space);
    ASSERT_TRUE(list->currentIndex().isValid());
    EXPECT_EQ(chosen(), idAt(list->currentIndex().row())) << "Space chooses the focused row";

    // Moves the choice to row 1 by a click, so that the chosen row and the row where focus first
    // landed can differ. From there Down must give row 2, and the two Ups after it rows 1 and 0.
    pane.clickApp(idAt(1));
    pane.refresh();
    ASSERT_EQ(chosen(), idAt(1));
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(chosen(), idAt(2)) << "down from the chosen row, not from where focus first landed";
    pane.refresh();
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(chosen(), idAt(0));
}

TEST_F(DataDirsViews, TheSheetOfRetainedCopiesShowsThoseOfTheRestoredFoldersAndRetriesOneOnceItHasClosed) {
    std::vector<std::optional<std::string>> passes;
    auto s = services();
    // Replaces the real maintenance with a record of which operation each pass was asked for. The
    // job fills `passes`, so it is read only once that job has finished.
    s.runMaintenance = [&](const std::optional<std::string>& id) {
        passes.push_back(id);
        return std::vector<std::string>{};
    };
    s.runningApplications = [] { return std::vector<workspace::RunningApplication>{}; };
    DataDirsView::Presentation presentation;
    presentation.cleanup = immediate({});
    DataDirsView view({}, s, false, presentation);
    view.resize(900, 600);
    view.show();
    auto& state = view.screen().state();
    const auto restored = transfer("5B0C1D2E-0000-4000-8000-000000000001", std::nullopt, true);
    auto elsewhere = transfer("5B0C1D2E-0000-4000-8000-000000000002", std::nullopt, true);
    elsewhere.originalPath = worldHome + "/Library/Caches/Inkwell";
    // A copy of the restored record with the same original path, so the folder alone would let it
    // in. What keeps it out is retainedCopyRemovedAt being set, whereas `elsewhere` is kept out by
    // its path: of three records one is left.
    auto removed = restored;
    removed.operationID = "5B0C1D2E-0000-4000-8000-000000000003";
    removed.retainedCopyRemovedAt = plist::Date{std::chrono::microseconds{1}};
    state.dataTransfers = {restored, elsewhere, removed};
    state.cleanupResolution = CleanupResolution::restored({restored.originalPath});
    view.refresh();
    CleanupResolutionDialog* dialog = view.cleanupSheet();
    ASSERT_TRUE(dialog);
    CleanupResolutionSheet* sheet = dialog->sheet();
    EXPECT_EQ(sheet->model().inputs().title, "已还原到本地");
    ASSERT_EQ(sheet->model().inputs().transfers.size(), 1u) << "only the restored folder's copy that still exists";
    EXPECT_EQ(sheet->model().inputs().transfers[0].operationID, restored.operationID);
    EXPECT_FALSE(sheet->retryAllButton()->isVisibleTo(sheet)) << "no retry of everything from here";

    QPushButton* retry = sheet->button(restored.operationID, Kind::retry);
    ASSERT_TRUE(retry);
    retry->click();
    // The click leads to the sheet being closed, so `dialog`, `sheet` and `retry` must not be used
    // from here on. `state` belongs to the view's screen and stays good.
    ASSERT_TRUE(waitUntil([&] { return !view.cleanupSheet() && !state.cleanupResolution; })) << "the sheet closes first";
    ASSERT_TRUE(waitUntil([&] { return jobFinished(onlyJob()); }));
    EXPECT_EQ(onlyJob()->title(), "继续处理");
    // Exactly one pass, and for this record's id: a pass without an id, or a second one, would
    // make the lists differ.
    EXPECT_EQ(passes, std::vector<std::optional<std::string>>{restored.operationID});
}

// The sheet's button for a record that cannot be read asks first; only the
// confirmation forgets the record, which then leaves the sheet.
TEST_F(DataDirsViews, TheSheetAsksBeforeARecordThatCannotBeReadIsForgotten) {
    const UnreadableDataTransfer record{"0D5A6C1E-0000-4000-8000-0000000000E1", "Inkwell",
                                        worldHome + "/Library/Application Support/Inkwell",
                                        dir / "support/container-mounts.plist", posixError(EBADMSG),
                                        plist::Value("damaged")};
    CleanupResolutionModel::Inputs in;
    in.unreadableRecords = {record};
    std::vector<UnreadableDataTransfer> forgotten;
    CleanupResolutionModel::Services s;
    s.forget = [&](const UnreadableDataTransfer& expected) { forgotten.push_back(expected); };
    CleanupResolutionSheet sheet(CleanupResolutionModel::make(in, immediate(s)), {});
    auto* forget = sheet.findChild<QPushButton*>("forgetRecord");
    ASSERT_NE(forget, nullptr);
    QTest::mouseClick(forget, Qt::LeftButton);
    // The question is held by the sheet's own host, and it can be read and answered there although
    // the sheet itself was not shown in this test.
    ASSERT_TRUE(sheet.keepSheet()->request()) << "forgotten without a question";
    EXPECT_EQ(sheet.keepSheet()->request()->title, localized("忘记这条无法读取的记录？"));
    EXPECT_TRUE(forgotten.empty());
    // A copy, because answering may replace or clear the host's request, and the handler must not
    // be destroyed while it is running.
    WarningSheetRequest question = *sheet.keepSheet()->request();
    question.actions.front().handler();
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(forgotten[0], record);
    // The list is checked after the pending events have run, so an update that the handler only
    // queued counts as well.
    QApplication::processEvents();
    EXPECT_TRUE(sheet.model().isEmpty()) << "a forgotten record is still listed";
}

TEST(CleanupResolutionRows, EachRetainedCopyOffersWhatItsStateAllows) {
    auto model = CleanupResolutionModel::make({}, immediate({}));
    struct Case {
        std::optional<Disposition> disposition;
        bool switched;
        std::vector<Kind> buttons;
        std::optional<std::string> badge;
        bool statusText;
    };
    // Retry is offered in each case. A copy that was not switched loses open and keep; a deferred
    // one loses defer; a kept one loses keep and defer, and with them its status text. So keep
    // with `switched` false is left with retry alone.
    const Case cases[] = {
        {std::nullopt, true, {Kind::retry, Kind::open, Kind::keep, Kind::defer}, std::nullopt, true},
        {Disposition::deferred, true, {Kind::retry, Kind::open, Kind::keep}, "已暂停自动处理", true},
        {Disposition::keep, true, {Kind::retry, Kind::open}, "已保留旧副本", false},
        {Disposition::keep, false, {Kind::retry}, "已保留旧副本", false},
        {std::nullopt, false, {Kind::retry, Kind::defer}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto r = model->row(transfer("A", c.disposition, c.switched));
        EXPECT_EQ(kinds(r), c.buttons);
        EXPECT_EQ(r.badge, c.badge);
        EXPECT_EQ(r.statusText.has_value(), c.statusText);
    }
    EXPECT_EQ(model->row(transfer("A", Disposition::keep, true)).buttons.front().title, "重新尝试清理");

    // An administrator's copy: the note once, even when the reason repeats it.
    CleanupResolutionModel::Services admin;
    admin.requiresAdministrator = [](const DataTransferRecord&) { return true; };
    auto adminModel = CleanupResolutionModel::make({}, immediate(admin));
    auto record = transfer("B", std::nullopt, true);
    EXPECT_EQ(adminModel->row(record).buttons.front().title, "授权清理旧副本");
    EXPECT_TRUE(adminModel->row(record).administratorNote);
    // The reason now carries the administrator's explanation itself, so the separate note is
    // dropped. Before this line the record had no such reason and the note was shown.
    record.recoverableReason = "旧副本由管理员（root）拥有，需要授权后才能清理。当前数据未受影响。";
    EXPECT_FALSE(adminModel->row(record).administratorNote);

    // Retry-all needs more than transfers.
    CleanupResolutionModel::Inputs in;
    // A retained copy and a callback for retrying everything are not yet enough for the button.
    // The same inputs with one pending cleanup added are, so it is the cleanup that makes the
    // difference.
    in.transfers = {transfer("C", std::nullopt, true)};
    in.onRetryAll = [] {};
    EXPECT_FALSE(CleanupResolutionModel::make(in, immediate({}))->showsRetryAll());
    in.pendingCleanups.push_back({});
    EXPECT_TRUE(CleanupResolutionModel::make(in, immediate({}))->showsRetryAll());
    DataTransferMaterial material;
    material.originalPath = "/b";
    // From these four, "/b" goes because it is the original path, the second "/c" because it is a
    // repeat, and the rest is sorted: "/a", "/c".
    material.paths = {"/c", "/b", "/a", "/c"};
    EXPECT_EQ(CleanupResolutionModel::otherPaths(material), (std::vector<std::string>{"/a", "/c"}));
}

TEST(CleanupResolutionActions, DecisionsExpectWhatTheLastStoredAndOldCopiesAreOnlyShown) {
    // Each entry pairs the decision with the disposition of the record handed over as expected,
    // which shows what the model believed was stored at that moment.
    std::vector<std::pair<Disposition, std::optional<Disposition>>> decided;
    std::vector<std::string> revealed;
    bool failDecision = false;
    CleanupResolutionModel::Services s;
    s.decide = [&](Disposition d, const DataTransferRecord& expected) {
        // Throws before anything is noted, so a failed decision leaves `decided` as it was.
        if (failDecision) throw Error("Test", 1, "其他操作正在进行，请稍后重试。");
        decided.emplace_back(d, expected.cleanupDisposition);
    };
    s.retainedPath = [](const DataTransferRecord& r) -> std::string {
        // A thrown error stands for a copy that cannot be found, and its text becomes the model's
        // message. This is a different failure from `reveal` returning false below, for which the
        // model has a message of its own.
        if (r.operationID == "gone") throw Error("Test", 2, "暂时找不到旧副本。请确认磁盘已连接；也可能文件已清理完成，可重试更新状态。");
        return *r.backupPath;
    };
    s.reveal = [&](const std::string& path) {
        revealed.push_back(path);
        return path != "/refused";
    };
    int changed = 0;
    CleanupResolutionModel::Inputs in;
    in.onChanged = [&] { ++changed; };
    auto model = CleanupResolutionModel::make(in, immediate(s));
    const auto record = transfer("A", std::nullopt, true);
    // Deferring is carried out at once, while keeping only raises a question and waits for its
    // first action. After both, `decided` has two entries.
    model->press(record, Kind::defer, {});
    ASSERT_FALSE(model->keepConfirmationRequest());
    model->press(record, Kind::keep, {});
    ASSERT_TRUE(model->keepConfirmationRequest());
    EXPECT_EQ(model->keepConfirmationRequest()->title, "保留副本并结束清理？");
    model->keepConfirmationRequest()->actions.front().handler();
    ASSERT_EQ(decided.size(), 2u);
    // `record` is const and still has no disposition, yet the second decision expects `deferred`.
    // The model must therefore remember what it stored last and put that in place of the value in
    // the record it is given.
    EXPECT_EQ(decided[1], (std::pair<Disposition, std::optional<Disposition>>{Disposition::keep, Disposition::deferred}))
        << "the second decision expects what the first stored";
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(model->disposition(record), Disposition::keep);

    failDecision = true;
    // A failed decision shows the error's text, stores no disposition for the record and leaves
    // the model ready for the next action. If it stayed busy, the buttons would have no way back.
    model->decide(Disposition::deferred, transfer("B", std::nullopt, true));
    EXPECT_EQ(model->errorMessage(), "其他操作正在进行，请稍后重试。");
    EXPECT_FALSE(model->disposition(transfer("B", std::nullopt, true)));
    EXPECT_FALSE(model->busy());

    model->openRetained(record);
    EXPECT_EQ(revealed, std::vector<std::string>{*record.backupPath});
    EXPECT_FALSE(model->errorMessage()) << "the next action clears the message";
    auto refused = transfer("R", std::nullopt, true);
    refused.backupPath = "/refused";
    model->openRetained(refused);
    EXPECT_EQ(model->errorMessage(), "无法打开旧副本，请确认磁盘已连接且有访问权限。");
    model->openRetained(transfer("gone", std::nullopt, true));
    EXPECT_EQ(model->errorMessage(), "暂时找不到旧副本。请确认磁盘已连接；也可能文件已清理完成，可重试更新状态。");

    // A retry closes the sheet first and hands the operation to the presenter.
    std::vector<std::string> retried;
    std::vector<std::string> order;
    CleanupResolutionModel::Inputs retrying;
    retrying.onRetry = [&](const std::string& id) {
        order.push_back("retry");
        retried.push_back(id);
    };
    auto sheet = CleanupResolutionModel::make(retrying, immediate(s));
    // The third argument is what closes the sheet. `order` shows that it has run before onRetry is
    // called, so whatever the retry brings up does not meet a sheet that is still open.
    sheet->press(record, Kind::retry, [&] { order.push_back("closed"); });
    EXPECT_EQ(order, (std::vector<std::string>{"closed", "retry"}));
    EXPECT_EQ(retried, std::vector<std::string>{"A"});
}

TEST_F(DataDirsViews, TheFilterButtonShowsItsSymbolAndCountsTheActiveFiltersInABadge) {
    auto& screen = makeScreen();
    AppItem app;
    app.name = "Inkwell.app";
    app.path = "/Applications/Inkwell.app";
    screen.state().localApps = {app};
    screen.state().selectedApp = app;
    screen.state().libraryItems = {row(worldHome + "/Library/Caches/Inkwell")};
    AppDataPane pane(screen, defaults.get());
    pane.resize(900, 500);
    pane.refresh();
    auto* filter = pane.findChild<AppPopoverButton*>("appDataFilter");
    ASSERT_NE(filter, nullptr);
    const QString title = QString::fromStdString(localized("筛选"));
    EXPECT_EQ(filter->symbol(), "line.3.horizontal.decrease");
    EXPECT_EQ(filter->text(), title);
    EXPECT_TRUE(filter->badge().isEmpty());
    // Measured before any filter is set, as the base for two checks: the button is wider than its
    // title by more than 18 pixels, and it grows again when the badge appears.
    const int plainWidth = filter->sizeHint().width();
    EXPECT_GT(plainWidth, filter->fontMetrics().horizontalAdvance(title) + 18) << "room for the symbol";

    // One status and one type are switched on, so the badge reads "2": it counts filters of both
    // sorts together.
    screen.settings().setStatusFilter(DataDirStatus::local, true);
    screen.settings().setTypeFilter(DataDirType::caches, true);
    pane.refresh();
    EXPECT_EQ(filter->text(), title) << "the count is a badge of its own, not part of the title";
    EXPECT_EQ(filter->badge(), QStringLiteral("2"));
    EXPECT_TRUE(filter->isHighlighted());
    EXPECT_GT(filter->sizeHint().width(), plainWidth);

    screen.settings().clearAppDataFilters();
    pane.refresh();
    EXPECT_TRUE(filter->badge().isEmpty());
    EXPECT_FALSE(filter->isHighlighted());
}

// The data page's list of applications is drawn by hand: right to left its
// row is mirrored, the icon at the row's start on the right.
TEST(AppListRowDrawing, ARowIsMirroredRightToLeft) {
    // Drawing text needs fonts, and those need an application object. This test has no fixture to
    // make one, so it asks for it first.
    test::uiApplication();
    AppDataAppListModel model;
    AppListRowData row;
    row.app = AppItem{};
    row.app.name = "Notes.app";
    row.app.path = "/Applications/Notes.app";
    model.setRows({row});
    AppListRowDelegate delegate;
    // Paints one row into an image and tells for each column whether anything was drawn there. The
    // image is filled with white first, as a new QImage holds undefined pixels, and the painter is
    // ended before the pixels are read. A column counts as ink when at least one of its pixels is
    // not exactly white.
    auto inkColumns = [&](Qt::LayoutDirection direction) {
        QImage image(300, AppListRowDelegate::rowHeight, QImage::Format_RGB32);
        image.fill(Qt::white);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.direction = direction;
        QPainter painter(&image);
        delegate.paint(&painter, option, model.index(0));
        painter.end();
        std::vector<bool> ink(image.width(), false);
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (image.pixel(x, y) != qRgb(255, 255, 255)) ink[x] = true;
        return ink;
    };
    // Takes `from` but not `to`: 10 and 42 cover columns 10 to 41.
    auto anyIn = [](const std::vector<bool>& ink, int from, int to) {
        return std::any_of(ink.begin() + from, ink.begin() + to, [](bool b) { return b; });
    };
    const auto ltr = inkColumns(Qt::LeftToRight);
    const auto rtl = inkColumns(Qt::RightToLeft);
    EXPECT_TRUE(anyIn(ltr, 10, 42)) << "left to right the icon stands at the left";
    // The mirror of the range on the left: in a row 300 pixels wide column x lands on 299 - x, so
    // columns 10 to 41 become 289 down to 258.
    EXPECT_TRUE(anyIn(rtl, 258, 290)) << "right to left the icon stands at the right";
    EXPECT_FALSE(anyIn(rtl, 10, 42)) << "right to left the row's end, where the icon stood, is empty";
    EXPECT_FALSE(anyIn(ltr, 258, 290));
}

// A title row too narrow for all it holds (a long language, a small window)
// shortens the title with an ellipsis; it was cut at the WeChat box beside it,
// which lost the end of its own text.
TEST_F(DataDirsViews, ANarrowTitleRowShortensTheTitleAndKeepsTheWeChatBoxWhole) {
    setLanguage("en");
    const AppItem weChat = makeApp("WeChat", "com.tencent.xinWeChat");
    DataDirsPage* page = nullptr;
    ContentViewServices s = windowServices(page);
    ContentView window(s);
    window.state().localApps = {weChat};
    window.selectDataDirsTab(DataDirsTab::appDirs);
    ASSERT_TRUE(page);
    window.resize(1000, 700);
    window.show();
    AppDataPane* pane = page->view()->appDataPane();
    pane->clickApp(weChat.id());
    // The box appears some time after the application is chosen, so the test waits for it; until
    // then the title has the row to itself and the widths would prove nothing.
    ASSERT_TRUE(settle([&] { return pane->weChatSwitch()->isVisible(); })) << "the WeChat box never showed";
    QApplication::processEvents();
    QLabel* title = pane->title();
    QCheckBox* box = pane->weChatSwitch();
    EXPECT_GE(box->width(), box->sizeHint().width()) << "the box's text is cut";
    EXPECT_LE(title->geometry().right(), box->geometry().left()) << "the title runs under the box";
    // Measures the text the label really holds. A label that was merely too narrow would keep its
    // full text and fail here, so the shortening has to be in the text itself.
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->contentsRect().width())
        << "the title is cut instead of shortened: " << title->text().toStdString();
    // Guards the test itself: without an ellipsis the whole title had fitted, and the checks above
    // would pass without any shortening having been needed.
    EXPECT_TRUE(title->text().contains(QChar(0x2026))) << "the row had room after all: " << title->text().toStdString();
    page->screen().waitForWorkers();
}
