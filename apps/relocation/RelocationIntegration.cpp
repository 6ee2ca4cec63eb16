#include "apps/relocation/RelocationIntegration.hpp"

#include <mutex>

namespace moorwick {
namespace {

std::mutex& integrationLock() {
    static std::mutex lock;
    return lock;
}

RelocationIntegration& installedIntegration() {
    static RelocationIntegration integration;
    return integration;
}

}  // namespace

void RelocationIntegration::install(RelocationIntegration integration) {
    std::lock_guard guard(integrationLock());
    installedIntegration() = std::move(integration);
}

RelocationIntegration RelocationIntegration::current() {
    std::lock_guard guard(integrationLock());
    return installedIntegration();
}

}  // namespace moorwick
