#include "privileged/LegacyPermissionResetter.hpp"

#include "agents/ContainerMountAgentInstaller.hpp"
#include "core/diagnostics/MainBundleInfo.hpp"
#include "core/elevation/AdministratorAuthorization.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "core/shared/AppInstallationLocationFailure.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <unistd.h>

namespace moorwick {
namespace {

using Kind = LegacyPermissionResetter::PermissionKind;

constexpr std::pair<Kind, const char*> kinds[] = {{Kind::appManagement, "appManagement"},
                                                  {Kind::fullDiskAccess, "fullDiskAccess"}};

// Runs with the name "moorwick-tcc-reset": the parent's process id, the
// bundle to relaunch (may be empty), the bundle identifier, then the services.
// It survives the end of the process that started it; when the reset ended
// that process, it starts the program again.
constexpr const char* resetScript =
    "trap '' HUP PIPE\n"
    "parent_pid=\"$1\"\n"
    "bundle_path=\"$2\"\n"
    "bundle_id=\"$3\"\n"
    "shift 3\n"
    "for service in \"$@\"; do\n"
    "  if /usr/bin/tccutil reset \"$service\" \"$bundle_id\" >/dev/null 2>&1; then\n"
    "    printf '%s=1\\n' \"$service\" 2>/dev/null || true\n"
    "  else\n"
    "    printf '%s=0\\n' \"$service\" 2>/dev/null || true\n"
    "  fi\n"
    "done\n"
    "if [ -n \"$bundle_path\" ] && ! /bin/kill -0 \"$parent_pid\" 2>/dev/null; then\n"
    "  /usr/bin/open -n \"$bundle_path\" >/dev/null 2>&1 || true\n"
    "fi\n"
    "exit 0\n";

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

std::vector<std::string> services(const std::vector<Kind>& list) {
    std::vector<std::string> out;
    for (auto k : list) out.push_back(LegacyPermissionResetter::serviceName(k));
    return out;
}

std::vector<std::string> rawValues(const std::vector<Kind>& list) {
    std::vector<std::string> out;
    for (auto k : list) out.push_back(LegacyPermissionResetter::rawValue(k));
    return out;
}

bool contains(const std::vector<Kind>& list, Kind kind) { return std::find(list.begin(), list.end(), kind) != list.end(); }

std::string trimmedBlanks(const std::string& s) {
    auto start = s.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

}  // namespace

const char* LegacyPermissionResetter::rawValue(PermissionKind kind) {
    for (const auto& [k, raw] : kinds)
        if (k == kind) return raw;
    return "appManagement";
}

std::optional<LegacyPermissionResetter::PermissionKind> LegacyPermissionResetter::permissionKindFromRawValue(
    const std::string& raw) {
    for (const auto& [k, text] : kinds)
        if (raw == text) return k;
    return std::nullopt;
}

const char* LegacyPermissionResetter::serviceName(PermissionKind kind) {
    return kind == PermissionKind::fullDiskAccess ? "SystemPolicyAllFiles" : "SystemPolicyAppBundles";
}

std::string LegacyPermissionResetter::ResetPrompt::encoded() const {
    nlohmann::json j = {{"permissions", rawValues(permissions)},
                        {"resetSucceeded", rawValues(resetSucceeded)},
                        {"signingIdentity", signingIdentity}};
    return j.dump();
}

std::optional<LegacyPermissionResetter::ResetPrompt> LegacyPermissionResetter::ResetPrompt::decode(
    const std::string& bytes) {
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto list = [&](const char* key) -> std::optional<std::vector<PermissionKind>> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_array()) return std::nullopt;
        std::vector<PermissionKind> out;
        for (const auto& e : *it) {
            if (!e.is_string()) return std::nullopt;
            auto kind = permissionKindFromRawValue(e.get<std::string>());
            if (!kind) return std::nullopt;
            out.push_back(*kind);
        }
        return out;
    };
    auto permissions = list("permissions");
    auto succeeded = list("resetSucceeded");
    auto identity = j.find("signingIdentity");
    if (!permissions || !succeeded || identity == j.end() || !identity->is_string()) return std::nullopt;
    return ResetPrompt{*permissions, *succeeded, identity->get<std::string>()};
}

