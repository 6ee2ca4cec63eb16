/*
 * Filters a folder's listing by lowercased extension, so "Foo.APP" is kept with its own spelling.
 * The sort compares bytes: "Zed.app" comes before "alpha.app". A folder without such names gives
 * an empty list.
 */
#include "apps/relocation/ApplicationListing.hpp"

#include "platform/portable/FolderNames.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"

#include <algorithm>

namespace moorwick::application_listing {

std::vector<std::string> applicationNames(const std::string& folder) {
    auto listed = folder_names::list(folder);
    if (!listed) throw lastPosixError(folder);
    std::vector<std::string> names;
    for (auto& name : *listed)
        if (ascii_case::lowercased(path_components::pathExtension(name)) == "app") names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace moorwick::application_listing
