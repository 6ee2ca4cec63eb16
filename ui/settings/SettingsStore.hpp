#pragma once
// The stored settings the settings page binds, read and written through the
// program's user defaults with their defaults, and announced inside the page
// when one of them is changed there, so that every view bound to the same
// key follows at once and the page can react.
#include <QObject>

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

class UserDefaults;

namespace settings_keys {
inline constexpr const char* clearCompletedTasksOnExit = "clearCompletedMigrationTasksOnExit";
inline constexpr const char* migrationNotificationsEnabled = "migrationSystemNotificationsEnabled";
inline constexpr const char* allowAppStoreMigration = "allowAppStoreMigration";
inline constexpr const char* allowIOSAppMigration = "allowIOSAppMigration";
inline constexpr const char* isLoggingEnabled = "LogEnabled";
inline constexpr const char* maxLogSize = "MaxLogSizeBytes";
inline constexpr const char* maxLogSizeDefaultVersion = "MaxLogSizeDefaultVersion";
inline constexpr const char* autoResignPolicyError = "autoResignSystemPolicyError";
inline constexpr const char* classicDataMigrationEnabled = "classicDataMigrationEnabled";
inline constexpr const char* diskMaintenanceEnabled = "diskMaintenanceAgentEnabled";
inline constexpr const char* updateGuardianEnabled = "applicationUpdateGuardianEnabled";
inline constexpr const char* externalDrivePath = "ExternalDrivePath";
}  // namespace settings_keys

class SettingsStore : public QObject {
    Q_OBJECT
public:
    explicit SettingsStore(UserDefaults& defaults, QObject* parent = nullptr);
    UserDefaults& defaults() const { return defaults_; }

    // A value that cannot be read counts as its default; a write that fails
    // is announced as no change (the page shows what is stored).
    bool flag(const char* key) const;
    void setFlag(const char* key, bool value);
    int64_t integer(const char* key) const;
    void setInteger(const char* key, int64_t value);
    std::string text(const char* key) const;
    // Another part of the program may have written a key: announce it.
    void announce(const char* key);

    static bool defaultFlag(const std::string& key);
    static int64_t defaultInteger(const std::string& key);

signals:
    void changed(const QString& key);

private:
    UserDefaults& defaults_;
};

}  // namespace moorwick
