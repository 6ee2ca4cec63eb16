#pragma once
// The questions the main window asks before it moves applications, built
// apart from any widget: who may move, the confirmations of a move out (own
// bundle, protected applications, storage limits, risky bundles, update
// protection, replacements of undecidable version) and the warning before a
// move back from storage that lost metadata. Each builder returns the request
// the window shows; the handlers are the caller's.
#include "apps/model/AppItem.hpp"
#include "apps/model/AppUpdateRoute.hpp"
#include "apps/model/UpdateRecommendationContext.hpp"
#include "core/shared/WarningSheetRequest.hpp"
#include "core/volumes/StorageCapabilityProbe.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace moorwick::move_requests {

// Display names joined with the interface language's list separator.
std::string joinedNames(const std::vector<AppItem>& apps);

// --- Who may move out ---------------------------------------------------------------------
struct MoveOutPermissions {
    bool appStore = false;
    bool iOS = false;
};
struct MoveOutEligibility {
    std::vector<AppItem> valid;
    std::vector<AppItem> blocked;  // refused only by the App Store or iPhone setting
    std::vector<std::string> skipDetails;  // "<name>=<reason>"
};
MoveOutEligibility moveOutEligibility(const std::vector<AppItem>& selected, MoveOutPermissions permissions,
                                      const std::function<bool(const AppItem&)>& coveredByTask);
// The message of "无法迁移" when only blocked applications were chosen (source text).
std::string blockedMessage(const std::vector<AppItem>& blocked);

// --- Move-out confirmations ---------------------------------------------------------------
// Nothing when no application is or contains the program's own bundle.
std::optional<WarningSheetRequest> ownBundleNotice(const std::vector<AppItem>& apps, bool hasDestination,
                                                   const std::function<bool(const AppItem&)>& holdsOwnBundle,
                                                   std::function<void(std::vector<AppItem>)> onContinue);

struct ProtectedAppsHandlers {
    std::function<void()> reset;
    std::function<void()> proceed;
    std::function<void()> openSettings;
};
WarningSheetRequest protectedAppsRequest(const std::vector<AppItem>& protectedApps, bool needsAppManagement,
                                         ProtectedAppsHandlers handlers);

// Also writes the warning to the log.
WarningSheetRequest storageLimitationRequest(const StorageCapabilities& capabilities, const std::string& destination,
                                             std::function<void()> onConfirm, std::function<void()> onCancel);

using RiskChoice = std::function<void(std::vector<AppItem> apps, std::set<std::string> acceptedRiskBundles)>;
// `riskBundles` answers the bundles of one application that stay local by default.
std::optional<WarningSheetRequest> migrationRiskRequest(
    const std::vector<AppItem>& apps, const std::function<std::vector<std::string>(const AppItem&)>& riskBundles,
    RiskChoice onChoice);

struct UpdateProtectionSelection {
    std::string id;
    std::string names;
    std::vector<std::pair<AppUpdateRoute, bool>> routes;  // route, before the App Store migration
    std::function<void(bool lockExternal)> onChoice;

    // Nothing when no bundle of the applications needs the question.
    static std::optional<UpdateProtectionSelection> make(
        const std::vector<AppItem>& apps, const std::function<std::vector<std::string>(const AppItem&)>& bundles,
        std::function<void(bool)> onChoice);
};
WarningSheetRequest updateProtectionRequest(const UpdateProtectionSelection& selection,
                                            const UpdateRecommendationContext& context);
// The plain introduction and its styled form (a gear before the settings word).
std::pair<std::string, std::string> updateMigrationIntroduction(const std::string& names);

// `lines`: name, source and destination of each undecidable replacement.
WarningSheetRequest replacementRequest(const std::vector<std::string>& lines, std::function<void()> onConfirm);

// --- Move back ------------------------------------------------------------------------------
// Also writes the warning to the log. Without capabilities the source is probed now.
WarningSheetRequest degradedRestoreRequest(const std::vector<AppItem>& apps, const std::string& source,
                                           const std::optional<StorageCapabilities>& capabilities,
                                           std::function<void()> onConfirm, std::function<void()> onCancel);

}  // namespace moorwick::move_requests
