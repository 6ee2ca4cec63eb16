#pragma once
// What the relocation service asks of the Homebrew cask routing: keep a
// cask's metadata pointing at where its application really lies. The routing
// itself belongs to the system integration layer, which installs it
// (RelocationIntegration); tests give their own or none.
#include "records/DataPathIdentity.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// One installed cask that can be routed: a single application, staged in the
// Caskroom as a link to where Homebrew installed it. A snapshot: the bytes of
// the receipt and the settings are what every later write compares
// Homebrew's files with, so a value is loaded again after Homebrew changed
// the cask.
struct HomebrewCaskInstallation {
    std::string directory;   // <Caskroom>/<token>
    std::string source;      // staged path <directory>/<version>/<source name>
    std::string targetName;  // the application's name in the application directory
    std::string configPath;   // <directory>/.metadata/config.json
    nlohmann::json config;
    std::string configData;
    std::string receiptData;

    // "explicit" → "appdir" of the settings.
    std::optional<std::string> explicitDirectory() const;
    // The given explicit value, else "env" → "appdir", else "default" → "appdir".
    std::optional<std::string> effectiveDirectory(const std::optional<std::string>& explicitValue) const;
    // Where Homebrew put the application: the effective directory plus the target name.
    std::optional<std::string> installedTarget() const;
};

class HomebrewCaskRouting {
public:
    // One relocated cask application.
    struct Registration {
        std::string local;     // where the cask installed the application (the portal's place)
        std::string external;  // where it lives now
        std::string cask;      // <Caskroom>/<token>
        DataPathIdentity caskroomIdentity;
        std::string originalTarget;
        std::optional<std::string> originalExplicit;
        std::string volume;  // mount point directly under /Volumes
        std::string volumeUUID;
        std::string bundleID;
    };
    using Installations = std::function<std::vector<HomebrewCaskInstallation>()>;

    virtual ~HomebrewCaskRouting() = default;

    // Unreadable record files are logged and left out; throws when the
    // records folder cannot be listed.
    virtual std::vector<Registration> registrations() = 0;
    // The registration of a local place; by default looked up among all of them.
    virtual std::optional<Registration> savedRegistration(const std::string& local);
    // Forgets a registration whose cask was uninstalled (and recycles its
    // orphaned portal); true when it did.
    virtual bool retireUninstalled(const Registration& registration) = 0;
    virtual std::vector<HomebrewCaskInstallation> inventory() = 0;
    // Records a relocated cask application and points its metadata there.
    virtual void registerPair(const std::string& local, const std::string& external, const Installations& installations) = 0;
    // Confirms (or renews) the registration of the local place for this external copy.
    virtual void verifyRestoreSource(const std::string& local, const std::string& external) = 0;
    // On a move back: the metadata points at the local place again and the registration is forgotten.
    virtual void restore(const std::string& local, const std::string& external) = 0;
};

}  // namespace moorwick
