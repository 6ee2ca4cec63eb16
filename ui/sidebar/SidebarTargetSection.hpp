#pragma once
// The upper part of the sidebar's storage side: where relocated applications
// go. Without a target, a button to choose a folder (and the library image
// controls in the heading); with one, its name (the image's name when the
// folder is the library of the library image), the eject control and the
// image controls beside it, and the folder's path, which can be copied.
#include "ui/sidebar/AppLibraryImageControls.hpp"
#include "ui/sidebar/DiskEjectionControls.hpp"

#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace moorwick {

class SidebarTargetSection : public QWidget {
    Q_OBJECT
public:
    struct Services {
        AppLibraryImageController* images = nullptr;  // the shared controllers and busy state when absent
        DiskEjectionController* ejection = nullptr;
        AppOperationState* operations = nullptr;
        AppLibraryImageControls::Options imageOptions;  // the callbacks are the section's own
        DiskEjectionControls::Options ejectionOptions;
    };

    explicit SidebarTargetSection(Services services, QWidget* parent = nullptr);

    void setDirectory(const std::optional<std::string>& directory);
    const std::optional<std::string>& directory() const { return directory_; }

    QPushButton* chooseButton() const { return choose_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* pathLabel() const { return path_; }
    DiskEjectionControls* ejectControls() const { return eject_; }
    // The image controls in the heading (no target) and beside the target.
    AppLibraryImageControls* headerImageControls() const { return headerImages_; }
    AppLibraryImageControls* targetImageControls() const { return targetImages_; }

signals:
    void chooseRequested();
    void imageReady(QString libraryFolder);
    void useDirectoryRequested(QString folder);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void elide();
    AppLibraryImageControls* imageControls(bool hasLocation, QWidget* parent);

    Services services_;
    std::optional<std::string> directory_;
    QPushButton* choose_ = nullptr;
    QWidget* chosen_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* path_ = nullptr;
    DiskEjectionControls* eject_ = nullptr;
    AppLibraryImageControls* headerImages_ = nullptr;
    AppLibraryImageControls* targetImages_ = nullptr;
};

}  // namespace moorwick
