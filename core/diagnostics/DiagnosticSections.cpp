/*
 * Holds one replaceable provider function per section behind a shared mutex and calls it each time
 * the section's lines are asked for, with a fixed answer while none is set.
 */
#include "core/diagnostics/DiagnosticSections.hpp"

#include <mutex>

namespace moorwick {
namespace {

std::mutex providersMutex;
DiagnosticSections::Provider volumeProvider;
DiagnosticSections::Provider guardianProvider;

}  // namespace

void DiagnosticSections::installVolumeStateSection(Provider provider) {
    std::lock_guard lock(providersMutex);
    volumeProvider = std::move(provider);
}

void DiagnosticSections::installUpdateGuardianSection(Provider provider) {
    std::lock_guard lock(providersMutex);
    guardianProvider = std::move(provider);
}

std::vector<std::string> DiagnosticSections::volumeStateSection() {
    Provider p;
    {
        // Only the copy is made under the lock; the call comes after it, so a provider may itself
        // install a section without deadlocking.
        std::lock_guard lock(providersMutex);
        p = volumeProvider;
    }
    if (p) return p();
    return {"volume_state_inventory", "  state: not_scanned"};
}

std::vector<std::string> DiagnosticSections::updateGuardianSection() {
    Provider p;
    {
        std::lock_guard lock(providersMutex);
        p = guardianProvider;
    }
    return p ? p() : std::vector<std::string>{};
}

}  // namespace moorwick
