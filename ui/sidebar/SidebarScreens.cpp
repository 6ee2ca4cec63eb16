// Screens of the sidebar from a real run in the sandbox world: the storage
// section reading this Mac's disk and a drive plugged in through the world's
// bench, the same section after another drive's cable was pulled, and the
// window with a widened, opaque sidebar over the plugged-in drive.
#include "platform/system/UserPaths.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/MainSidebar.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/sidebar/SidebarSplitView.hpp"
#include "ui/sidebar/SidebarStorageSection.hpp"
#include "ui/sidebar/StorageSamples.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <QVBoxLayout>

#include <stdexcept>

namespace moorwick {
namespace {

// The folder chosen on a drive of the world, plugged in the first time it is
// asked for; `pulled`: on another drive, whose cable has been pulled since.
std::string sidebarTarget(bool pulled) {
    static std::string present, gone;
    std::string& target = pulled ? gone : present;
    if (!target.empty()) return target;
    auto bench = screen_bench::installed();
    if (!bench || !bench->attach || !bench->pull) throw std::runtime_error("the sidebar's screens need the sandbox world's bench");
    const char* drive = pulled ? "Gone Drive" : "Sidebar External";
    const std::string volume = bench->attach(drive, "256M");
    user_paths::createDirectories(volume + (pulled ? "/Apps" : "/Moorwick Library"));
    if (pulled) bench->pull(drive);
    target = volume + (pulled ? "/Apps" : "/Moorwick Library");
    return target;
}

// The program's readings of the disks, with an ejection controller of the screens' own.
SidebarStorageModel::Sources sidebarSources() {
    static DiskEjectionController* ejection = keptForTheRun(new DiskEjectionController());
    SidebarStorageModel::Sources sources;
    sources.ejection = ejection;
    return sources;
}

QWidget* storageSection(bool pulled) {
    const std::string target = sidebarTarget(pulled);
    auto* holder = new QWidget();
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(10, 12, 10, 12);
    auto* section = new SidebarStorageSection(sidebarSources(), holder);
    section->model().setInputs(target, true, 0);
    column->addWidget(section);
    column->addStretch(1);
    holder->resize(220, 150);
    return holder;
}

QWidget* window(bool opaque) {
    ContentViewServices services;
    services.storage = sidebarSources();
    services.pages = window_samples::pages();
    auto* view = new ContentView(services);
    view->state().externalDrivePath = sidebarTarget(false);
    view->render();
    SidebarSplitView* split = view->parts().splitView;
    split->sidebarWidth().width = SidebarWidth::maximum;
    split->applyWidth();
    split->sidebarBackground()->setReduceTransparency(opaque);
    view->resize(1120, 640);
    return view;
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(SidebarScreens) {
    auto real = [&](const char* name, std::function<QWidget*()> build) {
        ScreenEntry entry{name, std::move(build), true, storage_samples::waitForReadings, true};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    };
    real("sidebar-storage", [] { return storageSection(false); });
    real("sidebar-storage-pulled-drive", [] { return storageSection(true); });
    real("sidebar-wide", [] { return window(false); });
    real("sidebar-wide-opaque", [] { return window(true); });
}
