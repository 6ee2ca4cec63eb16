// Sample screens of the sidebar: the storage section with both volumes, with
// a pulled drive, and the window with a widened, opaque sidebar.
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/ContentViewSeam.hpp"
#include "ui/main-window/MainSidebar.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/sidebar/SidebarSplitView.hpp"
#include "ui/sidebar/SidebarStorageSection.hpp"
#include "ui/sidebar/StorageSamples.hpp"

#include <QVBoxLayout>

namespace moorwick {
namespace {

QWidget* storageSection(const std::string& target) {
    auto* holder = new QWidget();
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(10, 12, 10, 12);
    auto* section = new SidebarStorageSection(storage_samples::sources(), holder);
    section->model().setInputs(target, true, 0);
    column->addWidget(section);
    column->addStretch(1);
    holder->resize(220, 150);
    return holder;
}

QWidget* window(bool opaque) {
    ContentViewServices services;
    services.storage = storage_samples::sources();
    services.pages = window_samples::pages();
    auto* view = new ContentView(services);
    view->state().externalDriveURL = "/Volumes/Moorwick External/Moorwick Library";
    view->render();
    SidebarSplitView* split = ContentViewSeam(*view).splitView();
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
    catalog.add({"sidebar-storage", [] { return storageSection("/Volumes/Moorwick External/Moorwick Library"); }, true,
                 storage_samples::waitForReadings, true});
    catalog.add({"sidebar-storage-pulled-drive", [] { return storageSection("/Volumes/Gone Drive/Apps"); }, true,
                 storage_samples::waitForReadings, true});
    catalog.add({"sidebar-wide", [] { return window(false); }, true, storage_samples::waitForReadings, true});
    catalog.add({"sidebar-wide-opaque", [] { return window(true); }, true, storage_samples::waitForReadings, true});
}
