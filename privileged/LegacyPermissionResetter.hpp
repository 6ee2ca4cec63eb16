#pragma once
// Privacy grants are recorded per application and code signature; when this
// program's signing identity changes, the grants made for the earlier
// identity are stale. At launch the resetter notices the change, removes the
// stale grants of the program's own identifier with the system's privacy
// tool, and hands back a prompt that guides the user through granting them
// again; the readiness checklist can also ask for the removal by hand.
#include "core/process/ShellCommandRunning.hpp"
#include "privileged/LaunchReadinessChecker.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class UserDefaults;

class LegacyPermissionResetter {
public:
    enum class PermissionKind { appManagement, fullDiskAccess };
    static const char* rawValue(PermissionKind kind);
    static std::optional<PermissionKind> permissionKindFromRawValue(const std::string& raw);
    // The privacy service name used for the privacy tool and in logs.
    static const char* serviceName(PermissionKind kind);

    struct ResetPrompt {
        std::vector<PermissionKind> permissions;
        std::vector<PermissionKind> resetSucceeded;
        std::string signingIdentity;
        bool operator==(const ResetPrompt&) const = default;
        std::string encoded() const;
        // nullopt when the bytes are no prompt.
        static std::optional<ResetPrompt> decode(const std::string& bytes);
    };

    struct ManualResetOutcome {
        std::vector<PermissionKind> attempted;
        std::vector<PermissionKind> succeeded;
        std::vector<PermissionKind> failed;
        bool operator==(const ManualResetOutcome&) const = default;
    };

    // What survives a relaunch, in the user defaults.
    struct Store {
        std::function<std::optional<std::string>()> readHandledIdentity;
        std::function<void(const std::optional<std::string>&)> writeHandledIdentity;
        std::function<std::optional<ResetPrompt>()> readPendingPrompt;
        std::function<void(const std::optional<ResetPrompt>&)> writePendingPrompt;
        static Store over(UserDefaults& defaults);
        static Store standard();
    };

    struct Dependencies {
        std::function<bool()> hasCompletedWelcome;
        std::function<bool()> isAllowedLocation;
        std::function<std::optional<std::string>()> bundleIdentifier;
        std::function<std::string()> bundlePath;
        std::function<std::optional<std::string>()> signingIdentity;
        std::function<LaunchReadinessChecker::FullDiskAccessState()> fullDiskAccessState;
        std::function<AppManagementPermission::State()> appManagementState;
        std::function<std::map<std::string, bool>(const std::vector<std::string>& services, const std::string& bundleID,
                                                  const std::optional<std::string>& relaunchBundle)>
            resetTCC;
        // Throws the cancellation error when the user dismissed the password dialog.
        std::function<bool(const std::string& service, const std::string& bundleID)> resetTCCWithAdministrator;
        Store store;
        static Dependencies live();
    };

    static constexpr const char* bundleIdentifierToReset = "com.quorlen.Moorwick";
    static constexpr const char* handledIdentityKey = "LegacyPermissionResetter.handledSigningIdentity";
    static constexpr const char* pendingPromptKey = "LegacyPermissionResetter.pendingPrompt";

    static LegacyPermissionResetter& shared();
    explicit LegacyPermissionResetter(Dependencies dependencies = Dependencies::live());

    // The prompt to show now; never fails.
    std::optional<ResetPrompt> evaluateAndResetOnLaunchIfNeeded();
    // Throws AppInstallationLocation's failure outside an Applications folder.
    ManualResetOutcome resetManually(const std::vector<PermissionKind>& permissions);

    // "cert:" and the SHA-256 of the signing certificate, or "cdhash:" and the
    // code directory hash of an ad-hoc signature; nullopt when unsigned.
    static std::optional<std::string> currentSigningIdentity(const std::string& bundlePath);
    static std::map<std::string, bool> parseResetOutput(const std::string& text);
    static std::map<std::string, bool> runNonPrivilegedReset(const std::vector<std::string>& services,
                                                             const std::string& bundleID,
                                                             const std::optional<std::string>& relaunchBundlePath,
                                                             ShellCommandRunning& runner);
    static bool runAdministratorReset(const std::string& service, const std::string& bundleID);

private:
    std::vector<PermissionKind> missingPermissions(const std::vector<PermissionKind>& limitedTo) const;
    Dependencies dependencies_;
};

}  // namespace moorwick
