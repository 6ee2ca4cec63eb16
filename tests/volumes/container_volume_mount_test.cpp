// The migrator's mount primitives on real volumes of the world: a data volume
// created in an external disk's container is put exactly at a folder (and
// nowhere else), proven there, taken away again, put back into the mount
// options it was meant to have, and deleted only when the deletion is real.
#include "core/fs/TreeCopyError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "records/MountMetadataMarker.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldElevationLog.hpp"
#include "tests/volumes/ContainerVolumeMigratorInternals.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using MigrationError = Migrator::MigrationError;
using Flag = Migrator::Volumes::MountFlag;

namespace {

using State = Migrator::RemountOutcome::State;

// Returns the case of a MigrationError, or nullopt when nothing was thrown. Any other exception
// passes through and fails the test, so a refusal of the wrong type is not mistaken for the
// expected one.
template <typename F>
std::optional<MigrationError::Case> migrationFailure(F&& f) {
    try {
        f();
    } catch (const MigrationError& e) {
        return e.errorCase();
    }
    return std::nullopt;
}

// The counterpart for the guards' own failures: a case, nullopt for no exception, and anything
// else left to escape.
template <typename F>
std::optional<DataOperationSafetyFailure::Case> guardFailure(F&& f) {
    try {
        f();
    } catch (const DataOperationSafetyFailure& e) {
        return e.failureCase();
    }
    return std::nullopt;
}

// Gives a test its own attached disk, a data volume in that disk's container and a journal in a
// private folder. The volume is known by its UUID, because its device name and mount point may
// change while a test detaches or remounts it.
class VolumeMounts : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping has to come before the first host command. A skip in SetUp also keeps the test
        // body from running.
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        // One disk per test: the tests of this file share one world.
        static int disks = 0;
        // The counter lives as long as the process, so names never repeat between tests: the first
        // gets "Mover Disk 1" and "Moorwick-Data-1", the second the same names ending in 2.
        const std::string name = diskName = "Mover Disk " + std::to_string(++disks);
        host({"disk", "attach", name, "--size", "128M"});
        // A missing container reference becomes an empty string, which the assertion below turns
        // into a readable failure.
        const std::string container = disk->volumeInfo("/Volumes/" + name).apfsContainerReference.value_or("");
        ASSERT_FALSE(container.empty());
        volumeName = "Moorwick-Data-" + std::to_string(disks);
        const std::string device = disk->createAPFSVolume(container, volumeName, std::nullopt);
        uuid = *disk->volumeInfo(device).volumeUUID;
        ASSERT_EQ(::mkdir((dir / "support").c_str(), 0700), 0);
        Migrator::Configuration c;
        c.disk = disk;
        c.store = &store;
        c.stagingMountRootPath = dir / "support/mounts";
        migrator = std::make_unique<Migrator>(c);
    }
    void TearDown() override {
        // TearDown runs after a skipped SetUp too, when there may be no host to command.
        if (IsSkipped()) return;
        // The deletion policy belongs to the shared world, not to the fixture. It is put back here
        // in case a test that set it to keep ended early.
        host({"policy", "volume-deletion", "delete"});
    }

    // A recorded volume of an application's folder, as a migration leaves it.
    ContainerMountRecord recordFor(const std::string& mountPoint) {
        ContainerMountRecord r;
        r.appName = "Notes";
        r.bundleIdentifier = "com.example.notes";
        r.dataDirType = "applicationSupport";
        r.mountPointPath = mountPoint;
        r.volumeUUID = uuid;
        r.volumeName = volumeName;
        r.externalRootPath = "/Volumes/" + diskName;
        return r;
    }
    // Replaces the whole journal file with a document holding just these mounts, so anything else
    // recorded earlier is gone. Call it before the pauses or reasons a test wants to keep.
    void journal(const std::vector<ContainerMountRecord>& mounts) {
        ContainerMountStore::Document document;
        document.mounts = mounts;
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::xml), 0600);
    }

    // Asks by UUID, wherever the volume is. An empty string means known but not mounted; a volume
    // that no longer exists makes the lookup throw instead.
    std::optional<std::string> mountedAt() { return disk->volumeInfo(uuid).mountPoint; }
    // A pause file holding the ejection pause of this test's drive, paused under `connection`.
    std::string drivePause(const std::string& connection) const {
        // The pause names the test's volume by UUID and the attachment by connection. Whether it
        // still holds turns on that connection: the live one keeps the pause, any other marks it
        // as left over.
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
               "<plist version=\"1.0\"><dict><key>schemaVersion</key><integer>1</integer>"
               "<key>pauses</key><array><dict>"
               "<key>id</key><string>5C1F0E2A-0000-4000-8000-000000000001</string>"
               "<key>displayName</key><string>Mover Disk</string>"
               "<key>connectionID</key><string>" + connection + "</string>"
               "<key>volumeUUIDs</key><array><string>" + uuid + "</string></array>"
               "<key>containerUUIDs</key><array/><key>mountPaths</key><array/>"
               "</dict></array></dict></plist>\n";
    }
    // A pause file holding only the pause of a library image mounted elsewhere.
    static std::string imagePauseOnly() {
        // Uses the later schema with an images list and an empty pauses list. Its volume UUID is
        // not the test's, so it must not hold the test's volume back.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<plist version=\"1.0\"><dict><key>schemaVersion</key><integer>2</integer>"
               "<key>pauses</key><array/><key>images</key><array><dict>"
               "<key>imagePath</key><string>/Users/Shared/Library.sparsebundle</string>"
               "<key>volumeUUIDs</key><array><string>0E0E0E0E-0000-4000-8000-000000000000</string></array>"
               "<key>mountPaths</key><array><string>/Volumes/Library Image</string></array>"
               "</dict></array></dict></plist>\n";
    }
    // Opens the file anew on each call, so it shows what the migrator really left on disk.
    DiskEjectionPauseStore::Snapshot pausesNow() const {
        return DiskEjectionPauseStore(dir / ("support/" + std::string(DiskEjectionPauseStore::fileName))).snapshot();
    }
    // Flags that cannot be read come back as 0, so a missing flag says something only where the
    // volume is known to be mounted.
    uint32_t flagsAt(const std::string& path) { return DiskUtility::mountFlags(path).value_or(0); }

    // The order of these members matters: the store and target are built from dir, and the
    // migrator, which points at the store, is destroyed before it.
    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::unique_ptr<Migrator> migrator;
    std::string uuid;
    std::string volumeName;
    std::string diskName;
    // Nothing exists at this path at the start. Mounting creates the folder, and a test that needs
    // something else there makes it first.
    const std::string target = dir / "Data";
};

}  // namespace

