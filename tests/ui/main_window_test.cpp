// The main window offscreen, over the real scans of a populated world: the
// start-up fills both panes, a row's menu and the bulk buttons follow its
// state, a running application cannot be moved out, and the panes are
// rebuilt only when what they show changed.
#include "apps/model/AppStatus.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/NaturalOrder.hpp"
#include "tasks/AppOperationState.hpp"
#include "core/locks/OperationLock.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/ui/ListButtonPixels.hpp"
#include "tests/ui/UiTest.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/MainSidebar.hpp"
#include "ui/main-window/PageToolbar.hpp"
#include "ui/update/AppUpdateSheet.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTest>

#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using Side = AppListScanPipeline::Side;

namespace {

// Runs the event loop until the condition holds (generous: the machine is shared).
bool waitFor(const std::function<bool()>& condition, int seconds = 120) {
    // The condition is tested before the deadline, so one that already holds returns true without
    // running the event loop, and one that comes true during the last wait still counts. The
    // steady clock keeps the limit independent of changes to the system time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Results of background work reach the window through this thread's event loop, so
        // sleeping alone would never let the condition come true. The short wait after it keeps
        // the loop from spinning at full speed.
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QTest::qWait(10);
    }
    return true;
}

// Reads the names from the pane's model in row order, so comparing the result checks filtering and
// sorting together without looking at pixels.
std::vector<std::string> shownNames(AppListPane* pane) {
    std::vector<std::string> names;
    for (const auto& e : pane->model()->entries()) names.push_back(e.app.displayName());
    return names;
}

// Finds a row by its displayed name and returns null when no row has it. The result points into
// the model's own entries, so look the row up again after a render that may have replaced them.
const AppListEntry* entryNamed(AppListPane* pane, const std::string& displayName) {
    for (const auto& e : pane->model()->entries())
        if (e.app.displayName() == displayName) return &e;
    return nullptr;
}

// Separators are left out, so a test can search the titles without knowing how the menu groups its
// actions.
std::vector<std::string> menuTitles(QMenu* menu) {
    std::vector<std::string> titles;
    for (auto* action : menu->actions())
        if (!action->isSeparator()) titles.push_back(action->text().toStdString());
    return titles;
}

// Gives each test its own folder, stores, operation state and task center. A test takes
// services(), changes what it needs in the returned struct, and only then builds its ContentView.
// The view is a local of the test, so it goes before the members its services point to.
class MainWindowTest : public ::testing::Test {
protected:
    // The application object comes first because widgets cannot be created without one. The stores
    // only need the folder, which already exists as a member by the time this runs.
    void SetUp() override {
        moorwick::test::uiApplication();
        defaults = std::make_unique<UserDefaults>(dir / "defaults.plist");
        listCache = std::make_unique<AppListCacheStore>(dir / "lists");
        sizeCache = std::make_unique<AppSizeCacheStore>(dir / "sizes.json");
    }

    // The struct holds plain pointers to the fixture's members, which keep the ownership, and an
    // alert callback that captures the fixture. A view built from it must therefore not outlive
    // the test. Alerts are collected as "title: message" instead of being shown.
    ContentViewServices services() {
        ContentViewServices s;
        s.taskCenter = &center;
        s.operationState = &operations;
        s.defaults = defaults.get();
        s.listCache = listCache.get();
        s.sizeCache = sizeCache.get();
        s.runningApplications = [] { return AppRunningState::workspaceApplications(); };
        s.alert = [this](const std::string& title, const std::string& message) { alerts.push_back(title + ": " + message); };
        // Each confirmation is answered with no, so a test never stops at a question and nothing
        // that depends on a yes goes ahead.
        s.confirm = [](const std::string&, const std::string&, const std::string&) { return false; };
        return s;
    }

    // Both scanning flags are also false before a scan has begun, so the list of local
    // applications must be non-empty too. It follows that this cannot be used where the local list
    // may rightly stay empty, and that it returns at once when called again after a finished scan.
    bool scansDone(ContentView& view) {
        return waitFor([&] {
            const auto& s = view.state();
            return !s.localScanState.isScanning && !s.externalScanState.isScanning && !s.localApps.empty();
        });
    }

    // Declared first because the task center's initializer below builds its paths from it. Members
    // are destroyed in reverse order, so the folder goes after the stores that keep files in it.
    TempDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppListCacheStore> listCache;
    std::unique_ptr<AppSizeCacheStore> sizeCache;
    // Shared by the task center and, through services(), by the window. A test that begins an
    // operation here makes the window busy without running a real move.
    AppOperationState operations;
    // The task center keeps its history and its operation lock in this test's folder.
    MigrationTaskCenter center{MigrationTaskHistoryStore(dir / "history.json"), &operations,
                               [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                               nullptr};
    // What the window reported through the alert callback, oldest first. Tests clear it between
    // steps, so that a non-empty list means the current step has reported.
    std::vector<std::string> alerts;
};

}  // namespace

