#pragma once
// The settings group that tells whether the App Store installs large
// applications on the drive the program uses, where moved App Store
// applications go, and the way to the App Store's own settings. It shows
// the state it is given and changes no setting itself.
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"

#include <QWidget>

class QPushButton;

namespace moorwick {

class ThemedLabel;

class AppStoreExternalInstallSection : public QWidget {
public:
    static constexpr const char* settingsAddress = "macappstores://settings";
    // Asks the workspace to open the App Store's settings; whether it did is not reported.
    static void openAppStoreSettings();
    // The detail text of a state (translated).
    static std::string detail(const AppStoreExternalInstallSettings::State& state);

    explicit AppStoreExternalInstallSection(AppStoreExternalInstallSettings& settings, QWidget* parent = nullptr);
    // The settings were refreshed: the group shows their state again.
    void refresh();
    QString detailText() const;
    bool showsBadge() const;
    QPushButton* openButton() const { return open_; }
    QString destinationText() const;

private:
    AppStoreExternalInstallSettings& settings_;
    QWidget* badge_;
    ThemedLabel* detail_;
    QPushButton* open_;
    QWidget* destinationDivider_;
    QWidget* destination_;
    ThemedLabel* destinationPath_;
};

}  // namespace moorwick
