#pragma once
// Which of the selected applications each bulk action may take, whether its
// button is enabled and what it says. Pure functions of the lists, the
// selections, the external folder and the task center's claims.
#include "apps/model/AppItem.hpp"
#include "ui/app-list/AppListFiltering.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class MigrationJob;

// A button caption: an untranslated source text and, for the count captions,
// the count that fills its "%lld".
struct ButtonCaption {
    std::string source;
    std::optional<int64_t> count;

    std::string text() const;  // translated
    bool operator==(const ButtonCaption&) const = default;
};

struct MoveSelectionInputs {
    const std::vector<AppItem>* localApps = nullptr;
    const std::vector<AppItem>* externalApps = nullptr;
    const std::set<std::string>* selectedLocalApps = nullptr;
    const std::set<std::string>* selectedExternalApps = nullptr;
    std::optional<std::string> externalDrivePath;
    // The job that claims an application (its path and bundle), or none.
    std::function<std::shared_ptr<MigrationJob>(const AppItem&)> claimingJob;
};

namespace move_actions {

// The paths a job is asked about for one row: its place and its bundle.
std::vector<std::string> claimPaths(const AppItem& app);

std::vector<AppItem> resolvedSelection(const std::vector<AppItem>& apps, const std::set<std::string>& selection);
std::vector<AppItem> localMoveSelection(const MoveSelectionInputs& in);

bool isClaimed(const MoveSelectionInputs& in, const AppItem& app);
bool isEligibleForMoveOut(const MoveSelectionInputs& in, const AppItem& app);
bool isEligibleForMoveBack(const MoveSelectionInputs& in, const AppItem& app);
bool isEligibleForLinkBack(const MoveSelectionInputs& in, const AppItem& app);

bool canMoveOut(const MoveSelectionInputs& in);
ButtonCaption moveButtonTitle(const MoveSelectionInputs& in);
bool canMoveBack(const MoveSelectionInputs& in);
ButtonCaption moveBackButtonTitle(const MoveSelectionInputs& in);
bool canLinkIn(const MoveSelectionInputs& in);
ButtonCaption linkButtonTitle(const MoveSelectionInputs& in);

// Narrows a selection to the ids of the rows shown.
std::set<std::string> prunedSelection(const std::set<std::string>& selection, const std::vector<AppItem>& visible);

// "(none)" or the rows' names joined with ", " (suites with their count).
std::string joinedAppNames(const std::vector<AppItem>& apps);
// "(none)" or "status=count" entries in ascending text order, joined with ", ".
std::string summarizeStatuses(const std::vector<AppItem>& apps);

}  // namespace move_actions
}  // namespace moorwick
