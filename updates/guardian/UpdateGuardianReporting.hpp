#pragma once
// The update guardian's section of the diagnostics package: whether it is
// switched on and ready, how many applications the update takeover watches,
// and how many receipts and pending rollbacks lie in the recovery folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class UserDefaults;

class UpdateGuardianReporting {
public:
    static constexpr const char* guardianEnabledKey = "applicationUpdateGuardianEnabled";

    struct Snapshot {
        bool enabled = false;
        bool ready = false;
        std::optional<int64_t> monitoredCount;
        int64_t receiptCount = 0;
        int64_t pendingRollbackCount = 0;
    };

    using ReadyPID = std::function<std::optional<int>()>;
    // The bundle identifiers the takeover watches; throws when its records cannot be read.
    using MonitoredIdentifiers = std::function<std::set<std::string>(const std::string& dataDirectory)>;

    static std::vector<std::string> diagnosticSection(const std::optional<Snapshot>& snapshot);
    static Snapshot collect(UserDefaults& defaults, const std::string& dataDirectory, const ReadyPID& readyPID);
    static std::pair<int64_t, int64_t> recoveryDirectoryCounts(const std::string& folder);
    static bool updateGuardianEnabled(UserDefaults& defaults);

    // The bundle identifiers the takeover watches, from the portal records of the data folder.
    static std::set<std::string> watchedApplications(const std::string& dataDirectory);
    // Replace how readiness and the watched applications are found (a test's
    // own); none installed: the running guardian's readiness and the takeover's records.
    static void installReadinessProbe(ReadyPID probe);
    static void installMonitoredIdentifiers(MonitoredIdentifiers provider);
    // Makes this the diagnostics package's update-guardian section.
    static void installDiagnosticSection();
};

}  // namespace moorwick
