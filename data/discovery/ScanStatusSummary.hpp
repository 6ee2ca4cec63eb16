#pragma once
// The closing log entry of a scan counts its rows by status.
#include "data/model/DataDirItem.hpp"

#include <string>
#include <vector>

namespace moorwick::scan_log {

// "已链接=1, 本地=2": each status with its number of rows, sorted as texts;
// empty for no rows.
std::string statusSummary(const std::vector<DataDirItem>& items);

}  // namespace moorwick::scan_log