LegacyPermissionResetter::Store LegacyPermissionResetter::Store::over(UserDefaults& defaults) {
    Store s;
    s.readHandledIdentity = [&defaults] { return defaults.string(handledIdentityKey); };
    s.writeHandledIdentity = [&defaults](const std::optional<std::string>& identity) {
        if (identity) defaults.set(handledIdentityKey, *identity);
        else defaults.remove(handledIdentityKey);
    };
    s.readPendingPrompt = [&defaults]() -> std::optional<ResetPrompt> {
        auto value = defaults.object(pendingPromptKey);
        if (!value || !value->dataValue()) return std::nullopt;
        const auto& data = *value->dataValue();
        return ResetPrompt::decode(std::string(data.begin(), data.end()));
    };
    s.writePendingPrompt = [&defaults](const std::optional<ResetPrompt>& prompt) {
        if (!prompt) {
            defaults.remove(pendingPromptKey);
            return;
        }
        const std::string bytes = prompt->encoded();
        defaults.set(pendingPromptKey, plist::Data(bytes.begin(), bytes.end()));
    };
    return s;
}

LegacyPermissionResetter::Store LegacyPermissionResetter::Store::standard() { return over(UserDefaults::standard()); }

LegacyPermissionResetter::Dependencies LegacyPermissionResetter::Dependencies::live() {
    Dependencies d;
    d.hasCompletedWelcome = [] { return UserDefaults::standard().boolean("welcomeCompleted").value_or(false); };
    d.isAllowedLocation = [] {
        auto bundle = currentBundlePath();
        if (!bundle) return false;
        return LaunchAgentTools::isInApplicationsFolder(path_components::resolvingExistingSymlinks(*bundle),
                                                                    path_components::resolvingExistingSymlinks(user_paths::home()));
    };
    d.bundleIdentifier = [] { return main_bundle::identifier(); };
    d.bundlePath = [] {
        return volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(main_bundle::path()));
    };
    d.signingIdentity = [] { return currentSigningIdentity(main_bundle::path()); };
    d.fullDiskAccessState = [] {
        return LaunchReadinessChecker::fullDiskAccessState(LaunchReadinessChecker::defaultCandidatePaths(),
                                                           &LaunchReadinessChecker::defaultOpenProbe);
    };
    d.appManagementState = [] { return AppManagementPermission::currentState(); };
    d.resetTCC = [](const std::vector<std::string>& services, const std::string& bundleID,
                    const std::optional<std::string>& relaunch) {
        ProcessCommandRunner runner;
        return runNonPrivilegedReset(services, bundleID, relaunch, runner);
    };
    d.resetTCCWithAdministrator = &runAdministratorReset;
    d.store = Store::standard();
    return d;
}

LegacyPermissionResetter& LegacyPermissionResetter::shared() {
    static LegacyPermissionResetter* instance = new LegacyPermissionResetter();
    return *instance;
}