// Follows one window from its start-up scans through sizes, row menus, selection, search and the
// connection filter. Each part builds on the state the one before left, so the order of the blocks
// matters: the search, for instance, starts with two rows selected.
TEST_F(MainWindowTest, StartUpFillsBothPanesAndRowsOfferWhatTheirStateAllows) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string volume = attachWorldDisk("Window Disk");
    worldHost({"populate", "--external", volume});
    const std::string library = volume + "/Moorwick Library";
    // Stored before the window is made, so that the start-up scans already cover the library on
    // the attached disk and not only the local folder.
    defaults->set(main_window_keys::externalDrivePath, library);

    ContentView view(services());
    view.resize(1100, 700);
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view)) << "the start-up scans end";
    // Brings the panes in step with the state now, so that the models read below do not depend on
    // whether a rebuild is still waiting in the event loop.
    view.render();

    auto* local = view.parts().localPane;
    auto* external = view.parts().externalPane;
    auto localNames = shownNames(local);
    auto externalNames = shownNames(external);
    for (const char* name : {"TextPad.app", "Relocated Notes.app", "Sparkly Notes.app"})
        EXPECT_NE(std::find(localNames.begin(), localNames.end(), name), localNames.end()) << name;
    // Relocated Notes.app is expected on both sides: the local list has its linked entry and the
    // external list the application itself. Unlinked Paint.app is looked for in the library only.
    for (const char* name : {"Unlinked Paint.app", "Relocated Notes.app"})
        EXPECT_NE(std::find(externalNames.begin(), externalNames.end(), name), externalNames.end()) << name;
    // The order is checked with the natural comparison and letter case ignored. A plain string
    // comparison would put "App 10" before "App 2" and lower-case names after all upper-case ones,
    // and so reject a correctly sorted list.
    EXPECT_TRUE(std::is_sorted(localNames.begin(), localNames.end(), [](const std::string& a, const std::string& b) {
        return natural_order::less(a, b, natural_order::Letters::ignoringCase);
    })) << "sorted by name";
    EXPECT_EQ(local->body(), AppListPane::Body::list);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same form is used below wherever a text may go on with a count or a size.
    EXPECT_EQ(external->headerSubtitleText().toStdString().rfind(library, 0), 0u) << "the folder heads the subtitle";

    // The samples carry icons of their own, which the icon loader decodes.
    auto icon = [](const std::string& app) {
        return AppIconLoader::readIconFile(app + "/Contents/Resources/AppIcon.icns");
    };
    const auto textPadIcon = icon("/Applications/TextPad.app"), sparklyIcon = icon("/Applications/Sparkly Notes.app");
    // Both must have been decoded before the next lines dereference them. Comparing the two images
    // then shows that the loader does not hand out one common picture.
    ASSERT_TRUE(textPadIcon && sparklyIcon);
    EXPECT_EQ(textPadIcon->size(), QSize(28, 28));
    EXPECT_NE(*textPadIcon, *sparklyIcon) << "each sample has its own";

    // Sizes are measured and shown; the external header sums them.
    ASSERT_TRUE(waitFor([&] {
        // Sizes arrive after the scan has ended. Each round renders again and looks the row up
        // anew instead of holding a pointer to an entry from an earlier render.
        view.render();
        const auto* e = entryNamed(external, "Unlinked Paint.app");
        return e && e->app.size.has_value();
    }));
    EXPECT_GT(entryNamed(external, "Unlinked Paint.app")->app.sizeBytes, 0);

    // A linked row offers the deletion of its portal; a local one the classic link.
    auto titles = [&](const char* name) {
        // The lambda returns a value, so it cannot use ASSERT_NE, which returns from a void
        // function. A missing row is recorded as a failure, and an empty id is then passed on
        // instead of dereferencing null.
        const auto* e = entryNamed(local, name);
        EXPECT_NE(e, nullptr) << name;
        // The menu is parented to the view but owned here. Deleting a QObject removes it from its
        // parent, so the view does not delete it a second time.
        std::unique_ptr<QMenu> menu(view.makeRowMenu(Side::local, e ? e->id : "", &view));
        return menu ? menuTitles(menu.get()) : std::vector<std::string>{};
    };
    auto linked = titles("Relocated Notes.app");
    EXPECT_NE(std::find(linked.begin(), linked.end(), "删除本地入口"), linked.end());
    // Sparkly Notes.app lies in the local folder itself and is not linked, so it has to offer the
    // classic link and must not offer the removal of a local entry, which belongs to linked rows.
    auto localRow = titles("Sparkly Notes.app");
    EXPECT_NE(std::find(localRow.begin(), localRow.end(), "使用传统链接迁移"), localRow.end());
    EXPECT_EQ(std::find(localRow.begin(), localRow.end(), "删除本地入口"), localRow.end());

    // Selecting a movable row by clicking it enables the move out.
    auto* moveOut = local->footerButton(0);
    ASSERT_NE(moveOut, nullptr);
    EXPECT_FALSE(moveOut->isEnabled()) << "nothing selected";
    const auto* sparkly = entryNamed(local, "Sparkly Notes.app");
    QRect rect = local->listView()->visualRect(local->model()->index(local->model()->rowOf(sparkly->id)));
    local->listView()->scrollTo(local->model()->index(local->model()->rowOf(sparkly->id)));
    // visualRect answers in viewport coordinates, and scrolling moves the row within them. The
    // rectangle has to be taken after scrollTo, or the click could land on another row or outside
    // the viewport.
    rect = local->listView()->visualRect(local->model()->index(local->model()->rowOf(sparkly->id)));
    // The click goes a quarter of the width left of the centre: in a row 400 pixels wide starting
    // at 0 it falls near x = 100. It is sent to the viewport because a list view receives its item
    // clicks there.
    QTest::mouseClick(local->listView()->viewport(), Qt::LeftButton, {}, rect.center() - QPoint(rect.width() / 4, 0));
    ASSERT_TRUE(waitFor([&] { return view.state().selectedLocalApps.count(sparkly->id) == 1; }, 10));
    // The click changes the selection in the state; the footer button follows with the next
    // render, so its text and enabled state are read after this.
    view.render();
    EXPECT_TRUE(moveOut->isEnabled());
    EXPECT_EQ(moveOut->text().toStdString().rfind("迁移到外部", 0), 0u);
    EXPECT_EQ(test::listButtonPixels(moveOut).face, SystemColors::accentFill().resolve(moveOut))
        << "an enabled move out is the prominent button, on the accent";

    // Adding a linked row to the selection counts only the movable one.
    ASSERT_TRUE(local->clickRow(entryNamed(local, "Relocated Notes.app")->id, true));
    view.render();
    // Both rows stay selected although only one may move. The button needs at least one eligible
    // row, not a selection made up of eligible rows alone.
    EXPECT_EQ(view.state().selectedLocalApps.size(), 2u);
    EXPECT_TRUE(moveOut->isEnabled());
    EXPECT_EQ(moveOut->text().toStdString().rfind("迁移到外部", 0), 0u) << "one eligible of two";

    // The search hides a selected row and drops it from the selection.
    view.lists().setSearchText("sparkly");
    view.render();
    // The lower-case search text finds "Sparkly Notes.app", so the search ignores letter case. The
    // selection shrinks from two rows to the one still shown.
    EXPECT_EQ(shownNames(local), std::vector<std::string>{"Sparkly Notes.app"});
    EXPECT_EQ(view.state().selectedLocalApps.size(), 1u);
    view.lists().setSearchText("no such application");
    view.render();
    // With no match the pane changes from its list to the empty state, the header counts 0, and
    // the last selected row leaves the selection, so no hidden row can be acted on.
    EXPECT_EQ(local->body(), AppListPane::Body::emptyState);
    EXPECT_EQ(local->emptyStateText().toStdString(), "未找到匹配应用");
    EXPECT_EQ(local->headerCountText().toStdString(), "0 个应用");
    EXPECT_TRUE(view.state().selectedLocalApps.empty());
    // Cleared before the connection filter is tried, which would otherwise be applied to a list
    // the search has already emptied.
    view.lists().setSearchText("");

    // The connection filter shows only linked rows.
    view.lists().setConnectionFilter(AppConnectionFilter::linked);
    view.render();
    for (const auto& e : local->model()->entries()) EXPECT_EQ(e.app.status, app_status::linked) << e.app.name;
    view.lists().setConnectionFilter(AppConnectionFilter::all);
    view.render();
}

// The application is started before the window, so the first scan already finds it running. The
// test then goes from a selection that holds only the running application to one that also has a
// movable row, and stops at the question without submitting a move.
TEST_F(MainWindowTest, ARunningApplicationCannotBeMovedOut) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string volume = attachWorldDisk("Running Disk");
    worldHost({"populate", "--external", volume});
    defaults->set(main_window_keys::externalDrivePath, volume + "/Moorwick Library");

    pid_t pid = 0;
    // posix_spawn wants an array of non-const character pointers ended by null. A std::string of
    // our own supplies writable, null-terminated storage for the one argument.
    std::string executable = "/Applications/TextPad.app/Contents/MacOS/TextPad";
    char* argv[] = {executable.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ), 0);
    // Ends and reaps the child on each way out, including a failed assertion further down. It is
    // created only after the spawn is known to have worked, because kill with the initial pid of 0
    // would signal the test's own process group.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    // The window learns of running applications from this same list. Scanning before the new
    // process appears in it would leave the row unmarked, so the test waits here first.
    ASSERT_TRUE(waitFor([] {
        // An entry may have no bundle path, so that is tested before the path is searched.
        for (const auto& app : AppRunningState::workspaceApplications())
            if (app.bundlePath && app.bundlePath->find("TextPad.app") != std::string::npos) return true;
        return false;
    }, 60)) << "the application is seen running";

    auto s = services();
    ContentView view(s);
    view.resize(1100, 700);
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view));
    view.render();
    auto* local = view.parts().localPane;
    const auto* running = entryNamed(local, "TextPad.app");
    ASSERT_NE(running, nullptr);
    EXPECT_TRUE(running->app.isRunning);
    // A running application can still be selected; it is the move that is refused. The second
    // argument false selects this row alone, while true, used further down, adds a row to the
    // selection.
    ASSERT_TRUE(local->clickRow(running->id, false));
    view.render();
    auto* moveOut = local->footerButton(0);
    EXPECT_FALSE(moveOut->isEnabled());
    // The disabled button gives the reason, that the selection contains a running application, in
    // place of its usual text.
    EXPECT_EQ(moveOut->text().toStdString().rfind("含运行中应用", 0), 0u);

    // Pressing it anyway asks nothing and submits nothing; with a movable
    // row added, only that one goes on: the question about its updates
    // names it alone.
    view.moves().moveOutSelection();
    // The move was requested directly, past the disabled button. That no question is open and no
    // job exists shows that the move checks the rows itself and does not rely on the button.
    EXPECT_FALSE(view.parts().questionSheet->request());
    EXPECT_TRUE(center.jobs().empty());
    const auto* movable = entryNamed(local, "Sparkly Notes.app");
    ASSERT_NE(movable, nullptr);
    // Now the selection has one running and one movable row, which is enough to enable the button.
    // The question must then cover the movable one only.
    ASSERT_TRUE(local->clickRow(movable->id, true));
    view.render();
    EXPECT_TRUE(moveOut->isEnabled());
    QTest::mouseClick(moveOut, Qt::LeftButton);
    // The question may come some time after the click, so it is waited for. Nothing is submitted
    // until it is answered, which is why cancelling it below leaves the list of jobs empty.
    ASSERT_TRUE(waitFor([&] { return view.moves().questions().updateProtectionSelection.has_value(); }));
    EXPECT_EQ(view.moves().questions().updateProtectionSelection->names, "Sparkly Notes.app");
    view.parts().questionSheet->sheetView()->model().cancel();
    EXPECT_FALSE(view.moves().questions().updateProtectionSelection) << "cancelling leaves nothing pending";
    EXPECT_TRUE(center.jobs().empty());
}

