/*
 * Splits and joins paths as plain text; only resolvingSymlinks asks the file system. Trailing
 * slashes are dropped before a split, so "/a/b/" and "/a/b" both give the parent "/a" and the last
 * component "b".
 */
#include "core/fs/PathComponents.hpp"

#include <climits>
#include <cstdlib>

namespace moorwick::path_components {
namespace {
std::string trimmed(const std::string& path) {
    // The first character always stays, so "///" becomes "/" and not an empty string.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}
}  // namespace

std::string parent(const std::string& path) {
    std::string p = trimmed(path);
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    std::string p = trimmed(path);
    if (p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string appending(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (base.back() == '/') return base + name;
    return base + "/" + name;
}

std::string resolvingSymlinks(const std::string& path) {
    char buffer[PATH_MAX];
    // An empty result means failure, such as a path that does not exist.
    if (!::realpath(path.c_str(), buffer)) return {};
    return buffer;
}

}  // namespace moorwick::path_components
