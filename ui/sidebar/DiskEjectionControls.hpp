#pragma once
// The small menu button beside the storage target's name that ejects the
// external drive holding the target, or unmounts the library image the
// target lies in, and lists the drives whose automatic remounting an
// ejection paused, with a retry while such a drive is still there. While it
// is on screen it keeps the ejection controller fresh: after every disk that
// comes or goes, every volume mounted or unmounted, and every 5 seconds
// while something is pending. Failures come in an alert of their own.
#include "ui/sidebar/DiskEjectionMenu.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include "ui/kit/CompactMenuButton.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class QTimer;

namespace moorwick {

class AppLibraryImageController;
class AppOperationState;

class DiskEjectionControls : public CompactMenuButton {
    Q_OBJECT
public:
    struct Options {
        bool compact = true;
        // Shows a failure; `dismissed` runs however it is closed.
        std::function<void(QWidget* parent, const QString& title, const QString& message, std::function<void()> dismissed)>
            alert;
        std::chrono::milliseconds refreshInterval{5000};
        // Follows the workspace's volume notifications (tests drive refreshes themselves).
        bool followsVolumeNotifications = true;
    };

    DiskEjectionControls(DiskEjectionController& controller, AppOperationState& operations,
                         AppLibraryImageController& images, Options options, QWidget* parent = nullptr);
    ~DiskEjectionControls() override;

    void setExternalPath(const std::optional<std::string>& externalPath);
    DiskEjectionMenu::Inputs inputs() const;
    std::vector<DiskEjectionMenu::Entry> entries() const;
    // What an entry of the menu does, as a click on it does.
    void trigger(const DiskEjectionMenu::Entry& entry);
    bool isRefreshLoopRunning() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void rebuildMenu();
    void reconsiderLoop();
    void showErrorIfAny();

    DiskEjectionController& controller_;
    AppOperationState& operations_;
    AppLibraryImageController& images_;
    Options options_;
    std::optional<std::string> externalPath_;
    QMenu* menu_ = nullptr;
    // What the menu holds now: it is built again only when that changes.
    std::optional<std::vector<DiskEjectionMenu::Entry>> menuEntries_;
    QTimer* loop_ = nullptr;
    std::shared_ptr<DiskEjectionController::DiskObservation> observation_;
    std::vector<uint64_t> volumeObservers_;
    uint64_t controllerObserver_ = 0;
    uint64_t operationsObserver_ = 0;
    bool showingAlert_ = false;
    std::shared_ptr<DiskEjectionControls*> alive_;
};

}  // namespace moorwick
