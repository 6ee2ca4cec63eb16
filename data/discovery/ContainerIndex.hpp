#pragma once
// The folders of one Library sub-folder indexed once for many applications:
// the sandbox containers by name (exactly and ignoring case), and the other
// sub-folders two levels deep with the name forms every match reads.
#include "data/discovery/AppMatchProfile.hpp"

#include <map>
#include <string>

namespace moorwick {

struct ContainerIndex {
    // Folder name -> standardized folder path; a later folder of one name replaces an earlier.
    std::map<std::string, std::string> exact;
    // Lower-cased folder name -> standardized folder path; the first listed wins.
    std::map<std::string, std::string> lower;
    bool operator==(const ContainerIndex&) const = default;
};

}  // namespace moorwick
