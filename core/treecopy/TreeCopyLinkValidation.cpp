/*
 * Checks a tree's relative links by resolving each one twice, as if the recorded tree stood at its
 * source and at its final destination, and comparing the two results. Resolution is textual inside
 * the tree, using a map from link path to link text, and asks the disk only outside it. Nothing is
 * written, and the first mismatch throws. The session's methods turn a snapshot into the plain
 * lists this check works on.
 */
#include "core/treecopy/TreeCopyLinkValidation.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopySession.hpp"

namespace moorwick {
namespace {

// `path` is `root` or lies below it.
bool within(const std::string& path, const std::string& root) {
    if (path == root) return true;
    // The closing slash keeps a sibling out: "/ab" is not within "/a", because the prefix compared
    // is "/a/".
    const std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The parent of "/a" and of "/" is "/", so surplus ".." components stay at the root.
std::string textualParent(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joined(const std::string& base, const std::string& component) {
    return base == "/" ? "/" + component : base + "/" + component;
}

// The place a link in the tree at `root` resolves to.
std::string resolveLink(const std::string& root, const TreeCopyLinkValidation::Link& link,
                        const std::unordered_map<std::string, std::string>& linkTargets) {
    const std::string location = joined(root, link.path);
    // The target is taken from the link's folder and its ".." left in place: each must be applied
    // after any link before it has been followed.
    const std::string candidate = joined(textualParent(location), link.target);
    return TreeCopyLinkValidation::projectedResolution(candidate, root, linkTargets, 0);
}

}  // namespace

std::string TreeCopyLinkValidation::projectedResolution(const std::string& path, const std::string& root,
                                                        const std::unordered_map<std::string, std::string>& linkTargets,
                                                        int depth) {
    // Deeper than 40 hops the recorded links form a loop or a chain no
    // system would follow.
    if (depth > 39) throw TreeCopyError::relativeLinkChangesTarget(path);
    const std::vector<std::string> parts = path_components::components(path);
    if (parts.empty()) return "/";
    std::string current = "/";
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part == ".") continue;
        if (part == "..") {
            current = textualParent(current);
            continue;
        }
        current = joined(current, part);
        if (within(current, root)) {
            // Map keys have no leading slash: with root "/a", "/a/x/l" gives "x/l".
            std::string key = current.substr(root.size());
            while (!key.empty() && key.front() == '/') key.erase(0, 1);
            while (!key.empty() && key.back() == '/') key.pop_back();
            auto link = linkTargets.find(key);
            // Not a recorded link, so it is taken as a plain node without asking the disk, where
            // the projected tree may not stand yet.
            if (link == linkTargets.end()) continue;
            std::string base = !link->second.empty() && link->second.front() == '/'
                                   ? link->second
                                   : joined(textualParent(current), link->second);
            // The unread components follow the link's text and the walk restarts. With root "/a"
            // and link "x/l" to "../y", "/a/x/l/f" becomes "/a/x/../y/f" and ends as "/a/y/f".
            for (size_t rest = i + 1; rest < parts.size(); ++rest) base = joined(base, parts[rest]);
            return projectedResolution(base, root, linkTargets, depth + 1);
        }
        // Outside the projected tree the disk itself decides.
        current = path_components::resolvingExistingSymlinks(current);
    }
    return current;
}

void TreeCopyLinkValidation::validateLinks(const std::vector<Link>& links,
                                           const std::vector<std::string>& excludedRootEntries,
                                           const std::string& sourcePath, const std::string& finalDestinationPath) {
    const std::string source = path_components::withoutTrailingSlashes(sourcePath);
    const std::string destination = path_components::withoutTrailingSlashes(finalDestinationPath);
    std::unordered_map<std::string, std::string> linkTargets;
    // Filled before any link is resolved, absolute ones included, since a relative link may lead
    // through any other. A repeated path keeps its last target.
    for (const auto& link : links) linkTargets[link.path] = link.target;

    for (const auto& link : links) {
        // An absolute link names the same place wherever the tree stands.
        if (!link.target.empty() && link.target.front() == '/') continue;
        const std::string fromSource = resolveLink(source, link, linkTargets);
        const std::string fromDestination = resolveLink(destination, link, linkTargets);
        bool inExcluded = false;
        for (const auto& name : excludedRootEntries)
            if (within(fromSource, joined(source, name))) inExcluded = true;
        // The default for targets outside the tree or in an excluded entry: the place must not
        // move. From "/a" to "/b", a link to "skip/f" with "skip" excluded expects "/a/skip/f",
        // gets "/b/skip/f" and fails.
        std::string expected = fromSource;
        if (within(fromSource, source) && !inExcluded) {
            // The same node below the tree's new place.
            std::string rest = source == "/" ? fromSource : fromSource.substr(source.size());
            // Only a link to the root of a tree at "/" gives this; clearing it avoids a trailing
            // slash after the destination.
            if (rest == "/") rest.clear();
            expected = destination == "/" ? (rest.empty() ? "/" : rest) : destination + rest;
        }
        if (fromDestination != expected) throw TreeCopyError::relativeLinkChangesTarget(link.path);
    }
}

void TreeCopySession::validateLinks(const TreeCopySnapshot& snapshot, const std::string& source,
                                    const std::string& finalDestination) {
    std::vector<TreeCopyLinkValidation::Link> links;
    const auto& entries = snapshot.entries;
    // Kind and target are read in place, so a full path is built only for links.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries.kind(i) == TreeCopySnapshot::Entry::Kind::symbolicLink && entries.linkTarget(i))
            links.push_back({entries.path(i), *entries.linkTarget(i)});
    const std::vector<std::string> excluded(snapshot.excludedRootEntries.begin(), snapshot.excludedRootEntries.end());
    TreeCopyLinkValidation::validateLinks(links, excluded, source, finalDestination);
}

std::string TreeCopySession::projectedResolution(const std::string& path, const std::string& root,
                                                 const std::unordered_map<std::string, std::string>& linkTargets,
                                                 int depth) {
    return TreeCopyLinkValidation::projectedResolution(path, root, linkTargets, depth);
}

}  // namespace moorwick
