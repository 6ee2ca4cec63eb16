// Screens of the search-exclusion sheet: the state of each application of a
// drive holding the sample library, the pass at work and what it did, each
// from a real run in the sandbox world. The window of a world of its own
// (a fresh drive, a folder of applications with the portals that lead onto
// it, its own record of what it kept out of the index) chooses the drive's
// folder with its own button and opens the sheet with the external list's
// button, as a person does; the sheet is then taken out of the window to be
// drawn alone. The pass at work is held where it waits for the program's
// one operation lock, which another operation holds while its sheet is drawn.
// The sheet before its first status has come back is a sample: the status is
// read in a moment and waits for nothing, so no run holds it there.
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
#include "ui/main-window/ContentViewSeam.hpp"
#include "ui/main-window/SearchExclusionSheet.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <QApplication>
#include <QPushButton>
#include <QToolButton>

#include <memory>
#include <stdexcept>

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
};

// The sheet as the window of a world of its own opened it, its status read.
// The window stays for the run, hidden: a pass it started goes on in it.
ExclusionWorld openedSheet() {
    ExclusionWorld world;
    static int made = 0;
    auto bench = exclusionBench();
    const std::string volume = bench.attach("Exclusion External" + (made++ ? " " + std::to_string(made) : std::string()),
                                            "128M");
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
    ContentViewSeam seam(*window_samples::contentOf(window));
    QToolButton* open = seam.externalPane()->actionButton();
    if (!open || !open->isVisible()) throw std::runtime_error("the window offers no search exclusion for its drive");
    open->click();
    SearchExclusionSheet* sheet = world.sheet = seam.searchExclusionSheet();
    if (!sheet) throw std::runtime_error("the window opened no search-exclusion sheet");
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

QWidget* statusSheet() { return takenOut(openedSheet().sheet); }

// The pass pressed while another operation holds the program's operation
// lock: it waits there (a quarter of a minute at most) until the sheet is gone.
QWidget* processingSheet() {
    const ExclusionWorld world = openedSheet();
    auto other = std::make_shared<OperationLock>(world.journal->operationLockPath(), [] {});
    if (!other->tryAcquire()) throw std::runtime_error("the operation lock of the search-exclusion screens is taken");
    QObject::connect(world.sheet, &QObject::destroyed, [other] { other->release(); });
    screen_bench::atEnd([other, operations = world.operations] {
        other->release();
        ww::pumpUntil([operations] { return !operations->isBusy(); }, 60);
    });
    world.sheet->processButton()->click();
    if (!world.sheet->isProcessing()) throw std::runtime_error("the search-exclusion pass did not start");
    return takenOut(world.sheet);
}

QWidget* resultSheet() {
    const ExclusionWorld world = openedSheet();
    world.sheet->processButton()->click();
    if (!ww::pumpUntil([&] { return !world.sheet->isProcessing(); }, 300))
        throw std::runtime_error("the search-exclusion pass did not end");
    return takenOut(world.sheet);
}

// A sample: the sheet before its first status has come back.
QWidget* checkingSheet() {
    auto* sheet = new SearchExclusionSheet({}, {});
    sheet->showReport(std::nullopt, true, false);
    return sheet;
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(SearchExclusionScreens) {
    catalog.add({"search-exclusion-1-checking", checkingSheet, true, {}});
    using Build = QWidget* (*)();
    for (auto [name, build] : {std::pair<const char*, Build>{"search-exclusion-2-status", statusSheet},
                               std::pair<const char*, Build>{"search-exclusion-3-processing", processingSheet},
                               std::pair<const char*, Build>{"search-exclusion-4-result", resultSheet}}) {
        ScreenEntry entry{name, build, true, {}};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    }
}
