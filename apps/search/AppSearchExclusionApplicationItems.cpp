/*
 * Collects the paths of an external folder's items, replacing the Applications and library folders
 * by their own children, one level deep.
 */
#include "apps/scanner/FolderListing.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "platform/portable/PathComponents.hpp"

namespace moorwick {

std::vector<std::string> AppSearchExclusionService::applicationItems(const std::string& externalFolder) {
    std::vector<std::string> items;
    auto listing = folder_listing::children(externalFolder);
    if (!listing) return items;
    for (const auto& entry : *listing) {
        const bool applications = entry.name == "Applications";
        const bool library = entry.name == libraryFolderName;
        // Other entries are passed on whatever their kind, links and plain files included.
        if (!applications && !library) {
            items.push_back(entry.path);
            continue;
        }
        // A linked folder would lead the scans anywhere: it is dropped with all it holds.
        if (entry.isSymbolicLink) continue;
        auto inner = folder_listing::children(entry.path);
        // An unlistable inner folder adds nothing, not even its own path. From a listable one,
        // "Applications/Tools" is kept, while "Tools" in the library folder is dropped for want of
        // the app extension.
        if (!inner) continue;
        for (const auto& child : *inner)
            if (applications || path_components::pathExtension(child.name) == "app") items.push_back(child.path);
    }
    return items;
}

}  // namespace moorwick
