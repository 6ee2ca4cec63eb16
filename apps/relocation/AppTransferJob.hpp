#pragma once
// One confirmed relocation of one application, as a job runs it on its
// worker: out to the drive, back to this Mac, or an application already on
// the drive linked in. Whatever the move decides (the portal, the folder an
// App Store application needs, the pause point) is decided here, not by the
// window that asked for it.
#include "apps/lists/AppListScanState.hpp"
#include "apps/model/AppItem.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "core/l10n/DisplayText.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class DataTransferProgress;

struct AppTransferJob {
    enum class Direction { moveOut, moveBack, linkIn };

    AppItem app;
    // Out: the application's place on the drive; back and in: its local place.
    std::string destination;
    Direction direction = Direction::moveOut;
    // Out only: the portal links the whole bundle.
    bool wholeBundlePortal = false;
    // Out and in: the external copy is locked against in-place updates.
    bool lockExternal = false;
    std::set<std::string> acceptedRiskBundles;
    std::optional<AppMigrationService::ReplacementChoice> replacementChoice;

    // "迁移应用 · Name" (localized), or the move back's and the link's.
    DisplayText title() const;
    // The direction a job's title names (a job read back from the task
    // center knows only its title); none for a title of another kind.
    static std::optional<Direction> directionOfTitle(const DisplayText& title);
    // What the ended move did, translated: where the application went and
    // the space it freed on this Mac (out) or takes on it (back); `bytes`
    // 0 or less: no size is told.
    std::string outcome(int64_t bytes) const;
    // The bundle the job acts on: the row's bundle, else the row itself.
    std::string appBundlePath() const;
    // Every place the job may touch: the row, its bundle, the destination.
    std::vector<std::string> claimedPaths() const;

    using Transferred = std::function<void(const AppListTransfer&)>;
    // Passes the job's pause and cancel point, then moves. `isRunning` answers
    // whether the application runs just before a move out; `transferred` gets
    // the finished relocation before this returns. Answers the service's
    // pending message; throws the service's error, or CancellationError.
    std::optional<std::string> run(const AppMigrationService& service, DataTransferProgress& progress,
                                   const std::function<bool(const std::string& appBundlePath)>& isRunning,
                                   const Transferred& transferred) const;
};

}  // namespace moorwick
