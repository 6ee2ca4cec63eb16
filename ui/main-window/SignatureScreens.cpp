// Screens of the signature flows from a real run in the sandbox world: the
// program's window over a folder of applications of its own, three of the
// world's samples moved out earlier onto a drive of their own (Sparkly Notes
// and TextPad sealed by the first test team, Writer's Desk by the second),
// the program's own code signer, scanner and data mover behind it, with
// records and a journal of the run's own. TextPad and Writer's Desk are
// re-signed from their rows' menus and the confirmation's own button; then
// the re-sign's confirmation of Sparkly Notes, the reminder at the window's
// next start, the repair sheet opened from a row's menu with TextPad's
// container still linked onto the drive, while its Restore All brings it
// home, and once the official build is back in place and checked again,
// and the question for an official copy that its Choose Original App asks.
// The sheet is drawn while it checks too: once a large official build of
// TextPad took the re-signed one's place, its check reads every byte of it.
// Each screen leaves the run as it found it (the container linked again,
// the re-signed build back), so that it can be asked for again in any order.
#include "apps/scanner/AppScanner.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/app-list/AppRowMenu.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/SignatureFlow.hpp"
#include "ui/main-window/SignatureRepairSheet.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace moorwick::signature_screens {
namespace {

namespace ww = world_window;
using Side = AppListScanPipeline::Side;
using Action = AppRowMenuItem::Action;


const char* const confirmedApp = "Sparkly Notes.app";
const char* const firstTeamApp = "TextPad.app";
const char* const secondTeamApp = "Writer's Desk.app";

// The large official build's content, and the drive that holds it beside the
// three samples: even on a fast machine its check reads for about a quarter
// of a second, ten times as long as the sheet takes to be drawn.
const int largeBuildMegabytes = 512;
const char* const driveSize = "768M";

// The run's folder of applications and the folder chosen on its drive,
// where the three samples went earlier, each a link at home; the signer's
// backups and records and the data journal, of the run's own (the
// program's own folder is the program's alone to write).
struct SigningPlaces {
    std::string base, apps, drive, library, backups;
    ContainerMountStore* journal = nullptr;
};

const SigningPlaces& places() {
    static const SigningPlaces made = [] {
        screen_bench::required("the signature screens").populateSample();
        SigningPlaces p;
        p.base = user_paths::temporary() + "/moorwick-screens-" + uuid_text::random();
        user_paths::createDirectories(p.base);
        // The signer keeps its backups only where no link leads on.
        p.base = path_components::resolvingExistingSymlinks(p.base);
        p.apps = p.base + "/Applications";
        p.backups = p.base + "/signature-backups";
        user_paths::createDirectories(p.apps);
        p.journal = keptForTheRun(new ContainerMountStore(p.base + "/container-mounts.plist"));
        p.drive = screen_bench::required("the signature screens").attach("Signing External", driveSize);
        p.library = p.drive + "/Moorwick Library";
        user_paths::createDirectories(p.library);
        for (const char* name : {confirmedApp, firstTeamApp, secondTeamApp}) {
            screen_bench::required("the signature screens").copyApplication(name, p.apps, 0);
            screen_bench::required("the signature screens").move(p.apps + "/" + name, p.library + "/" + name);
            screen_bench::required("the signature screens").link(p.apps + "/" + name, p.library + "/" + name);
        }
        return p;
    }();
    return made;
}

ContentView& contentOf(QWidget* window) { return *window_samples::contentOf(window); }

const AppItem& listed(ContentView& view, const std::string& name) {
    for (const auto& row : view.state().localApps)
        if (row.displayName() == name) return row;
    throw std::runtime_error("the window lists no " + name);
}

// The window's question shown now, if any.
WarningSheet* shownQuestion(ContentView& view) {
    WarningSheet* sheet = view.parts().questionSheet->sheetView();
    return sheet && sheet->isVisible() ? sheet : nullptr;
}

// Holds the containers' restore after its first bytes, from its own worker,
// while a screen shows it; opened again when the screen goes.
struct RestoreHold {
    std::mutex mutex;
    std::condition_variable released;
    bool armed = false, holding = false;

