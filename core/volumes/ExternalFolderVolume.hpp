#pragma once
// What the data screen asks of the volume that holds the chosen external
// folder: whether the folder lies on a mounted APFS volume of its own (not
// the system's root volume), where moving a data folder onto a dedicated
// data volume is the natural choice.
#include <string>

namespace moorwick::external_folder_volume {

// False when nothing is at the path, its file system cannot be read, or it
// is not APFS or is mounted at "/". Reads the file system: never call it
// on the interface thread (a pulled drive can hang the call).
bool prefersMountMigration(const std::string& folder);

}  // namespace moorwick::external_folder_volume
