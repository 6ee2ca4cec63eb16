#pragma once
// The data-directories screen apart from any widget: its life cycle (shown,
// hidden, tab changes, the journal, the external folder, volumes coming and
// going, a drive being ejected, the busy state, the refresh button) and the
// answers of its sheets, over the flows that do the work: the scans
// (`DataDirsScans`), the road of every job (`DataDirsJobs`), the moves by
// link (`DataDirsLinkFlow`) and onto volumes of their own
// (`DataDirsVolumeFlow`), all sharing one `DataDirsContext`.
//
// Everything here runs on the interface thread. What may block (a journal
// read, a disk tool, a size walk, a look at a folder on an external drive)
// runs on a worker thread; its result comes back through `Host::post` and is
// published only while the generation it was started under is current. The
// views draw `state()` and call the members; `Host::changed` asks them to
// draw again. The rows reach the operations through `actions()`, the list
// switches and filters are `settings()`; tests and the sample screens drive
// the flows themselves.
#include "apps/model/AppItem.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "ui/data-directories/DataDirsContext.hpp"
#include "ui/data-directories/DataDirsJobs.hpp"
#include "ui/data-directories/DataDirsLinkFlow.hpp"
#include "ui/data-directories/DataDirsListSettings.hpp"
#include "ui/data-directories/DataDirsListing.hpp"
#include "ui/data-directories/DataDirsRowActions.hpp"
#include "ui/data-directories/DataDirsScans.hpp"
#include "ui/data-directories/DataDirsState.hpp"
#include "ui/data-directories/DataDirsVolumeFlow.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class DataDirsScreen {
public:
    using Services = DataDirsServices;
    using Host = DataDirsHost;
    using Completion = DataDirsScans::Completion;
    using Operation = DataDirsJobs::Operation;
    using Recovery = DataDirsJobs::Recovery;
    using Credentials = DataDirsVolumeFlow::Credentials;
    using RowActions = DataDirsRowActions;

    DataDirsScreen(Host host, Services services, bool isActive);
    ~DataDirsScreen();

    const DataDirsState& state() const { return context_->state; }
    // The views write the small things (search texts, a closed sheet).
    DataDirsState& state() { return context_->state; }
    const Services& services() const { return context_->services; }
    data_dirs_listing::Context listingContext() const;
    DataDirsListSettings& settings() { return *settings_; }
    RowActions actions() { return RowActions(context_->host, *jobs_, *links_, *volumes_); }
    // The flows behind the screen.
    DataDirsScans& scans() { return *scans_; }
    DataDirsJobs& jobs() { return *jobs_; }
    DataDirsLinkFlow& links() { return *links_; }
    DataDirsVolumeFlow& volumes() { return *volumes_; }

    // --- The main window's inputs --------------------------------------------------------------
    void appear();
    void setActive(bool active);
    void setSelectedTab(DataDirsTab tab);
    void setExternalDrivePath(const std::optional<std::string>& url);
    void setLocalApps(std::vector<AppItem> apps);
    void setScanningApps(bool scanning);
    void setClassicMode(bool active);
    // The refresh button.
    void refreshRequested();
    // A row of the application list was clicked (or the window chose one).
    void selectApp(const std::optional<AppItem>& app);

    // --- The sheets' answers ---------------------------------------------------------------------
    // The WeChat migration sheet's answer.
    void confirmWeChatMigration(WeChatAccountMigrationService::Mode mode,
                                const std::optional<WeChatAccountMigrationService::Sizing>& sizing);
    // The password sheet's confirmation; runs on a worker thread and throws
    // what the sheet shows. The request is the one the sheet was opened for.
    void confirmEncryptedRequest(const EncryptedMigrationRequest& request,
                                 const APFSVolumeEncryption::Credentials& credentials);
    void cancelEncryptedRequest();
    void clearManagedLinkNormalizationState();
    void readinessCheckDismissed();
    void openReadinessCheck();
    void dismissError();
    // The cleanup sheet's copy of the journal, read again.
    void refreshOperationRecords();
    // The folder pair of a listed folder whose record outlived it, saved
    // again so that its page restores the data; the refusal is shown.
    void restoreFolderPair(const std::string& operationID);
    // The pending operations (one, or every one) finished by a job.
    void retryPendingOperations(const std::optional<std::string>& operationID);
    bool partialWeChatMigrationEnabled() const;
    void setPartialWeChatMigrationEnabled(bool enabled);

    // Waits until no worker of the screen runs (tests).
    void waitForWorkers();

private:
    // --- The screen's events -------------------------------------------------------------------
    void recordsRevisionChanged();
    void tasksChanged();
    void busyChanged();
    void ejectionChanged();
    void volumeMounted(const std::optional<std::string>& volume);
    void volumeWillUnmount(const std::optional<std::string>& volume);
    void volumeUnmounted(const std::optional<std::string>& volume);
    void activeTabChanged();

    std::unique_ptr<DataDirsContext> context_;
    std::unique_ptr<DataDirsScans> scans_;
    std::unique_ptr<DataDirsJobs> jobs_;
    std::unique_ptr<DataDirsVolumeFlow> volumes_;
    std::unique_ptr<DataDirsLinkFlow> links_;
    std::unique_ptr<DataDirsListSettings> settings_;
    std::vector<uint64_t> volumeObservers_;
    uint64_t operationObserver_ = 0;
    uint64_t ejectionObserver_ = 0;
    uint64_t taskObserver_ = 0;
    // Data jobs still to end that another screen asked for (the content a
    // language switch replaced): their ends reach this screen only here.
    std::set<std::string> inheritedJobs_;
    bool wasBusy_ = false;
    uint64_t recordsRevision_ = 0;
};

}  // namespace moorwick
