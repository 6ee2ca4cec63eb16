#pragma once
// The scans of the data screen: one application's data folders, the tool
// folders, the sizes of the whole application list, the screen's copy of the
// journal and the external folder's mount preference, with the one reload of
// the tab shown. Each runs on a worker thread under a generation token; every
// step that publishes hops to the interface thread and does nothing once a
// newer scan (or a suspension) has renewed the token.
#include "ui/data-directories/DataDirsContext.hpp"

#include <functional>
#include <vector>

namespace moorwick {

class DataDirsScans : private DataDirsFlow {
public:
    using Completion = std::function<void(const std::vector<DataDirItem>&)>;

    explicit DataDirsScans(DataDirsContext& context) : DataDirsFlow(context) {}

    // The tab shown scanned again (nothing while the screen is hidden).
    void reloadCurrentTab(bool forceToolSizeRefresh, bool useCachedAppData);
    // Every scan stopped and its token renewed: nothing they find is shown.
    void suspendDirectoryScans();
    void invalidateAppDataCaches();
    void refreshExternalDriveMountPreference();
    // `completion` gets the rows once a scan (or the cache) publishes them.
    void scanLibraryDirs(const AppItem& app, bool useCachedResult, bool forceSizeRefresh, Completion completion);
    void scanDotFolders(bool forceSizeRefresh);
    void scanAppListSizes(bool forceSizeRefresh);
    void cancelAppListSizeScan();
    // The cleanup sheet's copy of the journal, read again.
    void refreshOperationRecords();
    void clearAppDataSelection();

private:
    void applyAppDataSnapshot(const AppDataScanCache::Snapshot& snapshot);
    void syncAppListSummary(const AppDataScanCache::Snapshot& snapshot);
    void updateRestoredCleanupResolution(const std::vector<DataTransferRecord>& transfers);
};

}  // namespace moorwick
