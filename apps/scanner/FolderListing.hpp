#pragma once
// The direct children of a folder as the scans list them: hidden entries
// skipped, each with its link and folder flags (the entry itself, a link not
// followed), sorted by name so that a scan's "first" is the same on every
// file system (ext4 lists in hash order).
#include <optional>
#include <string>
#include <vector>

namespace moorwick::folder_listing {

struct Entry {
    std::string name;
    std::string path;
    bool isSymbolicLink = false;
    bool isDirectory = false;
    bool flagsKnown = false;  // lstat succeeded
};

// Nothing when the folder cannot be listed (a link to a folder is listed).
std::optional<std::vector<Entry>> children(const std::string& folder);

}  // namespace moorwick::folder_listing
