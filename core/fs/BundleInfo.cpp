#include "core/fs/BundleInfo.hpp"

#include "core/fs/SmallFileRead.hpp"
#include "platform/portable/Error.hpp"

namespace moorwick::bundle_info {

std::optional<plist::Value> infoDictionary(const std::string& bundle) {
    auto bytes = small_file::read(bundle + "/Contents/Info.plist");
    if (!bytes) return std::nullopt;
    // A damaged Info.plist reads as no description, as a missing one does.
    auto value = plist::Value::tryParse(*bytes);
    if (value && value->isDictionary()) return value;
    return std::nullopt;
}

std::optional<std::string> identifier(const std::string& bundle) {
    auto info = infoDictionary(bundle);
    return info ? info->string("CFBundleIdentifier") : std::nullopt;
}

}  // namespace moorwick::bundle_info
