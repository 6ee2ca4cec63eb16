#pragma once
// What the relocation service needs of the system integration above it: the
// Dock service that redirects pinned tiles, and the Homebrew cask routing.
// Both belong to the integration layer, which the program installs here at
// start-up; a process that installed nothing moves applications without
// touching the Dock or Homebrew (tests inject their own collaborators).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace moorwick {

class HomebrewCaskRouting;

struct RelocationIntegration {
    // Redirects the Dock's pinned items from the old to the new place and
    // answers how many changed; with the identity test only items of the same
    // bundle identifier move. Throws on failure.
    std::function<int64_t(const std::string& from, const std::string& to, bool requiringBundleIdentity)>
        redirectDockShortcuts;
    // The current user's Homebrew cask routing; may be absent.
    std::shared_ptr<HomebrewCaskRouting> homebrewRouting;
    // Whether a pinned Dock item still needs to move from the old to the new
    // place (items of the same bundle identifier only); throws on failure.
    std::function<bool(const std::string& from, const std::string& to)> dockNeedsRedirect;
    // Gives the search-exclusion library folder its read-me; never throws.
    std::function<void(const std::string& library)> ensureLibraryReadme;

    static void install(RelocationIntegration integration);
    static RelocationIntegration current();
};

}  // namespace moorwick