// The limit itself still counts as wide: 420 gives one line for a name, while 419 and 330 give
// two.
TEST_F(MainWindowTest, NamesTakeASecondLineInAPaneNarrowerThan420Points) {
    ContentView view(services());
    view.resize(1400, 700);
    view.show();
    QApplication::processEvents();
    AppListPane* pane = view.parts().localPane;
    // The window is made wide enough that its layout gives the pane at least 420 points. The test
    // thus starts from the single-line case and sees the limit change.
    ASSERT_GE(pane->width(), 420);
    EXPECT_EQ(pane->delegate()->nameLineLimit(), 1);
    for (int width : {419, 420, 330}) {
        // The pane is resized directly instead of through the window, because the layout and the
        // splitter would decide the exact width and a difference of one point matters here.
        pane->resize(width, pane->height());
        EXPECT_EQ(pane->delegate()->nameLineLimit(), width < 420 ? 2 : 1) << width;
    }
}

// Uses the pane rebuild counter to tell a render that found a change from one that did not. The
// window is never told to appear, so no start-up scan runs, and the test writes the scan state
// itself.
TEST_F(MainWindowTest, ThePanesRebuildOnlyWhenWhatTheyShowChanged) {
    ContentView view(services());
    view.resize(900, 600);
    view.show();
    view.render();
    // The first render may build the panes, so the count is taken after it. Only differences from
    // this number are checked, not its absolute value.
    const int before = view.paneRebuildCount();
    view.render();
    view.render();
    EXPECT_EQ(view.paneRebuildCount(), before) << "nothing changed, nothing rebuilt";

    // Without an external folder the external pane asks for one.
    EXPECT_EQ(view.parts().externalPane->body(), AppListPane::Body::folderPrompt);
    EXPECT_EQ(view.parts().externalPane->headerSubtitleText().toStdString().rfind("未选择", 0), 0u);
    // The prompt's one way forward is the prominent button, on the accent.
    auto* choose = view.parts().externalPane->chooseFolderButton();
    // isVisibleTo asks whether the button would show if the pane did, so the answer does not
    // depend on the state of the window around it.
    ASSERT_TRUE(choose->isVisibleTo(view.parts().externalPane));
    const QImage chooseFace = choose->grab().toImage();
    // Samples the face 4 pixels from the left edge at half height, where the label is not
    // expected. A colour distance of up to 40 is accepted, so a slight difference in rendering
    // does not fail the test.
    EXPECT_LE(test::listButtonColourDistance(QColor(chooseFace.pixel(4, chooseFace.height() / 2)),
                                             SystemColors::accentFill().resolve(choose)),
              40)
        << "the folder prompt's button is filled with the accent";
    EXPECT_FALSE(view.parts().externalPane->footerButton(0)->isEnabled());
    EXPECT_FALSE(view.parts().externalPane->footerButton(1)->isEnabled());
    // Moving back is the quieter of the two; linking back and moving out are
    // prominent. Disabled, either form is secondary text on the control background.
    EXPECT_TRUE(view.parts().externalPane->footerButton(0)->isSecondary());
    EXPECT_FALSE(view.parts().externalPane->footerButton(1)->isSecondary());
    EXPECT_FALSE(view.parts().localPane->footerButton(0)->isSecondary());
    // The face has to match the control background exactly. The ink is compared with the label
    // colour laid over that face, because a translucent colour appears on screen mixed with what
    // lies behind it, and it may differ by up to 40.
    for (auto* disabled : {view.parts().externalPane->footerButton(0), view.parts().externalPane->footerButton(1)}) {
        const auto seen = test::listButtonPixels(disabled);
        EXPECT_EQ(seen.face, SystemColors::controlBackground().resolve(disabled)) << disabled->text().toStdString();
        EXPECT_LE(test::listButtonColourDistance(
                      seen.ink, test::listButtonOver(SystemColors::secondaryLabel().resolve(disabled), seen.face)),
                  40)
            << disabled->text().toStdString();
    }

    // Rows while the first scan runs: "scanning", then preview rows that cannot be acted on.
    auto& state = view.state();
    // Set by hand to imitate a first scan that has found nothing yet. With no rows and a scan
    // under way, the pane says that it is scanning and does not call the folder empty.
    state.localScanState.isScanning = true;
    view.render();
    EXPECT_EQ(view.parts().localPane->emptyStateText().toStdString(), "正在扫描...");
    AppItem preview;
    preview.name = "Preview";
    preview.path = "/Applications/Preview Thing.app";
    preview.status = app_status::local;
    // One preview row is enough to replace the scanning text with the list. The row is shown but
    // lacks the selectable flag, and clickRow answers false for it.
    state.localScanState.preview = {preview};
    view.render();
    EXPECT_EQ(view.parts().localPane->body(), AppListPane::Body::list);
    ASSERT_EQ(view.parts().localPane->model()->rowCount(), 1);
    EXPECT_FALSE(view.parts().localPane->model()->flags(view.parts().localPane->model()->index(0)) & Qt::ItemIsSelectable);
    EXPECT_FALSE(view.parts().localPane->clickRow(preview.id(), false));

    // A size change redraws; the same value again does not.
    const int withPreview = view.paneRebuildCount();
    // The same item moves from the preview to the scanned list. It looks alike but can now be
    // selected, so a rebuild is due. The three changes to the state come before one render and
    // cost one rebuild: from a count of 5 to 6.
    state.localApps = {preview};
    state.localScanState.isScanning = false;
    state.localScanState.preview.clear();
    view.render();
    EXPECT_EQ(view.paneRebuildCount(), withPreview + 1);
    // Only the size changes, and that alone has to redraw the row: from 6 to 7 in the same
    // example. The render after it finds the same values and leaves the count at 7.
    state.localApps[0].sizeBytes = 42;
    state.localApps[0].size = "42 bytes";
    view.render();
    EXPECT_EQ(view.paneRebuildCount(), withPreview + 2);
    view.render();
    EXPECT_EQ(view.paneRebuildCount(), withPreview + 2);
    EXPECT_TRUE(view.parts().localPane->clickRow(preview.id(), false)) << "scanned rows can be selected";
}

// Checks that both folders are followed after the start-up scans, by copying one application into
// each while the window is open and asking for no rescan.
TEST_F(MainWindowTest, AnApplicationAddedWhileTheWindowIsOpenIsListed) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string volume = attachWorldDisk("Watch Disk");
    worldHost({"populate", "--external", volume});
    defaults->set(main_window_keys::externalDrivePath, volume + "/Moorwick Library");
    auto s = services();
    // Has to be set before the view is built from the struct. Without folder watching nothing in
    // this test would tell the window about the copies.
    s.watchesFolders = true;
    ContentView view(s);
    view.resize(1100, 700);
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view));

    // Copied into the folder after the first scan: the folder's monitor sees it.
    ASSERT_EQ(shell("cp -a '/Applications/Sparkly Notes.app' '/Applications/Copied Notes.app'"), 0);
    // The paths contain spaces, in the disk's name as well as in the library's, so each one is put
    // in single quotes for the shell.
    ASSERT_EQ(shell("cp -a '" + volume + "/Moorwick Library/Unlinked Paint.app' '" + volume +
                    "/Moorwick Library/Second Paint.app'"),
              0);
    // Both copies must be listed in the same round, so a row that showed up only briefly on one
    // side would not be enough.
    EXPECT_TRUE(waitFor([&] {
        view.render();
        return entryNamed(view.parts().localPane, "Copied Notes.app") && entryNamed(view.parts().externalPane, "Second Paint.app");
    })) << "both lists follow their folders";
    // The copies share their originals' identity: later tests must not see them.
    shell("rm -rf '/Applications/Copied Notes.app' '" + volume + "/Moorwick Library/Second Paint.app'");
}

