#pragma once
// Names and values several parts of the tree copy agree on.
#include "core/treecopy/TreeCopyEntryList.hpp"

#include <cstdint>

namespace moorwick::tree_copy_constants {

// The folder-view settings file the Finder writes into any folder it shows.
inline constexpr const char* kFinderMetadata = ".DS_Store";
// No entry: the parent of the root, a missing match.
inline constexpr uint32_t kNone = TreeCopyEntryList::none;

}  // namespace moorwick::tree_copy_constants
