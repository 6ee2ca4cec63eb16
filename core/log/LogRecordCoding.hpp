#pragma once
// JSON form of the log's records: operation summaries and application
// inventory entries. Absent optional fields are left out, never null.
#include "core/log/AppLogger.hpp"

#include <nlohmann/json.hpp>

namespace moorwick::log_coding {

nlohmann::json encode(const AppLogger::OperationSummaryRecord& record);
// Throws std::exception when a required key is missing or has the wrong type.
AppLogger::OperationSummaryRecord decodeSummary(const nlohmann::json& json);
std::vector<AppLogger::OperationSummaryRecord> decodeSummaryList(const std::string& text);  // throws

nlohmann::json encode(const AppLogger::AppInventoryEntry& entry);
AppLogger::AppInventoryEntry decodeInventoryEntry(const nlohmann::json& json);

}  // namespace moorwick::log_coding
