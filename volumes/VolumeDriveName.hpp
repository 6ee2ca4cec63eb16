#pragma once
// The drive a recorded data volume lives on, as the person named it: what a
// message shows instead of the volume's own name, which the program made up.
#include "records/ContainerMountRecord.hpp"

#include <string>

namespace moorwick {

// The drive's name from the record's external root; the folder's name for a
// record without one.
std::string volumeDriveName(const ContainerMountRecord& record);

}  // namespace moorwick
