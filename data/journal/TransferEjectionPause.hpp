#pragma once
// Whether a drive or image ejection pause covers a journaled transfer: any
// volume it names (created, source, destination, its recovery mount), any of
// its paths, or the container it creates its volume in. The link resume and
// the scheduled volume maintenance leave such a record alone.
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "records/DataTransferRecord.hpp"

namespace moorwick {

bool ejectionPauseBlocks(const DiskEjectionPauseStore::Snapshot& pauses, const DataTransferRecord& record);

}  // namespace moorwick
