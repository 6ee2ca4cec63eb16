#pragma once
// Sections that other subsystems contribute to the diagnostics package. The
// volume-state tooling and the update guardian install their section at
// start-up; until one is installed the package carries the section's
// "nothing collected" form.
#include <functional>
#include <string>
#include <vector>

namespace moorwick {

class DiagnosticSections {
public:
    using Provider = std::function<std::vector<std::string>()>;

    static void installVolumeStateSection(Provider provider);
    static void installUpdateGuardianSection(Provider provider);

    // "volume_state_inventory" and "  state: not_scanned" until the volume
    // tooling has installed its section.
    static std::vector<std::string> volumeStateSection();
    // Empty until the update guardian has installed its section.
    static std::vector<std::string> updateGuardianSection();
};

}  // namespace moorwick
