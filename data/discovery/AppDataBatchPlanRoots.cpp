#include "data/discovery/DataDirScanner.hpp"
#include "data/summary/DataDirSizeSummary.hpp"

namespace moorwick {

// Reads none of the scanner's state: the rule is the one the size summaries
// total by, so what is measured is exactly what is counted.
std::vector<DataDirItem> DataDirScanner::deduplicateMeasurementRoots(const std::vector<DataDirItem>& items) {
    return data_dir_measurement_roots::deduplicate(items);
}

}  // namespace moorwick
