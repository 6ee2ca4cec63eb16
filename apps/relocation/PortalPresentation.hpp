#pragma once
// How a stub portal presents itself like the real application in Finder, the
// Dock and the Open With menus: the stub's Info.plist written from the real
// one, and byte copies of the real application's presentation resources
// (icon file, asset catalogue, `.icon` folder, document icons, localized
// names). The one definition of the stub's Info.plist. Only ever given a
// stub under construction in a private stage; keeps no state.
#include "apps/relocation/PortalImageLaunchMetadata.hpp"
#include "platform/plist/PropertyList.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class PortalPresentation {
public:
    static constexpr int formatVersion = 8;

    // `from` and `to` are the real and the stub `Contents` folders. Returns
    // the warnings (for the log); throws when the stub cannot be written.
    static std::vector<std::string> write(const std::string& from, const std::string& to,
                                          const std::optional<PortalImageLaunchMetadata::Metadata>& launchPreparation,
                                          bool tauriTemporaryDirectoryReady);
    // Whether a stub's Info.plist (`local`) is stale against the real one.
    static bool needsRefresh(const plist::Value& local, const plist::Value& external);

    static bool safeRelativeName(const std::string& text);
    static bool isContained(const std::string& path, const std::string& folder);
    static bool treeIsSafe(const std::string& path, const std::string& root, const std::set<std::string>& ancestors);
    static void copyRealTree(const std::string& source, const std::string& destination);
};

}  // namespace moorwick
