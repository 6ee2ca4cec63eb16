// Sample screens of the main window: both panes with rows of every kind, a
// row's menu, a badge's explanation and the empty states; the window's
// screens in the program's own window, with its menus and pages, where the
// renderer has it (WindowSamples.hpp).
#include "apps/model/AppStatus.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/TextKey.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/app-list/BadgePopover.hpp"
#include "ui/app-list/BadgeStrip.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/ContentViewSeam.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/sidebar/StorageSamples.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QVBoxLayout>

namespace moorwick {
namespace {

const char* library = "/Volumes/Moorwick External/Moorwick Library";

AppItem sample(const std::string& name, const std::string& folder, const std::string& status, int64_t bytes) {
    AppItem a;
    a.name = name;
    a.path = folder + "/" + name + ".app";
    a.bundleURL = a.path;
    a.status = status;
    if (bytes > 0) {
        a.sizeBytes = bytes;
        a.size = LocalizedByteCountFormatter::string(bytes);
    }
    a.bundleIsLocked = false;
    return a;
}

MainWindowState sampleState(bool withRows) {
    MainWindowState s;
    s.externalDriveURL = library;
    if (!withRows) return s;
    auto textPad = sample("TextPad", "/Applications", app_status::pendingMoveOut, 48'200'000);
    auto sparkly = sample("Sparkly Notes", "/Applications", app_status::local, 212'000'000);
    sparkly.updateRoute = AppUpdateRoute::sparkle();
    sparkly.isSparkleApp = true;
    auto running = sample("Pocket Quest", "/Applications", app_status::local, 1'340'000'000);
    running.isRunning = true;
    auto replaced = sample("Chatterbox", "/Applications", app_status::local, 356'000'000);
    replaced.signatureReplaced = true;
    auto linked = sample("Relocated Notes", "/Applications", app_status::linked, 2'100);
    linked.bundleURL = std::string(library) + "/Relocated Notes.app";
    auto counting = sample("Brewed Tool", "/Applications", app_status::local, 0);
    s.localApps = {textPad, sparkly, running, replaced, linked, counting};
    s.selectedLocalApps = {sparkly.id(), textPad.id()};
    auto relocated = sample("Relocated Notes", library, app_status::linked, 640'000'000);
    auto unlinked = sample("Unlinked Paint", library, app_status::unlinked, 87'000'000);
    auto olderCopy = sample("TextPad", library, app_status::external, 45'000'000);
    s.externalApps = {relocated, unlinked, olderCopy};
    s.selectedExternalApps = {unlinked.id()};
    return s;
}

ContentView* sampleWindow(bool withRows) {
    ContentViewServices services;  // no scans, no stores: the state below is all it shows
    services.storage = storage_samples::sources();
    services.pages = window_samples::pages();
    auto* view = new ContentView(services);
    view->state() = sampleState(withRows);
    view->render();
    view->resize(1120, 640);
    return view;
}

// The sample window with the appearance switch working for real: its
// defaults live in memory only, gone with the window.
class SampleDefaults : public QObject {
public:
    explicit SampleDefaults(QObject* parent) : QObject(parent), defaults_("/nonexistent/moorwick-screens.plist") {
        defaults_.keepInMemoryOnly();
    }
    UserDefaults& defaults() { return defaults_; }

private:
    UserDefaults defaults_;
};

// The window as built in light, then switched with its own appearance
// button, `presses` times (light, dark, back to the system's light).
ContentView* switchedWindow() {
    ContentViewServices services;
    services.storage = storage_samples::sources();
    services.pages = window_samples::pages();
    auto* holder = new QObject();
    auto* defaults = new SampleDefaults(holder);
    defaults->defaults().set("appAppearance", std::string("light"));
    services.defaults = &defaults->defaults();
    services.applyAppearance = [](const std::string& appearance) {
        if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
            AppAppearance::apply(*application, appearance == "dark" ? Appearance::dark : Appearance::light);
    };
    auto* view = new ContentView(services);
    holder->setParent(view);
    view->state() = sampleState(true);
    view->render();
    view->resize(1120, 640);
    return view;
}

void pressAppearanceSwitch(QWidget* window, int presses) {
    for (int i = 0; i < presses; ++i) {
        if (auto* button = window->findChild<QAbstractButton*>(QStringLiteral("appearanceSwitch"))) button->click();
        for (int j = 0; j < 3; ++j) QApplication::processEvents();
    }
}

void settleIcons(QWidget* window) {
    AppIconLoader::shared().drain();
    storage_samples::waitForReadings(window);
    QApplication::processEvents();
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(MainWindowScreens) {
    catalog.add({"main-window", [] { return window_samples::framed(sampleWindow(true)); }, true, settleIcons, true});
    // The appearance switched from the window's own button while it is up,
    // to dark and on back to light: every text must stay readable.
    catalog.add({"main-window-dark-by-button", [] { return window_samples::framed(switchedWindow()); }, false,
                 [](QWidget* window) {
                     settleIcons(window);
                     pressAppearanceSwitch(window, 1);
                 }});
    catalog.add({"main-window-light-again-by-button", [] { return window_samples::framed(switchedWindow()); }, false,
                 [](QWidget* window) {
                     settleIcons(window);
                     pressAppearanceSwitch(window, 2);
                 }});
    catalog.add({"main-window-empty", [] { return window_samples::framed(sampleWindow(false)); },
                 true, settleIcons, true});
    catalog.add({"main-window-no-folder", [] {
                     auto* view = sampleWindow(false);
                     view->state().externalDriveURL.reset();
                     view->render();
                     return window_samples::framed(view);
                 },
                 true, settleIcons, true});
    catalog.add({"main-window-row-menu", [] {
                     auto* view = sampleWindow(true);
                     ContentViewSeam seam(*view);
                     auto* local = seam.localPane();
                     const auto& entries = local->model()->entries();
                     std::string id = entries.empty() ? std::string() : entries.front().id;
                     for (const auto& e : entries)
                         if (e.app.status == app_status::linked) id = e.id;
                     QMenu* menu = seam.makeRowMenu(AppListScanPipeline::Side::local, id, nullptr);
                     delete view;
                     return static_cast<QWidget*>(menu);
                 },
                 true, {}});
    catalog.add({"main-window-badge-popover", [] {
                     auto* holder = new QWidget();
                     auto* column = new QVBoxLayout(holder);
                     column->setContentsMargins(16, 16, 16, 16);
                     auto* message = new BadgePopover(
                         QString::fromStdString(explanation(UpdateAvailability::inApp)), holder, false);
                     auto* locked = new BadgePopover(
                         QString::fromStdString(*badgeInfoMessage({std::nullopt, textKey("锁定迁移"), "lock.fill", true},
                                                                  AppItem(), {})),
                         holder, false);
                     column->addWidget(message);
                     column->addWidget(locked);
                     column->addStretch(1);
                     holder->resize(360, 260);
                     return holder;
                 },
                 true, {}});
}
