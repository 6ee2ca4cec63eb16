/*
 * Works out from a cask's JSON settings where its application was installed, and finds a
 * registration by its local place. A missing or mistyped setting gives no value rather than an
 * error.
 */
#include "apps/relocation/HomebrewCaskRouting.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {

namespace {

std::optional<std::string> appdir(const nlohmann::json& config, const char* level) {
    auto found = config.find(level);
    if (found == config.end() || !found->is_object()) return std::nullopt;
    auto value = found->find("appdir");
    if (value == found->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

std::optional<std::string> HomebrewCaskInstallation::explicitDirectory() const { return appdir(config, "explicit"); }

std::optional<std::string> HomebrewCaskInstallation::effectiveDirectory(const std::optional<std::string>& explicitValue) const {
    // An explicit value wins even when it is empty; installedTarget then gives no path and does
    // not fall back to "env".
    if (explicitValue) return explicitValue;
    if (auto env = appdir(config, "env")) return env;
    return appdir(config, "default");
}

std::optional<std::string> HomebrewCaskInstallation::installedTarget() const {
    auto directory = effectiveDirectory(explicitDirectory());
    // Only an absolute directory is accepted: "/Applications" with "Foo.app" gives
    // "/Applications/Foo.app", while "~/Applications" gives none.
    if (!directory || directory->empty() || directory->front() != '/') return std::nullopt;
    return path_components::appending(*directory, targetName);
}

std::optional<HomebrewCaskRouting::Registration> HomebrewCaskRouting::savedRegistration(const std::string& local) {
    const std::string place = volume_facts::standardizedPath(local);
    // Both places are standardized before comparing, and the first match wins.
    for (auto& registration : registrations())
        if (volume_facts::standardizedPath(registration.local) == place) return registration;
    return std::nullopt;
}

}  // namespace moorwick
