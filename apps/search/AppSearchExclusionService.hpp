#pragma once
// Search exclusion: relocated applications kept in a non-indexed library
// folder ("Moorwick.noindex") on the external volume. The query here tells
// which items of an external folder count as applications, for the scans too.
#include "apps/model/AppItem.hpp"
#include "platform/portable/Error.hpp"

#include <optional>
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

    // Where a move out puts the application's bundle in the storage folder:
    // the App Store's own folder on the volume for a store application (when
    // the system lets those live outside), the folder itself for what the
    // library does not take, otherwise the library (the folder itself when it
    // already is one).
    static std::string destination(const AppItem& app, const std::string& storageFolder);

    // Why the application may not live in the library (translated), or nothing.
    static std::optional<std::string> unsupportedReason(const AppItem& app);
    // The error of every refusal: domain "Moorwick.SearchExclusion", code 1.
    static Error failure(const std::string& text);
    // Makes sure the library folder is a real folder on its parent's volume,
    // reached without links, creating it when it is missing.
    static void prepareLibrary(const std::string& library);
};

}  // namespace moorwick
