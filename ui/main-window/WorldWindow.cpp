#include "ui/main-window/WorldWindow.hpp"

#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/running/AppRunningState.hpp"
#include "core/locks/OperationLock.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/settings/SettingsWidgets.hpp"
#include "ui/sidebar/StorageSamples.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <stdexcept>

namespace moorwick::world_window {

namespace {


}  // namespace

// The world as a person finds it who has used the program before: the
// sample applications in /Applications, a drive plugged in that holds the
// ones moved out then (their links in /Applications point onto it). Laid
// out once; the world's applications stay as they are, so every screen over
// it can be made again alike.
const std::string& usedDrive() {
    static const std::string library = [] {
        screen_bench::required("the window's screens").populateSample();
        const std::string volume = screen_bench::required("the window's screens").attach("Moorwick Drive", "256M");
        screen_bench::required("the window's screens").populateExternal(volume);
        return volume + "/Moorwick Library";
    }();
    return library;
}

namespace {
// A fresh drive with an empty folder on it, and an empty folder of applications.
struct EmptyPlaces {
    std::string apps, library;
};
const EmptyPlaces& emptyPlaces() {
    static const EmptyPlaces places = [] {
        EmptyPlaces p;
        p.apps = user_paths::temporary() + "/moorwick-screens-" + uuid_text::random() + "/Applications";
        user_paths::createDirectories(p.apps);
        p.library = screen_bench::required("the window's screens").attach("Empty External", "128M") + "/Moorwick Library";
        user_paths::createDirectories(p.library);
        return p;
    }();
    return places;
}
}  // namespace

const std::string& emptyApplications() { return emptyPlaces().apps; }
const std::string& emptyDrive() { return emptyPlaces().library; }

namespace {

// What the program's window keeps beside itself: its list caches and task
// center fresh for each window, gone with it, and the program's own settings
// as a fresh start finds them (settingsOfAFreshStart): every window here is a
// first look at the world with nothing chosen yet. The stores go last of
// what the window holds: a child of the window, whatever its children
// still hold when the window closes (the view, a sheet the view put up
// after the stores were made) goes before them, as it may still ask them.
class WindowStores : public QObject {
public:
    WindowStores() {
        setObjectName(QStringLiteral("windowStores"));
        base_ = user_paths::temporary() + "/moorwick-screens-" + uuid_text::random();
        user_paths::createDirectories(base_);
        listCache_ = std::make_unique<AppListCacheStore>(base_ + "/lists");
        sizeCache_ = std::make_unique<AppSizeCacheStore>(base_ + "/sizes.json");
        center_ = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(base_ + "/history.json"), &operations_,
            [lock = base_ + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
    }
    ~WindowStores() override {
        // The window's children are deleted in the order they came: those
        // before the stores are gone, those after them go now.
        if (QObject* window = parent()) {
            QList<QPointer<QObject>> after;
            for (QObject* child : window->children())
                if (child && child != this) after.append(child);
            for (const auto& child : after) delete child.data();
        }
        center_->waitForWorkers();
    }

    ContentViewServices services(const std::string& localApps, std::optional<std::string> chosenFolder) {
        ContentViewServices s;
        s.taskCenter = center_.get();
        s.operationState = &operations_;
        s.defaults = &settingsOfAFreshStart();
        s.listCache = listCache_.get();
        s.sizeCache = sizeCache_.get();
        s.runningApplications = [] { return AppRunningState::workspaceApplications(); };
        s.alert = [](const std::string&, const std::string&) {};
        s.confirm = [](const std::string&, const std::string&, const std::string&) { return false; };
        // The folder the person picks in the open panel.
        s.chooseFolder = [chosenFolder](const std::string&) { return chosenFolder; };
        s.localAppsPath = localApps;
        s.applyAppearance = [](const std::string& appearance) {
            if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
                AppAppearance::apply(*application, appearance == "dark" ? Appearance::dark : Appearance::light);
        };
        s.pages = window_samples::pages();
        return s;
    }

private:
    std::string base_;
    std::unique_ptr<AppListCacheStore> listCache_;
    std::unique_ptr<AppSizeCacheStore> sizeCache_;
    AppOperationState operations_;
    std::unique_ptr<MigrationTaskCenter> center_;
};

}  // namespace

UserDefaults& settingsOfAFreshStart() {
    UserDefaults& settings = UserDefaults::standard();
    for (const auto& [key, value] : settings.dictionaryRepresentation()) settings.remove(key);
    return settings;
}

// The program's window over `localApps`, the open panel answering `chosenFolder`.
QWidget* programWindow(const std::string& localApps, std::optional<std::string> chosenFolder,
                       const std::function<void(ContentViewServices&)>& more) {
    auto* stores = new WindowStores();
    ContentViewServices services = stores->services(localApps, std::move(chosenFolder));
    if (more) more(services);
    auto* view = new ContentView(std::move(services));
    view->resize(1120, 640);
    QWidget* window = window_samples::framed(view);
    // After the view, which goes before them.
    stores->setParent(window);
    return window;
}

// Waits, for at most `seconds`, until `done`, running the interface's events.
bool pumpUntil(const std::function<bool()>& done, int seconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The window is looked at once its lists, the applications' sizes and the
// disks' readings are in.
void settle(QWidget* window) {
    ContentView* view = window_samples::contentOf(window);
    if (!view) throw std::runtime_error("the main window's screen shows no window");
    auto settled = [view] {
        const auto& s = view->state();
        if (s.localScanState.isScanning || s.externalScanState.isScanning) return false;
        for (const auto* rows : {&s.localApps, &s.externalApps})
            for (const auto& row : *rows)
                if (!row.size) return false;
        return true;
    };
    if (!pumpUntil(settled, 120)) throw std::runtime_error("the main window's lists did not settle");
    AppIconLoader::shared().drain();
    storage_samples::waitForReadings(window);
    QApplication::processEvents();
}

// The window appears as the program's does: it scans.
void appearAndSettle(QWidget* window) {
    if (ContentView* view = window_samples::contentOf(window)) view->appear();
    settle(window);
}

// Presses the button of this object name, as a person does.
void press(QWidget* window, const char* name) {
    QAbstractButton* button = nullptr;
    for (auto* b : window->findChildren<QAbstractButton*>(QString::fromLatin1(name)))
        if (b->isVisible()) button = b;
    if (!button) throw std::runtime_error(std::string("the main window shows no button ") + name);
    button->click();
    for (int j = 0; j < 3; ++j) QApplication::processEvents();
}

// The row of the application `name` on a side, as the pane lists it.
std::string rowID(ContentView& view, bool local, const std::string& name) {
    for (const auto& row : local ? view.state().localApps : view.state().externalApps)
        if (row.displayName() == name) return row.id();
    throw std::runtime_error("the main window lists no " + name);
}

void chooseFolder(QWidget* window) {
    ContentView& view = *window_samples::contentOf(window);
    press(window, "chooseFolder");
    if (!pumpUntil([&] { return view.state().externalDrivePath.has_value(); }, 10))
        throw std::runtime_error("the main window took no folder from its open panel");
    // The scan of the chosen folder starts on the window's next turns.
    pumpUntil([&] { return view.state().externalScanState.isScanning || !view.state().externalApps.empty(); }, 5);
    settle(window);
}

void chooseAndPick(QWidget* window) {
    appearAndSettle(window);
    chooseFolder(window);
    ContentView& view = *window_samples::contentOf(window);
    view.lists().setSelection(ContentView::Side::local,
                      {rowID(view, true, "Sparkly Notes.app"), rowID(view, true, "TextPad.app")});
    view.lists().setSelection(ContentView::Side::external, {rowID(view, false, "Unlinked Paint.app")});
    for (int j = 0; j < 3; ++j) QApplication::processEvents();
}

QWidget* usedWindow() { return programWindow("/Applications", usedDrive()); }

QWidget* takenFromPanel(const std::function<void()>& open, const char* objectName) {
    // The panel runs its own loop: the content is taken out from inside it.
    QPointer<QWidget> taken;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&taken, objectName] {
        AppModalPanel::KeyableModalPanel* panel = AppModalPanel::currentPanel();
        if (!panel || taken) return;
        QWidget* content = panel->findChild<QWidget*>(QString::fromLatin1(objectName));
        if (!content) return;
        content->setParent(nullptr);
        taken = content;
        panel->stopModal(modal_response::cancel);
    });
    poll.start();
    open();
    pumpUntil([&] { return taken && !AppModalPanel::isPresenting(); }, 10);
    if (!taken) throw std::runtime_error(std::string("the program put up no panel showing ") + objectName);
    return taken;
}

void openSettingsPage(QWidget* window, AppStoreSettingsView::SettingsTab tab, bool folderFirst) {
    appearAndSettle(window);
    if (folderFirst) chooseFolder(window);
    press(window, "settingsEntry");
    AppStoreSettingsView* page = window->findChild<AppStoreSettingsView*>();
    if (!page) throw std::runtime_error("the window shows no settings page");
    page->tabButton(tab)->click();
    // The page reads its states in the background once shown.
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    for (auto* widget : page->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<ReadinessCheckView*>(widget)) view->model().waitUntilIdle();
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

void pressTitled(QWidget* root, const char* title) {
    const QString wanted = localizedText(title);
    for (auto* button : root->findChildren<QPushButton*>())
        if (button->isVisible() && button->isEnabled() && button->text() == wanted) {
            button->click();
            for (int j = 0; j < 5; ++j) QApplication::processEvents();
            return;
        }
    throw std::runtime_error(std::string("the window shows no button ") + title);
}

QWidget* settingsAfterPressing(AppStoreSettingsView::SettingsTab tab, const char* title) {
    QWidget* window = usedWindow();
    window->show();
    openSettingsPage(window, tab);
    pressTitled(window, title);
    return window;
}

void withoutFullDiskAccessWhileUp(QWidget* shown) {
    const std::string database = user_paths::home() + "/Library/Application Support/com.apple.TCC/TCC.db";
    auto withheld = screen_bench::required("the window's screens");
    withheld.setMode(database, 0);
    QObject::connect(shown, &QObject::destroyed, [withheld, database] { withheld.setMode(database, 0644); });
}

QWidget* takenOutOf(QWidget* window, QWidget* shown) {
    // The window stays (hidden) while the view is up: what it opened may still ask it.
    window->hide();
    shown->setParent(nullptr, shown->windowFlags());
    QObject::connect(shown, &QObject::destroyed, [window] {
        QTimer::singleShot(0, [window] {
            window->close();
            delete window;
        });
    });
    return shown;
}

}  // namespace moorwick::world_window
