#pragma once
// Two leftover states of a custom pair that the journal, not the folders
// alone, can explain: the external copy is only the copy kept after the
// data came back to the local disk; or the local folder of a linked pair
// vanished and the program's own link record proves the external copy is
// the one that link pointed to, so a restore from it is safe.
#include "data/journal/DataTransferGroup.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "records/ManagedDataLinkRecord.hpp"

#include <vector>

namespace moorwick::custom_dir_recovery_eligibility {

// A linear chain that only awaits the user's decision, ended by a restore
// of the pair's local folder, that kept a copy at the pair's external destination.
bool isRetainedExternalCopy(const CustomDirConfig& config, const std::vector<DataTransferGroup>& groups);
// Nothing at all at the local path, the first link record of that path
// pointing at the pair's destination, and the object there the one recorded.
bool canRestoreMissingSource(const CustomDirConfig& config, const std::vector<ManagedDataLinkRecord>& managedLinks);

}  // namespace moorwick::custom_dir_recovery_eligibility
