// The search-exclusion sheet: what it shows for each state of its report,
// and, from the main window in a populated world through the real services,
// the applications of the drive's library moved out of the search index with
// their portals following, and a pass refused while the program is busy.
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/SearchExclusionSheet.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <climits>
#include <cstdlib>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Outcome = AppSearchExclusionReport::Outcome;

namespace {

// The paths are made up and lead to no bundle. A test that needs a real icon replaces iconPath
// afterwards.
AppSearchExclusionReport::Entry entry(const std::string& name, Outcome outcome) {
    return {"/Volumes/D/Library/" + name, name, "/Volumes/D/Library/" + name, outcome, "message of " + name};
}

// Translated at the time of the call, so the language must be settled before the expected texts
// are built.
QStringList texts(std::initializer_list<const char*> sources) {
    QStringList out;
    for (const char* s : sources) out << QString::fromStdString(localized(s));
    return out;
}

// Text for failure messages: the error of the whole pass first, then a line per entry with its
// outcome as a number.
std::string describe(const AppSearchExclusionReport& report) {
    std::string out = report.operationError.value_or("");
    for (const auto& e : report.entries)
        out += "\n" + e.name + " " + std::to_string(static_cast<int>(e.outcome)) + " " + e.message;
    return out;
}

// readlink adds no terminating zero, so the string is built from the returned length. A missing
// path and a file that is not a link both give an empty string.
std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

// Pushes each state in through showReport with empty callbacks, so no service is involved and
// nothing is read from a disk.
TEST(SearchExclusionSheet, ShowsEachStateOfItsReport) {
    uiApplication();
    struct Case {
        const char* what;
        // No value means that no report has come yet. An empty report means that the check ended
        // and found nothing, and the two show different texts.
        std::optional<AppSearchExclusionReport> report;
        bool loading;
        bool processing;
        QString status;
        QStringList completed;
        QStringList incomplete;
        bool canProcess;
    };
    // One entry for each column. The pending one is what makes processing possible.
    const AppSearchExclusionReport mixed{{entry("A.app", Outcome::completed), entry("B.app", Outcome::pending)}, {}};
    // Names lose their bundle suffix in the columns: "A.app" shows as "A", while "Suite" stays as
    // it is. The process button needs a pending entry and no pass under way, so an unsupported
    // entry alone does not enable it. An error of the whole pass becomes the status.
    const std::vector<Case> cases = {
        {"loading", std::nullopt, true, false, texts({"正在检查…"})[0], texts({"正在整理结果…"}),
         texts({"正在整理结果…"}), false},
        {"nothing to process", AppSearchExclusionReport{}, false, false, texts({"没有可处理的外盘应用。"})[0],
         texts({"暂无已完成应用"}), texts({"暂无未完成应用"}), false},
        {"all done", AppSearchExclusionReport{{entry("A.app", Outcome::completed)}, {}}, false, false, {}, {"A"},
         texts({"全部处理完成"}), false},
        {"only unsupported", AppSearchExclusionReport{{entry("Suite", Outcome::unsupported)}, {}}, false, false, {},
         texts({"暂无已完成应用"}), {"Suite"}, false},
        {"mixed", mixed, false, false, {}, {"A"}, {"B"}, true},
        {"processing", mixed, false, true, texts({"正在处理外盘应用…"})[0], {"A"}, {"B"}, false},
        {"refused", AppSearchExclusionReport{{}, std::string("busy")}, false, false, "busy", texts({"暂无已完成应用"}),
         texts({"暂无未完成应用"}), false},
    };
    for (const auto& c : cases) {
        // A new sheet for each case, so no text or button state carries over from the one before.
        SearchExclusionSheet sheet({}, {});
        sheet.showReport(c.report, c.loading, c.processing);
        EXPECT_EQ(sheet.statusText(), c.status) << c.what;
        EXPECT_EQ(sheet.columnTexts(true), c.completed) << c.what;
        EXPECT_EQ(sheet.columnTexts(false), c.incomplete) << c.what;
        EXPECT_EQ(sheet.processButton()->isEnabled(), c.canProcess) << c.what;
        // Only a pass under way keeps the sheet from being closed. Loading does not.
        EXPECT_EQ(sheet.closeButton()->isEnabled(), !c.processing) << c.what;
    }
}

// In English the header and the explanation wrap: the sheet keeps the height
// they need once its status is read, also when it is shown again apart from
// its window (as its pictures are drawn), and its note and buttons stay below
// the columns, which keep their height.
class SearchExclusionSheetLayout : public UiTest {};
// Run in both languages because the texts wrap differently, and the height the sheet needs changes
// with them.
TEST_F(SearchExclusionSheetLayout, TheNoteAndTheButtonsStayBelowTheColumnsOnceTheStatusIsRead) {
    const AppSearchExclusionReport mixed{{entry("A.app", Outcome::completed), entry("B.app", Outcome::pending)}, {}};
    for (const char* language : {"en", "zh-Hans"}) {
        setLanguage(language);
        // Opened as the window opens it: the status is read after the sheet is up.
        std::function<void(AppSearchExclusionReport)> answer;
        QWidget window;
        window.resize(1200, 780);
        window.show();
        // The sheet's request for a report is kept in answer instead of being replied to, so the
        // sheet is laid out first without a status and then again with one.
        auto* opened = new SearchExclusionSheet([&](auto reply) { answer = std::move(reply); }, {}, &window);
        // Declared after the window, so the sheet is destroyed first and takes itself off its
        // parent. An early return therefore does not delete it twice.
        std::unique_ptr<SearchExclusionSheet> owned(opened);
        SearchExclusionSheet& sheet = *opened;
        sheet.open();
        QApplication::processEvents();
        ASSERT_TRUE(answer) << language;
        answer(mixed);
        QApplication::processEvents();
        window.hide();
        // Changing the parent makes the sheet a window of its own and hides it, so it has to be
        // shown again before it is measured.
        sheet.setParent(nullptr, Qt::Dialog);
        sheet.show();
        QApplication::processEvents();
        QWidget* columns = sheet.findChild<QWidget*>(QStringLiteral("completedColumn"))->parentWidget();
        QLabel* note = nullptr;
        // The note has no name to look up. It is the wrapping label that sits directly in the
        // sheet and starts below the top of the columns, which leaves out the explanation above
        // them.
        for (auto* label : sheet.findChildren<QLabel*>())
            if (label->wordWrap() && label->parentWidget() == &sheet && label->geometry().top() > columns->geometry().top())
                note = label;
        ASSERT_TRUE(note) << language;
        EXPECT_GE(note->geometry().top(), columns->geometry().bottom()) << language;
        // Compares the height that the wrapped text needs at its present width with the height it
        // got. A smaller height would cut off lines.
        EXPECT_LE(note->heightForWidth(note->width()), note->height()) << language << ": the note is cut";
        EXPECT_GT(sheet.closeButton()->geometry().top(), note->geometry().bottom()) << language;
        EXPECT_LE(sheet.closeButton()->geometry().bottom(), sheet.height()) << language;
    }
}

// A column keeps its rounded outline under the list it scrolls: the outline
// runs along its bottom as along its top, and its bottom corners are tinted
// and rounded as its top ones, in light and dark.
TEST_F(SearchExclusionSheetLayout, TheColumnsKeepTheirRoundedFrameUnderTheirLists) {
    setLanguage("en");
    AppSearchExclusionReport many;
    // Eight cards on each side are meant to overflow the columns. The visible scroll bar is
    // checked below, since without scrolling nothing would be drawn near the bottom corners.
    // Unsupported entries count as incomplete.
    for (int i = 0; i < 8; ++i) {
        many.entries.push_back(entry("Done " + std::to_string(i) + ".app", Outcome::completed));
        many.entries.push_back(entry("Left " + std::to_string(i) + ".app", Outcome::unsupported));
    }
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        AppAppearance::apply(uiApplication(), appearance);
        SearchExclusionSheet sheet({}, {});
        sheet.showReport(many, false, false);
        sheet.show();
        QApplication::processEvents();
        // One format without transparency, so that pixels can be compared channel by channel.
        const QImage image = sheet.grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (const char* name : {"completedColumn", "incompleteColumn"}) {
            SCOPED_TRACE(std::string(name) + (appearance == Appearance::dark ? " dark" : " light"));
            auto* column = sheet.findChild<QWidget*>(QString::fromLatin1(name));
            ASSERT_TRUE(column);
            ASSERT_TRUE(column->findChild<QScrollArea*>()->verticalScrollBar()->isVisible()) << "the list scrolls";
            // The column's place in the sheet's coordinates, which are those of the picture.
            // QRect's bottom() is the last row inside: a column 100 high starting at 10 ends at
            // 109, so the edges can be read without going outside.
            const QRect r(column->mapTo(&sheet, QPoint(0, 0)), column->size());
            // Alike but for the smoothing of the curve, which is drawn a shade apart.
            auto near = [&](QPoint bottom, QPoint top) {
                // Allows 3 steps per channel: 200 against 203 passes, 200 against 204 does not.
                const QColor a = image.pixelColor(bottom), b = image.pixelColor(top);
                return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
                       std::abs(a.blue() - b.blue()) <= 3;
            };
            EXPECT_TRUE(near({r.center().x(), r.bottom()}, {r.center().x(), r.top()}))
                << "the outline along the bottom: " << image.pixelColor(r.center().x(), r.bottom()).name().toStdString();
            // Within the bottom left corner the column's tint, as within the
            // top one; beyond the curve of both bottom corners the sheet (no
            // list nor scroll bar drawn over them).
            EXPECT_TRUE(near({r.left() + 8, r.bottom() - 8}, {r.left() + 8, r.top() + 8}))
                << image.pixelColor(r.left() + 8, r.bottom() - 8).name().toStdString();
            // One pixel in from the side and one from the edge still lies outside the rounded
            // curve, so a square corner painted by the list would show here.
            for (const int x : {r.left() + 1, r.right() - 1})
                EXPECT_TRUE(near({x, r.bottom() - 1}, {x, r.top() + 1})) << image.pixelColor(x, r.bottom() - 1).name().toStdString();
        }
    }
}

