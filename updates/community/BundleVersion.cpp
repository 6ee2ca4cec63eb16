/*
 * Reads a bundle's two version texts from its Info.plist; for the running program it first finds
 * that program's own bundle path. When there is no path or no property list, both fields stay
 * unset.
 */
#include "updates/community/BundleVersion.hpp"

#include "platform/plist/PropertyList.hpp"
#include "platform/processes/ExecutablePath.hpp"

namespace moorwick {

BundleVersion BundleVersion::ofBundle(const std::string& bundlePath) {
    BundleVersion version;
    const auto info = plist::Value::tryReadFile(bundlePath + "/Contents/Info.plist");
    if (!info) return version;
    version.shortVersion = info->string("CFBundleShortVersionString");
    version.build = info->string("CFBundleVersion");
    return version;
}

BundleVersion BundleVersion::ofRunningProgram() {
    const auto bundle = currentBundlePath();
    return bundle ? ofBundle(*bundle) : BundleVersion{};
}

}  // namespace moorwick
