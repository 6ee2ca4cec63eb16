/*
 * Answers from the running program's own place on disk: the bundle found for it supplies the
 * folder and the Info.plist values, and without a bundle only the executable's folder is left to
 * report.
 */
#include "core/diagnostics/MainBundleInfo.hpp"

#include "platform/portable/Error.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/plist/PropertyList.hpp"

namespace moorwick::main_bundle {

std::string path() {
    if (auto b = currentBundlePath()) return *b;
    std::string exe = currentExecutablePath();
    auto slash = exe.find_last_of('/');
    // An executable at /opt/tool/run gives /opt/tool; a path without a slash comes back whole.
    return slash == std::string::npos ? exe : exe.substr(0, slash);
}

std::optional<std::string> infoString(const std::string& key) {
    auto bundle = currentBundlePath();
    if (!bundle) return std::nullopt;
    // No readable Info.plist: the value is unknown.
    auto info = plist::Value::tryReadFile(*bundle + "/Contents/Info.plist");
    return info ? info->string(key) : std::nullopt;
}

std::optional<std::string> identifier() { return infoString("CFBundleIdentifier"); }

}  // namespace moorwick::main_bundle
