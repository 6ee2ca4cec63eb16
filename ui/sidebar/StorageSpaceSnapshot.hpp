#pragma once
// The total and available bytes of the volume that holds a folder, read
// fresh each time. Callable from any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

struct StorageSpaceSnapshot {
    int64_t total = 0;      // always greater than 0
    int64_t available = 0;  // between 0 and total

    // Nothing when the folder cannot be measured: missing, not a folder, no
    // capacity, or a folder under /Volumes whose drive is gone (its mount
    // point would be the boot volume's, whose figures it must not show).
    static std::optional<StorageSpaceSnapshot> read(const std::string& folder);

    // The share in use, from 0 to 1.
    double usedFraction() const { return static_cast<double>(total - available) / static_cast<double>(total); }
    bool operator==(const StorageSpaceSnapshot&) const = default;
};

}  // namespace moorwick
