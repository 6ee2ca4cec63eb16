#pragma once
// The store's external-install setting as a machine where the store installs
// onto no other disk: windows built over it ask no volume of the system.
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"

#include <optional>
#include <string>

namespace moorwick::test {

inline AppStoreExternalInstallSettings::Probe storeInstallingOntoNoOtherDisk() {
    AppStoreExternalInstallSettings::Probe probe;
    probe.preference = [] {
        AppStoreExternalInstallPreference none;
        none.kind = AppStoreExternalInstallPreference::Case::disabled;
        return none;
    };
    probe.volumeUUID = [](const std::string&) { return std::optional<std::string>(); };
    return probe;
}

}  // namespace moorwick::test
