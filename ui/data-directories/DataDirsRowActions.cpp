// What a row offers, each action handed to the flow it belongs to.
#include "ui/data-directories/DataDirsRowActions.hpp"

#include "ui/data-browser/DataDirOperationButtonsModel.hpp"
#include "ui/data-directories/DataDirsJobs.hpp"
#include "ui/data-directories/DataDirsLinkFlow.hpp"
#include "ui/data-directories/DataDirsVolumeFlow.hpp"

namespace moorwick {

// The lookup takes the row rather than an id, so matching a row to its running job is left
// entirely to the jobs object. This class keeps no record of jobs itself.
std::shared_ptr<MigrationJob> DataDirsRowActions::activeJob(const DataDirItem& item) const {
    return jobs_.activeJob(item);
}
void DataDirsRowActions::openJob(const MigrationJob& job) { jobs_.openJob(job); }
void DataDirsRowActions::askMigrate(const DataDirItem& item) { links_.askMigrate(item); }
void DataDirsRowActions::askRestore(const DataDirItem& item) { links_.askRestore(item); }
void DataDirsRowActions::askManageExistingLink(const DataDirItem& item) { links_.askManageExistingLink(item); }
void DataDirsRowActions::askNormalizeManagedLink(const DataDirItem& item) { links_.askNormalizeManagedLink(item); }
void DataDirsRowActions::askRelinkExternalData(const DataDirItem& item) { links_.askRelinkExternalData(item); }
void DataDirsRowActions::askMountMigrate(const DataDirItem& item) { volumes_.askMountMigrate(item); }
void DataDirsRowActions::askMountRestore(const DataDirItem& item) { volumes_.askMountRestore(item); }
// The token belongs to an attempt being repeated and is handed through untouched. The button
// callback below passes none, so a press there counts as a first attempt.
void DataDirsRowActions::performMount(const DataDirItem& item,
                                      const std::optional<MigrationJob::RetryToken>& retrying) {
    volumes_.performMount(item, retrying);
}
void DataDirsRowActions::performUnmount(const DataDirItem& item) { volumes_.performUnmount(item); }

// The callbacks capture pointers to the flows and not `this`, because this object is a small value
// that may be gone before a button is pressed. The flows themselves must outlive the returned
// callbacks. Capturing `this` here would tie the buttons to a temporary.
DataDirOperationCallbacks DataDirsRowActions::operationCallbacks() const {
    DataDirsLinkFlow* links = &links_;
    DataDirsVolumeFlow* volumes = &volumes_;
    DataDirOperationCallbacks callbacks;
    callbacks.onMigrate = [links](const DataDirItem& i) { links->askMigrate(i); };
    callbacks.onRestore = [links](const DataDirItem& i) { links->askRestore(i); };
    callbacks.onManageExistingLink = [links](const DataDirItem& i) { links->askManageExistingLink(i); };
    callbacks.onNormalizeManagedLink = [links](const DataDirItem& i) { links->askNormalizeManagedLink(i); };
    callbacks.onRelinkExternalData = [links](const DataDirItem& i) { links->askRelinkExternalData(i); };
    callbacks.onMountMigrate = [volumes](const DataDirItem& i) { volumes->askMountMigrate(i); };
    callbacks.onMount = [volumes](const DataDirItem& i) { volumes->performMount(i, std::nullopt); };
    callbacks.onUnmount = [volumes](const DataDirItem& i) { volumes->performUnmount(i); };
    callbacks.onMountRestore = [volumes](const DataDirItem& i) { volumes->askMountRestore(i); };
    return callbacks;
}
// A signature action is on offer exactly when the host has filled in its function, so a row that
// asks first never shows a button that does nothing.
bool DataDirsRowActions::offersRestoreSignature() const { return static_cast<bool>(host_.onRestoreSignature); }
bool DataDirsRowActions::offersRepairSignature() const { return static_cast<bool>(host_.onRepairSignature); }

// The function is tested again before the call, since calling an empty std::function throws.
// Without a host function the request is silently dropped.
void DataDirsRowActions::restoreSignature(const AppItem& app) {
    if (host_.onRestoreSignature) host_.onRestoreSignature(app);
}

void DataDirsRowActions::repairSignature(const AppItem& app) {
    if (host_.onRepairSignature) host_.onRepairSignature(app);
}

}  // namespace moorwick
