// Screens of the search-exclusion sheet. The state of each application of a
// drive holding the sample library, the pass at work and what it did come
// from a real run in the sandbox world: the window of a world of its own (a
// fresh drive, a folder of applications with the portals that lead onto it,
// its own record of what it kept out of the index) chooses the drive's
// folder with its own button and opens the sheet with the external list's
// button, as a person does; the sheet is then taken out of the window to be
// drawn alone. The pass pressed there waits for the program's one operation
// lock, which another operation holds while its sheet is drawn.
//
// The sheet before its first status has come back is held there at the lock
// of the window's record of what it kept out of the index, which the status
// read takes. A pass that ends needs the process's one portal change, which
// the screens' moves held part-way keep: those runs are let go first.
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "core/locks/OperationLock.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/SearchExclusionSheet.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <QApplication>
#include <QPushButton>
#include <QToolButton>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <vector>

namespace moorwick {
namespace {

namespace ww = world_window;

screen_bench::Bench exclusionBench() {
    auto installed = screen_bench::installed();
    if (!installed)
        throw std::runtime_error("the search-exclusion screens need the sandbox world's bench");
    return *installed;
}

struct ExclusionWorld {
    SearchExclusionSheet* sheet = nullptr;
    AppOperationState* operations = nullptr;
    AppTransferStore* journal = nullptr;
    std::string drive;
};

// A world holds only so many drives at once, and every picture opens the
// sheet over a drive of its own: a drive whose sheet was drawn, with nothing
// going on over it, goes before the next one comes.
std::vector<std::string>& drivesAtRest() {
    static std::vector<std::string> drives;
    return drives;
}
void pullDrivesAtRest() {
    for (const auto& drive : drivesAtRest()) {
        try {
            exclusionBench().pull(drive);
        } catch (const std::exception&) {
            // Gone already.
        }
    }
    drivesAtRest().clear();
}

// Holds the record store's lock on a thread of its own until the answer is
// called (a minute at most): a status read waits there meanwhile.
std::function<void()> holdRecords(const AppSearchRecordStore& store) {
    struct Held {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
    };
    auto held = std::make_shared<Held>();
    std::promise<void> taken;
    std::future<void> took = taken.get_future();
    std::thread([held, &records = store.lock(), taken = std::move(taken)]() mutable {
        std::lock_guard holding(records);
        taken.set_value();
        std::unique_lock wait(held->lock);
        held->changed.wait_for(wait, std::chrono::minutes(1), [&] { return held->released; });
    }).detach();
    took.wait();
    return [held] {
        {
            std::lock_guard guard(held->lock);
            held->released = true;
        }
        held->changed.notify_all();
    };
}

// The sheet as the window of a world of its own opened it, its status read
// (or, `whileReading`, still being read). The window stays for the run,
// hidden: a pass it started goes on in it.
ExclusionWorld openedSheet(bool whileReading = false) {
    ExclusionWorld world;
    static int made = 0;
    auto bench = exclusionBench();
    pullDrivesAtRest();
    world.drive = "Exclusion External" + (made++ ? " " + std::to_string(made) : std::string());
    const std::string volume = bench.attach(world.drive, "128M");
    bench.populateExternal(volume);
    const std::string library = volume + "/Moorwick Library";
    const std::string base = user_paths::temporary() + "/moorwick-screens-exclusion-" + uuid_text::random();
    const std::string apps = base + "/Applications";
    user_paths::createDirectories(apps);
    // Moved out earlier and linked back; one of them kept out of the index already; a suite as a whole.
    bench.link(apps + "/Relocated Notes.app", library + "/Relocated Notes.app");
    bench.link(apps + "/Hidden Player.app", library + "/Moorwick.noindex/Hidden Player.app");
    bench.link(apps + "/Toolbox", library + "/Toolbox");
    auto* records = keptForTheRun(new AppSearchRecordStore(base + "/" + AppSearchRecordStore::fileName));
    auto* operations = world.operations = keptForTheRun(new AppOperationState());
    auto* journal = world.journal = keptForTheRun(new AppTransferStore(base + "/journal"));
    QWidget* window = ww::programWindow(apps, library, [records, operations, journal](ContentViewServices& s) {
        s.searchRecords = records;
        s.operationState = operations;
        s.relocationOptions = [journal] {
            AppMigrationService::Options o;
            o.transferStore = journal;
            return o;
        };
    });
    keptForTheRun(window);
    window->show();
    ww::appearAndSettle(window);
    ww::chooseFolder(window);
    QToolButton* open = window_samples::contentOf(window)->parts().externalPane->actionButton();
    if (!open || !open->isVisible()) throw std::runtime_error("the window offers no search exclusion for its drive");
    std::function<void()> release = whileReading ? holdRecords(*records) : std::function<void()>();
    open->click();
    SearchExclusionSheet* sheet = world.sheet = window_samples::contentOf(window)->parts().searchExclusionSheet;
    if (!sheet) {
        if (release) release();
        throw std::runtime_error("the window opened no search-exclusion sheet");
    }
    if (release) {
        QObject::connect(sheet, &QObject::destroyed, release);
        for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
        window->hide();
        if (!sheet->isLoading()) throw std::runtime_error("the search-exclusion sheet read its status past the held lock");
        return world;
    }
    if (!ww::pumpUntil([&] { return !sheet->isLoading(); }, 60))
        throw std::runtime_error("the search-exclusion sheet never read its status");
    window->hide();
    if (!sheet->processButton()->isEnabled()) throw std::runtime_error("the search-exclusion sheet finds nothing to do");
    return world;
}

// The sheet taken out of its window to be drawn alone (the renderer closes and deletes it).
QWidget* takenOut(SearchExclusionSheet* sheet) {
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->setParent(nullptr, Qt::Dialog);
    AppIconLoader::shared().drain();
    QApplication::processEvents();
    return sheet;
}

QWidget* atRest(const ExclusionWorld& world) {
    drivesAtRest().push_back(world.drive);
    return takenOut(world.sheet);
}
QWidget* statusSheet() { return atRest(openedSheet()); }
QWidget* checkingSheet() { return atRest(openedSheet(true)); }

struct HeldPass {
    std::shared_ptr<OperationLock> other;
    AppOperationState* operations;
};
std::vector<HeldPass>& heldPasses() {
    static std::vector<HeldPass> passes;
    return passes;
}

// Lets every held pass go and waits for it.
void endHeldPasses() {
    for (auto& pass : heldPasses()) {
        pass.other->release();
        ww::pumpUntil([&] { return !pass.operations->isBusy(); }, 60);
    }
    heldPasses().clear();
}

// The pass pressed while another operation holds the program's operation
// lock: it waits there (a quarter of a minute at most) until the sheet is gone.
QWidget* processingSheet() {
    const ExclusionWorld world = openedSheet();
    auto other = std::make_shared<OperationLock>(world.journal->operationLockPath(), [] {});
    if (!other->tryAcquire()) throw std::runtime_error("the operation lock of the search-exclusion screens is taken");
    QObject::connect(world.sheet, &QObject::destroyed, [other] { other->release(); });
    heldPasses().push_back({other, world.operations});
    world.sheet->processButton()->click();
    if (!world.sheet->isProcessing()) throw std::runtime_error("the search-exclusion pass did not start");
    return takenOut(world.sheet);
}

// What the pass pressed in the sheet did, once it ended.
QWidget* resultSheet() {
    screen_bench::letGoRuns();
    const ExclusionWorld world = openedSheet();
    world.sheet->processButton()->click();
    if (!world.sheet->isProcessing()) throw std::runtime_error("the search-exclusion pass did not start");
    if (!ww::pumpUntil([&] { return !world.sheet->isProcessing(); }, 120))
        throw std::runtime_error("the search-exclusion pass did not end");
    return takenOut(world.sheet);
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(SearchExclusionScreens) {
    // Registered first, so that it runs last: once the runs that hold a move have ended, the
    // held passes can finish before the process does.
    screen_bench::atEnd(endHeldPasses);
    using Build = QWidget* (*)();
    for (auto [name, build] : {std::pair<const char*, Build>{"search-exclusion-1-checking", checkingSheet},
                               std::pair<const char*, Build>{"search-exclusion-2-status", statusSheet},
                               std::pair<const char*, Build>{"search-exclusion-3-processing", processingSheet},
                               std::pair<const char*, Build>{"search-exclusion-4-result", resultSheet}}) {
        ScreenEntry entry{name, build, true, {}};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    }
}
