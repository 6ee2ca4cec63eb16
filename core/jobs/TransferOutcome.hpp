#pragma once
// What a finished move says in the user's terms, an application's and a
// data folder's alike: where it went, and how much space it freed on this
// Mac (or takes there again, once moved back). A place in the user's home
// is written from "~" on, as the move's question wrote it.
#include <cstdint>
#include <string>

namespace moorwick {

class DataTransferProgress;

namespace transfer_outcome {

// The place as these texts write it.
std::string shown(const std::string& place);
// "Moved to “…”; … freed on this Mac." (without the space when nothing was counted).
std::string movedOut(const std::string& destination, int64_t bytes);
// "Moved back to “…”; takes … on this Mac."
std::string movedBack(const std::string& destination, int64_t bytes);
// The bytes the copy carried; `measured` when it told none (a rename in place on one volume).
int64_t carriedBytes(const DataTransferProgress& progress, int64_t measured);

}  // namespace transfer_outcome
}  // namespace moorwick
