#pragma once
// The last resort for a transfer that can be neither resumed nor cancelled:
// ignore it (the record is archived as incomplete, every file stays), or
// force the application back (copied from its external place to its local
// path without content verification, the local entry replaced, the external
// copy kept, the record archived as incomplete, the portal record of the local
// path marked as moved back with its external copy remaining).
//
// The copy is made in a hidden `.moorwick-force-restore-<UUID>` stage beside
// the local path, marked by its `recovery.plist`. Once the copy has taken the
// local place the stage is removed; a stage that a crashed recovery of the
// same transfer left behind is removed before a new one is made.
#include "apps/running/AppRunningState.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferStore.hpp"

#include <functional>
#include <string>
#include <vector>

namespace moorwick {

class AppTransferForceRecovery {
public:
    static constexpr const char* stagePrefix = ".moorwick-force-restore-";
    static constexpr const char* markerName = "recovery.plist";

    // `records`: the portal records to update after a forced move back; none = the shared store.
    AppTransferForceRecovery(AppTransferStore& store,
                             std::function<std::vector<AppRunningState::RunningApplication>()> runningApplications = {},
                             const AppSearchRecordStore* records = nullptr);

    // The user text that reports the outcome.
    std::string run(const std::string& operationID, bool restore);

private:
    std::string archiveIncomplete(const std::string& operationID);
    bool isRunning(const std::string& external, const std::string& local) const;
    void removeLeftoverStages(const std::string& operationID, const std::string& localParent);

    AppTransferStore& store_;
    std::function<std::vector<AppRunningState::RunningApplication>()> runningApplications_;
    const AppSearchRecordStore& records_;
};

}  // namespace moorwick
