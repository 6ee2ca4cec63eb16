/*
 * Brings one data row up to date before its migration by scanning the application's folders again
 * and measuring the row anew. refresh first checks where the running bundle lies, then does the
 * rest on a worker thread with a task context of its own, and waits for it. The worker checks disk
 * access, scans, groups WeChat accounts and finds the row again, with cancellation checkpoints
 * between the long steps. The row or the exception comes back through local variables of refresh.
 */
#include "data/preparation/AppDataMigrationPreparation.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/shared/AppInstallationLocationFailure.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/privacy/FullDiskAccessProbe.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/ApplicationsFolder.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <exception>
#include <thread>

namespace moorwick {

namespace {

// Holds a paused job here; a cancelled job or task ends the refresh.
void checkpoint(const std::shared_ptr<MigrationTaskControl>& control) {
    TaskContext::checkCancellation();
    // The control can be absent; then only the task's own cancellation is checked.
    if (control) control->checkpoint();
}

bool hasFullDiskAccess() {
    // One candidate that opens is enough; if none does, the answer is no.
    for (const auto& candidate : full_disk_access::candidatePaths())
        if (full_disk_access::openProbe(candidate) == 0) return true;
    return false;
}

DataDirScanResult scanWithNewScanner(const DataDirScanner::Options& options, const AppItem& app,
                                     const std::optional<std::string>& externalRoot) {
    // A new scanner serves each call, so no scanner state carries over from an earlier refresh.
    DataDirScanner scanner(options);
    return scanner.scanLibraryDirsWithDiagnostics(app, externalRoot);
}

}  // namespace

DataDirItem AppDataMigrationPreparation::refresh(const DataDirItem& item, DataTransferProgress& progress,
                                                 const Environment& environment) const {
    const auto bundle = environment.bundlePath ? environment.bundlePath() : currentBundlePath();
    const std::string home = user_paths::home();
    // The order matters: the bundle path is dereferenced only once it is known to be present, and
    // a relative one is refused before links are resolved. Both paths are resolved so that a link
    // in either does not spoil the comparison.
    if (!bundle || !bundle->starts_with("/") ||
        !applications_folder::contains(path_components::resolvingExistingSymlinks(*bundle),
                                       path_components::resolvingExistingSymlinks(home)))
        throw AppInstallationLocationFailure();

    // Fetched before the worker starts and captured by work, since the worker gets none of the
    // caller's bindings.
    const auto control = MigrationExecution::control();
    // The work runs apart from the caller: none of the caller's bindings, only
    // its cancellation (a cancelled caller cancels the work) and what is handed over.
    TaskContext context;
    context.cancellation = TaskCancellation::make(TaskContext::current().cancellation);
    std::optional<DataDirItem> refreshed;
    std::exception_ptr failure;
    const auto work = [&] {
        checkpoint(control);
        progress.begin(DataTransferStage::preparing, "", "", "");
        // Checked before the scan, so lacking access ends the refresh with an error naming the
        // row's path.
        if (!hasFullDiskAccess()) throw DataOperationSafetyFailure::accessDenied(item.path);

        DataDirScanner::Options options;
        options.homeDir = volume_facts::standardizedPath(home);
        options.mountStore = &ContainerMountStore::shared();
        // The same split settings go to groupedItems below; if the two differed, the rows would be
        // grouped under other rules than they were scanned with.
        options.partialWeChatMigrationEnabled = splitMode;
        options.preferredWeChatSplitGroup = preferredSplitGroup;
        options.weChatContainerIdentifier = containerIdentifier;
        const DataDirScanResult scanned =
            environment.scan ? environment.scan(options, app, externalRoot) : scanWithNewScanner(options, app, externalRoot);
        checkpoint(control);

        // The rows as the data screen shows them: a split account is one row.
        DataDirScanResult result;
        result.items = WeChatAccountMigrationService::groupedItems(scanned.items, home, splitMode, preferredSplitGroup,
                                                                   containerIdentifier);
        // The issues travel with the grouped rows, so refreshedItem receives them along with the
        // items.
        result.readIssues = scanned.readIssues;
        result.identityIssue = scanned.identityIssue;
        result.sizeCachePolicy = AppDataSizeCachePolicy::empty();
        DataDirItem row = refreshedItem(item, result, [](const DataDirItem& found) {
            return measureDataDirectorySize(found, false, {}, true);
        });
        // A cancellation during measuring is noticed here, before the row is handed over.
        checkpoint(control);
        refreshed = std::move(row);
    };
    // The worker uses locals of refresh by reference, so refresh must not leave before the join.
    // The catch-all is needed because an exception escaping a thread's function ends the whole
    // process.
    std::thread worker = startThread(std::move(context), [&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Joining also makes the worker's writes visible here, so refreshed and failure need no lock.
    worker.join();
    // work sets refreshed as its last step, so without a failure it holds a row and can be
    // dereferenced.
    if (failure) std::rethrow_exception(failure);
    return *refreshed;
}

}  // namespace moorwick
