/*
 * Splits paths as text, ignoring trailing slashes, and resolves symbolic links through the file
 * system.
 */
#pragma once
// Stand-in for the shared path helpers until they move below the platform.
#include <climits>
#include <cstdlib>
#include <string>

namespace moorwick::local_path {

// A lone "/" keeps its slash, so the root never becomes an empty path.
inline std::string withoutTrailingSlashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}
inline std::string parent(const std::string& path) {
    std::string p = withoutTrailingSlashes(path);
    auto slash = p.rfind('/');
    // A bare name such as "notes" lies in the current folder.
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}
inline std::string lastComponent(const std::string& path) {
    std::string p = withoutTrailingSlashes(path);
    if (p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}
inline std::string resolvingSymlinks(const std::string& path) {
    char buffer[PATH_MAX];
    // realpath fails when part of the path does not exist; the result is then empty.
    if (!::realpath(path.c_str(), buffer)) return {};
    return buffer;
}

}  // namespace moorwick::local_path
