/*
 * Condenses a scan's finished rows into one trace entry in the log, then hands the same rows to
 * the logger as the inventory snapshot of their scope.
 */
#include "apps/scanner/ScanSummary.hpp"

#include "core/log/AppLogger.hpp"

#include <algorithm>
#include <map>

namespace moorwick::scan_summary {

std::string statusCounts(const std::vector<AppItem>& rows) {
    std::map<std::string, int> counts;
    for (const auto& row : rows) ++counts[row.status];
    std::vector<std::string> texts;
    for (const auto& [status, count] : counts) texts.push_back(status + "=" + std::to_string(count));
    // The map is ordered by status alone, the result by the whole text: "A" comes before "A b" in
    // the map, but "A b=1" sorts before "A=1" because a space precedes the equals sign.
    std::sort(texts.begin(), texts.end());
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
    return out;
}

void logAndRecord(const LogText& message, const std::string& scope, const std::string& scanID,
                  const std::vector<AppItem>& rows, bool withRunningCount) {
    LogDetails details{{"scan_id", scanID}, {"count", std::to_string(rows.size())}, {"statuses", statusCounts(rows)}};
    // The flag affects the log entry only; the inventory entries below carry isRunning either way.
    if (withRunningCount)
        details.push_back({"running_count", std::to_string(std::count_if(rows.begin(), rows.end(),
                                                                          [](const AppItem& r) { return r.isRunning; }))});
    AppLogger::shared().logContext(message, details, LogLevel::trace);
    std::vector<AppLogger::AppInventoryEntry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows)
        entries.push_back({scope, row.name, row.status, row.version, rawValue(row.containerKind), row.isSystemApp,
                           row.isAppStoreApp, row.isRunning});
    AppLogger::shared().updateAppInventorySnapshot(scope, entries);
}

}  // namespace moorwick::scan_summary
