#pragma once
// What several steps of the data-folder mover say alike: the text of a failure
// that becomes a warning, and the stage report before old copies are removed.
#include "data/links/DataDirMover.hpp"

#include <exception>
#include <string>

namespace moorwick::data_dir_mover_support {

// The description a person reads of any failure; empty for a foreign one.
std::string describe(const std::exception_ptr& error);
// Tells the progress handler, when there is one, that old copies are being cleaned.
void reportCleaning(const DataDirMover::ProgressHandler& progressHandler);

}  // namespace moorwick::data_dir_mover_support
