#pragma once
// The running program's version and build number as its bundle states them.
#include <optional>
#include <string>

namespace moorwick {

struct BundleVersion {
    std::optional<std::string> shortVersion;  // CFBundleShortVersionString
    std::optional<std::string> build;         // CFBundleVersion
    // Read from the running bundle's Info.plist; a missing key or a value that is no text is none.
    static BundleVersion ofRunningProgram();
    static BundleVersion ofBundle(const std::string& bundlePath);
};

}  // namespace moorwick
