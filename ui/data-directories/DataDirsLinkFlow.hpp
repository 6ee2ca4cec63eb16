#pragma once
// The data operations by symbolic link: a folder moved to the external
// drive with a link left in its place and brought back, an existing link
// restored, unbound or taken under management, a managed link moved to its
// normalized place, and external data linked back to its local path. Each
// request ends in a sheet of the state's (`confirmRequest`, the
// normalization's own), an error, or a job through `DataDirsJobs`; the jobs'
// work is `data_link_jobs`'. A folder that must move onto a volume of its
// own is handed to the volume flow.
#include "core/log/LogText.hpp"
#include "ui/data-directories/DataDirsContext.hpp"

#include <functional>
#include <optional>
#include <string>

namespace moorwick {

class DataDirsJobs;
class DataDirsVolumeFlow;

class DataDirsLinkFlow : private DataDirsFlow {
public:
    DataDirsLinkFlow(DataDirsContext& context, DataDirsJobs& jobs, DataDirsVolumeFlow& volumes)
        : DataDirsFlow(context), jobs_(jobs), volumes_(volumes) {}

    void askMigrate(const DataDirItem& item);
    void askRestore(const DataDirItem& item);
    void askManageExistingLink(const DataDirItem& item);
    void askNormalizeManagedLink(const DataDirItem& item);
    void askRelinkExternalData(const DataDirItem& item);
    // The normalization sheet's answers.
    void confirmManagedLinkNormalization();
    void clearManagedLinkNormalizationState();
    // Where a folder goes below the external folder `root`.
    std::string suggestedDestinationPath(const DataDirItem& item, const std::string& root) const;
    // Where a managed link's target belongs (its own place when no external
    // folder is chosen or it lies outside the category folders).
    std::string normalizedManagementDestination(const DataDirItem& item, const std::string& currentTarget) const;

private:
    void presentMigrationConfirmation(const DataDirItem& item, const std::string& destinationPath,
                                      const std::optional<AppItem>& associatedApp, const std::string& ownershipNote);
    void performMigrate(const DataDirItem& item, const std::string& destination,
                        const std::optional<AppItem>& associatedApp);
    void performMigrateNow(const DataDirItem& item, const std::string& destination,
                           const std::optional<AppItem>& associatedApp);
    bool isContainerSymlinkOperationBlocked(const DataDirItem& item);
    // Where a request on a managed link's external target begins: a job already
    // under way for the folder is opened instead, a container refused, a running
    // application named (`runningAppMessage`), an unreadable target logged and
    // told. The target, or nothing once the request has ended here.
    std::optional<std::string> linkedTargetToActOn(const DataDirItem& item, const std::string& runningAppMessage,
                                                   const LogText& unreadableLog, const std::string& unreadableMessage);
    void performRestore(const DataDirItem& item);
    void performManageExistingLink(const DataDirItem& item, const std::string& target);
    void queueManagedLinkNormalization(const DataDirItem& item, const std::string& currentTarget);
    // Goes on at once without an external folder; with one, only once the
    // normalized `destination` below it is found valid.
    void whenNormalizedDestinationValid(const std::string& destination, std::function<void()> go);
    void performRelinkExternalData(const DataDirItem& item, const std::string& target);
    void validateDestinationThen(const std::string& destination, const std::string& root, bool withOwnershipNote,
                                 std::function<void(bool valid, std::string note)> then);

    DataDirsJobs& jobs_;
    DataDirsVolumeFlow& volumes_;
};

}  // namespace moorwick
