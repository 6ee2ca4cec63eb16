#pragma once
// The one place the program runs the system's disk utility and the mount
// command: every disk command goes through one attempt-and-escalate routine
// (log, time-out, recognising a refusal for lack of rights, one retry with
// administrator rights), and every destructive step re-reads the volume's
// identity first. Path-level facts that need no command are static members.
#include "core/elevation/AdministratorAuthorization.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "core/process/ShellCommandRunning.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/ExternalDiskInventory.hpp"
#include "core/volumes/VolumeStateClassifier.hpp"
#include "platform/plist/PropertyList.hpp"
#include "records/DataPathIdentity.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class DiskUtility {
public:
    static constexpr const char* diskutilPath = "/usr/sbin/diskutil";
    static constexpr const char* mountPath = "/sbin/mount";

    using AdministratorRunner =
        std::function<ShellCommandResult(const std::string& executable, const std::vector<std::string>& arguments)>;
    using InventorySource = std::function<ExternalDiskInventory()>;
    using AdministratorFallback = std::function<ShellCommandResult(const AdministratorRunner&)>;

    struct VolumeInfo {
        std::string deviceIdentifier;
        std::optional<std::string> volumeUUID;
        std::optional<std::string> volumeName;
        std::optional<std::string> filesystemType;
        std::optional<std::string> apfsContainerReference;
        std::optional<std::string> mountPoint;
        bool isEncrypted = false;
        bool isLocked = false;
        bool operator==(const VolumeInfo&) const = default;
    };

    struct VolumePresenceAndLockState {
        bool isOnline = false;
        bool isLocked = false;
        bool operator==(const VolumePresenceAndLockState&) const = default;
    };

    struct ContainerVolumeCount {
        std::string uuid;
        int targetVolumeCount = 0;
        bool operator==(const ContainerVolumeCount&) const = default;
    };

    // The journal file whose record authorizes a removal, its digest when the
    // evidence was made, and the folders the authorization rests on.
    struct DeletionAuthorizationEvidence {
        std::string ledger;
        std::string ledgerDigest;
        std::vector<std::pair<std::string, DataPathIdentity>> directories;

        DeletionAuthorizationEvidence(std::string ledger, const std::vector<std::string>& directories);
        DeletionAuthorizationEvidence() = default;
    };

    // The administrator runner used when none is given: the shared
    // authorization with a 180 s password wait and a 3 s cancel grace.
    static AdministratorRunner defaultAdministratorRunner();

    // An empty `administratorRunner` means this process cannot raise its
    // rights (the background remount agent).
    explicit DiskUtility(std::shared_ptr<ShellCommandRunning> runner = nullptr, double commandTimeout = 180,
                         InventorySource ejectionInventory = {},
                         AdministratorRunner administratorRunner = defaultAdministratorRunner());

    const std::shared_ptr<ShellCommandRunning>& runner() const { return runner_; }
    double commandTimeout() const { return commandTimeout_; }
    bool canElevate() const { return static_cast<bool>(administratorRunner_); }

    // MARK: command core

    // Returns only results with status 0. `beforeAttempt` re-checks the
    // target before each attempt; `administratorFallback` replaces the plain
    // privileged re-run with a command of the caller's own.
    ShellCommandResult run(const std::vector<std::string>& arguments, const std::string& executable = diskutilPath,
                           const std::function<void()>& beforeAttempt = {},
                           const AdministratorFallback& administratorFallback = {}) const;
    plist::Dictionary runPlist(const std::vector<std::string>& arguments) const;

    static ShellCommandResult runWithAdministratorPrivileges(const std::string& executable,
                                                             const std::vector<std::string>& arguments,
                                                             const AdministratorAuthorization::Options& options);
    static bool indicatesPrivilegeFailure(const std::string& text);
    // Each word single-quoted for a POSIX shell, joined with blanks.
    static std::string shellCommandLine(const std::string& executable, const std::vector<std::string>& arguments);

    // MARK: queries

    VolumeInfo volumeInfo(const std::string& identifier) const;
    ExternalDiskInventory ejectionInventory() const;
    VolumeStateClassifier::Snapshot volumeStateSnapshot() const;
    static VolumeStateClassifier::Snapshot parseVolumeStateSnapshot(const plist::Dictionary& listing,
                                                                    const std::map<std::string, std::string>& mounts);
    static std::map<std::string, std::string> kernelMountTable();
    std::vector<ContainerVolumeCount> apfsCleanupInventory(const std::string& volumeUUID) const;
    bool apfsVolumeIsPresent(const std::string& volumeUUID, const std::string& containerUUID) const;
    std::string apfsContainerUUID(const std::string& volumeUUID) const;
    bool hasAPFSVolume(const std::string& name, const std::string& containerUUID) const;
    // The UUIDs (upper case) of the volumes of exactly that name in the container.
    std::vector<std::string> apfsVolumesNamed(const std::string& name, const std::string& containerUUID) const;
    static VolumePresenceAndLockState volumePresenceAndLockState(const std::string& identifier, double timeout);
    static VolumeInfo parseVolumeInfo(const plist::Dictionary& info, const std::string& identifier);

    // MARK: creation and unlocking

    std::string createAPFSVolume(const std::string& container, const std::string& name,
                                 const std::optional<APFSVolumeEncryption::Credentials>& encryption) const;
    static std::string makeVolumeName(const std::optional<std::string>& bundleIdentifier, const std::string& appName,
                                      const std::string& directoryName);
    static std::string updateOptions(uint32_t flags);
    void unlockVolume(const std::string& volume, const std::string& passphrase) const;
    void unlockIfNeeded(const VolumeInfo& info) const;
    void verifyPassphrase(const std::string& volume, const std::string& passphrase) const;
    void setOwnershipForRestore(const std::string& mountPoint, uint32_t originalFlags, bool enabled) const;

    // MARK: unmount and deletion

    void unmount(const std::string& mountPoint, bool force) const;
    void unmountCandidate(const std::string& volumeUUID, const std::string& mountPoint,
                          const DeletionAuthorizationEvidence& evidence,
                          const std::function<void()>& beforeUnmount) const;
    void deleteAPFSVolume(const std::string& volumeUUID, bool requireUnmounted,
                          const std::optional<DeletionAuthorizationEvidence>& evidence,
                          const std::function<void()>& beforeDeletion) const;

    // What the root side re-checks before it runs a command that acts on a
    // device identifier: the device still carries the UUID, and is unmounted,
    // mounted at the expected place, or either.
    struct GuardedIdentity {
        enum class Mount { any, unmounted, at };
        std::string device;
        std::optional<std::string> volumeUUID;
        bool requireAPFS = true;
        Mount mount = Mount::any;
        std::string mountPoint;
    };
    // The script is fixed text; every value reaches it as a positional
    // argument. The result is ("/bin/sh", arguments).
    static std::pair<std::string, std::vector<std::string>> guardedCommand(
        const GuardedIdentity& identity, const std::optional<DeletionAuthorizationEvidence>& evidence,
        const std::string& diskutil, const std::vector<std::string>& command);
    // The same with the evidence required, as for removals the journal authorized.
    static std::pair<std::string, std::vector<std::string>> guardedCandidateMutationCommand(
        const std::string& volumeUUID, const std::string& device, const std::optional<std::string>& mountedAt,
        const DeletionAuthorizationEvidence& evidence, const std::string& diskutil);
    // The tools the guard script runs as root, by absolute path. Tests point
    // them at stand-ins before any guarded command is built.
    struct GuardTools {
        std::string printf = "/usr/bin/printf";
        std::string plutil = "/usr/bin/plutil";
        std::string tr = "/usr/bin/tr";
        std::string stat = "/usr/bin/stat";
        std::string shasum = "/usr/bin/shasum";
    };
    static GuardTools& guardTools();

    // MARK: path facts (no command)

    static std::optional<std::string> mountedVolumePath(const std::string& path);
    static std::optional<std::string> mountedVolumeUUID(const std::string& path);
    static std::optional<uint32_t> mountFlags(const std::string& path);
    static std::optional<int64_t> availableCapacity(const std::string& path);
    static std::vector<std::string> equivalentPaths(const std::string& path);
    static bool pathsMatch(const std::string& a, const std::string& b);

    // The APFS container a new volume goes into, with its volumes; a migration
    // records the container's UUID before it creates a volume there.
    struct CreationContainer {
        struct Volume {
            std::string uuid, device, name;
        };
        std::string uuid;
        std::vector<Volume> volumes;
    };
    CreationContainer creationContainer(const std::string& container) const;

private:
    ShellCommandResult runWithPassphrase(const std::vector<std::string>& arguments,
                                         const std::string& passphrase) const;
    ShellCommandResult privilegedRetry(const std::string& label, const std::string& executable,
                                       const std::vector<std::string>& arguments,
                                       const std::function<void()>& beforeAttempt,
                                       const AdministratorFallback& administratorFallback) const;

    std::shared_ptr<ShellCommandRunning> runner_;
    double commandTimeout_;
    InventorySource ejectionInventoryOverride_;
    AdministratorRunner administratorRunner_;
};

}  // namespace moorwick
