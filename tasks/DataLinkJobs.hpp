#pragma once
// The operations of the data screen's jobs by symbolic link, each the body a
// folder's job runs (`data_folder_jobs::submit`): a folder moved to the
// external drive with a link left in its place, brought back, an existing
// link unbound or taken under management at its normalized place, and
// external data linked back to its local path. Each operation makes its own
// mover and holds by value what it uses.
#include "data/model/DataDirItem.hpp"
#include "data/preparation/AppDataMigrationPreparation.hpp"
#include "tasks/MigrationJob.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class DataDirMover;

namespace data_link_jobs {

using MakeMover = std::function<std::unique_ptr<DataDirMover>()>;

// Moves the folder into the category folder `destination`; `preparation`,
// when given, rescans the application's row first (a row that changed
// refuses). `expectedRoot` is the external folder the destination must lie in.
MigrationJob::Operation migrate(DataDirItem item, std::string destination, std::optional<std::string> expectedRoot,
                                std::optional<AppDataMigrationPreparation> preparation,
                                AppDataMigrationPreparation::Environment environment, MakeMover makeMover);
// Brings a linked folder back; answers the pending cleanup's notice, if any.
MigrationJob::Operation restore(DataDirItem item, MakeMover makeMover);
// Removes the local link, leaving an empty folder and the external data where it is.
MigrationJob::Operation resetExistingLink(DataDirItem item, std::string target, MakeMover makeMover);
// Moves the link's external data from `target` to `destination`, links it
// again, then removes the old copy when that can be proved (else a notice).
MigrationJob::Operation normalizeManagedLink(DataDirItem item, std::string target, std::string destination,
                                             std::optional<std::string> root, MakeMover makeMover);
// Links the local path to its existing external copy and takes it under management.
MigrationJob::Operation relink(DataDirItem item, std::string target, MakeMover makeMover);

}  // namespace data_link_jobs
}  // namespace moorwick
