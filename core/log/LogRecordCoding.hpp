#pragma once
// JSON form of the log's records: operation summaries and application
// inventory entries. Absent optional fields are left out, never null.
#include "core/log/OperationSummaries.hpp"

#include <nlohmann/json.hpp>

namespace moorwick::log_coding {

nlohmann::json encode(const OperationSummaryRecord& record);
// Throws std::exception when a required key is missing or has the wrong type.
OperationSummaryRecord decodeSummary(const nlohmann::json& json);
std::vector<OperationSummaryRecord> decodeSummaryList(const std::string& text);  // throws

nlohmann::json encode(const AppInventoryEntry& entry);
AppInventoryEntry decodeInventoryEntry(const nlohmann::json& json);

}  // namespace moorwick::log_coding