    void arm() {
        std::lock_guard lock(mutex);
        armed = true;
    }
    void holdAfter(const FileCopyProgress& progress) {
        std::unique_lock lock(mutex);
        if (!armed || progress.copiedBytes <= 0) return;
        armed = false;
        holding = true;
        released.wait(lock, [&] { return !holding; });
    }
    bool isHolding() {
        std::lock_guard lock(mutex);
        return holding;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            armed = holding = false;
        }
        released.notify_all();
    }
};

RestoreHold& restoreHold() {
    static RestoreHold* hold = [] {
        auto* made = keptForTheRun(new RestoreHold());
        screen_bench::atEnd([made] { made->release(); });
        return made;
    }();
    return *hold;
}

// The window's error alerts, to tell why a step of the run went wrong.
std::string& alerts() {
    static std::string said;
    return said;
}

// A window of the run, closed with what it still shows.
using Window = std::unique_ptr<QWidget>;

// The windows of sheets drawn where they are, left once their sheets went:
// closed before the run's next window opens (a restore they started let go
// and ended first), or at the end of the run.
std::vector<QWidget*>& leftWindows();

void closeLeftWindows() {
    restoreHold().release();
    auto& left = leftWindows();
    while (!left.empty()) {
        QWidget* window = left.back();
        left.pop_back();
        AppOperationState* operations = contentOf(window).services().operationState;
        ww::pumpUntil([operations] { return !operations->isBusy(); }, 120);
        delete window;
    }
}

std::vector<QWidget*>& leftWindows() {
    static std::vector<QWidget*>* left = [] {
        auto* made = keptForTheRun(new std::vector<QWidget*>());
        screen_bench::atEnd(closeLeftWindows);
        return made;
    }();
    return *left;
}

// TextPad's sandbox container, as an earlier version of the program linked
// it onto the drive: the folder there, a link at its place in the Library.
// Laid out again when a restore brought it home.
const std::string firstTeamContainer = "com.example.TextPad";

void linkContainer() {
    const SigningPlaces& p = places();
    const std::string home = user_paths::home() + "/Library/Containers/" + firstTeamContainer;
    const std::string there = p.library + "/Data/" + firstTeamContainer;
    // A restore of an earlier screen ends first.
    closeLeftWindows();
    if (path_entry::isSymbolicLink(home)) return;
    if (path_entry::exists(there)) screen_bench::required("the signature screens").move(there, p.base + "/restored-" + uuid_text::random());
    if (!path_entry::exists(home)) {
        screen_bench::required("the signature screens").writeFile(home + "/Data/Library/Preferences/com.example.TextPad.plist", "<plist version=\"1.0\"><dict/></plist>\n");
        user_paths::createDirectories(home + "/Data/Documents");
        for (int i = 1; i <= 3; ++i) screen_bench::required("the signature screens").sampleFile(home + "/Data/Documents/Draft " + std::to_string(i) + ".txt", 1024);
    }
    user_paths::createDirectories(p.library + "/Data");
    screen_bench::required("the signature screens").move(home, there);
    screen_bench::required("the signature screens").link(home, there);
}


// The program's window over the run's applications, shown, its lists in and
// its folder chosen with its own button; the search for replaced signatures
// at its start answered. A reminder it raised is put off, as by a person who
// has other things to do first, unless `keepReminder`.
Window openWindow(bool keepReminder = false) {
    closeLeftWindows();
    const SigningPlaces& p = places();
    Window window(ww::programWindow(p.apps, p.library, [&p](ContentViewServices& s) {
        auto signer = [backups = p.backups] {
            signing::CodeSigner::Configuration c;
            c.backupDirectoryPath = backups;
            return std::make_unique<signing::CodeSigner>(std::move(c));
        };
        s.signatures.makeSigner = signer;
        s.signatures.signatureReplacedApps = [backups = p.backups](const std::vector<std::string>& roots) {
            return AppScanner(backups).signatureReplacedApps(roots);
        };
        s.repairServices = [signer, backups = p.backups, journal = p.journal, lock = p.base + "/operation.lock"] {
            SignatureRepairModel::Services r;
            r.makeSigner = signer;
            r.signatureBackups = backups;
            r.scanContainers = [journal](const AppItem& app) {
                DataDirScanner::Options options;
                options.mountStore = journal;
                return DataDirScanner(options).scanLibraryDirsWithDiagnostics(app, std::nullopt);
            };
            r.acquireOperationLock = [lock]() -> std::variant<std::shared_ptr<void>, std::string> {
                auto held = std::make_shared<OperationLock>(lock, [] {});
                if (!held->tryAcquire()) return std::string("the run's operation lock is taken");
                return std::shared_ptr<void>(held.get(), [held](void*) { held->release(); });
            };
            r.restoreItem = [journal](const DataDirItem& item, const DataDirMover::ProgressHandler& progress) {
                DataDirMover::Configuration c;
                c.store = journal;
                return DataDirMover(std::move(c)).restoreAndComplete(item, [progress](const FileCopyProgress& p) {
                    progress(p);
                    restoreHold().holdAfter(p);
                });
            };
            return r;
        };
        s.signatureBackups = p.backups;
        s.searchesReplacedSignatures = true;
        s.alert = [](const std::string& title, const std::string& message) { alerts() += title + ": " + message + "\n"; };
    }));
    window->show();
    ww::appearAndSettle(window.get());
    ContentView& view = contentOf(window.get());
    view.signatures().waitForTask();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    if (!keepReminder)
        if (WarningSheet* reminder = shownQuestion(view)) reminder->cancelButton()->click();
    ww::chooseFolder(window.get());
    return window;
}

