/*
 * Supplies made-up disk readings for pictures of the storage section and holds the renderer back
 * until the visible sections have taken them in. Readings finish while events are processed, so
 * the wait has to pump the event loop rather than sleep.
 */
#include "ui/sidebar/StorageSamples.hpp"

#include "ui/kit/ScreenRendering.hpp"
#include "ui/sidebar/SidebarStorageSection.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>

namespace moorwick::storage_samples {

SidebarStorageModel::Sources sources() {
    SidebarStorageModel::Sources s;
    s.read = [](const std::string& path) -> std::optional<StorageSpaceSnapshot> {
        if (path == "/") return StorageSpaceSnapshot{494'384'795'648, 123'596'198'912};
        // A prefix match, so folders inside the volume get the volume's figures too.
        if (path.rfind("/Volumes/Moorwick External", 0) == 0) return StorageSpaceSnapshot{2'000'189'177'856, 1'200'113'506'713};
        return std::nullopt;
    };
    s.mountedExternalVolumeRoot = [](const std::string&) { return std::optional<std::string>(); };
    return s;
}

// Hidden sections don't hold up the wait, and after ten seconds it ends without reporting an
// error.
void waitForReadings(QWidget* root) {
    QElapsedTimer timer;
    timer.start();
    auto done = [root] {
        for (auto* section : root->findChildren<SidebarStorageSection*>())
            if (section->isVisible() && section->model().readingsCompleted() == 0) return false;
        return true;
    };
    while (!done() && timer.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The last reading's figures were set just now: the layouts they asked for run before the screen is looked at.
    screen_rendering::settleLayouts();
}

}  // namespace moorwick::storage_samples
