#pragma once
// The Homebrew cask routing of the user: registration records in the
// program's data folder ("homebrew-casks/<key of the portal's place>.json"),
// route entries on the external volume (".moorwick-brew/<volume UUID>-<key>",
// a link to the folder that holds the external copy) and the cask pointed at
// the application inside that entry, so that Homebrew finds it while it is
// away and gets it back when it returns. The routing keeps no state and takes
// no lock: its callers run it inside their own operations.
#include "apps/relocation/HomebrewCaskRouting.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace moorwick {

class SystemHomebrewCaskRouting : public HomebrewCaskRouting {
public:
    struct Options {
        std::vector<std::string> caskrooms{"/opt/homebrew/Caskroom", "/usr/local/Caskroom"};
        std::string recordsDirectory;  // empty: <the program's data folder>/homebrew-casks
        // Disposes of a retired portal; the Trash when unset.
        std::function<void(const std::string&)> recycle;
    };

    explicit SystemHomebrewCaskRouting(Options options);
    // The standard Caskrooms and records folder.
    static std::shared_ptr<SystemHomebrewCaskRouting> system();

    const std::vector<std::string>& caskrooms() const { return caskrooms_; }
    const std::string& recordsDirectory() const { return recordsDirectory_; }

    std::vector<Registration> registrations() override;
    std::optional<Registration> savedRegistration(const std::string& local) override;
    bool retireUninstalled(const Registration& registration) override;
    std::vector<HomebrewCaskInstallation> inventory() override;
    void registerPair(const std::string& local, const std::string& external, const Installations& installations) override;
    void verifyRestoreSource(const std::string& local, const std::string& external) override;
    void restore(const std::string& local, const std::string& external) override;

    // The route entry of a record, and the place of the application inside it.
    static std::string entry(const Registration& registration);
    static std::string routedPlace(const Registration& registration);
    // 64 lowercase hexadecimal digits of the SHA-256 of the text.
    static std::string key(const std::string& text);
    std::string recordPath(const std::string& place) const;

private:
    Registration read(const std::string& file) const;
    std::vector<std::string> recordFiles() const;
    void write(const Registration& registration) const;
    void verifiedRoom(const Registration& registration) const;
    void ensureEntry(const Registration& registration) const;
    void removeUnusedEntry(const Registration& registration) const;
    void forget(const Registration& registration) const;

    std::vector<std::string> caskrooms_;
    std::string recordsDirectory_;
    std::function<void(const std::string&)> recycle_;
};

}  // namespace moorwick
