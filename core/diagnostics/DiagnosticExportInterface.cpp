/*
 * Keeps one set of hooks for the whole process behind a mutex; installing replaces the whole set,
 * and readers get a copy to call without the lock.
 */
#include "core/diagnostics/DiagnosticExportInterface.hpp"

#include <mutex>

namespace moorwick {
namespace {

std::mutex hooksMutex;
DiagnosticExportInterface::Hooks currentHooks;

}  // namespace

void DiagnosticExportInterface::install(Hooks hooks) {
    std::lock_guard lock(hooksMutex);
    currentHooks = std::move(hooks);
}

DiagnosticExportInterface::Hooks DiagnosticExportInterface::installed() {
    std::lock_guard lock(hooksMutex);
    return currentHooks;
}

}  // namespace moorwick
