#pragma once
// The component form in which the data model compares paths: standardized,
// "/" first for an absolute path, each further component a name. Component
// lists are compared as exact texts, so "Containers2" never passes for
// "Containers".
#include <string>
#include <vector>

namespace moorwick::data_path_components {

// The components of the path exactly as written (empty components of doubled
// or trailing slashes dropped; "." and ".." kept).
std::vector<std::string> split(const std::string& path);
// The components of the standardized path.
std::vector<std::string> standardized(const std::string& path);
// The path made of components as `split` returns them.
std::string join(const std::vector<std::string>& components, size_t count);
// Whether `components` begins with all of `prefix`.
bool startsWith(const std::vector<std::string>& components, const std::vector<std::string>& prefix);

}  // namespace moorwick::data_path_components
