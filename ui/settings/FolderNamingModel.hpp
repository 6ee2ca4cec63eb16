#pragma once
// The folder naming card without widgets: a draft name per category folder
// checked by the naming service as it is typed, saved all at once or reset,
// and the consolidation of folders left under earlier names: inspected in
// the background (only the newest inspection, for the current folder and
// names, may deliver), and carried out by one exclusive task-center job.
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "data/layout/ExternalDirectorySlot.hpp"
#include "ui/settings/SettingsPageServices.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class FolderNamingModel {
public:
    using Plan = ExternalDirectoryConsolidationService::ConsolidationPlan;

    FolderNamingModel(UserDefaults& defaults, SettingsNamingServices naming, MigrationTaskCenter& center,
                      AppOperationState& operations, BackgroundRunner run, std::string externalDrivePath);
    ~FolderNamingModel();

    // --- Names -----------------------------------------------------------------------------
    std::string currentName(ExternalDirectorySlot slot) const;
    // The field's text: the draft, else the current name.
    std::string text(ExternalDirectorySlot slot) const;
    void setDraft(ExternalDirectorySlot slot, std::string text);
    std::map<ExternalDirectorySlot, std::string> plannedNames() const;
    std::optional<std::string> validationMessage(ExternalDirectorySlot slot) const;
    std::vector<ExternalDirectorySlot> invalidSlots() const;
    bool hasChanges() const;
    bool hasAnyCustomized() const;
    bool hasSavedName(ExternalDirectorySlot slot) const;
    bool canSave() const { return hasChanges() && invalidSlots().empty(); }
    const std::optional<std::string>& savedNotice() const { return savedNotice_; }
    void loadDrafts();
    void save();
    void resetSlot(ExternalDirectorySlot slot);
    void resetAll();

    // --- Consolidation ---------------------------------------------------------------------
    static bool hasWork(const Plan& plan);
    void setExternalDrivePath(std::string path);
    void refreshConsolidationPlan();
    // The card leaves the screen: the running inspection is dropped.
    void cancelInspection();
    bool shouldShowConsolidationBlock() const;
    std::string consolidationStatusSummary() const;
    std::string consolidationConfirmationMessage() const;
    bool canStartConsolidation() const;
    void startConsolidation();
    const std::optional<Plan>& consolidationPlan() const { return plan_; }
    bool isInspecting() const { return inspecting_; }
    bool isConsolidating() const { return consolidating_; }
    const std::optional<std::string>& consolidationNotice() const { return notice_; }

    std::function<void()> onChange;

private:
    std::string trimmedPath() const;
    void changed();

    UserDefaults& defaults_;
    SettingsNamingServices naming_;
    MigrationTaskCenter& center_;
    AppOperationState& operations_;
    BackgroundRunner run_;
    std::string externalDrivePath_;
    std::map<ExternalDirectorySlot, std::string> drafts_;
    std::optional<std::string> savedNotice_;
    std::optional<Plan> plan_;
    // The inspection the plan came from (its folder and the names it planned for).
    ExternalDirectoryConsolidationService::InspectionToken planToken_;
    bool inspecting_ = false;
    bool consolidating_ = false;
    std::optional<std::string> notice_;
    int64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