// Runs the item of `action` from the row's menu of `name`, as its "..." button opens it.
void fromRowMenu(ContentView& view, const std::string& name, Action action) {
    std::unique_ptr<QMenu> menu(view.makeRowMenu(Side::local, listed(view, name).id(), &view));
    for (QAction* item : menu->actions())
        if (item->data().toInt() == static_cast<int>(action) && item->isEnabled()) {
            item->trigger();
            for (int i = 0; i < 3; ++i) QApplication::processEvents();
            return;
        }
    throw std::runtime_error("the row of " + name + " offers no such item");
}

bool idle(ContentView& view) { return !view.services().operationState->isBusy(); }

// The confirmation the row's re-sign asks once the application is inspected.
WarningSheet& resignConfirmation(ContentView& view, const std::string& name) {
    fromRowMenu(view, name, Action::resign);
    if (!ww::pumpUntil([&] { return idle(view) && shownQuestion(view); }, 120))
        throw std::runtime_error("the re-sign of " + name + " asked nothing");
    return *shownQuestion(view);
}

// `name` re-signed from its row, its confirmation's button pressed, unless it is already.
void resign(QWidget* window, const std::string& name) {
    ContentView& view = contentOf(window);
    if (listed(view, name).isResigned) return;
    alerts().clear();
    resignConfirmation(view, name).actionButton(0)->click();
    if (!ww::pumpUntil([&] { return (idle(view) && listed(view, name).signatureReplaced) || !alerts().empty(); }, 180) ||
        !alerts().empty()) {
        const AppItem& row = listed(view, name);
        throw std::runtime_error(name + " was not re-signed (" + (row.isResigned ? "re-signed, " : "") +
                                 (row.signatureCheckUnavailable ? "unchecked, " : "") + "alerts: " + alerts() + ")");
    }
    ww::settle(window);
}

// The question as the window asked it, to be drawn alone: its buttons start nothing any more.
QWidget* drawnAlone(WarningSheetRequest asked) {
    for (auto& action : asked.actions) action.handler = [] {};
    asked.onCancel = [] {};
    return new WarningSheet(std::move(asked), [] {});
}

QWidget* confirmation() {
    auto window = openWindow();
    return drawnAlone(resignConfirmation(contentOf(window.get()), confirmedApp).model().request());
}

QWidget* reminder() {
    {
        auto window = openWindow();
        resign(window.get(), firstTeamApp);
        resign(window.get(), secondTeamApp);
    }
    // The program's next start.
    auto window = openWindow(true);
    WarningSheet* asked = shownQuestion(contentOf(window.get()));
    if (!asked || contentOf(window.get()).signatures().pending().signatureRepairReminderApps.empty())
        throw std::runtime_error("the window's start reminded of no re-signed application");
    return drawnAlone(asked->model().request());
}

