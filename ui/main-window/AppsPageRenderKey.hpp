#pragma once
// Everything the applications page shows, as one comparable value. The page
// rebuilds its panes only when this value changes, so that alerts, progress
// and the other pages never cost a rebuild of two long lists.
#include "apps/model/AppItem.hpp"
#include "tasks/MigrationJob.hpp"
#include "ui/app-list/AppListFiltering.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class MigrationTaskCenter;
struct MainWindowState;

struct ActiveJobSignature {
    std::string id;
    MigrationJob::Status status = MigrationJob::Status::queued;
    std::string badgeStatus;
    // Work the program finishes by itself: an application move a pulled
    // drive or an ended run left unfinished.
    bool settlesInterruptedAppMove = false;
    bool operator==(const ActiveJobSignature&) const = default;
};

struct AppsPageRenderKey {
    std::vector<AppItem> localApps;
    std::vector<AppItem> localPreview;
    std::set<std::string> localPendingIDs;
    bool localIsScanning = false;
    std::vector<AppItem> externalApps;
    std::vector<AppItem> externalPreview;
    std::set<std::string> externalPendingIDs;
    bool externalIsScanning = false;
    std::set<std::string> selectedLocalApps;
    std::set<std::string> selectedExternalApps;
    std::string searchText;
    AppConnectionFilter appConnectionFilter = AppConnectionFilter::all;
    LocalAppFilter localAppFilter = LocalAppFilter::all;
    AppListSort localAppSort = AppListSort::nameAscending;
    AppListSort externalAppSort = AppListSort::nameAscending;
    std::optional<std::string> externalDrivePath;
    // The chosen folder is not there (its drive is away).
    bool externalDriveAway = false;
    std::vector<std::string> customLocalScanPaths;
    std::vector<ActiveJobSignature> activeJobSignatures;
    bool isBusy = false;
    bool blocksInteraction = false;
    bool guardianEnabled = true;
    bool guardianReady = false;
    std::string localeIdentifier;

    bool operator==(const AppsPageRenderKey&) const = default;
    // An interrupted application move is being finished now: the library's
    // list may stay empty until it is.
    bool settlesInterruptedAppMove() const;
};

// The unfinished jobs of the task center, in its order; empty when none is.
std::vector<ActiveJobSignature> activeJobSignatures(const MigrationTaskCenter& center);

}  // namespace moorwick