// A page exists for the window when the services hold a factory for its tab. Two factories are
// given here, so the other optional pages have no button. The test then walks through lazy
// creation, keeping and dropping of pages, the running operation, the appearance switch and the
// storage target on the same window.
TEST_F(MainWindowTest, TheSidebarOffersThePagesThatExistAndThePagesKeepTheirLifetimes) {
    int settingsMade = 0;
    auto s = services();
    s.pages[MainTab::customDirs] = [](ContentView&, QWidget* parent) { return new QWidget(parent); };
    // Counts how often the settings page is made, which tells a page that was kept from one that
    // was built again. The parent given here owns the new widget.
    s.pages[MainTab::settings] = [&settingsMade](ContentView&, QWidget* parent) {
        ++settingsMade;
        return new QWidget(parent);
    };
    std::vector<std::string> applied;
    s.applyAppearance = [&applied](const std::string& appearance) { applied.push_back(appearance); };
    ContentView view(s);
    view.resize(1200, 780);
    view.show();
    auto* sidebar = view.parts().sidebar;

    // Only the pages the window has are offered.
    EXPECT_TRUE(sidebar->tabButton(0)->isVisibleTo(sidebar));
    // Button 1 belongs to a page without a factory and is hidden, while button 3 opens the custom
    // folders. The positions stay the same whether or not a button is shown.
    EXPECT_FALSE(sidebar->tabButton(1)->isVisibleTo(sidebar)) << "no data folders page";
    EXPECT_TRUE(sidebar->tabButton(3)->isVisibleTo(sidebar));
    EXPECT_FALSE(sidebar->tasksButton()->isVisibleTo(sidebar)) << "no task list page";
    EXPECT_TRUE(sidebar->settingsButton()->isVisibleTo(sidebar));
    EXPECT_EQ(view.parts().pages[MainTab::customDirs], nullptr) << "made when first shown";

    QTest::mouseClick(sidebar->tabButton(3), Qt::LeftButton);
    EXPECT_EQ(view.navigation().mainTab, MainTab::customDirs);
    // A QPointer turns null when its widget is deleted, so the test can watch the life of a page
    // without owning it or holding a dangling pointer.
    QPointer<QWidget> custom = view.parts().pages[MainTab::customDirs];
    ASSERT_TRUE(custom);
    EXPECT_TRUE(custom->isVisible());
    EXPECT_TRUE(sidebar->tabButton(3)->isSelected());
    EXPECT_FALSE(view.parts().localPane->isVisible()) << "the applications page is hidden, not removed";

    QTest::mouseClick(sidebar->settingsButton(), Qt::LeftButton);
    EXPECT_EQ(view.navigation().mainTab, MainTab::settings);
    EXPECT_FALSE(view.parts().pageToolbar->isVisible()) << "no page toolbar on the settings";
    QPointer<QWidget> settings = view.parts().pages[MainTab::settings];
    ASSERT_TRUE(settings);

    QTest::mouseClick(sidebar->tabButton(0), Qt::LeftButton);
    EXPECT_TRUE(view.parts().localPane->isVisible());
    EXPECT_TRUE(view.parts().pageToolbar->isVisible());
    // The same pointer as before, so the page was hidden and not rebuilt, and whatever it holds
    // survives the change of tab.
    EXPECT_EQ(view.parts().pages[MainTab::customDirs], custom.data()) << "the custom folders page keeps its state";
    // The window forgets the settings page as soon as it is left, but the widget itself may be
    // deleted later from the event loop. That is why its QPointer is waited for separately.
    EXPECT_EQ(view.parts().pages[MainTab::settings], nullptr);
    waitFor([&] { return settings.isNull(); }, 10);
    EXPECT_TRUE(settings.isNull()) << "the settings page is dropped when left";
    QTest::mouseClick(sidebar->settingsButton(), Qt::LeftButton);
    EXPECT_EQ(settingsMade, 2) << "and made anew when selected again";

    // An operation started on the applications page: the banner leads back to it.
    QTest::mouseClick(sidebar->tabButton(0), Qt::LeftButton);
    auto operation = operations.beginOperation();
    // beginOperation gives an identifier only if the operation could start. That identifier is
    // needed again to finish it, so it is checked before it is dereferenced.
    ASSERT_TRUE(operation);
    // The window learns of the operation through the event loop and then remembers the tab it
    // began on. The banner and the disabled controls are checked only after that.
    ASSERT_TRUE(waitFor([&] { return view.navigation().operationTab.has_value(); }, 30));
    EXPECT_FALSE(view.parts().operationBanner->isVisible()) << "the user is on that page";
    EXPECT_FALSE(view.parts().pageToolbar->isEnabled());
    EXPECT_FALSE(sidebar->settingsButton()->isEnabled()) << "settings wait for the operation";
    QTest::mouseClick(sidebar->tabButton(3), Qt::LeftButton);
    // Away from the tab where the operation began the banner is shown, and its button leads back
    // there. On that tab itself it stayed hidden.
    EXPECT_TRUE(view.parts().operationBanner->isVisible());
    QTest::mouseClick(view.parts().operationBannerButton, Qt::LeftButton);
    EXPECT_EQ(view.navigation().mainTab, MainTab::apps);
    operations.finish(*operation, false);
    ASSERT_TRUE(waitFor([&] { return !view.navigation().operationTab.has_value(); }, 30));
    EXPECT_TRUE(sidebar->settingsButton()->isEnabled());

    // The appearance switch stores and applies the next appearance.
    defaults->set(main_window_keys::appearance, std::string("dark"));
    // Starting from "dark", the first click gives "system" and the second "light". The defaults
    // keep only the last value, while the callback receives both in order.
    QTest::mouseClick(sidebar->appearanceButton(), Qt::LeftButton);
    QTest::mouseClick(sidebar->appearanceButton(), Qt::LeftButton);
    EXPECT_EQ(defaults->string(main_window_keys::appearance), "light");
    EXPECT_EQ(applied, (std::vector<std::string>{"system", "light"}));

    // The storage target: a button without a folder, the folder's name with one.
    EXPECT_TRUE(sidebar->chooseFolderButton()->isVisibleTo(sidebar));
    const std::string target = dir / "Target Drive";
    makeDirectories(target);
    view.setExternalDrivePath(target);
    EXPECT_FALSE(sidebar->chooseFolderButton()->isVisibleTo(sidebar));
    // The title is the last component of the path, and the tool tip has the path in full.
    EXPECT_EQ(sidebar->targetTitle()->text().toStdString(), "Target Drive");
    EXPECT_EQ(sidebar->targetPath()->toolTip().toStdString(), target);
}

// Counts the notifications step by step: 0 after a plain operation, 1 after a new target, still 1
// for the same target again, 2 after an operation that changed records, and 3 when the target is
// taken away.
TEST_F(MainWindowTest, TheAgentsFollowANewTargetAndChangedRecordsButNotAnOperationAlone) {
    int told = 0;
    auto s = services();
    s.agentSelectionChanged = [&told] { ++told; };
    ContentView view(s);
    view.resize(1000, 700);
    view.show();

    auto plain = operations.beginOperation();
    ASSERT_TRUE(plain);
    // The second argument says whether the operation changed records. False must not notify the
    // agents; the same call with true further down must.
    operations.finish(*plain, false);
    // Waits until the window has dealt with the end of the operation, so the count of 0 is read
    // after a notification would have had its chance.
    ASSERT_TRUE(waitFor([&] { return !view.navigation().operationTab.has_value(); }, 30));
    EXPECT_EQ(told, 0) << "nothing the agents follow changed";

    const std::string target = dir / "Agent Target";
    makeDirectories(target);
    view.setExternalDrivePath(target);
    EXPECT_EQ(told, 1) << "a new target";
    view.setExternalDrivePath(target);
    EXPECT_EQ(told, 1) << "the same target again is no change";

    auto recording = operations.beginOperation();
    ASSERT_TRUE(recording);
    operations.finish(*recording, true);
    // Unlike a new target, which is reported within the call, changed records are noticed through
    // the event loop and have to be waited for.
    EXPECT_TRUE(waitFor([&] { return told == 2; }, 30)) << "changed records";
    view.setExternalDrivePath(std::nullopt);
    EXPECT_EQ(told, 3) << "no target any more";
}

