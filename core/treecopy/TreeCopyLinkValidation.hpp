#pragma once
// Whether a tree's relative symbolic links keep their targets when the tree
// is copied elsewhere. A copy keeps link texts byte for byte: a relative link
// to a node inside the tree still reaches that node after the move, one that
// points outside the tree reaches another place. The recorded links are
// followed as if the tree already stood at the projected root; real links on
// disk are followed only outside it.
#include <string>
#include <unordered_map>
#include <vector>

namespace moorwick {

class TreeCopyLinkValidation {
public:
    // One recorded symbolic link: its path relative to the tree's root (no
    // leading "/") and its link text.
    struct Link {
        std::string path;
        std::string target;
    };

    // Fails with TreeCopyError::relativeLinkChangesTarget (the link's relative
    // path) for the first relative link, in the given order, that resolves to
    // another object from `finalDestination` than from `source`. A link that
    // leads into an excluded root entry, which is not copied, must resolve to
    // the same absolute place from both.
    static void validateLinks(const std::vector<Link>& links, const std::vector<std::string>& excludedRootEntries,
                              const std::string& source, const std::string& finalDestination);

    // The absolute path `path` resolves to when the recorded links stand at
    // `root`. Fails with relativeLinkChangesTarget (the path being resolved)
    // beyond 40 nested link hops.
    static std::string projectedResolution(const std::string& path, const std::string& root,
                                           const std::unordered_map<std::string, std::string>& linkTargets,
                                           int depth);
};

}  // namespace moorwick
