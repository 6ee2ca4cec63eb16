#pragma once
// The card that says which build runs, checks for a new version by hand,
// shows the state of a self-update download, and carries the links to the
// website, the documentation, the What's New pages, the boundary statement
// and the About window. Opening it never starts a check by itself.
#include "ui/settings/SettingsPageServices.hpp"

#include <QWidget>

#include <memory>
#include <optional>

class QPushButton;

namespace moorwick {

class AppUpdatePresentation;
class GitHubUpdateControls;
class GitHubUpdateStatus;
class ThemedLabel;

class UpdateSettingsSection : public QWidget {
public:
    // The status line of a finished check (translated).
    static std::string statusText(const UpdateCheckResult& result);
    // "Version x (y)", with "—" for a value the bundle lacks.
    static std::string versionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);

    UpdateSettingsSection(bool isEmbedded, const SettingsPageServices& services, QWidget* parent = nullptr);
    ~UpdateSettingsSection() override;

    bool isChecking() const { return checking_; }
    const std::optional<UpdateCheckResult>& result() const { return result_; }
    AppUpdatePresentation* presentation() const { return presentation_; }
    QPushButton* checkButton() const { return check_; }
    GitHubUpdateControls* downloadControls() const { return controls_; }
    // What the status block shows (none: the block is absent).
    std::optional<QString> statusShown() const;
    QString versionLabel() const;
    QWidget* links() const { return links_; }
    QPushButton* link(const QString& title) const;
    QWidget* shownSheet() const { return sheet_; }

    void startCheck();

private:
    void refresh();
    void presentSheet(QWidget* sheet);

    SettingsPageServices services_;
    uint64_t updaterObserver_ = 0;
    bool checking_ = false;
    uint64_t checkGeneration_ = 0;
    std::optional<UpdateCheckResult> result_;
    AppUpdatePresentation* presentation_;
    QWidget* sheet_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    ThemedLabel* version_;
    QPushButton* check_;
    GitHubUpdateControls* controls_;
    QWidget* statusDivider_;
    QWidget* statusBlock_;
    QWidget* checkingRow_;
    ThemedLabel* resultText_;
    GitHubUpdateStatus* updaterStatus_;
    QWidget* links_;
};

}  // namespace moorwick
