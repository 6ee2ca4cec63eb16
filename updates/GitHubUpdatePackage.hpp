#pragma once
// Turns an announced update into a verified copy of the new application
// beside the installed one: chooses the package and its announced SHA-256,
// downloads it with progress, proves size and digest, unpacks it, checks the
// application inside (identity, version, executable, system, processor, and
// a valid signature of the program's own signing authority) and strips the
// quarantine attribute. Nothing downloaded is ever run or opened as code
// before those checks pass. It installs nothing: the installer swaps the
// bundles later.
#include "core/process/ShellCommandRunning.hpp"
#include "updates/UpdateChecker.hpp"
#include "updates/UpdateTransfer.hpp"

#include <functional>
#include <optional>
#include <string>

namespace moorwick {

struct PreparedAppUpdate {
    std::string workspace;
    std::string destination;
    std::string originalIdentity;
    std::string stagedIdentity;
    std::string version;
    bool operator==(const PreparedAppUpdate&) const = default;
};

class GitHubUpdatePackage {
public:
    static constexpr const char* bundleIdentifier = "com.quorlen.Moorwick";
    static constexpr const char* workspacePrefix = ".Moorwick-update-";

    // Who may sign the program: the team of its signing authority, and the
    // anchors the chain must end in. The default takes the team from the
    // installed bundle's own valid signature.
    struct SigningPolicy {
        std::function<std::optional<std::string>(const std::string& installedBundle)> trustedTeam;
        static SigningPolicy standard();
    };

    GitHubUpdatePackage(ShellCommandRunning& runner, const UpdateSession& session,
                        SigningPolicy policy = SigningPolicy::standard(),
                        std::string architecture = UpdateChecker::runningArchitecture())
        : runner_(runner), session_(session), policy_(std::move(policy)), architecture_(std::move(architecture)) {}

    // Blocks; honours the calling task's cancellation. Throws AppUpdateError,
    // URLLoadingError, CancellationError and file-system errors (moorwick::Error).
    PreparedAppUpdate prepare(const AppUpdateInfo& update, const std::string& destination,
                              const std::function<void(double)>& progress) const;

    // The installed bundle's identity text; throws AppUpdateError(location).
    static std::string validateDestination(const std::string& bundle);
    // "<device>:<inode>" of a folder (no link followed); throws AppUpdateError(changed).
    static std::string identity(const std::string& path);
    static void verifyArchive(const std::string& file, const AppUpdatePackageAsset& asset);

private:
    void extractDMG(const std::string& archive, const std::string& workspace) const;
    void extractZIP(const std::string& archive, const std::string& workspace) const;
    void validateApplication(const std::string& application, const std::string& version,
                             const std::string& currentApplication) const;
    ShellCommandResult command(const std::string& executable, const std::vector<std::string>& arguments) const;
    bool detach(const std::string& mount) const;

    ShellCommandRunning& runner_;
    const UpdateSession& session_;
    SigningPolicy policy_;
    std::string architecture_;
};

}  // namespace moorwick
