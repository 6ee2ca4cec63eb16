#pragma once
// What the self-updater shows and is driven by once a newer version is
// known: a status line (its error, installing, downloading with progress,
// ready to install), the one-line error row, and the buttons that download
// from either source, cancel, discard, or install and relaunch. The views
// hold no state: every change of the updater or the busy state redraws them.
#include "ui/kit/ThemedLabel.hpp"
#include "updates/UpdateChecker.hpp"

#include <QLabel>
#include <QWidget>

#include <optional>

class QProgressBar;
class QPushButton;

namespace moorwick {

class AppOperationState;
class AppUpdateController;

// The updater and busy state the update views follow (the program's when not given).
struct UpdateViewServices {
    AppUpdateController* updater = nullptr;
    AppOperationState* operations = nullptr;
    UpdateViewServices completed() const;
};

class AppUpdateErrorRow : public ThemedLabel {
public:
    explicit AppUpdateErrorRow(const QString& message = QString(), QWidget* parent = nullptr);
    void setMessage(const QString& message);
    const QString& message() const { return message_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString message_;
};

class GitHubUpdateStatus : public QWidget {
public:
    explicit GitHubUpdateStatus(UpdateViewServices services = {}, QWidget* parent = nullptr);
    ~GitHubUpdateStatus() override;
    // What the line says (the error itself, or the translated state); empty when nothing shows.
    QString shownText() const;
    bool showsProgress() const;
    bool showsError() const;

private:
    void refresh();
    UpdateViewServices services_;
    uint64_t updaterObserver_ = 0;
    uint64_t operationsObserver_ = 0;
    AppUpdateErrorRow* error_;
    ThemedLabel* text_;
    QProgressBar* bar_;
};

class GitHubUpdateControls : public QWidget {
public:
    GitHubUpdateControls(std::optional<AppUpdateInfo> update, bool showsStatus, UpdateViewServices services = {},
                         QWidget* parent = nullptr);
    ~GitHubUpdateControls() override;
    // The buttons shown now, by their titles.
    QStringList buttonTitles() const;
    // The width of the widest pair of buttons it shows in any state: offering, downloading or ready.
    int widestSizeHint() const;
    QPushButton* button(const QString& title) const;
    GitHubUpdateStatus* status() const { return status_; }

private:
    void refresh();
    std::optional<AppUpdateInfo> update_;
    UpdateViewServices services_;
    uint64_t updaterObserver_ = 0;
    uint64_t operationsObserver_ = 0;
    GitHubUpdateStatus* status_ = nullptr;
    QPushButton* cancel_;
    QPushButton* github_;
    QPushButton* official_;
    QPushButton* install_;
};

}  // namespace moorwick
