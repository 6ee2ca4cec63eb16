#pragma once
// The data sizes of one application as the data screen's application list
// keeps them, keyed by the standardized path of the application's bundle.
#include <cstdint>

namespace moorwick {

struct AppDataRowSizeSummary {
    int64_t localBytes = 0;
    int64_t migratedBytes = 0;
    bool hasMigratedItems = false;
    bool isIncomplete = false;
    bool isCalculating = false;

    bool operator==(const AppDataRowSizeSummary&) const = default;
};

}  // namespace moorwick
