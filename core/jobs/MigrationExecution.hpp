#pragma once
// The values bound to a running job (see TaskContext) and the one checkpoint
// that every copy loop, tree walk and step sequence passes between units of
// work.
#include "core/jobs/TaskContext.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class MigrationExecution {
public:
    static std::optional<std::string> dataTaskID() { return TaskContext::current().dataTaskID; }
    static std::shared_ptr<MigrationTaskControl> control() { return TaskContext::current().control; }
    static bool managed() { return TaskContext::current().managed; }
    static std::function<bool()> externalCancellationCheck() { return TaskContext::current().externalCancellationCheck; }

    // Scoped bindings of each value.
    using DataTaskIDBinding = TaskBinding<std::optional<std::string>>;
    using ControlBinding = TaskBinding<std::shared_ptr<MigrationTaskControl>>;
    using ManagedBinding = TaskBinding<bool>;
    using ExternalCancellationBinding = TaskBinding<std::function<bool()>>;
    static DataTaskIDBinding bindDataTaskID(std::optional<std::string> id) {
        return DataTaskIDBinding(&TaskContext::dataTaskID, std::move(id));
    }
    static ControlBinding bindControl(std::shared_ptr<MigrationTaskControl> control) {
        return ControlBinding(&TaskContext::control, std::move(control));
    }
    static ManagedBinding bindManaged(bool managed) { return ManagedBinding(&TaskContext::managed, managed); }
    static ExternalCancellationBinding bindExternalCancellationCheck(std::function<bool()> check) {
        return ExternalCancellationBinding(&TaskContext::externalCancellationCheck, std::move(check));
    }

    // Throws CancellationError when the task is cancelled or the outside test
    // says so; then passes the job control's checkpoint (which may hold the
    // thread while the job is paused).
    static void checkpoint();
};

}  // namespace moorwick