// The repair sheet of `name` opened from its row's menu, once its checks are in.
SignatureRepairSheet& repairSheet(QWidget* window, const std::string& name) {
    ContentView& view = contentOf(window);
    fromRowMenu(view, name, Action::repairSignature);
    SignatureRepairSheet* sheet = nullptr;
    auto checked = [&] {
        sheet = view.parts().repairSheet;
        return sheet && sheet->isVisible() && !sheet->model().isScanning && !sheet->model().isCheckingSignature;
    };
    if (!ww::pumpUntil(checked, 60)) throw std::runtime_error("the repair sheet of " + name + " did not finish its checks");
    return *sheet;
}

// Presses the sheet's button of this object name once it is shown and can
// be pressed (a redrawn sheet shows its new controls on its next turn).
void press(QWidget* sheet, const char* objectName) {
    QAbstractButton* found = nullptr;
    ww::pumpUntil([&] {
        for (auto* button : sheet->findChildren<QAbstractButton*>(QString::fromLatin1(objectName)))
            if (button->isVisible() && button->isEnabled()) found = button;
        return found != nullptr;
    }, 10);
    if (!found) throw std::runtime_error(std::string("the repair sheet offers no button ") + objectName);
    found->click();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// The sheet the window opened, drawn where it is. The window stays, out
// of sight, as long as the sheet (the sheet's model asks the window's busy
// state); `then` runs once the sheet has gone.
QWidget* keptWithItsWindow(SignatureRepairSheet& sheet, Window window, std::function<void()> then = {}) {
    window->move(-4000, -4000);
    QObject::connect(&sheet, &QObject::destroyed, [kept = window.release(), then] {
        restoreHold().release();
        leftWindows().push_back(kept);
        if (then) then();
    });
    return &sheet;
}

QWidget* officialCopyQuestion() {
    auto window = openWindow();
    resign(window.get(), secondTeamApp);
    ContentView& view = contentOf(window.get());
    press(&repairSheet(window.get(), secondTeamApp), "chooseOriginal");
    // Asked once the repair sheet has gone.
    const auto& host = *view.parts().questionSheet;
    if (!ww::pumpUntil([&] { return host.request().has_value(); }, 30))
        throw std::runtime_error("Choose Original App asked for no official copy");
    return drawnAlone(*host.request());
}

// The sheet asks for its icon in the background; a picture taken before it
// arrives would differ from run to run.
void settleIcon(QWidget*) {
    AppIconLoader::shared().drain();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// TextPad's repair sheet from its row's menu, its containers linked onto the drive.
std::pair<Window, SignatureRepairSheet*> firstTeamRepair() {
    linkContainer();
    auto window = openWindow();
    resign(window.get(), firstTeamApp);
    SignatureRepairSheet* sheet = &repairSheet(window.get(), firstTeamApp);
    if (sheet->model().linkedContainerItems.empty())
        throw std::runtime_error("the repair sheet finds no container of " + std::string(firstTeamApp) + " on the drive");
    return {std::move(window), sheet};
}

// With the reinstall opened by its own toggle.
QWidget* linkedSheet() {
    auto [window, sheet] = firstTeamRepair();
    press(sheet, "reinstallToggle");
    return keptWithItsWindow(*sheet, std::move(window));
}

// Restore All pressed; the restore held after its first bytes.
QWidget* restoringSheet() {
    auto [window, sheet] = firstTeamRepair();
    restoreHold().arm();
    press(sheet, "restoreContainers");
    SignatureRepairModel& model = sheet->model();
    if (!ww::pumpUntil([&] { return restoreHold().isHolding() && !model.restoreProgressText.empty(); }, 60)) {
        restoreHold().release();
        throw std::runtime_error("the containers' restore never copied");
    }
    // Its report of the bytes so far delivered.
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    return keptWithItsWindow(*sheet, std::move(window));
}

// A large official build of TextPad, sealed by its maker, as a person
// downloads it: on the drive, outside its chosen folder. Made once.
const std::string& largeOfficialBuild() {
    static const std::string made = [] {
        const std::string folder = places().drive + "/Downloads";
        screen_bench::required("the signature screens").copyApplication(firstTeamApp, folder, largeBuildMegabytes);
        screen_bench::required("the signature screens").sealAgain(folder + "/" + firstTeamApp);
        return folder + "/" + firstTeamApp;
    }();
    return made;
}

// Why a sheet drawn now would not show its signature being checked, its
// containers' answer in (that answer comes within moments), or nothing.
std::string notCheckingTheSignature(const SignatureRepairModel& model) {
    if (!model.isCheckingSignature)
        return "the repair sheet finished checking TextPad's large official build before it was drawn: on this machine "
               "the check is too fast for the picture of a sheet that checks";
    if (model.isScanning) return "the repair sheet was still looking at TextPad's containers when it was drawn";
    return "";
}

// TextPad's repair sheet, its container on the drive, checked again once the
// large official build took the re-signed one's place (both on the drive:
// renamed, not copied): drawn while the check reads that build, its
// containers' answer in. The sheet waits for its check as it goes; then the
// re-signed build takes its place again.
QWidget* sheetWhileChecking() {
    const std::string official = largeOfficialBuild();
    auto [window, sheet] = firstTeamRepair();
    const std::string installed = places().library + "/" + firstTeamApp;
    const std::string aside = places().drive + "/Set Aside/" + firstTeamApp;
    screen_bench::required("the signature screens").move(installed, aside);
    screen_bench::required("the signature screens").move(official, installed);
    auto putBack = [installed, official, aside] {
        screen_bench::required("the signature screens").move(installed, official);
        screen_bench::required("the signature screens").move(aside, installed);
    };
    press(sheet, "recheck");
    const SignatureRepairModel& model = sheet->model();
    ww::pumpUntil([&] { return !model.isScanning || !model.isCheckingSignature; }, 10);
    if (const std::string missed = notCheckingTheSignature(model); !missed.empty()) {
        window.reset();
        putBack();
        throw std::runtime_error(missed);
    }
    return keptWithItsWindow(*sheet, std::move(window), putBack);
}

// Whether the picture just taken still showed the sheet checking.
std::string checkMissed(QWidget* widget) {
    auto* sheet = qobject_cast<SignatureRepairSheet*>(widget);
    return sheet ? notCheckingTheSignature(sheet->model()) : "the repair sheet went before it was drawn";
}

// The official build put back in the re-signed one's place on the drive, as
// the repair's reinstall does by hand, and checked again from the sheet.
// Once drawn, the re-signed build takes its place again.
QWidget* restoredSheet() {
    auto window = openWindow();
    resign(window.get(), firstTeamApp);
    const std::string installed = places().library + "/" + firstTeamApp;
    const std::string aside = places().base + "/aside-" + uuid_text::random();
    user_paths::createDirectories(aside);
    SignatureRepairSheet& sheet = repairSheet(window.get(), firstTeamApp);
    screen_bench::required("the signature screens").move(installed, aside + "/" + firstTeamApp);
    screen_bench::required("the signature screens").copy(std::string("/Applications/") + firstTeamApp, installed);
    auto putBack = [installed, aside] {
        screen_bench::required("the signature screens").move(installed, aside + "/official");
        screen_bench::required("the signature screens").move(aside + "/" + firstTeamApp, installed);
    };
    press(&sheet, "recheck");
    SignatureRepairModel& model = sheet.model();
    if (!ww::pumpUntil([&] { return !model.isScanning && !model.isCheckingSignature && model.signatureRestored; }, 60)) {
        window.reset();
        putBack();
        throw std::runtime_error("the official build of " + std::string(firstTeamApp) + " was not found in place");
    }
    return keptWithItsWindow(sheet, std::move(window), putBack);
}

}  // namespace
}  // namespace moorwick::signature_screens

MOORWICK_SCREENS(SignatureScreens) {
    using namespace moorwick;
    using namespace moorwick::signature_screens;
    auto real = [&](const char* name, std::function<QWidget*()> build, std::function<void(QWidget*)> after = {},
                    std::function<std::string(QWidget*)> missed = {}) {
        ScreenEntry entry{name, std::move(build), true, std::move(after)};
        entry.fromRealRun = true;
        entry.missedWhileDrawn = std::move(missed);
        catalog.add(std::move(entry));
    };
    real("resign-1-confirmation", confirmation);
    real("restore-1-official-copy", officialCopyQuestion);
    real("signature-reminder", reminder);
    real("repair-1-checking", sheetWhileChecking, settleIcon, checkMissed);
    real("repair-2-linked-containers", linkedSheet, settleIcon);
    real("repair-3-restoring-containers", restoringSheet, settleIcon);
    real("repair-4-restored", restoredSheet, settleIcon);
}
