#pragma once
// Small application bundles on disk for the scan and portal tests: a bundle
// with its Info.plist, links, a stub portal's target file or launcher script.
#include "platform/plist/PropertyList.hpp"

#include <optional>
#include <string>

namespace moorwick::test {

struct BundleSpec {
    std::string identifier;
    std::optional<std::string> shortVersion = "1.0";
    std::optional<std::string> buildVersion = "100";
    plist::Dictionary extraKeys = {};
    std::string executable = "main";
};

// Creates `path` (a .app folder, parents made) with Contents/Info.plist,
// Contents/MacOS/<executable> (a small script) and Contents/Resources.
void makeBundle(const std::string& path, const BundleSpec& spec);
// A bundle without Contents/Info.plist (only Contents/MacOS).
void makeBareBundle(const std::string& path);
void makeDirectories(const std::string& path);
void makeLink(const std::string& path, const std::string& target);
// A stub portal as the relocation service writes it: Contents/MacOS/launcher
// and Contents/Resources/real_app_path.txt naming `target`.
void makeStubPortal(const std::string& path, const std::string& target, const std::string& ownIdentifier,
                    const std::optional<std::string>& targetIdentifier = std::nullopt);
// An iOS stub: its launcher is a script whose REAL_APP line names `target`.
void makeScriptStubPortal(const std::string& path, const std::string& target, const std::string& ownIdentifier);
void writePlist(const std::string& path, const plist::Value& value);

}  // namespace moorwick::test
