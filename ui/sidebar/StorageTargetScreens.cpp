// Screens of the storage target's controls: the sheet that describes a new
// library image as the sidebar's menu puts it up in the program's window
// over the sandbox world (a folder chosen on a card, and refused input); the
// eject menu after a real ejection of a drive that the Finder refused
// because a file on it was still open: the drive stays paused and can be
// asked for again. A sample: the library image menu of a target whose image
// is on record. Making an image asks the program's own executable, run in
// its file-access role from the program's bundle, about the image's files;
// this renderer runs from no bundle, so no image of the world is on record.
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
#include "ui/main-window/WorldWindow.hpp"
#include "ui/sidebar/AppLibraryImageController.hpp"
#include "ui/sidebar/AppLibraryImageControls.hpp"
#include "ui/sidebar/AppLibraryImageCreationSheet.hpp"
#include "ui/sidebar/DiskEjectionControls.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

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

QWidget* imageMenu() {
    const std::string folder = freshFolder("image-menu");
    auto world = std::make_shared<TargetControlsWorld>(folder);
    // The image the user keeps the library in, as its record was stored.
    auto record = LibraryImageRecord::forImage("/Volumes/NAS Share/Moorwick Library.sparsebundle");
    record.libraryPath = record.mountPath + "/Moorwick Library";
    AppLibraryImageRecovery::save(record, *world->defaults);
    world->makeImages();
    auto* holder = new QWidget();
    AppLibraryImageControls::Options options;
    options.chooseLocation = [] {};
    options.hasLocation = true;
    options.restoresSelectedImage = false;
    auto* controls = new AppLibraryImageControls(*world->images, world->operations, [](const std::string&) {},
                                                 std::move(options), holder);
    return detachedMenu(controls, world, holder);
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
    static const std::string location = [] {
        auto bench = screen_bench::installed();
        if (!bench || !bench->attachFormatted) throw std::runtime_error("the image sheet needs the sandbox world's bench");
        return bench->attachFormatted("Shared Card", "256M", "exfat");
    }();
    QWidget* window = ww::programWindow("/Applications", std::nullopt, [](ContentViewServices& s) {
        s.libraryImages = images;
        s.libraryImageOptions.chooseFolder = [](QWidget*) { return std::optional<std::optional<std::string>>(location); };
    });
    window->show();
    ww::appearAndSettle(window);
    auto* controls = ww::shownOfType<AppLibraryImageControls>(window);
    if (!controls || !controls->menu()) throw std::runtime_error("the sidebar offers no disk image menu");
    emit controls->menu()->aboutToShow();
    QAction* create = nullptr;
    for (QAction* action : controls->menu()->actions())
        if (action->text() == QString::fromStdString(localized("创建 APFS 映像"))) create = action;
    if (!create) throw std::runtime_error("the disk image menu offers no new image");
    create->trigger();
    AppLibraryImageCreationSheet* sheet = nullptr;
    pumpUntilTargetScreens([&] { return (sheet = ww::shownOfType<AppLibraryImageCreationSheet>(window)) != nullptr; }, 10);
    if (!sheet) throw std::runtime_error("the disk image menu put up no sheet");
    sheet->chooseButton()->click();
    QApplication::processEvents();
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
    controls->setExternalURL(target);
    return detachedMenu(controls, world, holder);
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(StorageTargetScreens) {
    catalog.add({"sidebar-image-menu", [] { return imageMenu(); }, true, {}});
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
