/*
 * Forwards the ejection controller's begin, run and finish hooks to one shared operation state.
 * The closures capture it by reference, so it must outlive the returned value and every copy.
 */
#include "tasks/EjectionBusyState.hpp"

namespace moorwick {

DiskEjectionController::BusyState ejectionBusyState(AppOperationState& operations) {
    DiskEjectionController::BusyState busy;
    busy.begin = [&operations] { return operations.beginOperation(); };
    busy.run = [&operations](const std::string& id, std::function<void()> body) -> std::shared_ptr<void> {
        return operations.startTask(id, std::move(body));
    };
    busy.finish = [&operations](const std::string& id, bool publishRecordsChange) {
        operations.finish(id, publishRecordsChange);
    };
    return busy;
}

}  // namespace moorwick
