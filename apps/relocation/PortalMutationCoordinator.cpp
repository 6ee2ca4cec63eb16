#include "apps/relocation/PortalMutationCoordinator.hpp"

#include "core/jobs/TaskContext.hpp"
#include "platform/portable/Error.hpp"

namespace moorwick {

void PortalMutationCoordinator::beginSynchronously() {
    std::lock_guard guard(lock_);
    if (occupied_) throw Error("Moorwick.PortalMutation", 1, "应用操作正在进行，请稍后重试。");
    occupied_ = true;
    ++currentGeneration_;
}

void PortalMutationCoordinator::begin() {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (!occupied_) {
                occupied_ = true;
                ++currentGeneration_;
                return;
            }
        }
        TaskContext::sleep(0.010);
    }
}

bool PortalMutationCoordinator::beginIfIdle(std::optional<uint64_t> expectedGeneration) {
    std::lock_guard guard(lock_);
    if (occupied_) return false;
    if (expectedGeneration && *expectedGeneration != currentGeneration_) return false;
    occupied_ = true;
    return true;
}

void PortalMutationCoordinator::end() {
    std::lock_guard guard(lock_);
    occupied_ = false;
}

uint64_t PortalMutationCoordinator::currentGeneration() const {
    std::lock_guard guard(lock_);
    return currentGeneration_;
}

bool PortalMutationCoordinator::isOccupied() const {
    std::lock_guard guard(lock_);
    return occupied_;
}

}  // namespace moorwick