// A rescan asked for during an operation is only noted as owed. The test ends that operation while
// the target's drive is being ejected, sees that the rescan still waits, and then ends the
// ejection to let it go.
TEST_F(MainWindowTest, ARescanOwedWhileBusyWaitsWhileTheTargetsDriveIsEjectedAndComesWithTheEjectionsEnd) {
    const std::string drive = dir / "Ejected Drive";
    const std::string target = drive + "/Library";
    makeDirectories(target);
    defaults->set(main_window_keys::externalDrivePath, target);
    // Declared before the view, which gets a pointer to it, so it is destroyed after the view.
    DiskEjectionController ejection;
    auto s = services();
    s.storage.ejection = &ejection;
    // Answers with the drive's folder for whatever path is asked. A plain temporary folder thus
    // counts as lying on a mounted external volume, and no disk has to be attached.
    s.storage.mountedExternalVolumeRoot = [drive](const std::string&) { return std::optional<std::string>(drive); };
    ContentView view(s);
    view.resize(1000, 700);
    view.show();
    view.appear();
    // Unlike scansDone(), this does not ask for local rows. The test needs no populated world, so
    // the local list may be empty.
    auto idle = [&] { return !view.state().localScanState.isScanning && !view.state().externalScanState.isScanning; };
    ASSERT_TRUE(waitFor(idle));

    auto operation = operations.beginOperation();
    ASSERT_TRUE(operation);
    view.lists().requestFullRescan();
    ASSERT_TRUE(view.state().needsAppRescan) << "owed while busy";
    // The user ejects the target's drive; the ejection is the operation that ends now.
    DiskEjectionController::State ejecting;
    ejecting.activeEjectionPaths = {drive};
    ejecting.isWorking = ejecting.isRequestingEjection = true;
    ejecting.yieldRevision = 1;
    // Published before the operation is finished. In the other order the window would be free with
    // no ejection in sight, and the owed rescan could start at once.
    ejection.publish(ejecting);
    operations.finish(*operation, false);
    ASSERT_TRUE(waitFor([&] { return !view.navigation().operationTab.has_value(); }, 30));
    // The condition never holds, so this simply runs the event loop for about a second. A rescan
    // that was wrongly started would show in the two checks that follow.
    waitFor([] { return false; }, 1);
    EXPECT_TRUE(view.state().needsAppRescan) << "the drive being ejected is not scanned";
    EXPECT_FALSE(view.state().externalScanState.isScanning);

    // The Finder did not take the drive and nothing stays paused: the owed rescan comes.
    ejection.publish(DiskEjectionController::State{});
    EXPECT_TRUE(waitFor([&] { return !view.state().needsAppRescan; }, 30));
}

// Takes extra scan folders through being added by the button, added twice, stored from elsewhere,
// added while busy and removed through the menu. After each change it checks the stored list, and
// where a scan follows it also checks the rows.
TEST_F(MainWindowTest, ExtraScanFoldersAreStoredListedAndRemoved) {
    const std::string extra = dir / "More Apps";
    BundleSpec spec;
    spec.identifier = "com.example.extratool";
    makeBundle(extra + "/Extra Tool.app", spec);
    const std::string other = dir / "Other Apps";
    makeDirectories(other);
    std::optional<std::string> answer = extra;
    std::vector<std::string> messages;
    auto s = services();
    // Stands in for the folder dialog. It captures by reference, so it records the prompts and
    // returns whatever the variable holds at the time of the click.
    s.chooseFolder = [&](const std::string& message) {
        messages.push_back(message);
        return answer;
    };
    ContentView view(s);
    view.resize(1200, 780);
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view));
    EXPECT_EQ(view.state().localAppsSubtitle(view.services().localAppsPath), "/Applications");
    EXPECT_FALSE(view.parts().localPane->scanSourcesButton()->isVisibleTo(view.parts().localPane));

    QTest::mouseClick(view.parts().localPane->actionButton(), Qt::LeftButton);
    EXPECT_EQ(messages, std::vector<std::string>{"选择要额外扫描的应用目录"});
    // Read back from the defaults and not from the window's state, so this shows that the folder
    // was really stored.
    EXPECT_EQ(MainWindowState::storedScanPaths(*defaults), std::vector<std::string>{extra});
    EXPECT_EQ(view.state().localAppsSubtitle(view.services().localAppsPath), "/Applications + 1 个目录");
    // The subtitle changes at once, but the row needs a scan of the new folder and has to be
    // waited for.
    ASSERT_TRUE(waitFor([&] {
        view.render();
        return entryNamed(view.parts().localPane, "Extra Tool.app") != nullptr;
    })) << "the folder's applications join the local list";
    EXPECT_TRUE(view.parts().localPane->scanSourcesButton()->isVisibleTo(view.parts().localPane));

    // The same folder again changes nothing; a folder stored meanwhile by
    // another process survives the next addition.
    view.lists().addScanFolder(*answer);
    EXPECT_EQ(MainWindowState::storedScanPaths(*defaults), std::vector<std::string>{extra});
    // Written straight to the defaults, while the window has only been told of the first folder.
    // If the next addition wrote back the window's own list, "/Elsewhere" would be lost. The
    // expected result is the first folder, "/Elsewhere" and then the new one.
    plist::Array stored{plist::Value(extra), plist::Value(std::string("/Elsewhere"))};
    defaults->set(main_window_keys::customLocalScanPaths, plist::Value(stored));
    answer = other;
    // Added while a move runs: stored at once, scanned when the work ends.
    auto operation = operations.beginOperation();
    ASSERT_TRUE(operation);
    view.lists().addScanFolder(*answer);
    EXPECT_EQ(MainWindowState::storedScanPaths(*defaults), (std::vector<std::string>{extra, "/Elsewhere", other}));
    // The path is stored at once, but the scan is only owed: no scan may begin while the operation
    // runs.
    EXPECT_TRUE(view.state().needsAppRescan);
    EXPECT_FALSE(view.state().localScanState.isScanning);
    operations.finish(*operation, false);
    ASSERT_TRUE(waitFor([&] { return !view.state().needsAppRescan; }, 30))
        << "the owed rescan starts when the work ends";
    // The owed flag is cleared when the rescan starts, not when it ends. The scan is waited for
    // before the menu is used.
    ASSERT_TRUE(scansDone(view));

    // Removing through the folder menu.
    view.render();
    // The menu's actions carry the folder's path as their data, so the right one is found by path
    // and not by its visible text. Triggering it does the same as choosing it from the open menu.
    QMenu* menu = view.parts().localPane->scanSourcesButton()->menu();
    QAction* removeExtra = nullptr;
    for (auto* action : menu->actions())
        if (action->data().toString().toStdString() == extra) removeExtra = action;
    ASSERT_NE(removeExtra, nullptr);
    removeExtra->trigger();
    EXPECT_EQ(MainWindowState::storedScanPaths(*defaults), (std::vector<std::string>{"/Elsewhere", other}));
    // Requires the scan to have ended as well as the row to be gone, so that a list still being
    // put together does not count as proof of the removal.
    ASSERT_TRUE(waitFor([&] {
        view.render();
        return !view.state().localScanState.isScanning && entryNamed(view.parts().localPane, "Extra Tool.app") == nullptr;
    }));
}

