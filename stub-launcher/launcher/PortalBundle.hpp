#pragma once
// What the stub launcher reads of its own bundle, as the main program wrote
// it: the path of the real application (Contents/Resources/real_app_path.txt)
// and the keys of its Info.plist. A file that another user could have
// changed (group- or world-writable, on a writable folder, or not owned by the
// user or the system) is not trusted, so that nobody can redirect the portal
// to run something else; neither is a relative path.
#include "platform/plist/PropertyList.hpp"

#include <optional>
#include <string>

namespace moorwick {

class PortalBundle {
public:
    static constexpr const char* targetIdentifierKey = "MoorwickTargetBundleIdentifier";
    static constexpr const char* launchHelperKey = "MoorwickLaunchHelperPath";
    static constexpr const char* mainProgramIdentifier = "com.quorlen.Moorwick";

    explicit PortalBundle(std::string bundlePath);

    const std::string& path() const { return path_; }
    // Whether Info.plist could be read and is trustworthy.
    bool infoIsTrusted() const { return infoTrusted_; }
    // An Info.plist value, none when the key is absent or the file untrusted.
    const plist::Value* info(const std::string& key) const;
    std::optional<std::string> infoString(const std::string& key) const;
    bool infoIsTrue(const std::string& key) const;

    // The real application's path, trimmed; empty when the file is missing,
    // unreadable or untrusted, or the path is not absolute.
    std::string readRealAppPath() const;

    // Whether `executable` is the executable of an installed main program:
    // an absolute path to <bundle>.app/Contents/MacOS/<name> whose bundle
    // names the main program and that executable, every part trustworthy.
    static bool isInstalledMainProgram(const std::string& executable);

private:
    std::string path_;
    plist::Value info_;
    bool infoTrusted_ = false;
};

// A file or folder that only its owner, the user or the system, can change.
bool isProtectedFromOthers(const std::string& path, bool regularFile);

}  // namespace moorwick