// An application's icon arrives after the card is drawn, at the card's size.
TEST(SearchExclusionSheet, AnIconArrivesLaterAtTheCardsSize) {
    uiApplication();
    TempDir dir;
    const std::string app = dir / "Library/Notes.app";
    // A real bundle on the disk, because the icon is read from it.
    makeBundle(app, {"com.example.notes"});
    AppSearchExclusionReport::Entry e = entry("Notes.app", Outcome::pending);
    e.iconPath = app;
    SearchExclusionSheet sheet({}, {});
    sheet.showReport(AppSearchExclusionReport{{e}, {}}, false, false);
    sheet.show();
    QLabel* icon = nullptr;
    // The label is looked up again on each try, as it may not exist yet or may have been replaced.
    // Once the wait succeeds, icon is not null and has a picture.
    ASSERT_TRUE(waitUntil([&] {
        icon = sheet.findChild<QLabel*>("cardIcon");
        return icon && !icon->pixmap().isNull();
    })) << "the icon never reached the card";
    // The size is independent of the screen's scale: at a scale of 2 the picture has 64 by 64
    // pixels and still measures 32 by 32.
    EXPECT_EQ(icon->pixmap().deviceIndependentSize().toSize(), QSize(32, 32));
}

// Opens the whole window over the world's own /Applications and a shared drive. What one test
// moves stays moved for the next, so a test must compare with what it finds and not with a fixed
// start.
class SearchExclusionFromTheWindow : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world";
        // One drive with the sample library for the whole world.
        static const std::string attached = [] {
            // Runs once per process, when the first test that is not skipped gets here. The drive
            // is not detached between tests.
            std::string v = attachWorldDisk("Exclusion Disk", "256M");
            worldHost({"populate", "--external", v});
            return v;
        }();
        volume = attached;
        library = volume + "/Moorwick Library";
        defaults = std::make_unique<UserDefaults>(dir / "defaults.plist");
        // Stored before a window is opened, because the window takes its external folder from the
        // defaults.
        defaults->set(main_window_keys::externalDrivePath, library);
        journal = std::make_unique<AppTransferStore>(dir / "journal");
        center = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(dir / "history.json"), &operations,
            [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
    }
    // Workers use the journal and the operation state, so they must end before the members are
    // destroyed. The center is null when SetUp skipped.
    void TearDown() override {
        if (center) center->waitForWorkers();
    }
    // Returns a window whose first external scan has ended, so the tests start from filled lists.
    // The services point into the fixture, so the window must go before it does.
    std::unique_ptr<ContentView> openWindow() {
        ContentViewServices s;
        s.taskCenter = center.get();
        s.operationState = &operations;
        s.defaults = defaults.get();
        s.listCache = &listCache;
        s.searchRecords = &records;
        s.sizeCache = &sizeCache;
        s.relocationOptions = [this] {
            AppMigrationService::Options o;
            o.transferStore = journal.get();
            o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
            o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
            o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
            o.writerAdmissionCheck = [] {};
            return o;
        };
        s.localAppsPath = "/Applications";
        auto view = std::make_unique<ContentView>(s);
        view->resize(1100, 700);
        view->show();
        view->appear();
        // Not fatal, because gtest's fatal checks work only in functions that return nothing.
        // After a failure the window is still returned.
        EXPECT_TRUE(waitUntil([&] { return !view->state().externalScanState.isScanning; }, 120000));
        return view;
    }

    // Must come first: the stores below take their paths from it in their initializers, which run
    // in the order of declaration.
    TempDir dir;
    AppListCacheStore listCache{dir / "lists"};
    AppSizeCacheStore sizeCache{dir / "sizes.json"};
    AppSearchRecordStore records{dir / "app-search-records.json"};
    std::string volume, library;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppTransferStore> journal;
    // The center and the windows hold pointers to this, so it is declared before the center.
    AppOperationState operations;
    std::unique_ptr<MigrationTaskCenter> center;
};

