#pragma once
// The end of a scan: its summary entry in the log (row count, count per
// status, running rows) and the rows handed to the diagnostics inventory.
#include "apps/model/AppItem.hpp"
#include "core/log/LogText.hpp"

#include <string>
#include <vector>

namespace moorwick::scan_summary {

// "<status>=<count>" per distinct status, sorted, joined with ", ".
std::string statusCounts(const std::vector<AppItem>& rows);

void logAndRecord(const LogText& message, const std::string& scope, const std::string& scanID,
                  const std::vector<AppItem>& rows, bool withRunningCount);

}  // namespace moorwick::scan_summary
