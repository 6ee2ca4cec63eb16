#include "platform/defaults/ApplicationPreferences.hpp"

#include "platform/system/UserPaths.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace moorwick {

ApplicationPreferences::ApplicationPreferences(std::string domain)
    : ApplicationPreferences(domain, user_paths::preferences(), managedFolder) {}

ApplicationPreferences::ApplicationPreferences(std::string domain, std::string userFolder, std::string managed)
    : domain_(std::move(domain)), managedFolder_(std::move(managed)), user_(userFolder + "/" + domain_ + ".plist") {}

bool ApplicationPreferences::synchronize() const {
    try {
        (void)user_.dictionaryRepresentation();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<plist::Value> ApplicationPreferences::copyValue(const std::string& key) const { return user_.object(key); }

void ApplicationPreferences::setValue(const std::string& key, const std::optional<plist::Value>& value) {
    if (value) user_.set(key, *value);
    else user_.remove(key);
}

std::optional<plist::Value> ApplicationPreferences::forcedValue(const std::string& key) const {
    // The user's own managed file first, then the one for every user; a file
    // that cannot be read or parsed forces nothing.
    for (const std::string& file : {managedFolder_ + "/" + user_paths::userName() + "/" + domain_ + ".plist",
                                    managedFolder_ + "/" + domain_ + ".plist"}) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::ifstream in(file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (auto root = plist::Value::tryParse(bytes.str()))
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
        return std::nullopt;
    }
}

}  // namespace moorwick