// The prompt is answered once, then the same view disappears and appears again. One check in total
// and no new prompt show that the window remembers having asked.
TEST_F(MainWindowTest, TheLegacyPermissionCheckRunsOncePerWindowAndAsksWithItsSheet) {
    // Atomic, so the count stays correct even if the check is called from a thread other than the
    // interface's.
    std::atomic<int> checks{0};
    std::vector<LegacyPermissionResetter::PermissionKind> opened;
    auto s = services();
    s.legacyPermissionCheck = [&checks] {
        ++checks;
        LegacyPermissionResetter::ResetPrompt prompt;
        prompt.permissions = {LegacyPermissionResetter::PermissionKind::appManagement};
        return std::optional(prompt);
    };
    // Instead of opening the system settings this records which permission was asked for and calls
    // dismiss at once. That call is what lets the prompt close, as waited for below.
    s.openPermissionSettings = [&opened](LegacyPermissionResetter::PermissionKind kind, std::function<void()> dismiss) {
        opened.push_back(kind);
        dismiss();
    };
    ContentView view(s);
    view.show();
    view.appear();
    ASSERT_TRUE(waitFor([&] { return view.parts().promptSheet->request().has_value(); }, 60));
    EXPECT_EQ(view.parts().promptSheet->request()->title, "需要重新授予系统权限");
    ASSERT_NE(view.parts().promptSheet->sheetView(), nullptr);
    QTest::mouseClick(view.parts().promptSheet->sheetView()->actionButton(0), Qt::LeftButton);
    EXPECT_EQ(opened, std::vector{LegacyPermissionResetter::PermissionKind::appManagement});
    EXPECT_TRUE(waitFor([&] { return !view.parts().promptSheet->request().has_value(); }, 10));

    view.disappear();
    view.appear();
    ASSERT_TRUE(scansDone(view));
    EXPECT_EQ(checks.load(), 1) << "a second appearance of the same window does not check again";
    EXPECT_FALSE(view.parts().promptSheet->request().has_value());
}

// Calls the window's transfer recorder directly with a finished move back, so neither a scan nor a
// job is needed. The window has its own record store here, and the test checks that the shared one
// gets no entry for this application.
TEST_F(MainWindowTest, FinishedMovesAreRecordedInThePortalRecordsTheWindowWasGiven) {
    AppSearchRecordStore records{dir / "app-search-records.json"};
    auto s = services();
    s.searchRecords = &records;
    ContentView view(s);
    ASSERT_EQ(::mkdir((dir / "Returned.app").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "Library").c_str(), 0755), 0);
    AppItem app;
    app.name = "Returned";
    // The item still has its path in the library, the place it came from. The local folder it went
    // back to is passed separately in the transfer.
    app.path = dir / "Library/Returned.app";
    const auto record = view.lists().transferRecorder();
    record(AppListTransfer(AppListTransfer::MovedBack{app, dir / "Returned.app", true, {}}));

    const auto kept = records.loadRecords();
    ASSERT_EQ(kept.size(), 1u) << "the move back is recorded in the window's own records";
    EXPECT_EQ(kept[0].lifecycle, AppSearchLifecycle::restored);
    for (const auto& shared : AppSearchRecordStore::shared().loadRecords())
        EXPECT_NE(shared.localPath, kept[0].localPath) << "the program's shared records are left alone";
}

// The record claims a local entry, but the local folder is empty and only the external application
// exists. The start-up scan has to notice the difference and correct the record.
TEST_F(MainWindowTest, TheLocalScanBringsThePortalRecordsInStepWithTheFolders) {
    AppSearchRecordStore records{dir / "app-search-records.json"};
    makeDirectories(dir / "Local");
    makeDirectories(dir / "External/Gone.app/Contents");
    // A portal the user deleted in the Finder while the program was closed.
    records.record("Gone", dir / "Local/Gone.app", dir / "External/Gone.app", true, true);
    // Confirms the starting point. If the record did not expect a local entry to begin with, the
    // wait at the end would hold without the scan having done anything.
    ASSERT_TRUE(records.loadRecords().at(0).expectsLocalEntry);
    auto s = services();
    s.searchRecords = &records;
    ContentView view(s);
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view));
    // The records may be corrected a little after the scan flags have cleared, so the end of the
    // scans is not taken as enough.
    ASSERT_TRUE(waitFor([&] { return !records.loadRecords().at(0).expectsLocalEntry; }, 30))
        << "the scan notices that the portal is gone";
}

TEST_F(MainWindowTest, TheFirstScanRecordsHowEachApplicationUpdatesForTheNextStart) {
    ContentView view(services());
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view));
    size_t inspected = 0;
    // has_value() adds 1 for each row that carries an inspection. One such row is enough, because
    // not each application need have one.
    for (const auto& row : view.state().localApps) inspected += row.updateInspection.has_value();
    EXPECT_GT(inspected, 0u) << "the rows the list cache keeps carry their inspections";
}

// The check runs once per appearance, so two appearances give a count of 2. The first answer, up
// to date, must stay silent, and the second, a newer version, must open the sheet.
TEST_F(MainWindowTest, EachAppearanceLooksForANewerVersionAndShowsOnlyAFoundOne) {
    std::atomic<int> checks{0};
    // Guards the answer, which the test changes while a check on another thread may be reading it.
    std::mutex outcomeLock;
    UpdateCheckResult outcome;
    outcome.kind = UpdateCheckResult::Kind::upToDate;
    auto s = services();
    s.checkForUpdates = [&] {
        ++checks;
        std::lock_guard guard(outcomeLock);
        return outcome;
    };
    ContentView view(s);
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view));
    ASSERT_TRUE(waitFor([&] { return checks.load() == 1; }, 30));
    // The counter rises when the check begins, before its answer is back. A few rounds of the
    // event loop give that answer time to arrive before the test looks for a sheet.
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    EXPECT_TRUE(view.parts().updatePresentation == nullptr || !view.parts().updatePresentation->sheet())
        << "an up-to-date answer shows nothing";

    AppUpdateInfo found;
    found.version = "9.1.0";
    found.chinaDownloadURL = "https://example.org/download";
    {
        // The lock lives in a block of its own so that it is released before the next appearance.
        // Held any longer, it could keep the new check waiting.
        std::lock_guard guard(outcomeLock);
        outcome.kind = UpdateCheckResult::Kind::available;
        outcome.update = found;
    }
    view.disappear();
    view.appear();
    ASSERT_TRUE(waitFor([&] { return view.parts().updatePresentation && view.parts().updatePresentation->sheet(); }, 30))
        << "the next appearance looks again and shows the found version";
    EXPECT_EQ(checks.load(), 2);
    EXPECT_EQ(view.parts().updatePresentation->sheet()->update().version, "9.1.0");
    view.parts().updatePresentation->sheet()->close();
    // The second appearance may start scans again, so they are left to finish before the view is
    // destroyed.
    ASSERT_TRUE(scansDone(view));
}

// A language switch replaces the window's content: a check for a newer
// version still waiting for the network must not hold the old content's
// going (and with it the interface), only the end of the services it uses.
TEST_F(MainWindowTest, ContentGoesAtOnceWhileItsBackgroundWorkWaitsAndThatWorkEndsWithItsServices) {
    std::promise<void> release;
    // A shared future can be copied into the callback and waited on there, while the test keeps
    // the promise and decides when the check may go on.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> checking{false}, checked{false};
    // Owned by the test and not by the view, so the work queued in it can outlive the content that
    // started it.
    auto background = std::make_unique<BackgroundWork>();
    auto s = services();
    s.background = background.get();
    s.checkForUpdates = [&, released] {
        checking = true;
        EXPECT_TRUE(test::eventuallyReady(released)) << "the check was never released";
        checked = true;
        UpdateCheckResult upToDate;
        upToDate.kind = UpdateCheckResult::Kind::upToDate;
        return upToDate;
    };
    auto view = std::make_unique<ContentView>(s);
    view->show();
    view->appear();
    ASSERT_TRUE(scansDone(*view));
    ASSERT_TRUE(waitFor([&] { return checking.load(); }, 30)) << "the check started";
    const auto before = std::chrono::steady_clock::now();
    view.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2))
        << "the content went without waiting for the check";
    // The check is still being held at this point. This shows that the content went quickly
    // because it did not wait, and not because the check happened to be over.
    EXPECT_FALSE(checked.load());
    // The release has to come before waitForAll(). In the other order the wait would be for a
    // check that is itself waiting to be released.
    release.set_value();
    background->waitForAll();
    EXPECT_TRUE(checked.load()) << "the check ran to its end before its services went";
    for (int i = 0; i < 5; ++i) QApplication::processEvents();  // its answer finds no content and shows nothing
}

