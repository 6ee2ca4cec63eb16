#pragma once
// The result of measuring a folder: the bytes counted and what could not be
// read while counting, with the size text the screens show for it.
#include "data/model/DataDirReadIssue.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace moorwick {

struct DirectorySizeResult {
    int64_t bytes = 0;
    std::vector<DataDirReadIssue> readIssues;  // empty for a complete count

    bool operator==(const DirectorySizeResult&) const = default;

    // The formatted size; "—" for a paused mount point that has nothing to
    // count, "无法读取" (translated) when nothing could be counted, "至少 …"
    // (translated) when the count is only a lower bound.
    std::string formattedSize() const;
};

}  // namespace moorwick