LegacyPermissionResetter::LegacyPermissionResetter(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

std::vector<LegacyPermissionResetter::PermissionKind> LegacyPermissionResetter::missingPermissions(
    const std::vector<PermissionKind>& limitedTo) const {
    std::vector<PermissionKind> missing;
    if (contains(limitedTo, PermissionKind::appManagement) &&
        dependencies_.appManagementState() != AppManagementPermission::State::granted)
        missing.push_back(PermissionKind::appManagement);
    if (contains(limitedTo, PermissionKind::fullDiskAccess) &&
        dependencies_.fullDiskAccessState() == LaunchReadinessChecker::FullDiskAccessState::denied)
        missing.push_back(PermissionKind::fullDiskAccess);
    return missing;
}

std::optional<LegacyPermissionResetter::ResetPrompt> LegacyPermissionResetter::evaluateAndResetOnLaunchIfNeeded() {
    auto& store = dependencies_.store;
    auto& logger = AppLogger::shared();
    if (auto pending = store.readPendingPrompt()) {
        // Shown at most once: a relaunch after the reset continues the guidance.
        store.writePendingPrompt(std::nullopt);
        auto missing = missingPermissions(pending->permissions);
        if (missing.empty()) return std::nullopt;
        logger.logContext("检测到重启前待展示的旧权限清理提示，继续引导授权",
                          {{"permissions", joined(rawValues(missing))}, {"signing_identity", pending->signingIdentity}},
                          LogLevel::info);
        std::vector<PermissionKind> succeeded;
        for (auto k : pending->resetSucceeded)
            if (contains(missing, k)) succeeded.push_back(k);
        return ResetPrompt{missing, succeeded, pending->signingIdentity};
    }
    if (!dependencies_.hasCompletedWelcome()) return std::nullopt;
    auto identifier = dependencies_.bundleIdentifier();
    if (!identifier || *identifier != bundleIdentifierToReset) return std::nullopt;
    if (!dependencies_.isAllowedLocation()) return std::nullopt;
    auto identity = dependencies_.signingIdentity();
    if (!identity || identity->empty()) return std::nullopt;
    if (store.readHandledIdentity() == identity) return std::nullopt;

    auto missing = missingPermissions({PermissionKind::appManagement, PermissionKind::fullDiskAccess});
    // Recorded first, so the same identity is never examined again.
    store.writeHandledIdentity(*identity);
    if (missing.empty()) return std::nullopt;
    store.writePendingPrompt(ResetPrompt{missing, missing, *identity});
    auto results = dependencies_.resetTCC(services(missing), bundleIdentifierToReset, dependencies_.bundlePath());
    store.writePendingPrompt(std::nullopt);
    std::vector<PermissionKind> succeeded;
    for (auto k : missing)
        if (auto it = results.find(serviceName(k)); it != results.end() && it->second) succeeded.push_back(k);
    logger.logContext("签名变更后已自动执行旧版权限记录清理",
                      {{"signing_identity", *identity},
                       {"missing", joined(services(missing))},
                       {"reset_succeeded", joined(services(succeeded))}},
                      LogLevel::info);
    return ResetPrompt{missing, succeeded, *identity};
}

LegacyPermissionResetter::ManualResetOutcome LegacyPermissionResetter::resetManually(
    const std::vector<PermissionKind>& permissions) {
    if (!dependencies_.isAllowedLocation()) throw AppInstallationLocationFailure();
    auto identifier = dependencies_.bundleIdentifier();
    if (!identifier || *identifier != bundleIdentifierToReset) return {};
    ManualResetOutcome outcome;
    for (auto k : {PermissionKind::appManagement, PermissionKind::fullDiskAccess})
        if (contains(permissions, k)) outcome.attempted.push_back(k);
    if (outcome.attempted.empty()) return {};
    auto& store = dependencies_.store;
    store.writePendingPrompt(
        ResetPrompt{outcome.attempted, outcome.attempted, dependencies_.signingIdentity().value_or("unknown")});
    if (contains(outcome.attempted, PermissionKind::appManagement)) {
        auto results = dependencies_.resetTCC({serviceName(PermissionKind::appManagement)}, bundleIdentifierToReset,
                                              dependencies_.bundlePath());
        auto it = results.find(serviceName(PermissionKind::appManagement));
        (it != results.end() && it->second ? outcome.succeeded : outcome.failed).push_back(PermissionKind::appManagement);
    }
    if (contains(outcome.attempted, PermissionKind::fullDiskAccess)) {
        bool ok = false;
        try {
            ok = dependencies_.resetTCCWithAdministrator(serviceName(PermissionKind::fullDiskAccess),
                                                        bundleIdentifierToReset);
        } catch (...) {
            store.writePendingPrompt(std::nullopt);
            throw;
        }
        (ok ? outcome.succeeded : outcome.failed).push_back(PermissionKind::fullDiskAccess);
    }
    AppLogger::shared().logContext("手动清理旧版权限记录完成",
                                   {{"attempted", joined(services(outcome.attempted))},
                                    {"succeeded", joined(services(outcome.succeeded))},
                                    {"failed", joined(services(outcome.failed))}},
                                   LogLevel::info);
    store.writePendingPrompt(std::nullopt);
    return outcome;
}

std::optional<std::string> LegacyPermissionResetter::currentSigningIdentity(const std::string& bundlePath) {
    std::optional<codesigning::StaticCode> code;
    if (codesigning::StaticCode::create(bundlePath, code) != codesigning::status::ok || !code) return std::nullopt;
    codesigning::StaticCode::SigningInformation info;
    if (code->signingInformation(info) != codesigning::status::ok) return std::nullopt;
    if (!info.certificates.empty() && !info.certificates.front().empty()) {
        return "cert:" + Sha256::hex(info.certificates.front());
    }
    if (!info.cdhash.empty()) return "cdhash:" + info.cdhash;
    return std::nullopt;
}

std::map<std::string, bool> LegacyPermissionResetter::parseResetOutput(const std::string& text) {
    std::map<std::string, bool> results;
    for (const auto& line : whitespace::nonEmptyLines(text)) {
        size_t start = line.find_first_not_of('=');
        if (start == std::string::npos) continue;
        size_t equals = line.find('=', start);
        if (equals == std::string::npos) continue;
        std::string name = trimmedBlanks(line.substr(start, equals - start));
        std::string value = line.substr(equals + 1);
        if (value.empty()) continue;
        value = trimmedBlanks(value);
        if (name.empty()) continue;
        results[name] = value == "1";
    }
    return results;
}

std::map<std::string, bool> LegacyPermissionResetter::runNonPrivilegedReset(
    const std::vector<std::string>& serviceNames, const std::string& bundleID,
    const std::optional<std::string>& relaunchBundlePath, ShellCommandRunning& runner) {
    if (serviceNames.empty()) return {};
    std::vector<std::string> arguments{"-c", resetScript, "moorwick-tcc-reset", std::to_string(::getpid()),
                                       relaunchBundlePath.value_or(""), bundleID};
    arguments.insert(arguments.end(), serviceNames.begin(), serviceNames.end());
    ShellCommandResult result;
    try {
        result = runner.run("/bin/sh", arguments, 15);
    } catch (const Error& error) {
        LogDetails details{{"error_code", "LEGACY-TCC-RESET-FAILED"}};
        for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(std::move(d));
        AppLogger::shared().logContext("重置旧版权限记录失败", details, LogLevel::error);
        return {};
    }
    if (result.timedOut) {
        AppLogger::shared().logContext("重置旧版权限记录超时", {{"services", joined(serviceNames)}}, LogLevel::warn);
        return {};
    }
    return parseResetOutput(result.stdoutText());
}

bool LegacyPermissionResetter::runAdministratorReset(const std::string& service, const std::string& bundleID) {
    // The prompt waits on a thread of its own; the caller's cancellation does
    // not reach the administrator command.
    auto task = std::async(std::launch::async, [service, bundleID] {
        TaskContextScope scope{TaskContext{}};
        AdministratorAuthorization::Options options;
        options.passwordWaitTimeout = 180;
        options.postAuthorizationCancelGrace = 3;
        options.requestsUserAttention = true;
        try {
            auto result =
                DiskUtility::runWithAdministratorPrivileges("/usr/bin/tccutil", {"reset", service, bundleID}, options);
            return result.status == 0 && !result.timedOut;
        } catch (const DiskUtilityFailure& failure) {
            if (failure.failureCase() == DiskUtilityFailure::Case::administratorPromptCancelled)
                throw CancellationError::administratorDeclined();
            throw;
        }
    });
    return task.get();
}

}  // namespace moorwick
