#pragma once
// The lineage walk every mover of retained copies shares.
#include "records/DataTransferRecord.hpp"

#include <string>
#include <vector>

namespace moorwick {

// The chain of completed transfers of one folder among `transfers` that ends
// with `operationID`, oldest first; empty when there is no such transfer.
// Throws unless every member still holds its retained copy's proofs and
// follows the location of the one before it.
std::vector<DataTransferRecord> retainedLineageIn(const std::vector<DataTransferRecord>& transfers,
                                                  const std::string& operationID);

}  // namespace moorwick
