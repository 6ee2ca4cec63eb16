#pragma once
// Produces the volume state inventory for the running program, keeps the most
// recent one in memory, logs it whenever it changes and renders it for the
// diagnostic package (summary key "volume_state_inventory").
#include "core/volumes/VolumeStateClassifier.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class DiskUtility;

namespace VolumeStateReporting {

// Reads the journal for a report; the journal store's recordsForInspection().
using JournalInspection = std::function<ContainerMountInspection()>;

// Classifies and remembers one inventory; never fails.
void collect(const JournalInspection& journal, const DiskUtility& disk);
void remember(const VolumeStateInventory& inventory);
std::vector<std::string> diagnosticSection(const std::optional<VolumeStateInventory>& inventory);
std::vector<std::string> currentDiagnosticSection();
std::optional<VolumeStateInventory> recent();

}  // namespace VolumeStateReporting
}  // namespace moorwick
