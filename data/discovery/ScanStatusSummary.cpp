/*
 * Tallies a scan's rows by their status text and joins the counts into one line of text.
 */
#include "data/discovery/ScanStatusSummary.hpp"

#include <algorithm>
#include <map>

namespace moorwick::scan_log {

std::string statusSummary(const std::vector<DataDirItem>& items) {
    std::map<std::string, int> counts;
    for (const auto& item : items) ++counts[item.status];
    std::vector<std::string> parts;
    for (const auto& [status, count] : counts) parts.push_back(status + "=" + std::to_string(count));
    // Needed although the map is ordered: "a" precedes "a b", yet "a b=1" precedes "a=1".
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    return joined;
}

}  // namespace moorwick::scan_log
