#pragma once
// The custom folder page of the main window: its own bar (search and
// refresh), the local pane and the external pane side by side, each with
// its header, column titles, rows (or the message that stands in for them)
// and bulk buttons, and the sheets and alerts of the screen's flows. The
// view is rebuilt from its model after every change.
#include "data/custom/CustomDirValidator.hpp"
#include "ui/custom-dirs/CustomDirsModel.hpp"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>



class QPushButton;
class QVBoxLayout;

namespace moorwick {

class AddCustomDirSheet;
class CustomDirRowView;
class ToolbarSearchField;
class VolumePasswordDialog;
class WarningSheetHost;

class CustomDirsView : public QWidget {
public:
    explicit CustomDirsView(CustomDirsModel::Services services, QWidget* parent = nullptr);
    ~CustomDirsView() override;

    CustomDirsModel& model() { return *model_; }
    // Follows the workspace's announcements of volumes about to go, gone or
    // come (the program's page does).
    void watchVolumes();
    // The add sheet's folder panels (tests answer them directly).
    std::function<std::optional<std::string>(const std::string& message, const std::optional<std::string>& start,
                                             const std::optional<CustomDirLocalOpenPanelGuard>& guard)>
        chooseDirectory;

    // Pieces of the view, for the tests and the screens.
    ToolbarSearchField* searchField() const { return search_; }
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* migrateButton() const { return migrate_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* relinkButton() const { return relink_; }
    std::vector<CustomDirRowView*> localRows() const { return localRows_; }
    std::vector<CustomDirRowView*> externalRows() const { return externalRows_; }
    QWidget* localEmptyState() const { return localEmpty_; }
    QWidget* externalEmptyState() const { return externalEmpty_; }
    QWidget* damageNotice() const { return damage_; }
    AddCustomDirSheet* addSheet() const;
    QDialog* addDialog() const { return addDialog_; }
    VolumePasswordDialog* unlockDialog() const;
    QMessageBox* alert() const { return alert_; }
    WarningSheetHost* sheets() const { return sheets_.get(); }
    // Where the restore asks first.
    WarningSheetHost* confirmations() const { return confirmations_.get(); }
    // Clicks on rows, as the lists take them (modifiers extend the selection).
    void clickRow(bool localPane, const std::string& id, Qt::KeyboardModifiers modifiers = {});

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void presentSheets();
    QWidget* buildPane(bool local);
    QWidget* buildRows(bool local, const std::vector<CustomDirEntry>& entries);

    std::unique_ptr<CustomDirsModel> model_;
    std::unique_ptr<WarningSheetHost> sheets_;
    std::unique_ptr<WarningSheetHost> advisories_;
    std::unique_ptr<WarningSheetHost> confirmations_;
    std::unique_ptr<WarningSheetHost> removals_;
    bool appeared_ = false;
    QVBoxLayout* outer_ = nullptr;
    QWidget* panes_ = nullptr;
    ToolbarSearchField* search_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* migrate_ = nullptr;
    QPushButton* restore_ = nullptr;
    QPushButton* relink_ = nullptr;
    QWidget* localEmpty_ = nullptr;
    QWidget* externalEmpty_ = nullptr;
    QWidget* damage_ = nullptr;
    std::vector<CustomDirRowView*> localRows_, externalRows_;
    std::optional<std::string> anchorLocal_, anchorExternal_;
    QPointer<QDialog> addDialog_;
    QPointer<VolumePasswordDialog> unlockDialog_;
    std::optional<std::string> unlockShownFor_;
    QPointer<QMessageBox> alert_;
    std::optional<uint64_t> volumeObserver_;
    std::vector<uint64_t> mountObservers_;
};

}  // namespace moorwick
