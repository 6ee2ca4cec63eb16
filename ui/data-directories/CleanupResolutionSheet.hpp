#pragma once
// The sheet of retained old copies over its model: the heading with the
// permission check, the list of transfers (each with its note, state, paths
// and buttons), legacy cleanups and preserved materials (each path with
// "复制路径" in its context menu), the last failure, and the footer.
#include "ui/data-directories/CleanupResolutionModel.hpp"

#include <QDialog>
#include <QWidget>

#include <memory>

class QPushButton;
class QVBoxLayout;

namespace moorwick {

class WarningSheetHost;

class CleanupResolutionSheet : public QWidget {
public:
    static constexpr int sheetWidth = 620;
    static constexpr int sheetHeight = 460;
    CleanupResolutionSheet(std::shared_ptr<CleanupResolutionModel> model, std::function<void()> dismiss,
                           QWidget* parent = nullptr);
    ~CleanupResolutionSheet() override;
    CleanupResolutionModel& model() { return *model_; }
    // A row's button by the transfer and its kind (none when not offered).
    QPushButton* button(const std::string& operationID, CleanupResolutionModel::ButtonKind kind) const;
    QPushButton* doneButton() const { return done_; }
    QPushButton* retryAllButton() const { return retryAll_; }
    WarningSheetHost* keepSheet() const { return keepSheet_.get(); }

private:
    void rebuild();
    QWidget* transferRow(const DataTransferRecord& record, QWidget* parent);
    QWidget* retainedPath(const std::string& path, QWidget* parent);

    std::shared_ptr<CleanupResolutionModel> model_;
    std::function<void()> dismiss_;
    QVBoxLayout* list_ = nullptr;
    QWidget* body_ = nullptr;
    class ThemedLabel* error_ = nullptr;
    QPushButton* done_ = nullptr;
    QPushButton* retryAll_ = nullptr;
    QPushButton* showAll_ = nullptr;
    QPushButton* permissions_ = nullptr;
    std::map<std::pair<std::string, int>, QPushButton*> buttons_;
    std::unique_ptr<WarningSheetHost> keepSheet_;
};

// The sheet in a window-modal dialog of `window`; it cannot be closed while
// an action of the sheet runs.
class CleanupResolutionDialog : public QDialog {
public:
    CleanupResolutionDialog(std::shared_ptr<CleanupResolutionModel> model, QWidget* window);
    CleanupResolutionSheet* sheet() const { return sheet_; }

protected:
    void reject() override;

private:
    CleanupResolutionSheet* sheet_;
};

}  // namespace moorwick
