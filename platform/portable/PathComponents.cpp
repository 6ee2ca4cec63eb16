/*
 * Splits, joins and compares paths as text, and resolves symbolic links through the file system in
 * its last two functions. The parent, name and inside functions strip trailing slashes first, so
 * "/a/b/" and "/a/b" give the same answer. Of the two resolvers, one fails on a missing component,
 * while the other walks the path itself, swapping a link for its target and starting over from the
 * root.
 */
#include "platform/portable/PathComponents.hpp"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick::path_components {
std::string withoutTrailingSlashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string parent(const std::string& path) {
    std::string p = withoutTrailingSlashes(path);
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    std::string p = withoutTrailingSlashes(path);
    if (p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string pathExtension(const std::string& path) {
    std::string name = lastComponent(path);
    auto dot = name.rfind('.');
    // A dot at 0 begins a hidden name and starts no extension; "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string abbreviatingHome(const std::string& path, const std::string& home) {
    const std::string folder = withoutTrailingSlashes(home);
    if (folder.empty() || folder == "/" || path.compare(0, folder.size(), folder) != 0) return path;
    const std::string rest = path.substr(folder.size());
    if (rest.find_first_not_of('/') == std::string::npos) return "~";
    // The prefix test alone would accept "/Users/ann2" for "/Users/ann"; here the rest is "2",
    // with no slash in front, so the path comes back as it was.
    return rest.front() == '/' ? "~" + rest : path;
}

bool isInside(const std::string& path, const std::string& root) {
    std::string p = withoutTrailingSlashes(path);
    std::string r = withoutTrailingSlashes(root);
    if (r == "/") return !p.empty() && p[0] == '/';
    if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) return false;
    // The character after the shared prefix has to be a slash: "/ab" starts with "/a" but has "b"
    // there, so it is outside.
    return p.size() == r.size() || p[r.size()] == '/';
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string appending(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (base.back() == '/') return base + name;
    return base + "/" + name;
}

std::string resolvingSymlinks(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return {};
    return buffer;
}

std::string resolvingExistingSymlinks(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + absolute;
    }
    std::string pending = volume_facts::standardizedPath(absolute);
    // Each round follows one link at most; the limit of 40 ends a cycle of links, and the path as
    // it then stands is returned.
    for (int hops = 0; hops < 40; ++hops) {
        std::string resolved;
        bool followed = false;
        size_t start = 1;
        while (start <= pending.size()) {
            size_t end = pending.find('/', start);
            if (end == std::string::npos) end = pending.size();
            std::string component = pending.substr(start, end - start);
            start = end + 1;
            if (component.empty()) continue;
            std::string candidate = resolved + "/" + component;
            struct stat st {};
            if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
                ssize_t n = ::readlink(candidate.c_str(), target.data(), PATH_MAX);
                if (n > 0) {
                    std::string link(target.data(), static_cast<size_t>(n));
                    // start is already past the slash after the component, so start - 1 puts that
                    // slash back; after the last component nothing remains.
                    std::string rest = start <= pending.size() ? pending.substr(start - 1) : std::string();
                    // A relative target counts from the folder holding the link: "l" in "/a"
                    // pointing to "b", with "/c" left, hands "/a/b/c" to standardizedPath.
                    pending = volume_facts::standardizedPath((link[0] == '/' ? link : (resolved.empty() ? "/" : resolved) + "/" + link) + rest);
                    followed = true;
                    break;
                }
            }
            resolved = candidate;
        }
        if (!followed) return resolved.empty() ? "/" : resolved;
    }
    return pending;
}

}  // namespace moorwick::path_components
