#pragma once
// Keeps the Dock's pinned applications pointing at applications that moved.
// The pinned tiles live in the preference list "persistent-apps" of the Dock's
// domain; a redirect finds the tiles of the moved application (or of the
// applications inside a moved suite folder), rewrites location, bookmark and
// bundle identifier, writes the whole list back only when nobody else changed
// it meanwhile, reads it again to confirm, and asks the Dock to reload.
//
// The service works through four injected operations (the preference store,
// bookmarks, the bundle identifier reader and the reload) so that its logic
// runs against in-memory stand-ins; `shared()` is the instance on the current
// user's real Dock preferences.
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class DockShortcutService {
public:
    static constexpr const char* errorDomain = "com.moorwick.DockShortcutService";
    static constexpr const char* stubSuffix = ".moorwick.stub";

    enum class ShortcutError {
        invalidLocalURL = 1,
        malformedPreferences,
        managedPreferences,
        destinationUnavailable,
        invalidBundleIdentifier,
        bookmarkMismatch,
        preferencesReadFailed,
        preferencesWriteFailed,
        concurrentModification,
        verificationFailed,
    };
    static Error error(ShortcutError which);

    // An absolute local path as its components: never empty, no ".", "..".
    struct LocalPath {
        std::vector<std::string> components;
        bool operator==(const LocalPath&) const = default;
        // From a "file:" URL text (no host but "localhost", no user, port,
        // query or fragment) or an absolute path; throws invalidLocalURL.
        static LocalPath from(const std::string& urlOrPath);
        std::string path() const;
        // "file://" and the escaped path, "/" appended for an existing folder.
        std::string fileURL() const;
        LocalPath appending(const std::vector<std::string>& more) const;
        // How a tile at `tile` relates to this base: empty when it is the
        // base, the rest when the base is a folder holding it; none otherwise.
        std::optional<std::vector<std::string>> applicationSuffix(const LocalPath& tile) const;
    };

    struct Candidate {
        size_t index = 0;
        LocalPath destination;
        // The application's own identifier when the tile shall point at its
        // local Tauri launch portal.
        std::optional<std::string> tauriOriginalIdentifier;
    };

    struct Store {
        // Nothing when the list does not exist.
        std::function<std::optional<plist::Value>()> read;
        std::function<void(const plist::Array&)> write;
        std::function<bool()> isManaged;
    };
    struct Bookmarks {
        std::function<plist::Data(const std::string& path)> create;
        // The path the bookmark resolves to.
        std::function<std::string(const plist::Data&)> resolve;
    };
    using IdentifierReader = std::function<std::string(const std::string& applicationPath)>;
    // Whether the item at the local place is a Tauri launch portal prepared
    // for the application at the external place; its identifier if so.
    using TauriPortalIdentifier =
        std::function<std::optional<std::string>(const std::string& local, const std::string& external)>;

    DockShortcutService(Store store, Bookmarks bookmarks, IdentifierReader applicationIdentifier,
                        std::function<void()> reload, TauriPortalIdentifier tauriIdentifier = {});

    // The instance on the current user's Dock; created on first use, never released.
    static DockShortcutService& shared();

    // Number of tiles rewritten. Throws the failures listed in ShortcutError
    // and those of the identifier reader and the bookmarks.
    int64_t redirectShortcuts(const std::string& from, const std::string& to, bool requiringBundleIdentity);
    // A tile of the application is not yet what a redirect would write.
    bool needsRedirect(const std::string& from, const std::string& to, bool requiringBundleIdentity);

    // The bundle identifier of the application at a path (also of iOS
    // wrappers); throws destinationUnavailable or invalidBundleIdentifier.
    static std::string readApplicationIdentifier(const std::string& applicationPath);
    static bool isOriginalIdentifier(const std::string& identifier);

private:
    static LocalPath path(const plist::Dictionary& fileData);
    std::vector<Candidate> matchingTiles(const plist::Array& tiles, const LocalPath& source,
                                         const LocalPath& destination) const;
    std::string validatedIdentifier(const plist::Dictionary& tileData, const Candidate& candidate,
                                    bool requiringBundleIdentity) const;
    bool isCurrent(const plist::Dictionary& tileData, const std::string& destinationURL,
                   const std::string& identifier) const;
    static bool sameDestination(const std::string& a, const std::string& b);
    plist::Array readSnapshot() const;
    int64_t redirectWhileLocked(const std::string& from, const std::string& to, bool requiringBundleIdentity);

    Store store_;
    Bookmarks bookmarks_;
    IdentifierReader applicationIdentifier_;
    std::function<void()> reload_;
    TauriPortalIdentifier tauriIdentifier_;
    std::mutex lock_;
};

}  // namespace moorwick
