#pragma once
// The main window's sidebar: the screen tabs, the task center entry with its
// count, where relocated applications go (the storage target), and a footer
// with the settings entry and the appearance switch. Pages the program does
// not have are not offered.
#include "privileged/LaunchReadinessChecker.hpp"
#include "ui/main-window/MainNavigation.hpp"
#include "ui/sidebar/SidebarStorageModel.hpp"
#include "ui/sidebar/SidebarTargetSection.hpp"

#include <QAbstractButton>
#include <QWidget>

#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QLayout;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace moorwick {

class PermissionSettingsButton;
class SidebarStorageSection;

// One navigation button: symbol, caption, attention mark and count badge.
class SidebarTabButton : public QAbstractButton {
public:
    SidebarTabButton(const QString& title, const QString& glyph, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setBadgeCount(int count);
    int badgeCount() const { return badgeCount_; }
    void setNeedsAttention(bool attention);
    bool needsAttention() const { return attention_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString glyph_;
    bool selected_ = false;
    bool hovered_ = false;
    int badgeCount_ = 0;
    bool attention_ = false;
};

class MainSidebar : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        MainNavigation navigation;
        std::set<MainTab> availablePages{MainTab::apps};
        int unfinishedJobs = 0;
        bool jobsNeedAttention = false;
        std::optional<std::string> externalDrivePath;
        uint64_t recordsRevision = 0;
        std::string appearance = "system";
        std::optional<LaunchReadinessChecker::Item::Level> readinessLevel;
        std::string attentionText;
        bool blocksInteraction = false;
    };

    explicit MainSidebar(QWidget* parent = nullptr);
    MainSidebar(SidebarStorageModel::Sources storage, QWidget* parent = nullptr);
    MainSidebar(SidebarStorageModel::Sources storage, SidebarTargetSection::Services target, QWidget* parent = nullptr);
    void update(const Inputs& inputs);

    // The button of a primary tab (index into primaryNavigationTabs()), absent when its page is not offered.
    SidebarTabButton* tabButton(size_t index) const { return index < tabs_.size() ? tabs_[index] : nullptr; }
    SidebarTabButton* tasksButton() const { return tasks_; }
    QAbstractButton* settingsButton() const;
    QToolButton* appearanceButton() const { return appearance_; }
    QPushButton* chooseFolderButton() const { return target_->chooseButton(); }
    QLabel* targetTitle() const { return target_->titleLabel(); }
    QLabel* targetPath() const { return target_->pathLabel(); }
    SidebarTargetSection* targetSection() const { return target_; }
    SidebarStorageSection* storageSection() const { return storage_; }

signals:
    void tabPressed(int index);

    void tasksPressed();
    void settingsPressed();
    void chooseFolderPressed();
    // A library image became ready with this library folder.
    void imageReady(QString libraryFolder);
    // The user chose to use a plain folder instead of an image.
    void useDirectoryPressed(QString folder);
    void appearancePressed();

private:
    QLayout* buildNavigation();
    QLayout* buildFooter();
    void connectSignals();

    std::vector<SidebarTabButton*> tabs_;
    SidebarTabButton* tasks_ = nullptr;
    QWidget* tasksDivider_ = nullptr;
    PermissionSettingsButton* settings_ = nullptr;
    QToolButton* appearance_ = nullptr;
    SidebarTargetSection* target_ = nullptr;
    SidebarStorageSection* storage_ = nullptr;
};

}  // namespace moorwick
