#pragma once
// The sections of the settings page's General tab below the readiness
// checklist and the program's icon: the two background agents with the
// progress and failure of bringing them in line, the task center's
// notification and clear-at-quit switches, and the entry to the
// search-exclusion sheet.
#include "ui/settings/SettingsPageServices.hpp"
#include "ui/settings/SettingsStore.hpp"

#include <QWidget>

class QPushButton;

namespace moorwick {

class AppSettingsGroup;
class AppSettingsRow;
class AppSettingsToggle;
class PermissionCheckButton;
class ReadinessCheckView;
class ThemedLabel;

class ReadinessSection : public QWidget {
public:
    ReadinessSection(std::shared_ptr<ReadinessCheckModel> model, const SettingsPageServices& services,
                     std::function<void()> refreshAppStoreInstall, QWidget* parent = nullptr);
    ~ReadinessSection() override;
    PermissionCheckButton* checkButton() const { return check_; }
    ReadinessCheckView* checklist() const { return checklist_; }

private:
    void refresh();
    std::shared_ptr<ReadinessCheckModel> model_;
    SettingsPageServices services_;
    uint64_t modelObserver_ = 0;
    uint64_t readinessObserver_ = 0;
    PermissionCheckButton* check_;
    ReadinessCheckView* checklist_;
};

class BackgroundAgentsSection : public QWidget {
public:
    BackgroundAgentsSection(SettingsStore& store, const SettingsPageServices& services, QWidget* parent = nullptr);
    ~BackgroundAgentsSection() override;
    AppSettingsToggle* diskMaintenance() const { return disk_; }
    AppSettingsToggle* updateGuardian() const { return guardian_; }
    bool showsProgress() const;
    // The problem row's texts while it shows (the failure, or the retry note).
    QString problemText() const;
    QPushButton* retryButton() const { return retry_; }
    void refresh();

private:
    SettingsStore& store_;
    SettingsPageServices services_;
    uint64_t syncObserver_ = 0;
    uint64_t stateObserver_ = 0;
    AppSettingsGroup* group_;
    AppSettingsToggle* disk_;
    AppSettingsToggle* guardian_;
    QWidget* progressDivider_;
    QWidget* progress_;
    QWidget* problemDivider_;
    QWidget* problem_;
    ThemedLabel* problemTitle_;
    ThemedLabel* problemDetail_;
    QPushButton* retry_;
};

class TaskCenterSection : public QWidget {
public:
    TaskCenterSection(SettingsStore& store, const SettingsPageServices& services, QWidget* parent = nullptr);
    AppSettingsToggle* notificationsSwitch() const { return notifications_; }
    AppSettingsToggle* clearOnQuitSwitch() const { return clear_; }
    bool showsPermissionHint() const;
    // The notification permission was read again (the page asks on appearance and activation).
    void refresh();

private:
    SettingsStore& store_;
    SettingsPageServices services_;
    AppSettingsToggle* notifications_;
    QWidget* hintDivider_;
    QWidget* hint_;
    AppSettingsToggle* clear_;
};

class SearchExclusionSection : public QWidget {
public:
    SearchExclusionSection(const SettingsPageServices& services, QWidget* parent = nullptr);
    ~SearchExclusionSection() override;
    QPushButton* checkButton() const { return check_; }
    QString detailText() const;
    void refresh();

private:
    SettingsPageServices services_;
    uint64_t stateObserver_ = 0;
    AppSettingsRow* row_;
    QPushButton* check_;
};

}  // namespace moorwick
