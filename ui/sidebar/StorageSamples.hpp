#pragma once
// Fixed volume figures for the sample screens, so that pictures do not
// depend on the disks of the machine that renders them.
#include "ui/sidebar/SidebarStorageModel.hpp"

class QWidget;

namespace moorwick::storage_samples {

// The internal disk 75% full; a volume under /Volumes at 40%; everything else unreadable.
SidebarStorageModel::Sources sources();
// Runs the event loop until every storage section inside `root` has made its first readings.
void waitForReadings(QWidget* root);

}  // namespace moorwick::storage_samples
