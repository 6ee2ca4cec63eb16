#include "core/fs/BundleInfo.hpp"

#include "core/fs/SmallFileRead.hpp"
#include "platform/portable/Error.hpp"

namespace moorwick::bundle_info {

std::optional<plist::Value> infoDictionary(const std::string& bundle) {
    auto bytes = small_file::read(bundle + "/Contents/Info.plist");
    if (!bytes) return std::nullopt;
    try {
        auto value = plist::Value::parse(*bytes);
        if (value.isDictionary()) return value;
    } catch (const Error&) {
        // A damaged Info.plist reads as no description, as a missing one does.
    }
    return std::nullopt;
}

}  // namespace moorwick::bundle_info
