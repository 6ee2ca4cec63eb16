#pragma once
// The link-mode part of the maintenance pass's data stage: every interrupted
// link-mode transfer of the journal is handed to the data-folder mover's
// resume, which finishes or undoes it from its record. Mount-mode records
// belong to the data-volume services and are not touched here.
#include "tasks/OperationMaintenance.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class ContainerMountStore;
class DataDirMover;

class DataTransferMaintenance {
public:
    // A fresh mover per resumed record, over the journal the pass reads.
    using MoverFactory = std::function<std::unique_ptr<DataDirMover>()>;

    // Resumes each link-mode record without a cleanup decision that no later
    // transfer builds on and no ejection pause covers; an automatic pass
    // skips a finished switch whose retry time lies ahead. With an operation
    // identifier only that record is resumed. Returns the warnings: a
    // resume's message, or the application's name, ": " and the failure.
    static OperationMaintenance::Warnings resumeLinkTransfers(ContainerMountStore& store, const MoverFactory& makeMover,
                                                              bool interactive,
                                                              const std::optional<std::string>& retryOperationID);

    // Makes the resume the data stage of the maintenance pass (after what an
    // earlier installer put there).
    static void install(ContainerMountStore& store, MoverFactory makeMover);
};

}  // namespace moorwick