// Runs the repair three times on one window: two icons updated, none to update, and a failure.
// Only the first is held back, so that the busy state, the card and a second request can be looked
// at while it runs.
TEST_F(MainWindowTest, DockRepairRunsAsTheWindowsOperationBehindTheProgressCard) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int64_t> answer{2};
    std::atomic<bool> fail{false};
    auto s = services();
    // Once released, the shared future stays ready, so the second and third repairs pass this wait
    // at once. The atomics let the test change the answer between runs although the repair may run
    // on another thread.
    s.flows.repairDock = [&, released](const AppItem&) -> int64_t {
        EXPECT_TRUE(test::eventuallyReady(released)) << "the repair was never released";
        if (fail) throw Error("Moorwick.Test", 7, "Dock 不可用");
        return answer.load();
    };
    ContentView view(s);
    view.resize(1200, 780);
    view.show();
    AppItem app;
    app.name = "Relocated Notes.app";
    app.path = "/Applications/Relocated Notes.app";
    app.status = std::string(app_status::linked);

    view.rowActions().repairDockShortcuts(app);
    // The operation has begun by the time the call returns, without the event loop having run.
    // That is what lets the second request below be refused.
    EXPECT_TRUE(operations.isBusy());
    ASSERT_NE(view.parts().progressOverlay, nullptr);
    EXPECT_TRUE(view.parts().progressOverlay->isVisible()) << "the card covers the window while the repair runs";
    view.rowActions().repairDockShortcuts(app);  // refused: the first one still runs
    release.set_value();
    // Waits for the end of the operation and for the alert, so the test does not depend on which
    // of the two comes first.
    ASSERT_TRUE(waitFor([&] { return !operations.isBusy() && !alerts.empty(); }, 60));
    EXPECT_FALSE(view.parts().progressOverlay->isVisible());
    // The whole list is compared, so exactly one alert is allowed. Had the refused second request
    // run or reported anything, there would be another.
    EXPECT_EQ(alerts, std::vector<std::string>{
                          "Dock 图标已修复: 已更新现有 Dock 固定项，位置保持不变。Dock 将短暂刷新；从 Dock 打开此应用需要连接外部存储。"});

    alerts.clear();
    // A result of 0 means that no Dock entry had to be changed. This is reported under a title of
    // its own and not as a repair or a failure.
    answer = 0;
    view.rowActions().repairDockShortcuts(app);
    ASSERT_TRUE(waitFor([&] { return !operations.isBusy() && !alerts.empty(); }, 60));
    EXPECT_EQ(alerts.at(0).rfind("Dock 图标无需修复: ", 0), 0u);

    alerts.clear();
    // The callback now throws. The error has to end in an alert with the failure title and also
    // end the operation, or the wait for an idle state would not succeed.
    fail = true;
    view.rowActions().repairDockShortcuts(app);
    ASSERT_TRUE(waitFor([&] { return !operations.isBusy() && !alerts.empty(); }, 60));
    EXPECT_EQ(alerts.at(0).rfind("Dock 图标修复失败: ", 0), 0u);
}

// Starts and ends a real process while the window is open. The row's mark has to follow in both
// directions, and the exit has to ask for one more maintenance pass.
TEST_F(MainWindowTest, RunningMarksFollowApplicationsStartingAndQuitting) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string volume = attachWorldDisk("Launch Disk");
    worldHost({"populate", "--external", volume});
    std::atomic<int> passes = 0;
    // The pass itself only counts and returns no warnings, so the test sees when the window asks
    // for maintenance without any real work being done.
    OperationMaintenance maintenance([&passes] { ++passes; return OperationMaintenance::Warnings{}; }, &operations);
    auto s = services();
    s.watchesFolders = true;
    s.maintenance = &maintenance;
    ContentView view(s);
    int exits = 0;
    QObject::connect(&view, &ContentView::applicationExited, [&exits] { ++exits; });
    view.resize(1200, 780);
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view));
    // Renders before it looks, so that waiting on this lambda also brings the row up to date. A
    // missing row counts as not running.
    auto markOf = [&] {
        view.render();
        const auto* e = entryNamed(view.parts().localPane, "TextPad.app");
        return e && e->app.isRunning;
    };
    ASSERT_FALSE(markOf());
    // Waits until the launch pass is over and exactly one has been counted. A second pass can then
    // be put down to the application's exit.
    ASSERT_TRUE(waitFor([&] { return passes == 1 && !maintenance.isRunning(); })) << "a pass at launch";

    pid_t pid = 0;
    std::string executable = "/Applications/TextPad.app/Contents/MacOS/TextPad";
    char* argv[] = {executable.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(waitFor(markOf, 60)) << "the row is marked running once the application starts";
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped by now. An ended process that nobody has waited for stays in the
    // process table, where it could still pass for running.
    EXPECT_TRUE(waitFor([&] { return !markOf(); }, 60)) << "and unmarked once it has quit";
    // At least one and not exactly one, because other applications may also exit while the test
    // runs.
    EXPECT_GE(exits, 1);
    // Well inside the minute after which the window asks again anyway.
    EXPECT_TRUE(waitFor([&] { return passes >= 2; }, 30)) << "a quit application asks for another pass";
}

// A second UserDefaults object on the same file plays the other process. The window gets no call
// for the change and has to notice it by itself.
TEST_F(MainWindowTest, ScanFoldersStoredByAnotherProcessAreFollowed) {
    const std::string extra = dir / "Shared Apps";
    BundleSpec spec;
    spec.identifier = "com.example.sharedtool";
    makeBundle(extra + "/Shared Tool.app", spec);
    auto s = services();
    s.watchesFolders = true;
    ContentView view(s);
    view.resize(1200, 780);
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view));

    // Another process of the program writes the same domain file.
    UserDefaults other(dir / "defaults.plist");
    other.set(main_window_keys::customLocalScanPaths, plist::Value(plist::Array{plist::Value(extra)}));
    EXPECT_TRUE(waitFor([&] {
        view.render();
        // Both must hold: the state has taken the new list of folders, and a scan of them has
        // produced the row. The first alone would not show that a rescan followed.
        return view.state().customLocalScanPaths == std::vector<std::string>{extra} &&
               entryNamed(view.parts().localPane, "Shared Tool.app") != nullptr;
    }, 60)) << "the window takes the new folders and lists their applications";
}

// With another operation running, a finished move may not start a scan, so the rows come from the
// list cache for the time being. The order of the checks shows that the cache is read in the
// background and its result delivered through the event loop.
TEST_F(MainWindowTest, AMoveEndingWhileAnotherOperationRunsHasTheCachedListsReadOffTheInterfaceThread) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    ContentView view(services());
    view.resize(1000, 700);
    view.show();
    view.appear();
    ASSERT_TRUE(scansDone(view));
    const size_t listed = view.state().localApps.size();
    // The cache is asked with the folders that were scanned, so the same single folder as in the
    // window's scan has to be given here.
    const auto source = AppListCacheStore::Source::make({"/Applications"});
    // The list is saved some time after the scan ends. Going on before all rows are in the cache
    // would make the count compared further down depend on timing.
    ASSERT_TRUE(waitFor([&] { return listCache->load(AppListCacheStore::Pane::local, source, {}).size() == listed; }))
        << "the scan saved its list";

    auto operation = operations.beginOperation();
    ASSERT_TRUE(operation);
    view.lists().refreshAfterTransferJob();
    EXPECT_TRUE(view.state().needsAppRescan) << "no scan while the other operation runs";
    // What the reading finds comes back through the event loop, which has not run yet.
    EXPECT_TRUE(view.state().localScanState.restoredRows.empty()) << "the cache was not read on the interface thread";
    // Running the event loop delivers the rows that were read. Their number equals that of the
    // scanned list, so the cache gave back the whole list.
    ASSERT_TRUE(waitFor([&] { return view.state().localScanState.restoredRows.size() == listed; }));
    operations.finish(*operation, false);
    EXPECT_TRUE(waitFor([&] { return !view.state().needsAppRescan; }, 30)) << "the owed scan follows";
    EXPECT_TRUE(scansDone(view));
}