TEST_F(SearchExclusionFromTheWindow, TheWaitingApplicationsMoveIntoTheLibraryAndTheirPortalsFollow) {
    auto view = openWindow();
    view->render();
    QToolButton* open = view->parts().externalPane->actionButton();
    ASSERT_TRUE(open->isVisible()) << "the sheet is offered while an external folder is chosen";
    QTest::mouseClick(open, Qt::LeftButton);
    // Read after the click, since the click is what opens the sheet.
    SearchExclusionSheet* sheet = view->parts().searchExclusionSheet;
    ASSERT_TRUE(sheet);
    // The report is read in the background, and the columns mean nothing until loading ends.
    ASSERT_TRUE(waitUntil([&] { return !sheet->isLoading(); }, 120000));
    ASSERT_TRUE(sheet->report());
    EXPECT_FALSE(sheet->report()->operationError) << *sheet->report()->operationError;
    // The world's library holds both kinds: one application still waiting and one already in the
    // excluded folder.
    EXPECT_TRUE(sheet->columnTexts(false).contains("Relocated Notes")) << sheet->columnTexts(false).join(", ").toStdString();
    EXPECT_TRUE(sheet->columnTexts(true).contains("Hidden Player")) << sheet->columnTexts(true).join(", ").toStdString();
    ASSERT_TRUE(sheet->processButton()->isEnabled());

    QTest::mouseClick(sheet->processButton(), Qt::LeftButton);
    // The click is delivered at once and no events run in between, so the sheet must be busy and
    // locked before the pass has done anything.
    EXPECT_TRUE(sheet->isProcessing());
    EXPECT_FALSE(sheet->closeButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !sheet->isProcessing(); }, 300000));
    EXPECT_TRUE(sheet->columnTexts(true).contains("Relocated Notes")) << describe(*sheet->report());
    const std::string moved = library + "/Moorwick.noindex/Relocated Notes.app";
    EXPECT_EQ(linkTarget("/Applications/Relocated Notes.app"), moved) << "the portal leads into the library";
    // Looks for a file inside the bundle, so an empty folder at the new place would not pass. The
    // old place must be gone too, which tells a move from a copy.
    EXPECT_EQ(::access((moved + "/Contents/Info.plist").c_str(), R_OK), 0);
    EXPECT_NE(::access((library + "/Relocated Notes.app").c_str(), F_OK), 0);
    // The pass must give back the program's operation slot, or later operations would be refused
    // as the next test shows.
    EXPECT_FALSE(operations.isBusy());
    // The lists are scanned again and show the application in its new place.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& app : view->state().externalApps)
            if (app.path == moved) return true;
        return false;
    }, 120000));
}

TEST_F(SearchExclusionFromTheWindow, APassIsRefusedWhileAnotherOperationRuns) {
    auto view = openWindow();
    // Taken before the refused pass, so the comparison at the end holds whatever earlier tests
    // moved.
    const auto before = AppSearchExclusionService::applicationItems(library);
    // The test itself takes the operation slot and keeps it during the request. Without it the
    // pass would be admitted.
    auto other = operations.beginOperation();
    ASSERT_TRUE(other);
    std::optional<AppSearchExclusionReport> answer;
    // Calls the service behind the sheet directly. A refusal still has to arrive through the
    // callback, or the sheet would wait for its report.
    view->searchExclusion().exclude([&](AppSearchExclusionReport r) { answer = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    // A refusal carries an error for the whole pass and no entries, the same shape as the sheet's
    // "refused" case above.
    EXPECT_TRUE(answer->entries.empty());
    EXPECT_EQ(answer->operationError, localized("正在执行其他应用操作，请稍后重试。"));
    operations.finish(*other, false);
    EXPECT_EQ(AppSearchExclusionService::applicationItems(library), before) << "nothing moved";
}
