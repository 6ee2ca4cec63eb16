#pragma once
// The top-level data folders of one kind for one application, in display
// order, their sub-folders nested in `children`: what the data screen hands
// the folder browser, one group per kind.
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirType.hpp"

#include <vector>

namespace moorwick {

struct DataDirGroup {
    DataDirType type = DataDirType::applicationSupport;
    std::vector<DataDirItem> items;
    bool operator==(const DataDirGroup&) const = default;
};

}  // namespace moorwick
