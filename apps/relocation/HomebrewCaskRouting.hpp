#pragma once
// What the relocation service asks of the Homebrew cask routing: keep a
// cask's metadata pointing at where its application really lies. The routing
// itself belongs to the system integration layer, which installs it
// (RelocationIntegration); tests give their own or none.
#include <functional>
#include <string>
#include <vector>

namespace moorwick {

struct HomebrewCaskInstallation {
    std::string token;
    std::string version;
    std::string applicationName;
};

class HomebrewCaskRouting {
public:
    struct Registration {
        std::string local;     // where the cask installed the application
        std::string external;  // where it lives now
    };
    using Installations = std::function<std::vector<HomebrewCaskInstallation>()>;

    virtual ~HomebrewCaskRouting() = default;

    // Unreadable record files are logged and left out; throws when the
    // records folder cannot be listed.
    virtual std::vector<Registration> registrations() = 0;
    // Forgets a registration whose cask or application is gone; true when it did.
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
