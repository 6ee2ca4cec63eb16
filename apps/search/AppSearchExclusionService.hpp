#pragma once
// Search exclusion: relocated applications kept in a non-indexed library
// folder ("Moorwick.noindex") on the external volume. The query here tells
// which items of an external folder count as applications, for the scans too.
#include <string>
#include <vector>

namespace moorwick {

class AppSearchExclusionService {
public:
    static constexpr const char* libraryFolderName = "Moorwick.noindex";

    // The items of the external folder, in listing order (hidden entries
    // skipped): every child, except that "Applications" contributes all its
    // own children and "Moorwick.noindex" its ".app" children instead; such a
    // child that is a link contributes nothing. Never fails.
    static std::vector<std::string> applicationItems(const std::string& externalFolder);
};

}  // namespace moorwick
