/*
 * Carries out the system side of a ShipIt recovery: checking code signatures, finding and quitting
 * processes, stopping the launchd job, refreshing a stub portal and clearing ShipIt's preferences.
 * Actions::standard puts these functions into the table through which ShipItUpdateRecovery calls
 * them. They keep no state between calls, so each one looks at the system afresh and a caller has
 * to ask again after a quit or a stop. Refusals and failures are thrown; activity and
 * installerJobObstacle also return findings for their callers to judge.
 */
#include "updates/shipit/ShipItSystemActions.hpp"

#include "apps/relocation/AppMigrationService.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "platform/codesigning/CodeRequirement.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "platform/workspace/Workspace.hpp"
#include "signing/SignatureInspector.hpp"
#include "tasks/MigrationApplicationState.hpp"
#include "updates/shipit/ShipItRecoverySupport.hpp"

#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace moorwick {

using namespace shipit_support;
using Activity = ShipItUpdateRecovery::Activity;
using RollbackError = ShipItUpdateRecovery::RollbackError;

namespace {

constexpr const char* pgrep = "/usr/bin/pgrep";
constexpr const char* launchctl = "/bin/launchctl";

std::string trimmedSpacesAndTabs(const std::string& line) {
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = line.find_last_not_of(" \t");
    return line.substr(begin, end - begin + 1);
}

// launchd's lines may end in any newline character, not only a line feed.
std::vector<std::string> launchctlLines(const std::string& text) {
    // Indentation is stripped as well, so installerJobObstacle can compare whole lines without
    // regard to how deeply launchctl nests them.
    std::vector<std::string> out;
    for (const auto& line : whitespace::lines(text)) out.push_back(trimmedSpacesAndTabs(line));
    return out;
}

ShellCommandResult runLaunchctl(const std::vector<std::string>& arguments) {
    ProcessCommandRunner::CancellationState cancellation;
    // The limit is a point in time, five seconds from now on the uptime clock, so changes to the
    // wall clock do not stretch or shorten it.
    return ProcessCommandRunner::execute(launchctl, arguments, std::nullopt, systemUptime() + 5.0, cancellation, 65536);
}

// An ownership record of ShipIt: a keyed archive whose objects name the bundle it installs into.
bool archiveNamesTarget(const plist::Value& value, const std::string& target) {
    const plist::Data* data = value.dataValue();
    if (!data) return false;
    plist::Value archive = plist::Value::parse(std::string(data->begin(), data->end()));
    // Data that is not a keyed archive counts as naming no target, and clear then refuses to
    // delete the entry.
    if (!archive.isDictionary() || archive.string("$archiver") != std::optional<std::string>("NSKeyedArchiver"))
        return false;
    const plist::Value* objects = archive.find("$objects");
    if (!objects || !objects->isArray()) return false;
    // The object table is searched flat, without following the archive's references: one file URL
    // that leads to the target is enough, and other strings are skipped.
    for (const auto& object : *objects->arrayValue()) {
        const std::string* text = object.stringValue();
        if (!text || !hasPrefix(*text, "file://")) continue;
        auto path = file_url_text::toPath(*text);
        if (path && standardized(*path) == standardized(target)) return true;
    }
    return false;
}

}  // namespace

