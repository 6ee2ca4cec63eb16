#pragma once
// The names a folder holds, hidden ones included, in the order the file
// system lists them ("." and ".." left out). A folder that cannot be listed,
// or whose listing fails part-way, gives nothing rather than a shorter list:
// callers decide from it whether a folder holds only what they expect.
#include <optional>
#include <string>
#include <vector>

namespace moorwick::folder_names {

// Nothing, with errno set, when the folder cannot be opened or read.
std::optional<std::vector<std::string>> list(const std::string& folder);

// The same of an open folder, read from its start through a descriptor of
// its own (the caller's descriptor keeps its position and stays open).
std::optional<std::vector<std::string>> listOf(int folder);

}  // namespace moorwick::folder_names
