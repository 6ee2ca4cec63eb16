#pragma once
// The update protection of one application folder: the objects whose
// user-immutable flag the program controls, each with its identity when it
// was recorded.
#include "platform/plist/PropertyList.hpp"
#include "records/DataPathIdentity.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppUpdateProtectionRelocation {
    struct Entry {
        std::string relativePath;  // "" is the root itself
        DataPathIdentity identity;
        bool operator==(const Entry&) const = default;
    };
    std::string id;  // canonical upper-case UUID; also the file name
    std::string path;
    DataPathIdentity identity;
    std::vector<Entry> entries;
    std::optional<bool> adoptedLegacyLock;

    bool operator==(const AppUpdateProtectionRelocation&) const = default;
    plist::Value encoded() const;
    static AppUpdateProtectionRelocation decode(const plist::Value& v);
};

}  // namespace moorwick