namespace shipit_actions {

// Checks run from cheap to costly: identifier, the bundle's own version data, file type, then the
// signature. Returning normally is the only sign of success.
void validateApplication(const std::string& application, const std::string& identifier) {
    // The identifier is placed between quotes in the requirement text below, so it has to be well
    // formed before that text is built.
    if (!ShipItUpdateRecovery::validIdentifier(identifier)) throw corruptFile();
    SignatureAppVersion version = SignatureAppVersion::read(application);
    if (version.bundleIdentifier != identifier) throw corruptFile();
    // lstat does not follow a link, so a symbolic link to a valid application is refused here as
    // not being a directory.
    struct stat st {};
    if (::lstat(application.c_str(), &st) != 0) throw lastPosixError(application);
    if (!S_ISDIR(st.st_mode)) throw corruptFile();
    // A Developer ID Application certificate under the platform's anchor, for exactly this identifier.
    const std::string requirementText =
        "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and identifier \"" +
        identifier + "\"";
    std::optional<codesigning::StaticCode> code;
    auto requirement = codesigning::CodeRequirement::parse(requirementText);
    if (codesigning::StaticCode::create(application, code) != codesigning::status::ok || !code || !requirement)
        throw corruptFile();
    // Covers each architecture slice and the nested code too; otherwise a damaged helper or an
    // unused slice could go unnoticed.
    const uint32_t flags = codesigning::StaticCode::checkAllArchitectures | codesigning::StaticCode::checkNestedCode |
                           codesigning::StaticCode::strictValidate;
    auto validity = code->checkValidity(flags, &*requirement);
    if (validity.status != codesigning::status::ok) throw osStatus(validity.status);
}

// Looks for a process named exactly ShipIt under this user, whichever application it serves, so an
// update of another application also counts as updaterRunning. That answer takes precedence over a
// running application.
Activity activity(const std::string& identifier, const std::string& target) {
    ProcessCommandRunner runner;
    ShellCommandResult result = runner.run(pgrep, {"-u", std::to_string(::getuid()), "-x", "ShipIt"}, 5.0);
    // pgrep exits with 0 for a match and 1 for none. Any other status or a timeout leaves the
    // question open and must not pass for idle.
    if (result.timedOut || result.runningProcess || (result.status != 0 && result.status != 1)) throw runtimeMismatch();
    if (result.status == 0) return Activity::updaterRunning;
    return MigrationApplicationState::isRunning(target, identifier) ? Activity::applicationRunning : Activity::idle;
}

void refreshPortal(const AppSearchRecord& record) {
    const std::string local = standardized(record.localPath);
    const std::string external = standardized(record.externalPath);
    bool leadsThere = false;
    for (const auto& entry : AppPortalMaintenance::entries(local))
        if (standardized(entry.externalPath) == external) leadsThere = true;
    // The portal now leads somewhere else or is gone, so there is nothing of this record to
    // refresh, and that is not an error.
    if (!leadsThere) return;
    auto info = plist::Value::tryReadFile(local + "/Contents/Info.plist");
    if (!info || !info->isDictionary() || info->string("CFBundleExecutable") != std::optional<std::string>("launcher"))
        return;  // not a stub portal: a link or a folder portal follows the copy by itself

    // The coordinator is entered before the OperationLock is tried, and on success they are given
    // up in reverse order.
    auto& coordinator = AppMigrationService::mutationCoordinator();
    try {
        coordinator.beginSynchronously();
    } catch (const Error&) {
        throw writeUnknown();
    }
    bool refreshed = false;
    try {
        OperationLock lock;
        if (!lock.tryAcquire()) {
            coordinator.end();
            throw writeUnknown();
        }
        try {
            refreshed = AppMigrationService().refreshExistingStubPortal(local, external, true);
        } catch (...) {
            lock.release();
            throw;
        }
        lock.release();
    } catch (const std::exception& e) {
        // Cancellation keeps its own type so that callers can tell it from a failure; other
        // exceptions caught here are reported as writeUnknown.
        if (CancellationError::matches(e)) {
            coordinator.end();
            throw;
        }
        coordinator.end();
        throw writeUnknown();
    }
    coordinator.end();
    if (!refreshed) throw writeUnknown();
}

void launchApplication(const std::string& application) { workspace::openApplication(application, {}, {}); }

// Takes the designated requirement from the old application's signature and tests the new
// application against it. An old application without a developer identity gives nothing to compare
// with and is refused.
void requireSameDeveloper(const std::string& oldApplication, const std::string& newApplication) {
    auto inspection = signing::SignatureInspector::inspect(oldApplication);
    if (!inspection.developerIdentity) throw corruptFile();
    auto requirement = codesigning::CodeRequirement::parse(inspection.developerIdentity->designatedRequirement);
    if (!requirement) throw signing::SignatureInspector::securityError(codesigning::status::requirementInvalid, newApplication);
    std::optional<codesigning::StaticCode> code;
    auto status = codesigning::StaticCode::create(newApplication, code);
    if (status != codesigning::status::ok || !code) throw signing::SignatureInspector::securityError(status, newApplication);
    auto validity = code->checkValidity(codesigning::StaticCode::checkAllArchitectures, &*requirement);
    if (validity.status != codesigning::status::ok) throw osStatus(validity.status);
}

// Asks the matching processes to quit and waits up to ten seconds for them. It returns nothing
// about the outcome, so the caller has to check with busy. If no process was asked, it returns at
// once.
void requestQuit(const std::string& identifier, const std::string& target) {
    using Key = std::tuple<int32_t, uint64_t, uint64_t>;
    std::vector<Key> asked;
    const std::string wanted = standardized(target);
    for (const auto& application : workspace::runningApplications()) {
        if (!application.bundleIdentifier || *application.bundleIdentifier != identifier) continue;
        if (application.bundlePath.empty() || standardized(application.bundlePath) != wanted) continue;
        // An ordinary quit request; an application that ignores it stays.
        if (workspace::terminate(application) == 0)
            asked.emplace_back(application.processID, application.startSeconds, application.startMicroseconds);
    }
    const double began = systemUptime();
    for (;;) {
        std::set<Key> running;
        for (const auto& application : workspace::runningApplications())
            running.emplace(application.processID, application.startSeconds, application.startMicroseconds);
        bool anyLeft = false;
        for (const auto& key : asked) anyLeft |= running.count(key) > 0;
        if (!anyLeft || systemUptime() - began >= 10.0) return;
        if (TaskContext::isTaskCancelled()) return;
        try {
            TaskContext::sleep(0.2);
        } catch (const CancellationError&) {
            return;  // the caller asks `busy` afterwards; a cancelled wait reports nothing
        }
    }
}

// Reads the text of launchctl print. The job has to list the state path as a whole line in its
// first arguments block, otherwise the result is changed. With that met, a line such as "pid =
// 812" gives busy, and without one the result is empty and the job may be stopped.
std::optional<RollbackError::Case> installerJobObstacle(const std::string& printed, const std::string& statePath) {
    const auto all = launchctlLines(printed);
    bool inArguments = false, sawArguments = false, namesState = false;
    for (const auto& line : all) {
        if (!sawArguments && line == "arguments = {") {
            inArguments = sawArguments = true;
            continue;
        }
        if (inArguments) {
            if (line == "}") {
                inArguments = false;
                continue;
            }
            if (line == statePath) namesState = true;
        }
    }
    if (!sawArguments || !namesState) return RollbackError::Case::changed;
    for (const auto& line : all)
        if (hasPrefix(line, "pid = ")) return RollbackError::Case::busy;  // never boot out a running installer
    return std::nullopt;
}

void stopInstallerJob(const ShipItUpdateRecovery::Candidate& candidate) {
    // For user 501 and com.example.editor this gives gui/501/com.example.editor.ShipIt, the job in
    // that user's login session.
    const std::string target =
        "gui/" + std::to_string(::getuid()) + "/" + candidate.request.bundleIdentifier + ".ShipIt";
    ShellCommandResult printed = runLaunchctl({"print", target});
    if (printed.timedOut) throw RollbackError(RollbackError::Case::busy);
    if (printed.status == 113) return;  // no such job
    // A truncated listing might lack the pid line, and a running installer would then look
    // stopped.
    if (printed.status != 0 || printed.outputWasTruncated) throw RollbackError(RollbackError::Case::busy);
    if (auto obstacle = installerJobObstacle(printed.stdoutText(), standardized(candidate.statePath)))
        throw RollbackError(*obstacle);
    ShellCommandResult bootout = runLaunchctl({"bootout", target});
    // Status 113 is accepted here as well: the job may have ended by itself after it was printed.
    if (bootout.timedOut || (bootout.status != 0 && bootout.status != 113)) throw RollbackError(RollbackError::Case::busy);
}

}  // namespace shipit_actions

