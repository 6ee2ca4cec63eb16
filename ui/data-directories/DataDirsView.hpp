#pragma once
// The data-directories screen: the two tab panes stacked (each built the
// first time its tab is shown and kept from then on), and the sheets the
// screen's requests ask for, one at a time over the window: the WeChat
// migration sheet, the volume password, the confirmations, the readiness
// check, the retained copies and the error alert. It draws the screen's
// state whenever the model says it changed (at most once per turn of the
// event loop) and hands every input to the model.
#include "ui/data-directories/CleanupResolutionModel.hpp"
#include "ui/data-directories/DataDirsScreen.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <QPointer>
#include <QWidget>

#include <memory>

#include <QDialog>
class QMessageBox;
class QStackedLayout;

namespace moorwick {

class AppDataPane;
class CleanupResolutionDialog;
class ToolDirsPane;
class UserDefaults;
class VolumePasswordDialog;
class WarningSheetHost;

class DataDirsView : public QWidget {
public:
    // What the sheets need besides the screen (tests and screens give their own).
    struct Presentation {
        // The readiness check sheet (none: the program's own over the window).
        std::function<QDialog*(QWidget* window, std::function<void()> onClose)> readinessCheck;
        // The password sheet's work runs here (none: a thread of its own).
        BackgroundRunner runPassword;
        // The sheet of retained copies decides and reveals through these (none: the journal and the file browser).
        CleanupResolutionModel::Services cleanup;
    };

    DataDirsView(DataDirsScreen::Host host, DataDirsScreen::Services services, bool isActive,
                 Presentation presentation = {}, QWidget* parent = nullptr);
    ~DataDirsView() override;

    DataDirsScreen& screen() { return *screen_; }
    AppDataPane* appDataPane() const { return appPane_; }
    ToolDirsPane* toolDirsPane() const { return toolPane_; }
    // The sheet shown now, if any, and the one of the confirmations.
    QDialog* presentedSheet() const { return presented_; }
    WarningSheetHost* requestSheet() const { return requests_.get(); }
    VolumePasswordDialog* passwordSheet() const;
    CleanupResolutionDialog* cleanupSheet() const;
    // Draws the state now (the view does it by itself after every change).
    void refresh();
    // What the sheet of retained copies lists and offers for the screen's cleanup resolution
    // (one is set); its actions run later on the screen through `later`.
    using Later = std::function<void(std::function<void(DataDirsScreen&)>)>;
    static CleanupResolutionModel::Inputs cleanupInputs(DataDirsScreen& screen, const Later& later);
    // The alert of a failed operation, with this message.
    static QMessageBox* makeErrorAlert(const std::string& message, QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleRefresh();
    void presentSheets();
    void closePresented();
    bool presentRequest(std::optional<WarningSheetRequest>& slot, std::function<void()> onCleared = {});
    void presentWeChat();
    void presentPassword();
    void presentCleanup();
    void presentReadiness();
    void presentError();

    Presentation presentation_;
    std::unique_ptr<DataDirsScreen> screen_;
    QStackedLayout* stack_ = nullptr;
    ToolDirsPane* toolPane_ = nullptr;
    AppDataPane* appPane_ = nullptr;
    bool refreshScheduled_ = false;
    std::unique_ptr<WarningSheetHost> requests_;
    // The sheet up now (one at a time), and what it shows.
    QPointer<QDialog> presented_;
    std::string presentedKey_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