TEST_F(VolumeMounts, PutsTheVolumeExactlyAtTheFolderAndTakesItAwayAgain) {
    // After the operation's name come the known mount point, whether a volume mounted elsewhere
    // may be relocated, whether ownership is to be honoured, and the caller's own check, empty
    // here. The unknown mount point makes no claim, so the method has to find out where the volume
    // is.
    migrator->volumes().mountVolume(uuid, target, "test-mount", Migrator::Volumes::KnownMountPoint::unknown(), true,
                                    false, {});
    // The place is proven from both sides: the disk tool finds the path for the UUID, and the next
    // line finds the UUID for the path.
    EXPECT_EQ(mountedAt(), target);
    EXPECT_EQ(DiskUtility::mountedVolumeUUID(target), uuid);
    EXPECT_TRUE(flagsAt(target) & Flag::ignoreOwnership) << "a data volume ignores ownership";
    EXPECT_TRUE(flagsAt(target) & Flag::dontBrowse) << "and stays out of the Finder's sidebar";
    EXPECT_NO_THROW(migrator->requireExpectedVolume(uuid, target));
    // A mounted volume is not enough; it must be the expected one. With another UUID the same
    // folder is refused.
    EXPECT_EQ(migrationFailure([&] { migrator->requireExpectedVolume("0E0E0E0E-0000-4000-8000-000000000000", target); }),
              MigrationError::Case::unexpectedMountedVolume);
    // Follows from the mount above: it was made without honouring ownership, so a step that
    // depends on real owners must be stopped here.
    EXPECT_THROW(migrator->volumes().requireOwners(target), TreeCopyError);

    // Files written there read as the user's on a volume that ignores owners.
    writeFile(target + "/notes.txt", "payload");
    struct stat st{};
    ASSERT_EQ(::stat((target + "/notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());

    // Without relocation a mounted volume, even at the target, is a conflict.
    EXPECT_EQ(guardFailure([&] {
                  migrator->volumes().mountVolume(uuid, target, "again", Migrator::Volumes::KnownMountPoint::unknown(),
                                                  false, false, {});
              }),
              DataOperationSafetyFailure::Case::conflict);
    // The folder shows notes.txt, so it is not empty either, yet the error names the mounted
    // volume. The check for a mount therefore comes before the check for contents.
    EXPECT_EQ(migrationFailure([&] { migrator->volumes().removeEmptyMountPoint(target); }),
              MigrationError::Case::unexpectedMountedVolume);

    migrator->volumes().unmountVolume(target, false);
    EXPECT_EQ(mountedAt(), "");
    EXPECT_TRUE(exists(target)) << "the folder the volume covered stays until it is removed";
    // Works now because the volume is off and the folder beneath it is empty.
    migrator->volumes().removeEmptyMountPoint(target);
    EXPECT_FALSE(exists(target));
}

TEST_F(VolumeMounts, ANonEmptyFolderIsNeverMountedOver) {
    // Mounting over this folder would hide the user's file behind the volume, so the refusal has
    // to come before the mount.
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    writeFile(target + "/keep.txt", "user data");
    EXPECT_EQ(migrationFailure([&] {
                  migrator->volumes().mountVolume(uuid, target, "t", Migrator::Volumes::KnownMountPoint::unknown(),
                                                  true, false, {});
              }),
              MigrationError::Case::mountPointNotEmpty);
    // Empty, not merely different from the target: the refused call must not have mounted the
    // volume anywhere.
    EXPECT_EQ(mountedAt(), "");
    EXPECT_EQ(readFile(target + "/keep.txt"), "user data");
    EXPECT_EQ(migrationFailure([&] { migrator->volumes().removeEmptyMountPoint(target); }),
              MigrationError::Case::mountPointNotEmpty);
    EXPECT_EQ(readFile(target + "/keep.txt"), "user data");

    // The caller's own check stops the mount before anything changes.
    const std::string other = dir / "Other";
    // The lambda throws a plain Error, which must reach the caller as it is. The check runs before
    // the mount, so the volume stays unmounted.
    EXPECT_THROW(migrator->volumes().mountVolume(uuid, other, "t", Migrator::Volumes::KnownMountPoint::unknown(), true,
                                                 false, [] { throw Error("Test", 1, "changed"); }),
                 Error);
    EXPECT_EQ(mountedAt(), "");
}

TEST_F(VolumeMounts, AVolumeTheSystemMountedElsewhereIsMovedToTheFolder) {
    // A mount without a path leaves the choice to the system, which uses /Volumes and the volume's
    // name.
    disk->run({"mount", uuid});
    ASSERT_EQ(mountedAt(), "/Volumes/" + volumeName);
    migrator->volumes().mountVolume(uuid, target, "relocate", Migrator::Volumes::KnownMountPoint::unknown(), true, true,
                                    {});
    EXPECT_EQ(mountedAt(), target);
    // The old place may be gone altogether, which gives no UUID; that counts as moved just as well
    // as another volume there.
    EXPECT_NE(DiskUtility::mountedVolumeUUID("/Volumes/" + volumeName), uuid);
    EXPECT_NO_THROW(migrator->volumes().requireOwners(target)) << "mounted with ownership honoured as asked";
}

TEST_F(VolumeMounts, AVolumeLeftHonouringOwnershipIsPutBackIntoItsMeantMode) {
    // Honouring ownership produces the state that restoreOriginalMountOptions is meant to correct.
    migrator->volumes().mountVolume(uuid, target, "legacy", Migrator::Volumes::KnownMountPoint::unknown(), true, true,
                                    {});
    const uint32_t found = flagsAt(target);
    ASSERT_FALSE(found & Flag::ignoreOwnership);
    writeFile(target + "/data.bin", "payload");
    // Keeps the noSuid and noDev bits as found and adds ignoreOwnership, so the ownership bit is
    // the one wanted change. If found is noSuid plus dontBrowse, meant is noSuid plus
    // ignoreOwnership. Leaving dontBrowse out is no request to clear it, as the end of the test
    // shows.
    const uint32_t meant = (found & (Flag::noSuid | Flag::noDev)) | Flag::ignoreOwnership;

    // Another difference than the legacy one is refused and changes nothing.
    EXPECT_EQ(
        guardFailure([&] { migrator->volumes().restoreOriginalMountOptions(target, uuid, meant | Flag::readOnly); }),
        DataOperationSafetyFailure::Case::conflict);
    // The refusal has to come before any unmount, or a rejected request would still disturb the
    // volume.
    EXPECT_EQ(flagsAt(target), found);

    // Files held open keep the volume as it is.
    int held = ::open((target + "/data.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The child inherits the open descriptor. O_CLOEXEC does not close it, since the child never
    // calls exec. Once the parent closes its own copy, the child is the sole holder and counts as
    // a foreign process.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ::close(held);
    // The wanted flags are right this time, so only the open file stands in the way. Waiting for
    // the killed child afterwards makes sure its descriptor is closed before the next attempt.
    EXPECT_EQ(guardFailure([&] { migrator->volumes().restoreOriginalMountOptions(target, uuid, meant); }),
              DataOperationSafetyFailure::Case::volumeHolders);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(flagsAt(target), found);

    // The same call as before, now without a holder: the volume is put back at the same folder
    // with its files intact.
    migrator->volumes().restoreOriginalMountOptions(target, uuid, meant);
    EXPECT_EQ(mountedAt(), target);
    EXPECT_TRUE(flagsAt(target) & Flag::ignoreOwnership);
    // Still hidden from browsing although meant did not carry that flag.
    EXPECT_TRUE(flagsAt(target) & Flag::dontBrowse);
    EXPECT_EQ(readFile(target + "/data.bin"), "payload");
    // Already as meant: nothing more happens.
    EXPECT_NO_THROW(migrator->volumes().restoreOriginalMountOptions(target, uuid, meant));
}

TEST_F(VolumeMounts, ADeletionIsTrustedOnlyWhenTheVolumeIsGone) {
    // With this policy the world leaves the volume in place when asked to delete it, so the method
    // cannot go by the request alone and must look for the volume afterwards.
    host({"policy", "volume-deletion", "keep"});
    try {
        migrator->volumes().deleteAPFSVolume(uuid, true, std::nullopt, {});
        // Records the failure without leaving the test, so the second half still runs under the
        // normal policy.
        ADD_FAILURE() << "a deletion that left the volume was reported as done";
    } catch (const DiskUtilityFailure& e) {
        EXPECT_EQ(e.failureCase(), DiskUtilityFailure::Case::unexpectedOutput);
    }
    // The volume is still found under its UUID, which shows the exception told the truth.
    EXPECT_EQ(disk->volumeInfo(uuid).volumeUUID, uuid);

    host({"policy", "volume-deletion", "delete"});
    migrator->volumes().deleteAPFSVolume(uuid, true, std::nullopt, {});
    // For a deleted volume the lookup itself throws, so no empty result has to be interpreted.
    EXPECT_THROW(disk->volumeInfo(uuid), DiskUtilityFailure);
}

TEST_F(VolumeMounts, TheUsersUnmountPausesRemountingAndWaitsForOpenFiles) {
    migrator->volumes().mountVolume(uuid, target, "user-unmount", Migrator::Volumes::KnownMountPoint::unknown(), true,
                                    false, {});
    const ContainerMountRecord record = recordFor(target);
    // unmount compares the record it is given with the journal's, so the record has to be written
    // first.
    journal({record});

    // A record that differs from the journal's in any field touches nothing.
    ContainerMountRecord renamed = record;
    renamed.volumeName = "Other";
    EXPECT_EQ(guardFailure([&] { migrator->unmount(renamed, false); }), DataOperationSafetyFailure::Case::conflict);
    // The comparison comes before the pause is stored. Otherwise a refused request would keep the
    // real record from being remounted.
    EXPECT_FALSE(store.isManuallyUnmounted(record));
    EXPECT_EQ(mountedAt(), target);

    // A process holding a file open, even only for reading, keeps the volume,
    // and the pause waits until the volume may go.
    writeFile(target + "/read-only.txt", "x");
    int held = ::open((target + "/read-only.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Another process must be the holder, because this program's own descriptors are left out of
    // the check. The child inherits the descriptor, and the parent then closes its copy.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ::close(held);
    EXPECT_EQ(guardFailure([&] { migrator->unmount(record, false); }), DataOperationSafetyFailure::Case::volumeHolders);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // A pause stored before the check for holders would mark a volume as unmounted by the user
    // while it is still in use.
    EXPECT_FALSE(store.isManuallyUnmounted(record));
    EXPECT_EQ(mountedAt(), target);

    migrator->unmount(record, false);
    EXPECT_TRUE(store.isManuallyUnmounted(record));
    EXPECT_EQ(mountedAt(), "");
    struct stat st{};
    // lstat does not follow a link, so a link put in the folder's place would fail the directory
    // check.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Mode 0500 lets the owner list and enter the folder but not create files in it. An
    // application started without its volume therefore cannot fill the local folder, which would
    // block the next mount as not empty.
    EXPECT_EQ(st.st_mode & 0777, 0500u) << "the empty folder left behind takes no writes";

    // Unmounted already, or its folder gone: nothing to do, the pause stays.
    EXPECT_NO_THROW(migrator->unmount(record, false));
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    // With the folder gone there is neither a volume nor a mount point left; the repeated unmount
    // must accept that and leave the pause standing.
    ASSERT_EQ(::rmdir(target.c_str()), 0);
    EXPECT_NO_THROW(migrator->unmount(record, false));
    EXPECT_TRUE(store.isManuallyUnmounted(record));
}

// The program's own look into the volume (a screen reading its folder) is
// left out of the check for open files; the unmount waits for it to end, and
// only a hold that outlasts a few tries keeps the volume.
TEST_F(VolumeMounts, AnUnmountOutlastsTheProgramsOwnMomentaryHoldOnly) {
    // The two holds lie on either side of the time the unmount keeps trying: 250 milliseconds end
    // within it, two seconds do not. Changing the retries means checking both values again.
    struct Case {
        const char* what;
        std::chrono::milliseconds held;
        bool unmounted;
    } cases[] = {{"let go a moment later", std::chrono::milliseconds(250), true},
                 {"kept open throughout", std::chrono::seconds(2), false}};
    for (const auto& c : cases) {
        migrator->volumes().mountVolume(uuid, target, "own-hold", Migrator::Volumes::KnownMountPoint::unknown(), true,
                                        false, {});
        writeFile(target + "/seen.txt", "x");
        // Opened by the test process itself, so the check for foreign holders passes and it is the
        // unmount command that meets the busy volume.
        const int held = ::open((target + "/seen.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        // Runs beside the unmount below. It captures the descriptor and the case by reference, so
        // it must be joined before this round of the loop ends.
        std::thread letGo([&] {
            std::this_thread::sleep_for(c.held);
            ::close(held);
        });
        if (c.unmounted) EXPECT_NO_THROW(migrator->volumes().unmountVolume(target, false)) << c.what;
        else EXPECT_THROW(migrator->volumes().unmountVolume(target, false), DiskUtilityFailure) << c.what;
        // Read before the join: for the long hold this must show the state while the file is still
        // open.
        EXPECT_EQ(mountedAt(), c.unmounted ? "" : target) << c.what;
        letGo.join();
        // The hold is over after the join, so the volume that stayed can go now.
        if (!c.unmounted) migrator->volumes().unmountVolume(target, false);
    }
}

TEST_F(VolumeMounts, TheRemountPassBringsRecordedVolumesBackOnlyWhereAllowed) {
    const ContainerMountRecord record = recordFor(target);
    journal({record});
    // One record is journaled, so one outcome is expected. If there is none, a failed state stands
    // in, which avoids reading the front of an empty list and makes the comparison fail with a
    // clear value.
    auto pass = [&] {
        auto outcomes = migrator->remountAvailableRecords();
        EXPECT_EQ(outcomes.size(), 1u);
        return outcomes.empty() ? State::failed("none") : outcomes.front().state;
    };

    EXPECT_EQ(pass(), State::mounted());
    EXPECT_EQ(mountedAt(), target);
    EXPECT_TRUE(flagsAt(target) & Flag::ignoreOwnership) << "a record without an ownership policy ignores owners";
    EXPECT_TRUE(migrator->isMountedAsRecorded(record));
    // A second pass finds the volume in place and reports that instead of mounting again, so
    // passes can be repeated freely.
    EXPECT_EQ(pass(), State::alreadyMounted());

    // A record that is not the journal's own is refused before anything is touched.
    ContainerMountRecord renamed = record;
    renamed.volumeName = "Other";
    // Asking for a single record directly follows the same rule as the unmount: it must equal the
    // journal's entry.
    EXPECT_EQ(guardFailure([&] { migrator->mountRecordedVolume(renamed); }), DataOperationSafetyFailure::Case::conflict);

    // The user's unmount holds, even with the drive connected.
    migrator->unmount(record, false);
    // The pass does not skip a paused record silently; it reports it with the pause error's text
    // as the reason.
    EXPECT_EQ(pass(), State::requiresIntervention(localizedDescription(ManualMountPauseError::paused())));
    EXPECT_EQ(mountedAt(), "");
    EXPECT_FALSE(migrator->isMountedAsRecorded(record));

    // A folder the volume left with no permissions at all is given back to
    // its owner and mounted over.
    store.setManuallyUnmounted(false, record);
    // With mode 0 even the owner cannot list the folder, so its emptiness cannot be checked until
    // the permissions are given back.
    ASSERT_EQ(::chmod(target.c_str(), 0), 0);
    EXPECT_EQ(pass(), State::mounted());
    EXPECT_EQ(mountedAt(), target);

    // A stored reason keeps a mounted volume waiting for the user; once the
    // folder is free again the reason is dropped and the volume comes back.
    store.setRemountIntervention(uuid, "需要处理");
    EXPECT_EQ(pass(), State::requiresIntervention("需要处理"));
    // A direct request is held back by the stored reason too, so it cannot be used to get round
    // the waiting state.
    EXPECT_EQ(guardFailure([&] { migrator->mountRecordedVolume(record); }), DataOperationSafetyFailure::Case::conflict);
    // Unmounting frees the folder but also sets the user's pause; the pause is lifted again so
    // that the stored reason is the one thing left to decide.
    migrator->unmount(record, false);
    store.setManuallyUnmounted(false, record);
    EXPECT_EQ(pass(), State::mounted());
    EXPECT_FALSE(store.remountIntervention(uuid));

    // A pulled drive is unavailable, not a failure.
    migrator->unmount(record, false);
    store.setManuallyUnmounted(false, record);
    host({"disk", "detach", diskName});
    // The record stays in the journal while its drive is away, and the pass gives this a state of
    // its own, apart from failed and from waiting for the user.
    EXPECT_EQ(pass(), State::unavailable());
    EXPECT_FALSE(DiskUtility::mountedVolumeUUID(target) == uuid);
}

TEST_F(VolumeMounts, APowerCutOfTheDriveEndsWithTheVolumeBackAtItsFolder) {
    const ContainerMountRecord record = recordFor(target);
    journal({record});
    ASSERT_EQ(migrator->remountAvailableRecords().front().state, State::mounted());
    writeFile(target + "/kept.txt", "flushed");
    int fd = ::open((target + "/kept.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Pushes the file to the drive before the power goes. Without it the contents could be lost
    // for reasons that have nothing to do with the remount.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);

    host({"disk", "power-cut", diskName});
    const auto outcomes = migrator->remountAvailableRecords();
    ASSERT_EQ(outcomes.size(), 1u);
    // Either state is right, depending on whether the volume was back before the pass looked. What
    // counts is checked below: its place, its data and its match with the record.
    EXPECT_TRUE(outcomes.front().state == State::mounted() || outcomes.front().state == State::alreadyMounted())
        << outcomes.front().state.text;
    EXPECT_EQ(mountedAt(), target);
    EXPECT_EQ(readFile(target + "/kept.txt"), "flushed");
    EXPECT_TRUE(migrator->isMountedAsRecorded(record));
}

TEST_F(VolumeMounts, AKillAroundTheUsersUnmountNeverLetsTheVolumeComeBackOnItsOwn) {
    const ContainerMountRecord record = recordFor(target);
    journal({record});
    ASSERT_EQ(migrator->remountAvailableRecords().front().state, State::mounted());

    // The first step lies after the pause is stored and before the volume goes, the second after
    // the volume has gone. A kill at either must leave the pause on record.
    for (const char* step : {"container-unmount.pauseRecorded", "container-unmount.unmounted"}) {
        // True means that the step was reached and the run ended there; without this assertion a
        // renamed step would leave the loop testing nothing.
        ASSERT_TRUE(killedAt(step, [&] { migrator->unmount(record, false); })) << step;
        // Holds at the first step because the pause is written before the unmount begins. In the
        // opposite order, a kill in between would let the next pass bring back a volume the user
        // had sent away.
        EXPECT_TRUE(store.isManuallyUnmounted(record)) << step;
        // The pass leaves it alone whether or not the volume went.
        EXPECT_EQ(migrator->remountAvailableRecords().front().state,
                  State::requiresIntervention(localizedDescription(ManualMountPauseError::paused())))
            << step;
        // The user's unmount, asked again, finishes the job.
        migrator->unmount(record, false);
        EXPECT_EQ(mountedAt(), "") << step;
        // Brings the volume back for the next step, which again has to start from a mounted and
        // unpaused record.
        store.setManuallyUnmounted(false, record);
        ASSERT_EQ(migrator->remountAvailableRecords().front().state, State::mounted()) << step;
    }

    // A kill right after the mount command: the next pass finds the volume in place.
    migrator->unmount(record, false);
    store.setManuallyUnmounted(false, record);
    // The command has run but the pass had no chance to report it. The mount itself is the
    // evidence, so the next pass needs no note of the interrupted one.
    ASSERT_TRUE(killedAt("volume-mount.commandRun", [&] { migrator->remountAvailableRecords(); }));
    EXPECT_EQ(migrator->remountAvailableRecords().front().state, State::alreadyMounted());
    EXPECT_EQ(mountedAt(), target);
}

TEST_F(VolumeMounts, TheVolumeMarkerDecidesWhatAVolumeBelongsTo) {
    migrator->volumes().mountVolume(uuid, target, "marker", Migrator::Volumes::KnownMountPoint::unknown(), true, false,
                                    {});
    const ContainerMountRecord record = recordFor(target);
    const std::string markerPath = target + "/" + MountMetadataMarker::fileName;
    // Builds a marker that agrees with the record in every compared field. A case then changes one
    // field, so a wrong verdict points straight at it.
    auto marker = [&] {
        MountMetadataMarker m;
        m.mountPointPath = record.mountPointPath;
        m.volumeUUID = record.volumeUUID;
        m.dataDirType = record.dataDirType;
        m.appName = record.appName;
        return m;
    };
    struct Case {
        const char* what;
        std::function<void(MountMetadataMarker&)> change;
        bool accepted;
    };
    // UUIDs are compared without regard to letter case, the path letter by letter, and a higher
    // schema number is no reason to refuse. The other cases each break one claim: the managing
    // program, the volume or the application.
    const std::vector<Case> cases = {
        {"as written", [](MountMetadataMarker&) {}, true},
        {"UUID in another letter case", [](MountMetadataMarker& m) { m.volumeUUID = ascii_case::lowercased(m.volumeUUID); },
         true},
        {"a later schema", [](MountMetadataMarker& m) { m.schemaVersion = 2; }, true},
        {"path in another letter case",
         [](MountMetadataMarker& m) { m.mountPointPath = ascii_case::uppercased(m.mountPointPath); }, false},
        {"another program", [](MountMetadataMarker& m) { m.managedBy = "com.example.other"; }, false},
        {"another volume", [](MountMetadataMarker& m) { m.volumeUUID = "0E0E0E0E-0000-4000-8000-000000000000"; }, false},
        {"another application", [](MountMetadataMarker& m) { m.appName = "Mail"; }, false},
    };
    for (const auto& c : cases) {
        // Starts from a fresh marker, so changes do not add up from case to case.
        MountMetadataMarker m = marker();
        c.change(m);
        writeFile(markerPath, m.serialized());
        if (c.accepted)
            EXPECT_NO_THROW(migrator->volumes().requireVolumeMarker(target, record)) << c.what;
        else
            EXPECT_EQ(guardFailure([&] { migrator->volumes().requireVolumeMarker(target, record); }),
                      DataOperationSafetyFailure::Case::conflict)
                << c.what;
    }
    // No date: the marker does not decode.
    std::string bytes = marker().serialized();
    const size_t key = bytes.find("<key>createdAt</key>");
    ASSERT_NE(key, std::string::npos);
    // Cuts from the key to the end of its value; 7 is the length of the closing date tag. With the
    // key at 100 and that tag at 150, 150 + 7 - 100 = 57 characters go, and the property list
    // around them stays well formed.
    bytes.erase(key, bytes.find("</date>", key) + 7 - key);
    writeFile(markerPath, bytes);
    EXPECT_EQ(guardFailure([&] { migrator->volumes().requireVolumeMarker(target, record); }),
              DataOperationSafetyFailure::Case::conflict);
    // A marker that is a link, or a root that is no mount point, is not trusted.
    ASSERT_EQ(::unlink(markerPath.c_str()), 0);
    // The linked file holds a fully matching marker, so being a link is the one thing that can
    // make it fail.
    writeFile(dir / "outside.plist", marker().serialized());
    ASSERT_EQ(::symlink((dir / "outside.plist").c_str(), markerPath.c_str()), 0);
    EXPECT_EQ(guardFailure([&] { migrator->volumes().requireVolumeMarker(target, record); }),
              DataOperationSafetyFailure::Case::conflict);
    // The test's own folder lies on another volume. The mount is checked as such, and the error
    // differs from that of a bad marker.
    EXPECT_EQ(migrationFailure([&] { migrator->volumes().requireVolumeMarker(dir.path(), record); }),
              MigrationError::Case::unexpectedMountedVolume);

    // Mounted by the system at its usual place with this marker, the volume is
    // known there without asking the disk utility.
    ASSERT_EQ(::unlink(markerPath.c_str()), 0);
    // Written while the volume is still at the target, because the marker lives on the volume and
    // travels with it to the new place.
    writeFile(markerPath, marker().serialized());
    migrator->volumes().unmountVolume(target, false);
    disk->run({"mount", uuid});
    ASSERT_EQ(mountedAt(), "/Volumes/" + volumeName);
    // The record names the target folder, but the volume sits under /Volumes; the answer must be
    // where it is now, not where the record wants it.
    EXPECT_EQ(migrator->volumes().knownMountPoint(record, "known"),
              Migrator::Volumes::KnownMountPoint::mounted("/Volumes/" + volumeName));

    // Offline, the recorded volume is unavailable, named by its drive: the
    // volume's own name is the program's, never shown to the person.
    host({"disk", "detach", diskName});
    try {
        migrator->volumes().knownMountPoint(record, "offline");
        ADD_FAILURE() << "an offline volume was known";
    } catch (const MigrationError& e) {
        EXPECT_EQ(e.errorCase(), MigrationError::Case::volumeUnavailable);
        // recordFor put the drive's name into the record's external root path, so the record still
        // knows it while the drive is away.
        EXPECT_EQ(e.subject(), diskName);
        EXPECT_EQ(localizedDescription(e).find(volumeName), std::string::npos) << localizedDescription(e);
    }
}

TEST_F(VolumeMounts, AnEjectionPauseKeepsEveryMountAway) {
    // The drive is still attached under the connection it was paused in: the pause holds.
    const std::string connection = disk->ejectionInventory().disk(uuid).connectionID;
    ASSERT_FALSE(connection.empty());
    writeFile(dir / "support/disk-ejection-pauses.plist", drivePause(connection), 0600);
    const ContainerMountRecord record = recordFor(target);
    journal({record});
    // Three ways to mount are tried in turn: the primitive, the single recorded mount and the
    // pass. The first two throw, while the pass turns the same pause into an outcome for its
    // record.
    EXPECT_THROW(migrator->volumes().mountVolume(uuid, target, "paused", Migrator::Volumes::KnownMountPoint::unknown(),
                                                 true, false, {}),
                 DiskEjectionError);
    EXPECT_THROW(migrator->mountRecordedVolume(record), DiskEjectionError);
    const auto outcomes = migrator->remountAvailableRecords();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.front().state, State::requiresIntervention(localizedDescription(DiskEjectionError::paused())));
    EXPECT_EQ(mountedAt(), "");
    // The folder is normally created on the way to a mount, so its absence shows that the pause is
    // asked before any preparation.
    EXPECT_FALSE(exists(target)) << "nothing was touched";
    EXPECT_EQ(pausesNow().pauses.size(), 1u) << "a current pause is kept";
}

// The pass brings its own pause file up to date with the drives before it
// asks it, and asks the disk tool only when a drive pause is there to check.
TEST_F(VolumeMounts, TheRemountPassDropsAPauseOfADriveAttachedAnewAndReadsNoDiskListWithoutOne) {
    // Counts the reads of the disk list made by the second migrator alone. The fixture's own disk
    // object does the real reading and is not counted when a test helper uses it.
    int inventories = 0;
    bool inventoryFails = false;
    Migrator::Configuration c;
    c.disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180, [&] {
        // Counted before the throw, so a failed read is included; the last check below relies on
        // that.
        ++inventories;
        if (inventoryFails) throw DiskEjectionUnavailable();
        return disk->ejectionInventory();
    });
    c.store = &store;
    c.stagingMountRootPath = dir / "support/mounts";
    // A migrator of its own is needed because the counter sits in its disk object. It shares the
    // journal with the fixture, so pauses lifted through the store apply to it.
    Migrator counted(c);
    const ContainerMountRecord record = recordFor(target);
    journal({record});
    const std::string pauseFile = dir / "support/disk-ejection-pauses.plist";
    auto pass = [&] {
        auto outcomes = counted.remountAvailableRecords();
        return outcomes.size() == 1 ? outcomes.front().state : State::failed(std::to_string(outcomes.size()) + " outcomes");
    };
    // Unmounting sets the user's pause, which would hold the next pass back by itself. Lifting it
    // leaves the pause file as the one thing under test.
    auto putBack = [&] {
        counted.unmount(record, false);
        store.setManuallyUnmounted(false, record);
    };

    // No pause file, then one holding only an image's pause elsewhere: no disk list.
    EXPECT_EQ(pass(), State::mounted());
    EXPECT_EQ(inventories, 0);
    putBack();
    writeFile(pauseFile, imagePauseOnly(), 0600);
    EXPECT_EQ(pass(), State::mounted());
    EXPECT_EQ(inventories, 0) << "an image pause needs no disk list";
    EXPECT_EQ(pausesNow().images.size(), 1u);

    // A pause of this drive under a connection it no longer has: the drive
    // was taken away and attached again, so the pause is over and goes.
    putBack();
    // Any value other than the live connection will do; the volume UUID still matches, so the
    // connection alone makes the pause stale.
    writeFile(pauseFile, drivePause("stale-connection"), 0600);
    EXPECT_EQ(pass(), State::mounted());
    // One read serves the whole pass, and it is the first so far: the two passes before had no
    // drive pause to compare.
    EXPECT_EQ(inventories, 1);
    EXPECT_EQ(mountedAt(), target);
    EXPECT_TRUE(pausesNow().pauses.empty()) << "the stale pause is dropped from the file";

    // A disk list that cannot be read stops the pass: an unknown drive state
    // is not taken for "no pause".
    putBack();
    writeFile(pauseFile, drivePause("stale-connection"), 0600);
    inventoryFails = true;
    // An empty list, not a failed outcome for the record: the pass ends before it considers any
    // volume.
    EXPECT_TRUE(counted.remountAvailableRecords().empty());
    EXPECT_EQ(inventories, 2);
    EXPECT_EQ(mountedAt(), "");
    EXPECT_EQ(pausesNow().pauses.size(), 1u) << "nothing was dropped on a guess";
}

TEST_F(VolumeMounts, ALockedEncryptedVolumeIsOpenedWithTheOperationsPassphraseOnly) {
    const std::string secret = "correct horse battery";
    const std::string container = *disk->volumeInfo(uuid).apfsContainerReference;
    const std::string device =
        disk->createAPFSVolume(container, volumeName + "-sealed", APFSVolumeEncryption::Credentials{secret, false});
    const std::string sealed = *disk->volumeInfo(device).volumeUUID;
    host({"volume", "lock", device});
    // This process may still remember the passphrase from creating the volume. It must be
    // forgotten, or the first attempt could open the volume without being given one.
    APFSVolumeEncryption::forgetTransientPassphrase(sealed);
    // Starts from the usual record and points it at the sealed volume; the volume made in SetUp
    // plays no part in the mount.
    ContainerMountRecord record = recordFor(target);
    record.volumeUUID = sealed;
    record.volumeName = volumeName + "-sealed";
    record.isEncrypted = true;
    journal({record});

    // Without a passphrase the volume stays locked and nothing is mounted.
    EXPECT_THROW(migrator->volumes().mountVolume(sealed, target, "sealed",
                                                 Migrator::Volumes::KnownMountPoint::unmounted(), true, false, {}),
                 APFSVolumeEncryptionFailure);
    // The refused attempt must not leave the volume unlocked behind it.
    EXPECT_TRUE(disk->volumeInfo(sealed).isLocked);

    // Same disk and journal as before; the credentials in the configuration are what makes the
    // second attempt succeed.
    Migrator::Configuration c;
    c.disk = disk;
    c.store = &store;
    c.encryption = APFSVolumeEncryption::Credentials{secret, false};
    Migrator withPassphrase(c);
    withPassphrase.volumes().mountVolume(sealed, target, "sealed", Migrator::Volumes::KnownMountPoint::unmounted(),
                                         true, false, {});
    EXPECT_EQ(disk->volumeInfo(sealed).mountPoint, target);
    // The passphrase went over standard input only: the world keeps no copy of it.
    EXPECT_EQ(readFile("/private/var/moorwick-host/registry.json").find(secret), std::string::npos) << "the registry";
    // Covers a second place where the text could remain, since a passphrase given as a command
    // argument could end up in a log of commands.
    EXPECT_EQ(worldElevationLog().find(secret), std::string::npos) << "the elevation log";
}

TEST_F(VolumeMounts, ARestoreCopyReadsTheVolumeHonouringOwnershipAndPutsItsModeBack) {
    migrator->volumes().mountVolume(uuid, target, "restore", Migrator::Volumes::KnownMountPoint::unknown(), true, false,
                                    {});
    // Taken before the switch, because it is both the base for the temporary mode and the state to
    // return to.
    const uint32_t original = flagsAt(target);
    ASSERT_TRUE(original & Flag::ignoreOwnership);
    // The last argument chooses the direction: true honours ownership for the copy, false goes
    // back to the original. A copy made while owners are ignored would record the current user for
    // every file instead of the stored owners.
    ContainerVolumeMigratorInternals::setOwnershipForRestore(*migrator, target, original, true);
    EXPECT_FALSE(flagsAt(target) & Flag::ignoreOwnership);
    EXPECT_TRUE(flagsAt(target) & Flag::dontBrowse) << "the switch keeps the volume out of the sidebar";
    EXPECT_NO_THROW(migrator->volumes().requireOwners(target));
    ContainerVolumeMigratorInternals::setOwnershipForRestore(*migrator, target, original, false);
    // Compares through the mask, since only the flags in Flag::compared describe the mode; other
    // bits may differ after a remount without meaning anything here.
    EXPECT_EQ(flagsAt(target) & Flag::compared, original & Flag::compared);
    EXPECT_NO_THROW(migrator->volumes().restoreOriginalMountOptions(target, uuid, original));
    EXPECT_EQ(mountedAt(), target) << "already as meant: left mounted where it is";
}

TEST_F(VolumeMounts, OnlyARealEmptyFolderIsMountedOver) {
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Four things that are not a real folder. The first link leads to an empty folder, so a check
    // that followed it would accept it. The FIFO matters because a plain open for reading waits
    // until a writer appears, so the check must not depend on opening whatever it finds.
    const std::vector<Case> cases = {
        {"a link to an empty folder", [&] { ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), target.c_str()), 0); }},
        {"a dangling link", [&] { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), target.c_str()), 0); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }},
        {"a file", [&] { writeFile(target, "not a folder"); }},
    };
    for (const auto& c : cases) {
        c.make();
        EXPECT_THROW(migrator->volumes().mountVolume(uuid, target, "attack",
                                                     Migrator::Volumes::KnownMountPoint::unknown(), true, false, {}),
                     Error)
            << c.what;
        EXPECT_EQ(mountedAt(), "") << c.what;
        // Following the link would put the volume on the folder behind it, where a look at the
        // target alone might miss it.
        EXPECT_FALSE(DiskUtility::mountedVolumeUUID(dir / "elsewhere") == uuid) << c.what;
        // Removal is as strict as mounting: what is not a real folder is left for its owner, not
        // deleted as an empty mount point.
        EXPECT_THROW(migrator->volumes().removeEmptyMountPoint(target), Error) << c.what;
        EXPECT_TRUE(exists(target)) << c.what << " was removed";
        // Clears the path for the next case. unlink fits all four, since none of them is a
        // directory.
        ASSERT_EQ(::unlink(target.c_str()), 0);
    }
    // The link was removed, not the folder it pointed to.
    EXPECT_TRUE(exists(dir / "elsewhere"));
}
