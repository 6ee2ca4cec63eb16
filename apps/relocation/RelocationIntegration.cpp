#include "apps/relocation/RelocationIntegration.hpp"

#include <mutex>

namespace moorwick {
namespace {

std::mutex& integrationLock() {
    static std::mutex lock;
    return lock;
}

RelocationIntegration& installed() {
    static RelocationIntegration integration;
    return integration;
}

}  // namespace

void RelocationIntegration::install(RelocationIntegration integration) {
    std::lock_guard guard(integrationLock());
    installed() = std::move(integration);
}

RelocationIntegration RelocationIntegration::current() {
    std::lock_guard guard(integrationLock());
    return installed();
}

}  // namespace moorwick
