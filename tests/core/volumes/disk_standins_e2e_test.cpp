// The disk tooling against the world's stand-ins for diskutil, mount,
// osascript and plutil, on real loop-backed disks attached through the
// world's broker: what the program sees of volumes it creates, unlocks,
// mounts, unmounts, deletes and classifies is what the kernel holds.
#include "core/elevation/AdministratorAuthorization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/volumes/ExternalDiskInventory.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "core/volumes/MountPointLease.hpp"
#include "core/volumes/VolumeStateClassifier.hpp"
#include "platform/keychain/GenericPasswordStore.hpp"
#include "records/MountMetadataMarker.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldElevationLog.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using S = VolumeStateClass;

namespace {

// Searched for as plain text in the world's files after use, so it has to be a phrase that would
// not turn up there by chance.
const std::string secret = "correct horse battery";

// Runs the tool named by MOORWICK_HOST, which changes the world from outside the program under
// test. An empty input selects the call without standard input. A non-zero status is recorded as a
// test failure but the result is still returned, so the test goes on.
ShellCommandResult host(const std::vector<std::string>& arguments, const std::string& input = "") {
    const char* tool = std::getenv("MOORWICK_HOST");
    ProcessCommandRunner runner;
    ShellCommandResult r = input.empty() ? runner.run(tool, arguments, 120) : runner.run(tool, arguments, input, 120);
    EXPECT_EQ(r.status, 0) << "moorwick-host failed: " << r.stderrText();
    return r;
}

// Does not follow links, so a link whose target is gone counts as existing. Any error from lstat
// counts as absent.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Answers the failure's case, or nothing if the call went through, so comparing the answer with a
// case also fails when no exception came. The output is filled only on failure and otherwise keeps
// its old contents. Other exception types pass through.
template <typename F>
std::optional<DiskUtilityFailure::Case> diskFailure(F&& f, std::string* output = nullptr) {
    try {
        f();
    } catch (const DiskUtilityFailure& e) {
        if (output) *output = e.output();
        return e.failureCase();
    }
    return std::nullopt;
}

template <typename F>
std::optional<APFSVolumeEncryptionFailure::Case> encryptionFailure(F&& f) {
    try {
        f();
    } catch (const APFSVolumeEncryptionFailure& e) {
        return e.failureCase();
    }
    return std::nullopt;
}

// Gives each test a DiskUtility on the world's disks and an in-memory keychain. The tests create,
// erase and eject disks, so they are skipped unless the sandbox marker is set and loop devices
// exist. Disks are attached under a name of their own in each test, since that name becomes a path
// under /Volumes.
class DiskStandIns : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("MOORWICK_SANDBOX") == nullptr || std::string(std::getenv("MOORWICK_SANDBOX")) != "1")
            GTEST_SKIP() << "not inside a sandbox world";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no loop devices here";
        keychain::setDefaultStore(store);
    }
    void TearDown() override {
        // TearDown also runs after a skipped setup. In that case the keychain was not replaced,
        // and there may be no host tool to call.
        if (IsSkipped()) return;
        // The policies belong to the world and outlast a test. Tests set them to hang, cancel or
        // administrator and may stop early at a failed assertion, so they are put back here and
        // not at the end of each test.
        host({"policy", "elevation", "approve"});
        host({"policy", "disk-commands", "user"});
        keychain::setDefaultStore(nullptr);
    }

    // Attaches a new APFS disk; answers its container's identifier.
    std::string attach(const std::string& name) {
        host({"disk", "attach", name, "--size", "128M"});
        // A new disk comes with a first volume that has the disk's name and is mounted under
        // /Volumes; its information leads to the container. Without a container reference the
        // answer is an empty string.
        DiskUtility::VolumeInfo first = du.volumeInfo("/Volumes/" + name);
        EXPECT_EQ(first.volumeName, name);
        return first.apfsContainerReference.value_or("");
    }

    DiskUtility du;
    std::shared_ptr<keychain::InMemoryGenericPasswordStore> store =
        std::make_shared<keychain::InMemoryGenericPasswordStore>();
};

}  // namespace

