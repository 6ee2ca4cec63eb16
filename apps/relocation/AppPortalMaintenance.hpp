#pragma once
// Portal maintenance: finding the managed portals behind an entry of the
// local list and keeping them in step. The identity tests here prove from a
// stub's own Info.plist that it was made for a given external application.
#include "stub-launcher/shared/TauriUpdateSupport.hpp"

#include <optional>
#include <string>

namespace moorwick {

class AppPortalMaintenance {
public:
    // The stub at `localURL` names the external application's identifier
    // (and, when recorded, its volume UUID).
    static bool targetIdentityMatches(const std::string& localURL, const std::string& externalURL);
    // The identifier a stub was prepared for as a Tauri launch portal, or
    // nothing; the caller may pass the external application's known mode.
    static std::optional<std::string> preparedTauriIdentifier(const std::string& localURL,
                                                              const std::string& externalURL,
                                                              std::optional<TauriUpdateSupport::Mode> knownUpdaterMode);
};

}  // namespace moorwick
