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
#include "platform/codesigning/CodeSigningStatus.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "updates/UpdateChecker.hpp"
#include "updates/UpdateTransfer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

struct PreparedAppUpdate {
    std::string workspace;
    std::string destination;
    std::string originalIdentity;
    std::string stagedIdentity;
    std::string version;
    // The workspace's folder, locked from its preparation on: a start-up of
    // another copy of the program takes no locked workspace for a stale one,
    // and the installer hands this lock on to its script. Shared by the
    // copies of this value, let go with the last; none for an update known
    // only by its paths.
    std::shared_ptr<const UniqueFd> hold;
    bool operator==(const PreparedAppUpdate& other) const {
        return workspace == other.workspace && destination == other.destination &&
               originalIdentity == other.originalIdentity && stagedIdentity == other.stagedIdentity &&
               version == other.version;
    }
};

class GitHubUpdatePackage {
public:
    static constexpr const char* bundleIdentifier = "com.quorlen.Moorwick";
    static constexpr const char* workspacePrefix = ".Moorwick-update-";
    // The most an unpacked release may take, however well its package
    // compresses: its blocks on the volume (every entry takes one at least)
    // and its entries. A release of the program is a few hundred megabytes
    // in a few thousand entries; an archive made to fill the disk, with
    // data or with empty folders, is refused as soon as it passes either.
    static constexpr int64_t maximumUnpackedBytes = 1073741824;  // 1 GiB
    static constexpr int64_t maximumUnpackedEntries = 20000;
    // Free space an unpacked release must leave on the program's volume.
    static constexpr int64_t minimumHeadroom = 268435456;  // 256 MiB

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
    // Whether the bundle is sealed whole by the program's identifier and the
    // signing authority of `team`, its nested code included, with nothing
    // beside the seals in their folders and no folder the seal does not
    // record (one that leads to no sealed file, link or nested code); the
    // status of the first failure.
    static codesigning::Status sealStatus(const std::string& bundle, const std::string& team);

private:
    void extractDMG(const std::string& archive, const std::string& workspace) const;
    void extractZIP(const std::string& archive, const std::string& workspace) const;
    void unpackWithin(const std::string& archive, const std::string& folder, int64_t declared, int64_t room) const;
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