TEST_F(DiskStandIns, CreatesPlainAndEncryptedVolumesAndUnlocksOnlyWithTheRightPassphrase) {
    const std::string container = attach("Create Disk");
    ASSERT_FALSE(container.empty());

    const std::string plain = du.createAPFSVolume(container, "Moorwick-plain", std::nullopt);
    DiskUtility::VolumeInfo plainInfo = du.volumeInfo(plain);
    // The create call answers the new volume's device identifier, which can be handed straight to
    // volumeInfo.
    EXPECT_EQ(plainInfo.deviceIdentifier, plain);
    EXPECT_EQ(plainInfo.volumeName, "Moorwick-plain");
    EXPECT_EQ(plainInfo.filesystemType, "apfs");
    EXPECT_EQ(plainInfo.apfsContainerReference, container);
    EXPECT_EQ(plainInfo.mountPoint, "") << "created with -nomount";
    EXPECT_FALSE(plainInfo.isEncrypted);

    const std::string encrypted =
        du.createAPFSVolume(container, "Moorwick-secret", APFSVolumeEncryption::Credentials{secret, false});
    DiskUtility::VolumeInfo info = du.volumeInfo(encrypted);
    EXPECT_TRUE(info.isEncrypted);
    ASSERT_TRUE(info.volumeUUID);
    const std::string uuid = *info.volumeUUID;
    // The container's UUID is found through the volume's UUID, and the search by name is then
    // limited to that container.
    EXPECT_TRUE(du.hasAPFSVolume("Moorwick-secret", du.apfsContainerUUID(uuid)));

    host({"volume", "lock", encrypted});
    // The volume is looked up by its UUID from here on, which names it whether it is locked or
    // not.
    EXPECT_TRUE(du.volumeInfo(uuid).isLocked);
    EXPECT_EQ(DiskUtility::volumePresenceAndLockState(uuid, 10), (DiskUtility::VolumePresenceAndLockState{true, true}));

    // A wrong passphrase neither verifies nor unlocks; the volume stays locked.
    EXPECT_EQ(encryptionFailure([&] { du.verifyPassphrase(encrypted, "wrong horse"); }),
              APFSVolumeEncryptionFailure::Case::commandFailed);
    // Checking and unlocking are separate commands, so each has to refuse the wrong passphrase by
    // itself.
    EXPECT_EQ(encryptionFailure([&] { du.unlockVolume(encrypted, "wrong horse"); }),
              APFSVolumeEncryptionFailure::Case::commandFailed);
    EXPECT_TRUE(du.volumeInfo(uuid).isLocked);

    // The right one: a check leaves it locked, an unlock opens it without mounting.
    du.verifyPassphrase(encrypted, secret);
    EXPECT_TRUE(du.volumeInfo(uuid).isLocked) << "-verify only checks";
    // Unlocked by UUID after the check went by device identifier; both name the same volume.
    du.unlockVolume(uuid, secret);
    info = du.volumeInfo(uuid);
    EXPECT_FALSE(info.isLocked);
    EXPECT_EQ(info.mountPoint, "");
    // Once the passphrase has been accepted, the shared cache holds it under the volume's UUID,
    // although the volume was created with credentials that are not to be saved.
    EXPECT_EQ(APFSVolumeEncryption::recentPassphrases().value(uuid), secret);

    // The passphrase went over standard input only: the world keeps no copy.
    EXPECT_EQ(readFile("/private/var/moorwick-host/registry.json").find(secret), std::string::npos) << "the registry";
    EXPECT_EQ(worldElevationLog().find(secret), std::string::npos) << "the elevation log";
}

