#pragma once
// The modification time of the folder that holds a data folder. A transfer
// changes that folder's entries (the original set aside, a mount point made
// or cleared, a staging copy made and moved, a kept copy removed) and nothing
// a person keeps there, so the time the folder had before the transfer is
// put back after each such step, as every time inside the data folder is kept.
#include <cstdint>
#include <optional>
#include <string>

namespace moorwick::holding_folder_time {

// Nanoseconds since 1970; nothing when the folder cannot be read.
std::optional<int64_t> read(const std::string& folder);

// Sets the folder's modification time to `modifiedAtNs`; its access time
// stays. A folder that is gone or is no folder now is left alone, and a
// failure is logged, never thrown: a time is no reason to fail a transfer
// whose data is in place.
void putBack(const std::string& folder, int64_t modifiedAtNs);

}  // namespace moorwick::holding_folder_time
