#pragma once
// Preferences of another application, for the current user and any host: the
// Dock's pinned applications, the App Store's preferred volume. The user's
// values live in ~/Library/Preferences/<domain>.plist; values an administrator
// forces live in /Library/Managed Preferences/<user>/<domain>.plist (or the
// same file directly in /Library/Managed Preferences) and win over the user's.
#include "platform/defaults/UserDefaults.hpp"
#include "platform/plist/PropertyList.hpp"

#include <optional>
#include <string>

namespace moorwick {

class ApplicationPreferences {
public:
    // Managed preferences are looked up in this folder (tests move it).
    static constexpr const char* managedFolder = "/Library/Managed Preferences";

    explicit ApplicationPreferences(std::string domain);
    // The domain's values for the current user on this host only:
    // ~/Library/Preferences/ByHost/<domain>.<hardware UUID>.plist.
    static ApplicationPreferences currentHost(const std::string& domain);
    ApplicationPreferences(std::string domain, std::string userFolder, std::string managedFolder);

    const std::string& domain() const { return domain_; }
    const std::string& userDomainPath() const { return user_.path(); }

    // Makes later reads see what other processes stored; the error when the
    // domain cannot be read at all, nothing when it reads.
    std::optional<Error> synchronize() const;
    // The user's own value (not what an administrator forces); throws when
    // the domain file cannot be read.
    std::optional<plist::Value> copyValue(const std::string& key) const;
    // The user's own values as the domain file holds them now, for a domain
    // that is only ever read: nothing is written, locked or set aside, so a
    // damaged file is an error here and stays as the other application left
    // it. Empty when there is no file.
    plist::Dictionary readOnlyUserValues() const;
    // Throws moorwick::Error when the domain cannot be written.
    void setValue(const std::string& key, const std::optional<plist::Value>& value);
    // An administrator forces the key.
    bool isForced(const std::string& key) const;
    // The value the application sees: the forced one, else the user's; none
    // when neither can be read (a write that follows reports the unreadable
    // domain with its cause).
    std::optional<plist::Value> copyAppValue(const std::string& key) const;

private:
    struct HostFile {};
    ApplicationPreferences(HostFile, std::string domain, std::string userDomainFile);
    std::optional<plist::Value> forcedValue(const std::string& key) const;

    std::string domain_;
    std::string managedFolder_;
    UserDefaults user_;
};

}  // namespace moorwick