namespace ShipItInstallerState {

void clear(const ShipItUpdateRecovery::Candidate& candidate, const std::optional<std::string>& domain) {
    // The state file must still hold exactly the request this candidate was read from. If another
    // request has replaced it, the preferences may belong to that one and stay untouched.
    if (SignatureRecordFile::read(candidate.statePath, 268435456, false) != candidate.requestBytes) throw readUnknown();
    ApplicationPreferences preferences =
        ApplicationPreferences::currentHost(domain ? *domain : candidate.request.bundleIdentifier + ".ShipIt");
    // A missing ownership entry is fine. One that is present must name this candidate's target
    // before anything is deleted.
    if (auto owned = preferences.copyValue(ownedBundleKey)) {
        if (!owned->isData()) throw corruptFile();
        if (!archiveNamesTarget(*owned, candidate.request.targetPath())) throw corruptFile();
    }
    preferences.setValue(ownedBundleKey, std::nullopt);
    preferences.setValue(installationAttemptsKey, std::nullopt);
    if (preferences.synchronize()) throw writeUnknown();
    // Read back after synchronizing, so success means both entries are really gone.
    if (preferences.copyValue(ownedBundleKey) || preferences.copyValue(installationAttemptsKey)) throw writeUnknown();
}

}  // namespace ShipItInstallerState

ShipItUpdateRecovery::Actions ShipItUpdateRecovery::Actions::standard() {
    Actions a;
    a.validate = shipit_actions::validateApplication;
    a.busy = shipit_actions::activity;
    a.refresh = shipit_actions::refreshPortal;
    a.launch = shipit_actions::launchApplication;
    a.sameDeveloper = shipit_actions::requireSameDeveloper;
    a.quit = shipit_actions::requestQuit;
    // Wrapped in a lambda so that clear uses its default domain, the bundle identifier followed by
    // .ShipIt.
    a.clearInstallerState = [](const Candidate& c) { ShipItInstallerState::clear(c); };
    a.stopInstaller = shipit_actions::stopInstallerJob;
    return a;
}

}  // namespace moorwick
