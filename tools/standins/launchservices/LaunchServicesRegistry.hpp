#pragma once
// The world's application registry: the bundles the system knows by their
// identifiers. As on a Mac, it knows the bundles in the Applications folders
// (the system's, the machine's and each user's) and those registered with
// lsregister, which are kept here one JSON line each ({"path", "recursive"})
// so that the user's tools and root's see the same registry.
#include <optional>
#include <string>

namespace moorwick::standin {

inline constexpr const char* launchServicesRegistryPath = "/private/tmp/launchservices-registry.jsonl";

// Records a registered bundle (or, recursive, every bundle below a folder).
void registerBundlePath(const std::string& absolutePath, bool recursive);
// Whether a known bundle carries the identifier (compared without regard to case, as the registry does).
bool isRegisteredBundleIdentifier(const std::string& identifier);

}  // namespace moorwick::standin
