#pragma once
// The settings page of the main window: three tabs, each a scrolling column
// of setting groups (general and readiness; migration and storage; logs and
// about). A page other than General is built the first time its tab is
// chosen and then kept, hidden, with its scroll position and state, until
// the page itself goes (leaving the settings tab). Showing the page changes
// no setting by itself.
#include "ui/settings/SettingsPageServices.hpp"
#include "ui/settings/SettingsStore.hpp"

#include <QWidget>

#include <map>
#include <memory>
#include <optional>

class QScrollArea;

namespace moorwick {

class BackgroundAgentsSection;
class ClassicModeSection;
class ExternalDirectoryNamingSettingsView;
class LogSettingsSection;
class MigrationBehaviourSection;
class ReadinessSection;
class SearchExclusionSection;
class SettingsTabButton;
class TaskCenterSection;
class UpdateSettingsSection;

class AppStoreSettingsView : public QWidget {
    Q_OBJECT
public:
    enum class SettingsTab { general, migration, logsAndAbout };
    static const char* rawValue(SettingsTab tab);
    static const char* title(SettingsTab tab);

    explicit AppStoreSettingsView(SettingsPageServices services = {},
                                  std::optional<SettingsTab> initialTab = std::nullopt, QWidget* parent = nullptr);
    ~AppStoreSettingsView() override;

    SettingsTab selectedTab() const { return selected_; }
    void selectTab(SettingsTab tab);
    // The page of a tab while it is built.
    QWidget* page(SettingsTab tab) const;
    QScrollArea* scrollArea(SettingsTab tab) const;
    SettingsTabButton* tabButton(SettingsTab tab) const { return buttons_.at(tab); }
    // The pointer entering and leaving a tab button, in reported order.
    void pointerEntered(SettingsTab tab);
    void pointerLeft(SettingsTab tab);
    std::optional<SettingsTab> hoveredTab() const { return hovered_; }
    SettingsStore& store() { return *store_; }
    ReadinessCheckModel& readiness() { return *readiness_; }

    ReadinessSection* readinessSection() const { return readinessSection_; }
    BackgroundAgentsSection* backgroundAgents() const { return agents_; }
    TaskCenterSection* taskCenter() const { return taskCenter_; }
    SearchExclusionSection* searchExclusion() const { return searchExclusion_; }
    MigrationBehaviourSection* migrationSection() const { return migration_; }
    ExternalDirectoryNamingSettingsView* folderNaming() const { return naming_; }
    ClassicModeSection* classicMode() const { return classic_; }
    UpdateSettingsSection* updateSection() const { return update_; }
    LogSettingsSection* logSection() const { return log_; }

    // The reactions to the page coming on screen and the program becoming
    // active: the App Store state, the log's state and the notification
    // permission are read again.
    void refreshOnAppearance();
    void refreshAppStoreInstall();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* tabBar();
    QWidget* buildPage(SettingsTab tab);
    QWidget* scrollPage(SettingsTab tab, QWidget* content);
    void refreshTabs();
    void settingChanged(const QString& key);
    void refreshNotificationStatus();

    SettingsPageServices services_;
    std::unique_ptr<SettingsStore> store_;
    std::shared_ptr<ReadinessCheckModel> readiness_;
    SettingsTab selected_;
    std::optional<SettingsTab> hovered_;
    std::map<SettingsTab, SettingsTabButton*> buttons_;
    std::map<SettingsTab, QWidget*> pages_;
    QWidget* pageArea_ = nullptr;
    uint64_t readinessObserver_ = 0;
    bool appeared_ = false;
    std::string externalDrivePath_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    ReadinessSection* readinessSection_ = nullptr;
    BackgroundAgentsSection* agents_ = nullptr;
    TaskCenterSection* taskCenter_ = nullptr;
    SearchExclusionSection* searchExclusion_ = nullptr;
    MigrationBehaviourSection* migration_ = nullptr;
    ExternalDirectoryNamingSettingsView* naming_ = nullptr;
    ClassicModeSection* classic_ = nullptr;
    UpdateSettingsSection* update_ = nullptr;
    LogSettingsSection* log_ = nullptr;
};

}  // namespace moorwick
