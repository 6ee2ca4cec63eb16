/*
 * Gathers the update guardian's state into a snapshot and prints it as a section of the diagnostic
 * report. Other code may install two hooks, one that finds the ready guardian's process and one
 * that lists the monitored applications; without them built-in sources are used. Both hooks are
 * shared by the whole process under one mutex. Each collection reads settings, hooks and the
 * recovery folder anew.
 */
#include "updates/guardian/UpdateGuardianReporting.hpp"

#include "platform/portable/FolderNames.hpp"
#include "core/diagnostics/DiagnosticSections.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "updates/guardian/UpdateRecoveryAgentInstaller.hpp"
#include "updates/shipit/ShipItUpdateRecovery.hpp"
#include "platform/portable/TextAffixes.hpp"


#include <mutex>

namespace moorwick {
namespace {

// Guards the two hooks below; it is held only while they are replaced or copied.
std::mutex hooksMutex;
UpdateGuardianReporting::ReadyPID readinessProbe;
UpdateGuardianReporting::MonitoredIdentifiers monitoredProvider;

using text_affix::endsWith;

}  // namespace

bool UpdateGuardianReporting::updateGuardianEnabled(UserDefaults& defaults) {
    return BackgroundAgentPreferences::updateGuardianEnabled(defaults);
}

std::set<std::string> UpdateGuardianReporting::watchedApplications(const std::string& dataDirectory) {
    auto configuration = ShipItUpdateRecovery::Configuration::standard(
        AppSearchRecordStore(dataDirectory + "/" + AppSearchRecordStore::fileName));
    return ShipItUpdateRecovery(std::move(configuration)).monitoredBundleIdentifiers();
}

// Installing an empty function removes the hook, and collect then asks the agent installer again.
void UpdateGuardianReporting::installReadinessProbe(ReadyPID probe) {
    std::lock_guard lock(hooksMutex);
    readinessProbe = std::move(probe);
}

void UpdateGuardianReporting::installMonitoredIdentifiers(MonitoredIdentifiers provider) {
    std::lock_guard lock(hooksMutex);
    monitoredProvider = std::move(provider);
}

void UpdateGuardianReporting::installDiagnosticSection() {
    // The section is collected each time the report asks for it, not once at installation.
    DiagnosticSections::installUpdateGuardianSection([] { return diagnosticSection(std::nullopt); });
}

std::vector<std::string> UpdateGuardianReporting::diagnosticSection(const std::optional<Snapshot>& snapshot) {
    // A given snapshot is printed as it is; without one the state comes from the standard settings
    // and the user's data folder.
    Snapshot s = snapshot ? *snapshot : collect(UserDefaults::standard(), user_paths::applicationSupport(), nullptr);
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    return {"update_guardian",
            "  enabled: " + flag(s.enabled),
            "  ready: " + flag(s.ready),
            "  monitored_count: " + (s.monitoredCount ? std::to_string(*s.monitoredCount) : std::string("unknown")),
            "  receipt_count: " + std::to_string(s.receiptCount),
            "  pending_rollback_count: " + std::to_string(s.pendingRollbackCount)};
}

UpdateGuardianReporting::Snapshot UpdateGuardianReporting::collect(UserDefaults& defaults, const std::string& dataDirectory,
                                                                   const ReadyPID& readyPID) {
    ReadyPID probe;
    MonitoredIdentifiers monitored;
    {
        // The hooks are copied under the lock and called after it is released, so a slow hook
        // blocks no one and a hook may install another without deadlock.
        std::lock_guard lock(hooksMutex);
        // A probe passed by the caller wins over the installed one.
        probe = readyPID ? readyPID : readinessProbe;
        monitored = monitoredProvider;
    }
    if (!probe) probe = [] { return std::optional<int>(UpdateRecoveryAgentInstaller::readyGuardianPID()); };
    if (!monitored) monitored = watchedApplications;
    Snapshot s;
    // Settings that cannot be read count as never set, as the guardian
    // itself reads them: the switch is on, and the counts still come.
    s.enabled = true;
    ignoreFailure([&] { s.enabled = updateGuardianEnabled(defaults); });
    // A disabled guardian is never reported as ready, and the probe is not even called then.
    s.ready = s.enabled && probe().has_value();
    // An unreadable record store leaves the count unknown.
    ignoreFailure<std::exception>([&] { s.monitoredCount = static_cast<int64_t>(monitored(dataDirectory).size()); });
    auto [receipts, rollbacks] = recoveryDirectoryCounts(dataDirectory + "/shipit-recovery");
    s.receiptCount = receipts;
    s.pendingRollbackCount = rollbacks;
    return s;
}

// Counts by file name alone, without opening the files. A folder that gives no listing counts as
// zero for both.
std::pair<int64_t, int64_t> UpdateGuardianReporting::recoveryDirectoryCounts(const std::string& folder) {
    auto names = folder_names::list(folder);
    if (!names) return {0, 0};
    int64_t receipts = 0;
    // A rollback and its intent share a key, so "a.rollback.json" and "a.rollback-intent.json"
    // count as one pending rollback. The 14 and 21 below are the lengths of the two endings.
    std::set<std::string> rollbackKeys;
    for (const auto& name : *names) {
        if (name.empty() || name[0] == '.') continue;
        // The rollback endings must be tested before the plain ".json" one, which they also
        // satisfy; otherwise they would count as receipts. Task files are left out of both counts.
        if (endsWith(name, ".rollback.json")) rollbackKeys.insert(name.substr(0, name.size() - 14));
        else if (endsWith(name, ".rollback-intent.json")) rollbackKeys.insert(name.substr(0, name.size() - 21));
        else if (endsWith(name, ".json") && !endsWith(name, ".task.json")) ++receipts;
    }
    return {receipts, static_cast<int64_t>(rollbackKeys.size())};
}

}  // namespace moorwick
