#pragma once
// The switch of the system notifications for finished or failed migrations,
// on the What's New page that introduces them: it stores the same setting
// the notification service reads, asks for the system's permission when it
// is turned on, and explains, with a way into the system settings, when the
// system does not let the program notify.
#include "tasks/MigrationNotificationService.hpp"
#include "ui/kit/EditorialText.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <memory>

class QPushButton;
class QFrame;

namespace moorwick {

class AppSwitch;
class ThemedLabel;

// What the card reads, stores and starts; empty members: the program's own.
struct NotificationToggleServices {
    UserDefaults* defaults = nullptr;                       // none: the standard user defaults
    MigrationNotificationService* notifications = nullptr;  // none: the shared service
    std::function<void()> openSystemSettings;               // none: the service's own way there
    BackgroundRunner run;                                   // none: a thread of its own
};

class WhatsNewNotificationToggleCard : public EditorialCard {
public:
    using Services = NotificationToggleServices;
    explicit WhatsNewNotificationToggleCard(Services services = {}, QWidget* parent = nullptr);
    ~WhatsNewNotificationToggleCard() override;

    // The stored switch: true when the value is absent or not a Boolean.
    bool isEnabled() const;
    void setEnabled(bool on);
    bool showsPermissionHint() const;
    AppSwitch* control() const { return switch_; }
    QPushButton* settingsButton() const { return settings_; }
    // Asks the service for the current permission and shows the answer.
    void refreshStatus();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();

    Services services_;
    AppSwitch* switch_;
    QFrame* divider_;
    QWidget* hint_;
    QPushButton* settings_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
