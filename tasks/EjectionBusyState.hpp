#pragma once
// The application's busy state as the drive ejection controller uses it:
// an ejection is the one active operation, begun only while nothing else
// runs and no quit waits, run on its own thread and cancelled with it.
#include "tasks/AppOperationState.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

namespace moorwick {

DiskEjectionController::BusyState ejectionBusyState(AppOperationState& operations);

}  // namespace moorwick
