/*
 * Splits paths into components, joins them again and compares them by prefix, treating the root
 * slash as a component of its own.
 */
#include "data/model/DataPathComponents.hpp"

#include "records/DataPathTopology.hpp"

#include <algorithm>

namespace moorwick::data_path_components {

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> components;
    if (!path.empty() && path[0] == '/') components.emplace_back("/");
    size_t start = 0;
    // Empty stretches between slashes yield nothing: "/a//b/" gives "/", "a", "b". The leading
    // slash is recorded beforehand, because this loop would drop it.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

std::vector<std::string> standardized(const std::string& path) { return split(journal_path::standardized(path)); }

std::string join(const std::vector<std::string>& components, size_t count) {
    // A count beyond the list means the whole path; a count of zero gives an empty text.
    count = std::min(count, components.size());
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        if (components[i] == "/") {
            path = "/";
            continue;
        }
        // No separator follows the root, so "/" and "a" become "/a" and not "//a".
        if (!path.empty() && path.back() != '/') path += '/';
        path += components[i];
    }
    return path;
}

bool startsWith(const std::vector<std::string>& components, const std::vector<std::string>& prefix) {
    return prefix.size() <= components.size() && std::equal(prefix.begin(), prefix.end(), components.begin());
}

}  // namespace moorwick::data_path_components
