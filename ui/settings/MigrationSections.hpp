#pragma once
// The sections of the settings page's Migration tab around the folder
// names: the migration behaviour (the two switches that allow moving App
// Store and iPhone or iPad applications, or from macOS 15.1 on the App Store
// installation section), and classic data-migration mode, which is turned
// on only through its risk acknowledgement and off at once.
#include "ui/settings/SettingsPageServices.hpp"
#include "ui/settings/SettingsStore.hpp"

#include <QDialog>
#include <QWidget>

class QCheckBox;
class QPushButton;

namespace moorwick {

class AppSettingsToggle;
class AppStoreExternalInstallSection;
class AppSwitch;
class WarningBanner;

// From macOS 15.1 on both kinds of application may always be moved.
bool allowsEveryAppStoreMigration(const system_facts::OSVersion& version);

class MigrationBehaviourSection : public QWidget {
public:
    MigrationBehaviourSection(SettingsStore& store, const SettingsPageServices& services, QWidget* parent = nullptr);
    // The App Store installation section (macOS 15.1 on), else none.
    AppStoreExternalInstallSection* appStoreSection() const { return appStore_; }
    AppSettingsToggle* appStoreSwitch() const { return appStoreSwitch_; }
    AppSettingsToggle* iosSwitch() const { return iosSwitch_; }
    bool showsBanner() const;
    void refresh();

private:
    SettingsStore& store_;
    AppStoreExternalInstallSection* appStore_ = nullptr;
    AppSettingsToggle* appStoreSwitch_ = nullptr;
    AppSettingsToggle* iosSwitch_ = nullptr;
    QWidget* bannerDivider_ = nullptr;
    QWidget* banner_ = nullptr;
};

class ClassicModeAcknowledgementSheet : public QDialog {
public:
    ClassicModeAcknowledgementSheet(std::function<void()> onConfirm, QWidget* parent = nullptr);
    QCheckBox* acknowledgement() const { return box_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    QCheckBox* box_;
    QPushButton* confirm_;
    QPushButton* cancel_;
};

class ClassicModeSection : public QWidget {
public:
    ClassicModeSection(SettingsStore& store, const SettingsPageServices& services, QWidget* parent = nullptr);
    AppSwitch* modeSwitch() const { return switch_; }
    QString descriptionText() const;
    bool showsBanner() const;
    // The acknowledgement while it is open.
    ClassicModeAcknowledgementSheet* acknowledgementSheet() const { return sheet_; }
    // Closes it without turning the mode on (an installation is about to start).
    void closeAcknowledgement();
    // The documentation page both link to.
    static std::string documentationURL();
    // The description by the running system's major version.
    static std::string description(int majorVersion);
    void refresh();

private:
    void askToTurnOn();
    SettingsStore& store_;
    SettingsPageServices services_;
    AppSwitch* switch_;
    class ThemedLabel* description_;
    QWidget* bannerDivider_;
    QWidget* banner_;
    ClassicModeAcknowledgementSheet* sheet_ = nullptr;
};

}  // namespace moorwick
