#pragma once
// The tool folders of the home folder the program offers to relocate:
// package caches, SDKs, tool chains and downloaded models of developer and AI
// tools. A fixed table; the tool folder scan turns each row that is present
// at home, on the external drive or in the journal into a row of its own.
#include "data/model/DataDirPriority.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct KnownDotFolder {
    std::string name;          // source text, translated when scanned
    std::string relativePath;  // below the home folder, no leading "/"
    DataDirPriority priority = DataDirPriority::optional;
    std::string description;  // source text
    bool isMigratable = true;
    std::optional<std::string> nonMigratableReason;  // source text; exactly on the rows that may not move
    // Relative links leaving the folder would break behind a link; such a
    // folder may only move onto a volume of its own.
    bool checksEscapingRelativeSymlinks = false;
};

namespace tool_folder_table {

// The 53 rows, built once.
const std::vector<KnownDotFolder>& knownDotFolders();

}  // namespace tool_folder_table
}  // namespace moorwick
