#pragma once
// The processes that can still write a file of an application or run code
// from it, whatever application they belong to: a helper started from the
// bundle's resources, a program keeping one of its files open for writing or
// mapped to write through. A move of the application goes on only without
// them, since its original goes once the copy took its place. What else they
// hold of it (a file open for reading) does not stop a move.
#include "core/locks/WriterProcess.hpp"

#include <string>
#include <vector>

namespace moorwick::app_bundle_holders {

// From one look at the process table, matched by device and inode (this
// process left out); none when nothing is at `bundle`. Throws
// DataOperationSafetyFailure (inspection, accessDenied) when the look fails.
std::vector<WriterProcess> of(const std::string& bundle);

}  // namespace moorwick::app_bundle_holders
