// Screens of the storage target's controls: the sheet that describes a new
// library image as the sidebar's menu puts it up in the program's window
// over the sandbox world (a folder chosen on a card, and refused input); the
// library image menu once that sheet made an image for real on the card; the
// eject menu after a real ejection of a drive that the Finder refused
// because a file on it was still open: the drive stays paused and can be
// asked for again. Making an image asks the program's own executable, run in
// its file-access role, about the image's files; this renderer runs from no
// bundle, so its image service starts the built bundle's executable instead.
#include "core/l10n/Localization.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/system/UserPaths.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/EjectionBusyState.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"
#include "ui/sidebar/AppLibraryImageController.hpp"
#include "ui/sidebar/AppLibraryImageControls.hpp"
#include "ui/sidebar/AppLibraryImageCreationSheet.hpp"
#include "ui/sidebar/DiskEjectionControls.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QThread>

#include <memory>
#include <stdexcept>
#include <vector>

namespace moorwick {
namespace {

std::string freshFolder(const std::string& what) {
    const std::string folder = user_paths::temporary() + "/moorwick-screens-" + what + "-" + uuid_text::random();
    user_paths::createDirectories(folder);
    return folder;
}

void postSampleWork(std::function<void()> work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

bool pumpUntilTargetScreens(const std::function<bool()>& done, int seconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// What a menu of the controls needs while it is drawn; it goes with the menu.
struct TargetControlsWorld {
    std::unique_ptr<UserDefaults> defaults;
    AppOperationState operations;
    std::unique_ptr<ContainerMountStore> store;
    std::unique_ptr<AppLibraryImageController> images;
    std::unique_ptr<DiskEjectionController> ejection;

    explicit TargetControlsWorld(const std::string& folder)
        : defaults(std::make_unique<UserDefaults>(folder + "/defaults.plist")),
          store(std::make_unique<ContainerMountStore>(folder + "/container-mounts.plist")) {}

    void makeImages() {
        AppLibraryImageController::Services s;
        s.operations = &operations;
        s.defaults = defaults.get();
        s.store = store.get();
        s.isInstalled = [] { return true; };
        s.post = postSampleWork;
        images = std::make_unique<AppLibraryImageController>(std::move(s));
    }
};

// The menu alone, as the button opens it. What it rests on lives as long as
// the process, as the program's shared controllers do; the button goes with
// the menu.
QMenu* detachedMenu(QToolButton* controls, std::shared_ptr<TargetControlsWorld> world, QWidget* holder) {
    static auto* kept = new std::vector<std::shared_ptr<TargetControlsWorld>>();
    kept->push_back(std::move(world));
    QMenu* menu = controls->menu();
    emit menu->aboutToShow();
    menu->setParent(nullptr, Qt::Popup);
    // At once: a change of the state it follows must not reach a menu that is gone.
    QObject::connect(menu, &QObject::destroyed, holder, [holder] { delete holder; });
    return menu;
}

// The image service of the program in the built bundle: its file checks
// start that bundle's executable, as the program's own start itself.
AppLibraryImageService builtProgramsImages() {
    const std::string bundle = ScreenCatalog::shared().programBundle();
    if (bundle.empty()) throw std::runtime_error("the library image screens know no built program bundle");
    return AppLibraryImageService(nullptr, {}, AppLibraryImageFileAccess::ofBundle(bundle));
}

// The card of the world the images are made on, once.
const std::string& imageCard() {
    static const std::string location = [] {
        auto bench = screen_bench::installed();
        if (!bench || !bench->attachFormatted) throw std::runtime_error("the image screens need the sandbox world's bench");
        return bench->attachFormatted("Shared Card", "256M", "exfat");
    }();
    return location;
}

// The program's window over the world, no folder chosen yet, with these
// library images; its folder panel for a new image answers `location`.
QWidget* imageWindow(AppLibraryImageController* images, const std::string& location) {
    namespace ww = world_window;
    QWidget* window = ww::programWindow("/Applications", std::nullopt, [images, location](ContentViewServices& s) {
        s.libraryImages = images;
        s.libraryImageOptions.chooseFolder = [location](QWidget*) {
            return std::optional<std::optional<std::string>>(location);
        };
    });
    window->show();
    ww::appearAndSettle(window);
    return window;
}

// The sidebar's "Disk Image" menu of the window as it opens.
QMenu* sidebarImageMenu(QWidget* window) {
    auto* controls = world_window::shownOfType<AppLibraryImageControls>(window);
    if (!controls || !controls->menu()) throw std::runtime_error("the sidebar offers no disk image menu");
    emit controls->menu()->aboutToShow();
    return controls->menu();
}

// The sheet the menu's "Create APFS Image" puts up, its folder chosen with
// its own button.
AppLibraryImageCreationSheet* creationSheet(QWidget* window) {
    QAction* create = nullptr;
    for (QAction* action : sidebarImageMenu(window)->actions())
        if (action->text() == QString::fromStdString(localized("创建 APFS 映像"))) create = action;
    if (!create) throw std::runtime_error("the disk image menu offers no new image");
    create->trigger();
    AppLibraryImageCreationSheet* sheet = nullptr;
    pumpUntilTargetScreens([&] { return (sheet = world_window::shownOfType<AppLibraryImageCreationSheet>(window)) != nullptr; }, 10);
    if (!sheet) throw std::runtime_error("the disk image menu put up no sheet");
    sheet->chooseButton()->click();
    QApplication::processEvents();
    return sheet;
}

// The sidebar's "Disk Image" menu once its sheet made a new image on a
// drive and the image is the storage target: made once, in settings of its
// own (the window's, not the world's program's), and drawn again in each
// language from the same record.
QWidget* imageMenu() {
    // A drive of its own, which holds the image for the rest of the run.
    static const std::string drive = screen_bench::required("the library image menu").attach("Image Drive", "256M");
    static AppLibraryImageController* images = [] {
        const std::string folder = freshFolder("image-menu");
        auto* world = keptForTheRun(new TargetControlsWorld(folder));
        AppLibraryImageController::Services s;
        s.operations = &world->operations;
        s.defaults = world->defaults.get();
        s.store = world->store.get();
        s.lockFile = folder + "/operation.lock";
        s.isInstalled = [] { return true; };
        s.service = builtProgramsImages();
        // The world's maintenance agent is the installed program's, not this renderer's.
        s.synchronizeAgent = [] {};
        auto* controller = keptForTheRun(new AppLibraryImageController(std::move(s)));
        QWidget* window = imageWindow(controller, drive);
        AppLibraryImageCreationSheet* sheet = creationSheet(window);
        sheet->nameField()->setText(QStringLiteral("Moorwick Library"));
        sheet->capacityField()->setText(QStringLiteral("1"));
        sheet->createButton()->click();
        const bool ended = pumpUntilTargetScreens(
            [&] { return !controller->isWorking() && (controller->record() || controller->errorMessage()); }, 120);
        const std::string failure = controller->errorMessage().value_or("");
        delete window;
        if (!ended || !controller->record()) throw std::runtime_error("the sample library image was not made: " + failure);
        return controller;
    }();
    QWidget* window = imageWindow(images, drive);
    // Its library folder is the storage target, as the window that made it left it.
    window_samples::contentOf(window)->setExternalDrivePath(images->record()->libraryFolder());
    QApplication::processEvents();
    QMenu* menu = sidebarImageMenu(window);
    window->hide();
    menu->setParent(nullptr, Qt::Popup);
    QObject::connect(menu, &QObject::destroyed, window, [window] { delete window; });
    return menu;
}

// The window over the world, no folder chosen yet, its sidebar's "Disk
// Image" menu asked for a new image: the sheet its "Create APFS Image" puts
// up, the folder chosen with the sheet's own button on a drive of the world
// (as its folder panel answers); `capacity` typed and confirmed when given.
// The library images are the program's, made as from the Applications
// folder, where the program would lie (this renderer lies in none).
QWidget* imageCreationFromSidebar(const std::optional<std::string>& capacity) {
    namespace ww = world_window;
    static AppLibraryImageController* images = [] {
        AppLibraryImageController::Services s;
        s.isInstalled = [] { return true; };
        return keptForTheRun(new AppLibraryImageController(std::move(s)));
    }();
    QWidget* window = imageWindow(images, imageCard());
    AppLibraryImageCreationSheet* sheet = creationSheet(window);
    if (capacity) {
        sheet->capacityField()->setText(QString::fromStdString(*capacity));
        sheet->createButton()->click();
    }
    return ww::takenOutOf(window, sheet);
}

// A drive ejected from the sidebar while a file on it was open: the Finder
// refused, the drive's pause stays and the menu offers to ask again.
QWidget* ejectMenu() {
    auto bench = screen_bench::installed();
    if (!bench || !bench->attachPhysical || !bench->holdOpen) throw std::runtime_error("the eject menu needs the sandbox world's bench");
    static int drives = 0;
    // The picture before this one was taken and its menu is gone with its
    // world: its drive goes too, since a world holds only so many at once.
    static std::string previous;
    if (!previous.empty()) bench->pull(previous);
    const std::string drive = "Eject Sample " + std::to_string(++drives);
    if (previous.empty())
        screen_bench::atEnd([bench] {
            if (!previous.empty()) bench->pull(previous);
        });
    previous = drive;
    const std::string volume = bench->attachPhysical(drive, "64M");
    const std::string target = volume + "/Moorwick Library";
    user_paths::createDirectories(target);

    const std::string folder = freshFolder("eject-menu");
    auto world = std::make_shared<TargetControlsWorld>(folder);
    world->makeImages();
    DiskEjectionService::Configuration c;
    c.store = world->store.get();
    c.selectedImage = [] { return std::nullopt; };
    DiskEjectionController::Environment environment;
    environment.busy = ejectionBusyState(world->operations);
    environment.post = postSampleWork;
    world->ejection = std::make_unique<DiskEjectionController>(DiskEjectionService(std::move(c)), environment);

    const auto release = bench->holdOpen(target + "/Open Document");
    world->ejection->eject(target, std::nullopt);
    const bool ended = pumpUntilTargetScreens(
        [&] { return !world->ejection->state().isWorking && !world->ejection->state().pauses.empty(); }, 120);
    release();
    bool refreshed = false;
    world->ejection->refresh([&refreshed] { refreshed = true; });
    if (!ended || !pumpUntilTargetScreens([&] { return refreshed; }, 120))
        throw std::runtime_error("the sample ejection did not end");
    // The alert of the failure was seen and closed.
    world->ejection->clearErrorMessage();

    auto* holder = new QWidget();
    DiskEjectionControls::Options options;
    options.followsVolumeNotifications = false;
    options.alert = [](QWidget*, const QString&, const QString&, std::function<void()> dismissed) {
        if (dismissed) dismissed();
    };
    auto* controls = new DiskEjectionControls(*world->ejection, world->operations, *world->images, options, holder);
    controls->setExternalPath(target);
    return detachedMenu(controls, world, holder);
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(StorageTargetScreens) {
    ScreenEntry menu{"sidebar-image-menu", [] { return imageMenu(); }, true, {}};
    menu.fromRealRun = true;
    catalog.add(std::move(menu));
    for (auto [name, capacity] : {std::pair<const char*, std::optional<std::string>>{"sidebar-image-creation-sheet", std::nullopt},
                                  std::pair<const char*, std::optional<std::string>>{"sidebar-image-creation-sheet-refused", "70000"}}) {
        ScreenEntry sheet{name, [capacity] { return imageCreationFromSidebar(capacity); }, true, {}};
        sheet.fromRealRun = true;
        catalog.add(std::move(sheet));
    }
    ScreenEntry eject{"sidebar-eject-menu", [] { return ejectMenu(); }, true, {}};
    eject.fromRealRun = true;
    catalog.add(std::move(eject));
}
