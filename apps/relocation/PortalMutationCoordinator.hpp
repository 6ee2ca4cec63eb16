#pragma once
// One portal change at a time in this process. Every entry point that moves
// an application or changes a portal occupies the coordinator before it
// takes the cross-process operation lock; the generation counter lets
// background upkeep that scanned before a change began recognise that its
// view is stale and stand aside.
#include <cstdint>
#include <mutex>
#include <optional>

namespace moorwick {

class PortalMutationCoordinator {
public:
    // Occupies the coordinator now or throws "Moorwick.PortalMutation" 1.
    void beginSynchronously();
    // Waits in 10 ms steps while another change runs; a cancelled task ends
    // the wait with the cancellation error.
    void begin();
    // Occupies only when idle and, if given, still at that generation; the
    // generation is not advanced (upkeep is no change of its own).
    bool beginIfIdle(std::optional<uint64_t> expectedGeneration);
    void end();
    uint64_t currentGeneration() const;
    bool isOccupied() const;

private:
    mutable std::mutex lock_;
    bool occupied_ = false;
    uint64_t currentGeneration_ = 0;
};

}  // namespace moorwick
