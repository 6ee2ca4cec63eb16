#pragma once
// What an object looked like when a transfer recorded it, so that the object
// can be verified before it is trusted or removed: the tree of a folder, or
// the target and identity of a symbolic link, and the volume holding it.
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "platform/plist/PropertyList.hpp"
#include "records/DataPathIdentity.hpp"

#include <optional>
#include <string>

namespace moorwick {

struct AppTransferBaseline {
    std::optional<TreeCopySnapshot> tree;
    std::optional<std::string> linkTarget;
    std::optional<DataPathIdentity> linkIdentity;
    std::optional<std::string> volumeUUID;

    bool operator==(const AppTransferBaseline&) const = default;

    plist::Value encoded() const;
    static AppTransferBaseline decode(const plist::Value& value);
    // The stored form, the binary list of encoded(): written and read back
    // entry by entry, never as one value of the whole tree. Any other form
    // is read through the whole value.
    std::string binaryPropertyList() const;
    static AppTransferBaseline fromPropertyList(const std::string& bytes);
};

}  // namespace moorwick
