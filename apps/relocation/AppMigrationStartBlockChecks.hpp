#pragma once
// The block a move reports while its applications run: its re-check at the
// second start (the confirmed objects must still be the same), the running
// applications it stands for, and asking them to quit.
#include "core/jobs/AppMigrationStartBlock.hpp"
#include "platform/workspace/RunningApplications.hpp"

#include <vector>

namespace moorwick::app_migration_start_block {

// Throws the transfer failure "确认后源应用或目标应用已改变…" at the source
// when the source, the destination's parent or the destination changed.
void validate(const AppMigrationStartBlock& block);
// The workspace's running applications that belong to the block.
std::vector<workspace::RunningApplication> runningApplications(const AppMigrationStartBlock& block);
// Asks them to quit and waits (200 ms steps, cancellable) until they have;
// false when one refused or something of the block still runs.
bool quitAndWait(const AppMigrationStartBlock& block);

}  // namespace moorwick::app_migration_start_block