// Covers a running card, which must hold the focus and ignore careless keys, and an ended one,
// which must close by key and return the focus to the search field. The callbacks only count, so
// each key press can be checked for what it set off.
TEST_F(MainWindowTest, TheProgressCardKeepsTheKeyboardWhileUpAndGivesItBackWhenGone) {
    ContentView view(services());
    view.resize(1200, 780);
    view.show();
    view.activateWindow();
    // A widget gets the keyboard focus only in an active window, so the checks of hasFocus() below
    // need this to have happened.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    QLineEdit* search = view.parts().searchField->lineEdit();
    search->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(search->hasFocus());
    // The focus may be on the card itself or on one of its children. Both count as inside, while
    // no focus at all does not.
    auto insideCard = [&] {
        QWidget* focused = QApplication::focusWidget();
        return focused && (focused == view.parts().progressCard || view.parts().progressCard->isAncestorOf(focused));
    };

    int cancelled = 0, dismissed = 0;
    ProgressOverlayValues running;
    running.title = "迁移应用";
    running.appName = "Big Studio.app";
    view.setProgress(running, [&] { ++cancelled; }, [&] { ++dismissed; });
    EXPECT_TRUE(insideCard()) << "typing must not reach the search field behind the card";
    QTest::keyClicks(QApplication::focusWidget(), "abc");
    EXPECT_TRUE(search->text().isEmpty());
    std::set<QWidget*> reached;
    for (int i = 0; i < 6; ++i) {
        // The six presses go Tab, Tab, Backtab and the same again, so the focus is tried in both
        // directions. Each press goes to the widget that has the focus at that moment.
        QTest::keyClick(QApplication::focusWidget(), i % 3 == 2 ? Qt::Key_Backtab : Qt::Key_Tab);
        ASSERT_TRUE(insideCard()) << "Tab left the card at press " << i;
        reached.insert(QApplication::focusWidget());
    }
    EXPECT_TRUE(reached.count(view.parts().progressCard->cancelButton()) && reached.count(view.parts().progressCard->hideButton()));
    // Return and Escape are sent with the focus on the card itself and not on a button. Return
    // does nothing there, while Escape only moves the focus to Cancel, so that stopping the move
    // takes a second, deliberate key.
    view.parts().progressCard->setFocus(Qt::OtherFocusReason);
    for (auto key : {Qt::Key_Return, Qt::Key_Escape}) QTest::keyClick(view.parts().progressCard, key);
    EXPECT_EQ(cancelled + dismissed, 0) << "a running card answers no Return or Escape";
    EXPECT_EQ(QApplication::focusWidget(), view.parts().progressCard->cancelButton()) << "Escape offers Cancel";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(cancelled, 0) << "a second Escape does not cancel either";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(cancelled, 1) << "Space on the offered Cancel cancels";
    cancelled = 0;
    view.parts().progressCard->setFocus(Qt::OtherFocusReason);
    // Progress is reported again and again while a move runs. If each update set the focus anew,
    // it would be taken from a button the user had just reached.
    view.setProgress(running, [&] { ++cancelled; }, [&] { ++dismissed; });
    EXPECT_EQ(QApplication::focusWidget(), view.parts().progressCard) << "an update leaves the focus where it is";

    // Ended: its one button has the focus, and Return, Enter or Escape presses it.
    ProgressOverlayValues ended;
    ended.title = "操作已完成";
    ended.result = "Big Studio.app: Completed";
    for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        // An ended card gets no cancel callback. Its dismiss callback clears the progress, which
        // hides the overlay and hands the focus back, so each round of the loop begins without a
        // card.
        view.setProgress(ended, {}, [&] {
            ++dismissed;
            view.setProgress(std::nullopt);
        });
        ASSERT_TRUE(view.parts().progressOverlay->isVisible());
        EXPECT_EQ(QApplication::focusWidget(), view.parts().progressCard->hideButton());
        QTest::keyClick(QApplication::focusWidget(), key);
        EXPECT_FALSE(view.parts().progressOverlay->isVisible()) << key;
        EXPECT_TRUE(search->hasFocus()) << "the focus comes back where it was, after key " << key;
    }
    // One dismissal for each of the three keys, so no key press counted twice and none was lost.
    EXPECT_EQ(dismissed, 3);
    EXPECT_EQ(cancelled, 0);
}

// While the program finishes a move a pulled drive interrupted, the
// library's empty list says so rather than calling the folder empty.
TEST_F(MainWindowTest, AnEmptyLibrarySaysWhileAnInterruptedMoveIsBeingFinished) {
    const std::string library = dir / "Empty Library";
    ASSERT_EQ(::mkdir(library.c_str(), 0755), 0);
    defaults->set(main_window_keys::externalDrivePath, library);
    ContentView view(services());
    view.resize(1100, 700);
    view.show();
    view.appear();
    auto external = [&] { return view.parts().externalPane->emptyStateText().toStdString(); };
    // The empty text is read only after the external scan has ended, since a running scan has a
    // text of its own.
    ASSERT_TRUE(waitFor([&] { return !view.state().externalScanState.isScanning && external() == "空文件夹"; }))
        << external();

    // Both updates use the same key, so the second one changes the state of the first job and does
    // not add another.
    const auto key = "application-transfer-recovery:A1";
    // One of the job's paths lies in the library on show, which ties the job to the external pane.
    // No files are moved; only the job's reported state changes.
    const MigrationResources resources({"/Applications/Notes.app", library + "/Notes.app"},
                                       {MigrationResources::applicationRecordsKey});
    center.updateObserved(key, DisplayText("迁移应用 · Notes"), resources, MigrationJob::Status::running,
                          DisplayText::translated("正在处理上次未完成的应用迁移…"), std::nullopt, {});
    EXPECT_TRUE(waitFor([&] { return external() == "正在处理上次未完成的应用迁移…"; }, 30)) << external();
    EXPECT_EQ(view.parts().externalPane->body(), AppListPane::Body::emptyState);

    // Once the job is reported as completed the usual text has to return, though nothing in the
    // folder has changed.
    center.updateObserved(key, DisplayText("迁移应用 · Notes"), resources, MigrationJob::Status::completed,
                          DisplayText::translated("上次中断的操作已自动撤销，应用仍在原来的位置。"), std::nullopt, {});
    EXPECT_TRUE(waitFor([&] { return external() == "空文件夹"; }, 30)) << "once settled, the folder is empty: " << external();
}

// A width given to the pane on one side stays with that side's pane only
// while the direction holds: after a switch from right-to-left, the panes
// share the page again rather than the left one keeping the narrow width
// the right one had.
TEST_F(MainWindowTest, TheAppsPageSplitsInHalvesAgainAfterADirectionSwitch) {
    ContentView view(services());
    view.resize(1100, 700);
    view.show();
    QApplication::processEvents();
    QSplitter* split = nullptr;
    // The window may contain other splitters, so the right one is recognised by its parent's
    // object name. Finding none fails the assertion below before the pointer is used.
    for (auto* candidate : view.findChildren<QSplitter*>())
        if (candidate->parentWidget() && candidate->parentWidget()->objectName() == "appsPage") split = candidate;
    ASSERT_NE(split, nullptr);
    // Goes to right-to-left and back, so the switch is tested in both directions. The uneven sizes
    // are set again before each one, since the switch before has just evened them out.
    for (Qt::LayoutDirection direction : {Qt::RightToLeft, Qt::LeftToRight}) {
        split->setSizes({240, split->width() - 240});  // as the person dragged it
        QApplication::processEvents();
        view.setLayoutDirection(direction);
        QApplication::processEvents();
        const QList<int> sizes = split->sizes();
        ASSERT_EQ(sizes.size(), 2);
        // A difference of up to 2 pixels allows for rounding when the width does not divide
        // evenly: 429 and 430 pass, while a pane left at 240 beside one of 620 is 380 apart and
        // fails.
        EXPECT_LE(std::abs(sizes[0] - sizes[1]), 2) << sizes[0] << " and " << sizes[1] << " after switching to "
                                                     << (direction == Qt::RightToLeft ? "right-to-left" : "left-to-right");
    }
}
