#pragma once
// The compact menu button beside the storage target that manages the
// library image: choose another plain folder (when the host offers it),
// create an image, open an existing one, mount the current one again. The
// first time it is shown it starts the one automatic restore of the
// selected image. Every piece of work is the controller's; the button only
// decides what is offered, checks the installation first and shows the
// controller's failures in an alert of its own.
#include "ui/sidebar/AppLibraryImageController.hpp"
#include "ui/sidebar/AppLibraryImageCreationSheet.hpp"
#include "ui/sidebar/AppLibraryImageMenu.hpp"
#include "platform/portable/ProcessKind.hpp"

#include <QPointer>
#include "ui/kit/CompactMenuButton.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QMenu;

namespace moorwick {

class ActivityIndicator;
class AppOperationState;

class AppLibraryImageControls : public CompactMenuButton {
    Q_OBJECT
public:
    struct Options {
        // Offered as the first entry; absent: no plain folder is offered and
        // the button reads "磁盘映像".
        std::function<void()> chooseLocation;
        // The user took the sheet's offer of a plain APFS folder; absent: `onReady` gets it.
        std::function<void(const std::string& folder)> useDirectory;
        bool hasLocation = false;
        std::optional<AppLibraryImageLocationAdvisory::Probe> probe;  // the live probe when absent
        // The panel for an existing image; none: cancelled.
        std::function<std::optional<std::string>(QWidget* parent)> chooseImage;
        AppLibraryImageCreationSheet::ChooseFolder chooseFolder;  // the sheet's folder panel
        // Shows a failure; `dismissed` runs however it is closed.
        std::function<void(QWidget* parent, const QString& title, const QString& message, std::function<void()> dismissed)>
            alert;
        // The automatic restore when first shown; a test run keeps out of it
        // unless it asks for it.
        bool restoresSelectedImage = process_kind::isProgram();
    };

    AppLibraryImageControls(AppLibraryImageController& controller, AppOperationState& operations,
                            AppLibraryImageController::Ready onReady, Options options, QWidget* parent = nullptr);
    ~AppLibraryImageControls() override;

    void setHasLocation(bool hasLocation);
    AppLibraryImageMenu::Inputs inputs() const;
    // The sheet while it is shown.
    AppLibraryImageCreationSheet* creationSheet() const { return sheet_; }
    // What the menu's entries do, as a click on them does.
    void trigger(AppLibraryImageMenu::Action action);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void rebuildMenu();
    void openImage();
    void showCreation();
    void showErrorIfAny();

    AppLibraryImageController& controller_;
    AppOperationState& operations_;
    AppLibraryImageController::Ready onReady_;
    Options options_;
    QMenu* menu_ = nullptr;
    // What the menu holds now: it is built again only when that changes.
    std::optional<std::vector<AppLibraryImageMenu::Entry>> menuEntries_;
    ActivityIndicator* progress_ = nullptr;
    QPointer<AppLibraryImageCreationSheet> sheet_;
    bool showingAlert_ = false;
    bool restoreStarted_ = false;
    uint64_t operationsObserver_ = 0;
    std::shared_ptr<AppLibraryImageControls*> alive_;
};

}  // namespace moorwick
