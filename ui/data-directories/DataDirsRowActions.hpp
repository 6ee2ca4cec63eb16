#pragma once
// What a row of either data list offers: the job already working on its
// folder, each operation from the person's request to its job, and the
// signature actions of the selected application. A small value over the
// screen's flows, handed to the rows by `DataDirsScreen::actions`.
#include "ui/data-directories/DataDirsContext.hpp"

#include <memory>
#include <optional>

namespace moorwick {

struct DataDirOperationCallbacks;
class DataDirsJobs;
class DataDirsLinkFlow;
class DataDirsVolumeFlow;
class MigrationJob;

class DataDirsRowActions {
public:
    DataDirsRowActions(const DataDirsHost& host, DataDirsJobs& jobs, DataDirsLinkFlow& links, DataDirsVolumeFlow& volumes)
        : host_(host), jobs_(jobs), links_(links), volumes_(volumes) {}

    std::shared_ptr<MigrationJob> activeJob(const DataDirItem& item) const;
    void openJob(const MigrationJob& job);
    // By link: moved out, brought back, an existing link taken under
    // management or unbound, a managed link normalized, external data linked back.
    void askMigrate(const DataDirItem& item);
    void askRestore(const DataDirItem& item);
    void askManageExistingLink(const DataDirItem& item);
    void askNormalizeManagedLink(const DataDirItem& item);
    void askRelinkExternalData(const DataDirItem& item);
    // On a volume of its own: moved onto it, brought back, mounted, unmounted.
    void askMountMigrate(const DataDirItem& item);
    void askMountRestore(const DataDirItem& item);
    void performMount(const DataDirItem& item, const std::optional<MigrationJob::RetryToken>& retrying);
    void performUnmount(const DataDirItem& item);
    // The operation buttons' actions, each of them one of the above.
    DataDirOperationCallbacks operationCallbacks() const;
    // The main window's signature actions, when it offers them.
    bool offersRestoreSignature() const;
    bool offersRepairSignature() const;
    void restoreSignature(const AppItem& app);
    void repairSignature(const AppItem& app);

private:
    const DataDirsHost& host_;
    DataDirsJobs& jobs_;
    DataDirsLinkFlow& links_;
    DataDirsVolumeFlow& volumes_;
};

}  // namespace moorwick
