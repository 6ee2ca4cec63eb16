#pragma once
// System notifications for finished jobs: one kind for a job that completed,
// another for a job that stopped and needs the user. Clicking one brings the
// program to the front and opens that job's details. The service knows the
// user's switch, asks the system for permission the first time one is due,
// builds the notification from the job and hands it to a deliverer.
#include "platform/defaults/UserDefaults.hpp"

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace moorwick {

class MigrationJob;

class MigrationNotificationService : public std::enable_shared_from_this<MigrationNotificationService> {
public:
    enum class AuthorizationStatus { notDetermined, authorized, denied, unavailable };
    enum class Outcome { completed, attention };
    struct Payload {
        std::string identifier;
        std::string jobID;
        std::string title;
        std::string body;
        Outcome outcome = Outcome::completed;
        bool operator==(const Payload&) const = default;
    };

    // Permission queries and delivery; the system's notification service, or a test double.
    class Delivering {
    public:
        virtual ~Delivering() = default;
        virtual AuthorizationStatus authorizationStatus() = 0;
        virtual bool requestAuthorization() = 0;
        // Throws moorwick::Error when the system refuses the notification.
        virtual void deliver(const Payload& payload) = 0;
    };

    static constexpr const char* enabledKey = "migrationSystemNotificationsEnabled";
    static constexpr const char* jobIDKey = "jobID";

    static MigrationNotificationService& shared();
    static std::shared_ptr<MigrationNotificationService> sharedPointer();

    // Without an open-job handler, a click activates the program and opens
    // the job in the shared task center. Build with std::make_shared: a
    // delivery in progress holds the service weakly.
    MigrationNotificationService(UserDefaults& defaults, std::shared_ptr<Delivering> deliverer,
                                 std::function<void(const std::string& jobID)> openJobHandler = {});

    bool isEnabled() const;
    AuthorizationStatus authorizationStatus() const;
    // Asks the deliverer on a thread of its own and publishes the answer.
    std::shared_future<void> refreshAuthorizationStatus();
    bool requestAuthorizationIfNeeded();

    // Starts the announcement of a finished job; nothing when none is due.
    std::optional<std::shared_future<void>> notify(const std::shared_ptr<MigrationJob>& job);
    // What a job's notification would carry; nothing when none is due.
    std::optional<Payload> payload(const MigrationJob& job) const;

    // The first non-blank line of a message, cut to 120 characters.
    static std::optional<std::string> summarizeDetail(const std::optional<std::string>& text);
    static void openSystemNotificationSettings();

    // A click on one of the program's notifications, with its user information.
    void didReceive(const std::map<std::string, std::string>& userInfo);
    // Makes this service receive the clicks of the system's notifications;
    // without a notification service, the status becomes unavailable.
    void installAsDelegate();

    // Brings the program and its main window to the front (the interface installs it).
    static void setApplicationActivator(std::function<void()> activator);

    static std::string caseName(AuthorizationStatus status);

private:
    void publish(AuthorizationStatus status);
    static void defaultOpenJob(const std::string& jobID);

    UserDefaults& defaults_;
    std::shared_ptr<Delivering> deliverer_;
    std::function<void(const std::string&)> openJobHandler_;
    mutable std::mutex mutex_;
    AuthorizationStatus authorizationStatus_ = AuthorizationStatus::notDetermined;
};

// The system's user notifications: the desktop's notification service.
class SystemMigrationNotificationDeliverer : public MigrationNotificationService::Delivering {
public:
    // The notification service may be used only by the program (as its main
    // declares) running from its application bundle.
    static bool canUseUserNotifications();

    // `canUse` replaces the bundle test (tests that talk to a real service).
    explicit SystemMigrationNotificationDeliverer(std::optional<bool> canUse = std::nullopt);

    MigrationNotificationService::AuthorizationStatus authorizationStatus() override;
    bool requestAuthorization() override;
    void deliver(const MigrationNotificationService::Payload& payload) override;

private:
    bool canUse() const;
    std::optional<bool> canUse_;
};

}  // namespace moorwick
