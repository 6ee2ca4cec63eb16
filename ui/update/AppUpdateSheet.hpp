#pragma once
// The sheet of a found update: the new version, its release notes, and the
// updater's status with "later", the two download sources, cancel, and
// install with relaunch; after a failed download, the domestic download
// page. Its presentation binds the sheet to a view's found update and closes
// it, like every other update sheet, when the program is about to install.
#include "ui/update/UpdateViews.hpp"

#include <QDialog>
#include <QObject>

#include <functional>
#include <optional>

class QPushButton;

namespace moorwick {

class MarkdownTextView;

class AppUpdateSheet : public QDialog {
public:
    static constexpr int width = 500;
    static constexpr int height = 400;
    AppUpdateSheet(AppUpdateInfo update, UpdateViewServices services = {}, QWidget* parent = nullptr);
    ~AppUpdateSheet() override;
    const AppUpdateInfo& update() const { return update_; }
    MarkdownTextView* notes() const { return notes_; }
    GitHubUpdateControls* controls() const { return controls_; }
    GitHubUpdateStatus* status() const { return status_; }
    QPushButton* laterButton() const { return later_; }
    QPushButton* domesticDownload() const { return domestic_; }
    const UpdateViewServices& services() const { return services_; }

private:
    void refresh();
    AppUpdateInfo update_;
    UpdateViewServices services_;
    uint64_t observer_ = 0;
    MarkdownTextView* notes_;
    GitHubUpdateStatus* status_;
    GitHubUpdateControls* controls_;
    QPushButton* later_;
    QPushButton* domestic_;
};

// Runs `dismiss` each time the program announces that it is about to
// install a prepared update (on the interface thread; at once when the
// announcement is made there).
class AppUpdatePresentationDismissal : public QObject {
public:
    AppUpdatePresentationDismissal(QObject* owner, std::function<void()> dismiss);
    ~AppUpdatePresentationDismissal() override;

private:
    uint64_t token_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A view's found update shown in the update sheet while it is set; closing
// the sheet, or an announced installation, clears it. Another update of the
// same identity keeps the sheet; one of another identity replaces it.
class AppUpdatePresentation : public QObject {
public:
    AppUpdatePresentation(QWidget* host, UpdateViewServices services = {});
    ~AppUpdatePresentation() override;
    const std::optional<AppUpdateInfo>& update() const { return update_; }
    void setUpdate(std::optional<AppUpdateInfo> update);
    AppUpdateSheet* sheet() const { return sheet_; }
    // Called after the bound value changed by the sheet (closed, dismissed).
    std::function<void()> onChange;

private:
    void closeSheet();
    QWidget* host_;
    UpdateViewServices services_;
    std::optional<AppUpdateInfo> update_;
    AppUpdateSheet* sheet_ = nullptr;
};

}  // namespace moorwick