TEST_F(DiskStandIns, MountsOverALeasedFolderAndUnmountsOnlyWhenNothingHoldsIt) {
    const std::string container = attach("Lease Disk");
    const std::string device = du.createAPFSVolume(container, "Moorwick-lease", std::nullopt);
    const std::string uuid = *du.volumeInfo(device).volumeUUID;

    TempDir dir;
    const std::string target = dir / "Containers";
    {
        // The lease is held until the mount has succeeded, and the folder is verified directly
        // before the command. A check made earlier would leave more time for the folder to change.
        MountPointLease lease(target);
        lease.verifyBeforeMount();
        du.run({"mount", "nobrowse", "-mountPoint", target, "-mountOptions", "owners", uuid});
    }
    DiskUtility::VolumeInfo info = du.volumeInfo(uuid);
    EXPECT_EQ(info.mountPoint, target);
    // The same query accepts a device identifier, a volume UUID or a mount path.
    EXPECT_EQ(du.volumeInfo(target).deviceIdentifier, device) << "a mount point names its volume";
    EXPECT_EQ(DiskUtility::mountedVolumePath(target), target);
    EXPECT_EQ(DiskUtility::mountedVolumeUUID(target), uuid);
    ASSERT_TRUE(DiskUtility::mountFlags(target));
    // In these flags 0x200000 means that ownership is ignored and 0x100000 that the volume is
    // hidden from browsing. Mounting with owners therefore leaves the first bit clear.
    EXPECT_FALSE(*DiskUtility::mountFlags(target) & 0x200000u) << "mounted with owners";
    EXPECT_TRUE(*DiskUtility::mountFlags(target) & 0x100000u) << "mounted nobrowse";

    // The BSD listing of /sbin/mount shows the volume with the options it has.
    ShellCommandResult listing = ProcessCommandRunner().run("/sbin/mount", {}, 30);
    // The start and the end of the line are checked separately, so the options between them are
    // free to differ.
    EXPECT_NE(listing.stdoutText().find("/dev/" + device + " on " + target + " (apfs, local, "), std::string::npos)
        << listing.stdoutText();
    EXPECT_NE(listing.stdoutText().find("nobrowse, mounted by tester)"), std::string::npos) << listing.stdoutText();

    // mount -u keeps what the volume had and switches the ownership mode.
    du.setOwnershipForRestore(target, *DiskUtility::mountFlags(target) | 0x200000u, false);
    EXPECT_TRUE(*DiskUtility::mountFlags(target) & 0x200000u);
    // The flags read here still contain the ignore-ownership bit, yet it is cleared. True as the
    // last argument turns ownership on whatever the flags say.
    du.setOwnershipForRestore(target, *DiskUtility::mountFlags(target), true);
    EXPECT_FALSE(*DiskUtility::mountFlags(target) & 0x200000u);
    EXPECT_TRUE(*DiskUtility::mountFlags(target) & 0x100000u) << "mount -u keeps nobrowse";
    // The kernel of a Mac sets the flags anew on an update: the
    // ignore-ownership flag stays only when it is passed again.
    du.setOwnershipForRestore(target, *DiskUtility::mountFlags(target) | 0x200000u, false);
    ASSERT_TRUE(*DiskUtility::mountFlags(target) & 0x200000u);
    // Ownership comes back by the other way: the last argument is false, but the bit has been
    // taken out of the flags.
    du.setOwnershipForRestore(target, *DiskUtility::mountFlags(target) & ~0x200000u, false);
    EXPECT_FALSE(*DiskUtility::mountFlags(target) & 0x200000u) << "mount -u -o nobrowse kept noowners";

    // A file held open keeps the volume: the refusal names the process.
    writeFile(target + "/data.bin", "payload");
    // The test process itself is the holder, which is why its own PID is expected in the message.
    // O_CLOEXEC keeps the commands started below from inheriting the descriptor and becoming
    // holders too.
    int held = ::open((target + "/data.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::string output;
    EXPECT_EQ(diskFailure([&] { du.unmount(target, false); }, &output), DiskUtilityFailure::Case::commandFailed);
    EXPECT_NE(output.find("failed to unmount"), std::string::npos) << output;
    EXPECT_NE(output.find("dissented by PID " + std::to_string(::getpid())), std::string::npos) << output;
    // A refused unmount must leave the volume where it was, not half detached.
    EXPECT_EQ(du.volumeInfo(uuid).mountPoint, target);
    ::close(held);

    du.unmount(target, false);
    EXPECT_EQ(du.volumeInfo(uuid).mountPoint, "");
    EXPECT_TRUE(exists(target)) << "the folder the volume covered is back";
    // The file lies on the volume and not in the folder underneath, so it disappears with the
    // unmount while the folder stays.
    EXPECT_FALSE(exists(target + "/data.bin"));

    // Forced, the unmount takes the volume away whatever holds it.
    du.run({"mount", uuid});
    // Mounted without a mount point, the volume gets a folder under /Volumes named after it.
    const std::string place = *du.volumeInfo(uuid).mountPoint;
    EXPECT_EQ(place, "/Volumes/Moorwick-lease");
    // The same kind of holder that made the plain unmount fail above; this time the force argument
    // overrides it.
    held = ::open((place + "/data.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    du.unmount(place, true);
    ::close(held);
    EXPECT_EQ(du.volumeInfo(uuid).mountPoint, "");
    EXPECT_FALSE(exists(place)) << "the folder made under /Volumes goes with the mount";
}

TEST_F(DiskStandIns, TheScriptRunnerFollowsTheWorldsPromptPolicy) {
    AdministratorAuthorization::Options options;
    options.requestsUserAttention = false;
    ShellCommandResult r = AdministratorAuthorization::shared().run("id -u; echo second", options);
    EXPECT_EQ(r.status, 0);
    // The 0 printed by "id -u" shows that the script ran as root. AppleScript turns the newline
    // between the two lines into a return, and osascript ends its output with a newline of its
    // own.
    EXPECT_EQ(r.stdoutText(), "0\rsecond\n") << "run as root; lines come back joined by returns";

    r = AdministratorAuthorization::shared().run("echo nope >&2; exit 3", options);
    // The script's exit status does not come through as the status of the run. The runner reports
    // 1, and the script's 3 appears in parentheses at the end of the error text.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stderrText().find("execution error: nope (3)"), std::string::npos) << r.stderrText();

    host({"policy", "elevation", "hang"});
    // Shortens the wait for the password to one second, since the hanging prompt is not going to
    // be answered.
    options.passwordWaitTimeout = 1;
    r = AdministratorAuthorization::shared().run("true", options);
    EXPECT_TRUE(r.timedOut) << "nobody answered the prompt";
    EXPECT_EQ(r.status, -1);

    host({"policy", "elevation", "cancel"});
    // A cancelled prompt arrives as an exception that carries the command, whereas the timeout
    // above came back as an ordinary result with status -1.
    try {
        AdministratorAuthorization::shared().run("true", options);
        ADD_FAILURE() << "a cancelled prompt ran the command";
    } catch (const DiskUtilityFailure& e) {
        EXPECT_EQ(e.failureCase(), DiskUtilityFailure::Case::administratorPromptCancelled);
        EXPECT_EQ(e.command(), "true");
    }
}

TEST_F(DiskStandIns, ClassifiesJournalEntriesAcrossADetachedDisk) {
    // Two disks, so that one can be detached while the volumes on the other show that nothing else
    // changes state.
    const std::string keepContainer = attach("Keep Disk");
    const std::string pullContainer = attach("Pull Disk");
    TempDir dir;
    // Mounts at a chosen path and holds the lease for the duration of the command, as a caller in
    // the program has to.
    auto mountAt = [&](const std::string& uuid, const std::string& path) {
        MountPointLease lease(path);
        lease.verifyBeforeMount();
        du.run({"mount", "nobrowse", "-mountPoint", path, "-mountOptions", "owners", uuid});
    };
    auto volumeUUID = [&](const std::string& device) { return *du.volumeInfo(device).volumeUUID; };

    const std::string present = volumeUUID(du.createAPFSVolume(keepContainer, "Moorwick-present", std::nullopt));
    mountAt(present, dir / "Present");
    const std::string locked = volumeUUID(
        du.createAPFSVolume(keepContainer, "Moorwick-locked", APFSVolumeEncryption::Credentials{secret, false}));
    host({"volume", "lock", locked});
    const std::string orphan = volumeUUID(du.createAPFSVolume(keepContainer, "Moorwick-orphan", std::nullopt));
    mountAt(orphan, dir / "Orphan");
    // The marker is written into the root of the mounted volume and names that volume's UUID. The
    // journal has no record of this volume, so the marker is what can identify it.
    MountMetadataMarker marker;
    marker.mountPointPath = dir / "Elsewhere";
    marker.volumeUUID = orphan;
    marker.dataDirType = "container";
    marker.appName = "App";
    marker.createdAt = plist::now();
    writeFile(dir / "Orphan/" + MountMetadataMarker::fileName, marker.serialized());
    const std::string pulledDevice = du.createAPFSVolume(pullContainer, "Moorwick-pulled", std::nullopt);
    const std::string pulled = volumeUUID(pulledDevice);

    // The records differ only in volume UUID and mount path, so differences in the result come
    // from the state of the disks.
    auto record = [&](const std::string& uuid, const std::string& path) {
        ContainerMountRecord m;
        m.appName = "App";
        m.dataDirType = "container";
        m.mountPointPath = path;
        m.volumeUUID = uuid;
        m.volumeName = "Moorwick-x";
        m.externalRootPath = "/Volumes/Keep Disk";
        return m;
    };
    ContainerMountInspection journal;
    // Three volumes are recorded. The orphan is mounted but has no record here.
    journal.mounts = {record(present, dir / "Present"), record(locked, dir / "Locked"),
                      record(pulled, dir / "Pulled")};

    // Takes a new snapshot of the disks on every call while the journal stays the same, so a
    // changed answer comes from the disks alone. The inventory must be complete each time, since a
    // partial listing could make a present volume look missing. Findings without a volume UUID are
    // left out of the map.
    auto classify = [&] {
        std::map<std::string, S> states;
        VolumeStateInventory inventory =
            VolumeStateClassifier().inventory(journal, du.volumeStateSnapshot(), std::chrono::system_clock::now());
        EXPECT_TRUE(inventory.complete);
        for (const auto& f : inventory.findings)
            if (f.volumeUUID) states[*f.volumeUUID] = f.state;
        return states;
    };

    std::map<std::string, S> states = classify();
    // A volume mounted at its recorded path is normal. Locked and merely unmounted volumes both
    // wait for a mount, because the disk is there and the volume can still be brought back.
    EXPECT_EQ(states[present], S::normal);
    EXPECT_EQ(states[locked], S::pendingMount);
    EXPECT_EQ(states[pulled], S::pendingMount) << "present but not mounted";
    EXPECT_EQ(states[orphan], S::orphanIdentified);

    host({"disk", "detach", "Pull Disk"});
    states = classify();
    // The journal record is unchanged; with the disk gone, the same volume moves from pendingMount
    // to volumeMissing.
    EXPECT_EQ(states[pulled], S::volumeMissing);
    EXPECT_EQ(states[present], S::normal);

    // The cable goes back in: new identifiers, the same volume UUID.
    host({"disk", "attach", "Pull Disk"});
    // Looked up by UUID because the device identifier from before the detach may no longer be
    // valid.
    EXPECT_EQ(du.volumeInfo(pulled).volumeName, "Moorwick-pulled");
    EXPECT_EQ(classify()[pulled], S::pendingMount);
    EXPECT_EQ(du.apfsVolumeIsPresent(pulled, du.apfsContainerUUID(pulled)), true);
}

TEST_F(DiskStandIns, AGuardedDeleteRefusesAChangedAuthorizationAndKeepsTheVolume) {
    const std::string container = attach("Guard Disk");
    const std::string device = du.createAPFSVolume(container, "Moorwick-guarded", std::nullopt);
    const std::string uuid = *du.volumeInfo(device).volumeUUID;
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "Mounts").c_str(), 0755), 0);
    writeFile(dir / "ledger.plist", "journal v1");

    // This system wants administrator rights for disk changes: the plain
    // attempt is refused and the root-side script runs after the prompt.
    host({"policy", "disk-commands", "administrator"});
    // The evidence stands for the state in which the deletion was allowed: the ledger file and the
    // folder for mounts. It is built before the attempt, so a later change to the ledger no longer
    // agrees with it.
    DiskUtility::DeletionAuthorizationEvidence evidence(dir / "ledger.plist", {dir / "Mounts"});
    int attempts = 0;
    // Called before each attempt. The first call comes before the plain command and changes
    // nothing; the second comes before the privileged one and rewrites the ledger. The root-side
    // script is then the one to notice the change.
    auto changeTheJournalDuringThePrompt = [&] {
        if (++attempts == 2) writeFile(dir / "ledger.plist", "journal v2");
    };
    std::string output;
    EXPECT_EQ(diskFailure([&] { du.deleteAPFSVolume(uuid, true, evidence, changeTheJournalDuringThePrompt); }, &output),
              DiskUtilityFailure::Case::commandFailed);
    EXPECT_EQ(attempts, 2) << "re-checked before the plain and the privileged attempt";
    // The number in parentheses is the exit status of the root-side script, in the same form as
    // the 3 in the prompt test.
    EXPECT_NE(output.find("(73)"), std::string::npos) << output;
    EXPECT_EQ(du.volumeInfo(uuid).deviceIdentifier, device) << "the volume survives";
    const std::string log = worldElevationLog();
    EXPECT_NE(log.find("\"/bin/sh\""), std::string::npos) << "the prompt ran the guard script";

    // Mounted while the prompt was up, the volume is no longer the unmounted
    // one the journal allowed to delete: the root side sees it and refuses.
    DiskUtility::DeletionAuthorizationEvidence again(dir / "ledger.plist", {dir / "Mounts"});
    // The new evidence was taken with "journal v2" in place, so the ledger agrees again and the
    // mount is the only difference. The counter starts over so that the second call is once more
    // the privileged one.
    attempts = 0;
    auto mountDuringThePrompt = [&] {
        // Goes through the elevated tool because the current policy refuses disk changes to an
        // ordinary user.
        if (++attempts == 2) host({"elevate", "--", "/usr/sbin/diskutil", "mount", uuid});
    };
    EXPECT_EQ(diskFailure([&] { du.deleteAPFSVolume(uuid, true, again, mountDuringThePrompt); }, &output),
              DiskUtilityFailure::Case::commandFailed);
    EXPECT_NE(output.find("(73)"), std::string::npos) << output;
    EXPECT_EQ(du.volumeInfo(uuid).mountPoint, "/Volumes/Moorwick-guarded") << "the volume survives, mounted";
    // The last deletion needs the volume unmounted again, or it would be refused for the same
    // reason.
    host({"elevate", "--", "/usr/sbin/diskutil", "unmount", uuid});

    // Unchanged, the same road deletes it, as root.
    DiskUtility::DeletionAuthorizationEvidence current(dir / "ledger.plist", {dir / "Mounts"});
    // No callback is given, so nothing changes between the attempts and the deletion goes through.
    du.deleteAPFSVolume(uuid, true, current, {});
    // Lists the containers with the number of volumes that have this UUID. Zero in each of them
    // shows that the volume is gone and was not just unmounted.
    auto containers = du.apfsCleanupInventory(uuid);
    EXPECT_GE(containers.size(), 2u) << "the internal container and the test disks' stay listed";
    for (const auto& c : containers) EXPECT_EQ(c.targetVolumeCount, 0) << "the volume is gone from " << c.uuid;
}

TEST_F(DiskStandIns, ACancelledPasswordPromptReportsCancelledAndChangesNothing) {
    const std::string container = attach("Cancel Disk");
    // Read while the volume is mounted. Its UUID is needed later, when the path under /Volumes no
    // longer leads to it.
    DiskUtility::VolumeInfo first = du.volumeInfo("/Volumes/Cancel Disk");
    host({"policy", "disk-commands", "administrator"});
    host({"policy", "elevation", "cancel"});
    // The administrator policy refuses the plain attempt, so the call goes on to the prompt, which
    // is cancelled. That is reported as a case of its own and not as a failed command.
    EXPECT_EQ(diskFailure([&] { du.unmount("/Volumes/Cancel Disk", false); }),
              DiskUtilityFailure::Case::administratorPromptCancelled);
    EXPECT_EQ(du.volumeInfo(*first.volumeUUID).mountPoint, "/Volumes/Cancel Disk");
    EXPECT_EQ(diskFailure([&] { du.createAPFSVolume(container, "Moorwick-never", std::nullopt); }),
              DiskUtilityFailure::Case::administratorPromptCancelled);
    // Checked in the container itself, because an error from the create call would not prove that
    // no volume was made.
    EXPECT_FALSE(du.hasAPFSVolume("Moorwick-never", du.apfsContainerUUID(*first.volumeUUID)));

    // Approved, mount -u (refused to the user with 77) and the same unmount
    // go through the guarded root side.
    host({"policy", "elevation", "approve"});
    const uint32_t flags = *DiskUtility::mountFlags("/Volumes/Cancel Disk");
    ASSERT_TRUE(flags & 0x200000u) << "a new disk's first volume ignores owners";
    // The flags passed in still have the ignore-ownership bit; true as the last argument clears
    // it, this time through the prompt.
    du.setOwnershipForRestore("/Volumes/Cancel Disk", flags, true);
    EXPECT_FALSE(*DiskUtility::mountFlags("/Volumes/Cancel Disk") & 0x200000u);
    du.unmount("/Volumes/Cancel Disk", false);
    EXPECT_EQ(du.volumeInfo(*first.volumeUUID).mountPoint, "");
}

// A second, independent reader: Python's plistlib parses every property list
// the stand-in prints (queries of each kind of device, listings, refusals).
TEST_F(DiskStandIns, EveryPropertyListTheStandInPrintsParsesWithPlistlib) {
    const std::string container = attach("Plist Disk");
    // A second disk without APFS, so that the listings also contain a volume that belongs to no
    // container.
    host({"disk", "attach", "Plist FAT", "--size", "64M", "--format", "exfat"});
    du.createAPFSVolume(container, "Moorwick-listed", APFSVolumeEncryption::Credentials{secret, false});
    // The program's reading of both listings finds the disk with all it holds.
    DiskUtility::VolumeInfo first = du.volumeInfo("/Volumes/Plist Disk");
    ExternalDiskInventory inventory = du.ejectionInventory();
    // Any volume UUID on the disk finds the whole disk, and the entry then covers its other
    // volumes too.
    const ExternalDiskInventory::Disk& disk = inventory.disk(*first.volumeUUID);
    EXPECT_EQ(disk.displayName, "Plist Disk");
    EXPECT_TRUE(disk.mountPaths.count("/Volumes/Plist Disk"));
    EXPECT_TRUE(disk.deviceIdentifiers.count(container));
    // The disk's own first volume and the encrypted one created above.
    EXPECT_EQ(disk.volumeUUIDs.size(), 2u);
    EXPECT_TRUE(disk.mountMappingComplete);
    EXPECT_TRUE(inventory.disk(*du.volumeInfo("/Volumes/Plist FAT").volumeUUID).mountPaths.count("/Volumes/Plist FAT"));

    // The destination check reads the same facts: an APFS drive reports its
    // real free space, data that does not fit with the 256 MiB margin is
    // refused, an exFAT drive is no APFS.
    MountMigrationPreflight preflight;
    auto ready = preflight.evaluate("/Volumes/Plist Disk", 0);
    EXPECT_EQ(ready.kind, MountMigrationPreflight::Outcome::Kind::ready);
    ASSERT_TRUE(ready.availableBytes);
    // The disk has 128 MiB, so the free space cannot exceed that, and a nearly empty disk must
    // have more than half of it left.
    EXPECT_GT(*ready.availableBytes, 64ll << 20);
    EXPECT_LE(*ready.availableBytes, 128ll << 20);
    // At most 128 MiB are free, so the margin of 256 MiB cannot be met. The ready answer for a
    // size of 0 above therefore shows that the margin is not demanded when there is nothing to
    // copy.
    auto tooMuch = preflight.evaluate("/Volumes/Plist Disk", 1 << 20);
    EXPECT_EQ(tooMuch.kind, MountMigrationPreflight::Outcome::Kind::insufficientSpace);
    // The refusal still reports the real free space, the same figure as in the ready answer.
    EXPECT_EQ(tooMuch.availableBytes, ready.availableBytes);
    auto exfat = preflight.evaluate("/Volumes/Plist FAT", 1 << 20);
    EXPECT_EQ(exfat.kind, MountMigrationPreflight::Outcome::Kind::notAPFS);
    EXPECT_EQ(exfat.filesystem, "exfat");

    TempDir dir;
    const std::string script = dir / "check.py";
    // The script's run helper checks the exit status and parses the output; with ok=False the
    // command must fail and still print a property list. For each listed device it asks again by
    // volume UUID and by mount point, and both have to lead back to the same device. The device
    // count is the only thing it prints, so the test can read it as a number.
    writeFile(script, R"PY(
import plistlib, subprocess, sys
def run(*args, ok=True):
    p = subprocess.run(["/usr/sbin/diskutil", *args], capture_output=True)
    assert (p.returncode == 0) == ok, (args, p.returncode, p.stderr)
    value = plistlib.loads(p.stdout)
    assert isinstance(value, dict), args
    return value
listing = run("list", "-plist")
for key in ("AllDisks", "AllDisksAndPartitions", "VolumesFromDisks", "WholeDisks"):
    assert isinstance(listing[key], list), key
external = run("list", "-plist", "external", "physical")
assert all("APFSPhysicalStores" not in d for d in external["AllDisksAndPartitions"])
apfs = run("apfs", "list", "-plist")
devices = set(listing["AllDisks"])
for c in apfs["Containers"]:
    assert c["ContainerReference"] in devices and c["APFSContainerUUID"]
    assert isinstance(c["PhysicalStores"], list) and isinstance(c["Volumes"], list)
    run("apfs", "list", "-plist", c["ContainerReference"])
    for v in c["Volumes"]:
        assert isinstance(v["Locked"], bool) and isinstance(v["Name"], str) and v["APFSVolumeUUID"]
count = 0
for device in listing["AllDisks"]:
    info = run("info", "-plist", device)
    assert info["DeviceIdentifier"] == device and isinstance(info["MountPoint"], str), device
    if "VolumeUUID" in info:
        assert info["FilesystemType"] in ("apfs", "exfat", "msdos"), info
        assert run("info", "-plist", info["VolumeUUID"])["DeviceIdentifier"] == device
        if info["MountPoint"]:
            assert run("info", "-plist", info["MountPoint"])["DeviceIdentifier"] == device
    count += 1
refusal = run("info", "-plist", "disk99s9", ok=False)
assert refusal["Error"] is True and refusal["ErrorMessage"]
refusal = run("apfs", "list", "-plist", "disk0", ok=False)
assert refusal["ErrorMessage"]
print(count)
)PY");
    ProcessCommandRunner runner;
    ShellCommandResult r = runner.run("/usr/bin/python3", {script}, 120);
    // A failed assertion in the script ends Python with a non-zero status, and its traceback on
    // standard error is shown here.
    EXPECT_EQ(r.status, 0) << r.stderrText();
    EXPECT_GE(std::atoi(r.stdoutText().c_str()), 10) << "every device of three disks was read";

    // The orderly eject: every volume of the disk goes, the disk with them.
    const std::string fat = *du.volumeInfo("/Volumes/Plist FAT").volumeUUID;
    ShellCommandResult ejected = runner.run("/usr/sbin/diskutil", {"eject", "/Volumes/Plist FAT"}, 60);
    EXPECT_EQ(ejected.status, 0) << ejected.stderrText();
    EXPECT_NE(ejected.stdoutText().find(" ejected"), std::string::npos) << ejected.stdoutText();
    // Ejected by the path of one volume, the whole disk goes offline, so its volume is no longer
    // found by UUID either.
    EXPECT_FALSE(DiskUtility::volumePresenceAndLockState(fat, 10).isOnline);
}
