/*
 * Finds the folder that redirects a path and words the reason for the user. Both steps split paths
 * into components, so the base is matched by whole names: the search walks down from it, and the
 * message drops as many leading names as the base has.
 */
#include "data/safety/RedirectedAncestor.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/PathEntry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace moorwick {
namespace {

// Empty pieces are dropped, so "/a//b/" gives a and b, and "/" gives nothing.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

using path_entry::isSymbolicLink;

}  // namespace

std::optional<RedirectedAncestor> RedirectedAncestor::find(const std::string& path, const std::string& base,
                                                          const std::function<bool(const std::string&)>& isMountPoint) {
    const std::string standardBase = volume_facts::standardizedPath(base);
    const std::string standardPath = volume_facts::standardizedPath(path);
    if (standardPath == "/") return std::nullopt;
    const auto b = components(standardBase);
    const auto p = components(path_components::parent(standardPath));
    // Whole names are compared, so /h/ab is not below /h/a. A path equal to the base fails here
    // too, as its parent is one name shorter.
    if (p.size() < b.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
    std::string cursor = standardBase;
    // With the base /h and the path /h/a/b/c, this looks at /h/a and then /h/a/b.
    for (size_t i = b.size(); i < p.size(); ++i) {
        cursor = path_components::appending(cursor, p[i]);
        if (isSymbolicLink(cursor)) return RedirectedAncestor{cursor, Kind::symbolicLink};
        if (isMountPoint && isMountPoint(cursor)) return RedirectedAncestor{cursor, Kind::mountPoint};
    }
    return std::nullopt;
}

// Expects `url` to lie below `base`, as find builds it; this is not checked. With the base /h/u,
// /h/u/a/b is shown as ~/a/b.
std::string RedirectedAncestor::localizedReason(const std::string& base) const {
    const auto b = components(volume_facts::standardizedPath(base));
    const auto u = components(url);
    std::string shown;
    for (size_t i = b.size(); i < u.size(); ++i) shown += (shown.empty() ? "" : "/") + u[i];
    const char* text = kind == Kind::mountPoint ? textKey("上级目录 %@ 是卷挂载点，无法单独迁移此目录。")
                                                : textKey("上级目录 %@ 是符号链接，无法单独迁移此目录。");
    return localizedFormat(text, {"~/" + shown});
}

}  // namespace moorwick
