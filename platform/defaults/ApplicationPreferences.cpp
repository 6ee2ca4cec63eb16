/*
 * Reads and writes one preference domain in a user's property list, with managed files that can
 * override it. Changes and copyValue go to the user's file alone, while copyAppValue asks
 * forcedValue first and turns to the user's file only when nothing is forced. The constructors
 * differ just in how they settle the file paths.
 */
#include "platform/defaults/ApplicationPreferences.hpp"

#include "platform/system/SystemFacts.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"

namespace moorwick {

ApplicationPreferences::ApplicationPreferences(std::string domain)
    : ApplicationPreferences(domain, user_paths::preferences(), managedFolder) {}

// user_ is built from domain_ because the parameter has been moved from, so the class must declare
// domain_ before user_.
ApplicationPreferences::ApplicationPreferences(std::string domain, std::string userFolder, std::string managed)
    : domain_(std::move(domain)), managedFolder_(std::move(managed)), user_(userFolder + "/" + domain_ + ".plist") {}

ApplicationPreferences::ApplicationPreferences(HostFile, std::string domain, std::string userDomainFile)
    : domain_(std::move(domain)), managedFolder_(managedFolder), user_(std::move(userDomainFile)) {}

ApplicationPreferences ApplicationPreferences::currentHost(const std::string& domain) {
    // The HostFile tag selects the constructor that takes a complete file path; the managed files
    // are still looked up by the plain domain name.
    return ApplicationPreferences(HostFile{}, domain,
                                  user_paths::preferences() + "/ByHost/" + domain + "." +
                                      system_facts::hardwareUUID() + ".plist");
}

// Reads the whole domain only to learn whether that fails, and returns the error instead of
// throwing it.
std::optional<Error> ApplicationPreferences::synchronize() const {
    try {
        (void)user_.dictionaryRepresentation();
        return std::nullopt;
    } catch (const Error& e) {
        return e;
    }
}

std::optional<plist::Value> ApplicationPreferences::copyValue(const std::string& key) const { return user_.object(key); }

plist::Dictionary ApplicationPreferences::readOnlyUserValues() const {
    const auto bytes = store_file::read(user_.path());
    // An empty file holds nothing, as the program's own domains read it.
    if (!bytes || bytes->empty()) return {};
    const plist::Value root = plist::Value::parse(*bytes);
    if (const plist::Dictionary* values = root.dictionaryValue()) return *values;
    // A root that is no dictionary is reported as corrupt, so that it is not mistaken for an empty
    // domain.
    throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "", {}, {{user_info_key::filePath, user_.path()}});
}

void ApplicationPreferences::setValue(const std::string& key, const std::optional<plist::Value>& value) {
    // Passing nullopt removes the key.
    if (value) user_.set(key, *value);
    else user_.remove(key);
}

std::optional<plist::Value> ApplicationPreferences::forcedValue(const std::string& key) const {
    // The user's own managed file first, then the one for every user; a file
    // that cannot be read or parsed forces nothing.
    for (const std::string& file : {managedFolder_ + "/" + user_paths::userName() + "/" + domain_ + ".plist",
                                    managedFolder_ + "/" + domain_ + ".plist"}) {
        std::optional<std::string> bytes;
        try {
            bytes = store_file::read(file);
        } catch (const Error&) {
            continue;  // a link, pipe or unreadable file forces nothing
        }
        if (!bytes) continue;
        // Precedence is settled key by key: a key absent from the user's managed file is still
        // looked for in the shared one.
        if (auto root = plist::Value::tryParse(*bytes))
            if (const plist::Value* value = root->find(key)) return *value;
    }
    return std::nullopt;
}

bool ApplicationPreferences::isForced(const std::string& key) const { return forcedValue(key).has_value(); }

std::optional<plist::Value> ApplicationPreferences::copyAppValue(const std::string& key) const {
    if (auto forced = forcedValue(key)) return forced;
    try {
        return user_.object(key);
    } catch (const std::exception&) {
        // Read errors count as no value here, whereas copyValue lets them reach the caller.
        return std::nullopt;
    }
}

}  // namespace moorwick
