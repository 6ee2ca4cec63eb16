#pragma once
// The window's steps and widgets beyond its face, for its tests and the
// sample screens: the scans and the list settings set by hand, the row and
// batch actions started without their buttons, the progress card, the
// sheets and the panes, the move and signature flows. The program reaches
// none of them but through the window's own controls.
#include "ui/main-window/ContentView.hpp"

namespace moorwick {

class ContentViewSeam {
public:
    using Side = AppListScanPipeline::Side;

    explicit ContentViewSeam(ContentView& view) : v_(view) {}

    // Scans and the settings of the lists.
    void scanAppLists(bool local, bool external, bool forceSizeRefresh) {
        v_.scanAppLists(local, external, forceSizeRefresh);
    }
    void requestFullRescan() { v_.requestFullRescan(); }
    void refreshAfterTransferJob() { v_.refreshAfterTransferJob(); }
    void applyExternalDriveSelection(const std::string& folder) { v_.applyExternalDriveSelection(folder); }
    void addCustomLocalScanPath() { v_.addCustomLocalScanPath(); }
    void setSearchText(const std::string& text) { v_.setSearchText(text); }
    void setConnectionFilter(AppConnectionFilter filter) { v_.setConnectionFilter(filter); }
    void setSelection(Side side, std::set<std::string> ids) { v_.setSelection(side, std::move(ids)); }
    UpdateRecommendationContext updateContext() const { return v_.updateContext(); }
    int paneRebuildCount() const { return v_.paneRebuildCount(); }
    const AppListWatch& listWatch() const { return v_.listWatch(); }

    // Row and batch actions.
    QMenu* makeRowMenu(Side side, const std::string& id, QWidget* parent) { return v_.makeRowMenu(side, id, parent); }
    void performMoveOut() { v_.performMoveOut(); }
    void performMoveOutWholeSymlink(const AppItem& app) { v_.performMoveOutWholeSymlink(app); }
    void performBatchMoveBack() { v_.performBatchMoveBack(); }
    void performRepairDockShortcuts(const AppItem& app) { v_.performRepairDockShortcuts(app); }
    std::function<void(const AppListTransfer&)> transferRecorder() const { return v_.transferRecorder(); }
    void excludeExternalAppsFromSearch(std::function<void(AppSearchExclusionReport)> answer) {
        v_.excludeExternalAppsFromSearch(std::move(answer));
    }
    void checkSignatureReplacedAppsOnLaunch() { v_.checkSignatureReplacedAppsOnLaunch(); }
    void refreshMASGuidance() { v_.refreshMASGuidance(); }

    // The progress card and the moves it follows.
    void setProgress(std::optional<ProgressOverlayValues> values, std::function<void()> onCancel = {},
                     std::function<void()> onHide = {}) {
        v_.setProgress(std::move(values), std::move(onCancel), std::move(onHide));
    }
    QWidget* progressOverlay() const { return v_.progressOverlay(); }
    ProgressOverlay* progressCard() const { return v_.progressCard(); }
    MoveProgress& moveProgress() { return v_.moveProgress(); }
    void refreshMoveProgress() { v_.refreshMoveProgress(); }
    MoveFlow& moveFlow() { return v_.moveFlow(); }
    const MoveFlowSlots& moveSlots() const { return v_.moveSlots(); }
    SignatureFlow& signatureFlow() { return v_.signatureFlow(); }

    // The widgets.
    QWidget* page(MainTab tab) const { return v_.page(tab); }
    MainSidebar* sidebar() const { return v_.sidebar(); }
    SidebarSplitView* splitView() const { return v_.splitView(); }
    QWidget* pageToolbar() const { return v_.pageToolbar(); }
    QWidget* operationBanner() const { return v_.operationBanner(); }
    QPushButton* operationBannerButton() const { return v_.operationBannerButton(); }
    AppListPane* localPane() const { return v_.localPane(); }
    AppListPane* externalPane() const { return v_.externalPane(); }
    ToolbarSearchField* searchField() const { return v_.searchField(); }
    WarningSheetHost* sheets() const { return v_.sheets(); }
    WarningSheetHost* sheetHost() const { return v_.sheetHost(); }
    WarningSheetHost* guidanceSheet() const { return v_.guidanceSheet(); }
    AppUpdatePresentation* updatePresentation() const { return v_.updatePresentation(); }
    SearchExclusionSheet* searchExclusionSheet() const { return v_.searchExclusionSheet(); }
    SignatureRepairSheet* repairSheet() const { return v_.repairSheet(); }

private:
    ContentView& v_;
};

}  // namespace moorwick
