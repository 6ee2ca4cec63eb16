#pragma once
// The row actions of the main window's lists that are no move, apart from
// any widget: re-pointing an application's Dock items and removing a portal
// (after a question), each run as the program's one active operation on a
// thread of its own, with the window's progress card and alerts as the
// host's. Everything here runs on the interface thread; the work's news
// comes back to it through `Host::post`.
#include "apps/model/AppItem.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/ProgressOverlayValues.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class AppSearchRecordStore;
class MigrationJob;

class AppRowActions {
public:
    struct Host {
        AppOperationState* operationState = nullptr;
        // The options of the relocation service of each action (its defaults when empty).
        std::function<AppMigrationService::Options()> relocationOptions;
        // Re-points the Dock items of a relocated application; returns how many. Throws. None: the service's.
        std::function<int64_t(const AppItem& app)> repairDock;
        // The portal records a removal keeps current (none: the shared store).
        const AppSearchRecordStore* searchRecords = nullptr;
        // Runs work later on the interface thread; callable from any thread.
        std::function<void(std::function<void()>)> post;
        // The window's progress card (none: hidden).
        std::function<void(std::optional<ProgressOverlayValues>)> setProgress;
        // A question with its confirming button; true: confirmed.
        std::function<bool(const std::string& title, const std::string& message, const std::string& confirm)> confirm;
        // A notice: the translated title and message.
        std::function<void(const std::string& title, const std::string& message)> alert;
        // An error alert: the source title and the translated message.
        std::function<void(const std::string& title, const std::string& message)> showError;
        // The job that already works on an application, or none; its detail is opened instead.
        std::function<std::shared_ptr<MigrationJob>(const AppItem& app)> claimingJob;
        std::function<void(const std::string& jobID)> openJobDetail;
        // A portal was removed: both lists are read again.
        std::function<void()> portalRemoved;
    };

    explicit AppRowActions(Host host);
    AppRowActions(const AppRowActions&) = delete;
    AppRowActions& operator=(const AppRowActions&) = delete;

    void repairDockShortcuts(const AppItem& app);
    // Asks first; the portal goes only when confirmed.
    void confirmAndDeleteLink(const AppItem& app);
    void deleteLink(const AppItem& app);

private:
    // Called on the removal's own thread: only what it is handed.
    static void removePortalKeepingRecords(const AppItem& app, const AppMigrationService& service,
                                           const AppSearchRecordStore& records);
    const AppSearchRecordStore& searchRecords() const;
    AppMigrationService relocationService() const;

    Host host_;
    std::shared_ptr<AppOperationState::Task> dockRepair_;
    std::shared_ptr<AppOperationState::Task> portalRemoval_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
