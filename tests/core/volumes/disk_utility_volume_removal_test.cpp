#include "core/volumes/DiskUtility.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "tests/core/volumes/DiskutilFixtures.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"
#include "tests/core/volumes/GuardStandIns.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

const std::string U = "8E0B5D6C-4A1F-4C47-9E1C-2B7D3A5F9C10";

class VolumeRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        keychain::setDefaultStore(store);
        // The guard's tools are shared by the whole process, so TearDown puts the defaults back.
        DiskUtility::guardTools().plutil = standIns.plutil;
        // Folder and ledger have to exist before a test builds its evidence, which captures their
        // state at that moment.
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        writeFile(ledger, "<plist>journal</plist>");
        setInfo(volume);
    }
    void TearDown() override {
        keychain::setDefaultStore(nullptr);
        DiskUtility::guardTools() = DiskUtility::GuardTools{};
    }

    void setInfo(const diskutil::Info& v) { writeFile(standIns.info, diskutil::info(v)); }

    // Runs the privileged command for real the way the administrator road
    // does: quoted into one command line that a shell runs, with the disk
    // utility's path pointed at the stand-in.
    DiskUtility::AdministratorRunner realAdministrator() {
        return [this](const std::string& executable, std::vector<std::string> arguments) {
            // Recorded before the path is replaced, so the tests see the arguments as DiskUtility
            // passed them.
            administratorCalls.push_back(arguments);
            // Only an argument equal to the whole path is replaced, so diskutil's path has to
            // reach the guard as an argument of its own.
            for (auto& a : arguments)
                if (a == DiskUtility::diskutilPath) a = standIns.diskutil;
            return ProcessCommandRunner().run("/bin/sh", {"-c", DiskUtility::shellCommandLine(executable, arguments)},
                                              30);
        };
    }

    void expectInfo(const std::string& identifier, const diskutil::Info& v) {
        runner->expect("/usr/sbin/diskutil info -plist " + identifier, output(diskutil::info(v)));
    }

    // Builds evidence and command and runs them at once, with nothing changing in between. The
    // result is the guard's exit status: 0 after success, 73 in the refusals tested below.
    int runGuard(const std::optional<std::string>& mountedAt) {
        DiskUtility::DeletionAuthorizationEvidence evidence(ledger, {folder});
        auto [shell, arguments] =
            DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", mountedAt, evidence, standIns.diskutil);
        return ProcessCommandRunner().run(shell, arguments, 30).status;
    }

    // No trace file means that no changing command ran, which reads as an empty string.
    std::string traced() { return ::access(standIns.trace.c_str(), F_OK) == 0 ? readFile(standIns.trace) : ""; }

    TempDir dir;
    GuardStandIns standIns{dir};
    std::string folder = dir / "Containers";
    std::string ledger = dir / "container-mounts.plist";
    diskutil::Info volume;
    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
    std::shared_ptr<keychain::InMemoryGenericPasswordStore> store =
        std::make_shared<keychain::InMemoryGenericPasswordStore>();
    std::vector<std::vector<std::string>> administratorCalls;
};

}  // namespace

TEST_F(VolumeRemoval, TheGuardActsOnlyOnTheVolumeItWasBuiltFor) {
    // Without a mount point the guard deletes the volume; with one, as in
    // ValuesWithQuotesReachTheGuardUnchanged, it unmounts it.
    EXPECT_EQ(runGuard(std::nullopt), 0);
    EXPECT_EQ(traced(), "apfs deleteVolume disk5s3\n");
}

TEST_F(VolumeRemoval, TheGuardRefusesWhenAnythingChanged) {
    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"another UUID on the device", [&] { volume.uuid = "FFFFFFFF-4A1F-4C47-9E1C-2B7D3A5F9C10"; setInfo(volume); }},
        {"mounted meanwhile", [&] { volume.mountPoint = "/Volumes/x"; setInfo(volume); }},
        {"not APFS", [&] { volume.fileSystem = "hfs"; setInfo(volume); }},
        {"the device names another disk", [&] { volume.device = "disk6s3"; setInfo(volume); }},
    };
    for (const auto& c : cases) {
        // The changes write to the shared volume, so each round starts again from the defaults.
        volume = diskutil::Info{};
        setInfo(volume);
        DiskUtility::DeletionAuthorizationEvidence evidence(ledger, {folder});
        auto [shell, arguments] =
            DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", std::nullopt, evidence, standIns.diskutil);
        // The change falls between building the command and running it, which is the gap the guard
        // has to cover.
        c.change();
        EXPECT_EQ(ProcessCommandRunner().run(shell, arguments, 30).status, 73) << c.what;
    }
    EXPECT_EQ(traced(), "") << "nothing may be deleted after a failed re-check";
}

TEST_F(VolumeRemoval, TheGuardProvesTheLedgerAndTheEvidenceFolders) {
    DiskUtility::DeletionAuthorizationEvidence evidence(ledger, {folder});
    auto [shell, arguments] =
        DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", std::nullopt, evidence, standIns.diskutil);
    writeFile(ledger, "<plist>journal</plist>x");
    EXPECT_EQ(ProcessCommandRunner().run(shell, arguments, 30).status, 73) << "one more byte in the ledger";
    // Restores the ledger, so that the refusals below can come only from the folder.
    writeFile(ledger, "<plist>journal</plist>");
    ASSERT_EQ(::rename(folder.c_str(), (dir / "moved").c_str()), 0);
    // The link leads to the very same directory, so a check that followed links would still find
    // the recorded inode.
    ASSERT_EQ(::symlink((dir / "moved").c_str(), folder.c_str()), 0);
    EXPECT_EQ(ProcessCommandRunner().run(shell, arguments, 30).status, 73) << "a folder replaced by a link";
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    // The original directory still exists as moved, so the new one cannot have been given its
    // inode number.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(ProcessCommandRunner().run(shell, arguments, 30).status, 73) << "another folder under the same name";
    EXPECT_EQ(traced(), "");
}

TEST_F(VolumeRemoval, ValuesWithQuotesReachTheGuardUnchanged) {
    // The apostrophe would end a single-quoted shell word, and the substitution, if run, would
    // create a file named pwned. The path serves only the mount check: the trace shows that
    // unmount gets the device.
    std::string mount = dir / "O'Neil $(touch pwned)";
    volume.mountPoint = mount;
    setInfo(volume);
    EXPECT_EQ(runGuard(mount), 0);
    EXPECT_EQ(traced(), "unmount disk5s3\n");
    EXPECT_NE(::access((dir / "pwned").c_str(), F_OK), 0);
    EXPECT_NE(::access("pwned", F_OK), 0);
}

TEST_F(VolumeRemoval, TheGuardRefusesWholeContainersAndEmptyEvidence) {
    DiskUtility::DeletionAuthorizationEvidence evidence(ledger, {folder});
    DiskUtility::DeletionAuthorizationEvidence empty(ledger, {});
    // True only for the one expected Cocoa error; a call that succeeds gives false. The command is
    // built here but never run, so d will do as the diskutil path.
    auto refused = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.isCocoa(cocoa_code::fileReadCorruptFile);
        }
        return false;
    };
    EXPECT_TRUE(refused([&] { DiskUtility::guardedCandidateMutationCommand(U, "disk5", std::nullopt, evidence, "d"); }));
    EXPECT_TRUE(refused([&] { DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", std::nullopt, empty, "d"); }));
    // Without an inode the evidence could not tell the folder from another one under the same
    // name.
    evidence.directories[0].second.inode.reset();
    EXPECT_TRUE(refused([&] { DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", std::nullopt, evidence, "d"); }));

    // Values that are not of their form never reach the script.
    DiskUtility::DeletionAuthorizationEvidence good(ledger, {folder});
    // The accepted case: complete evidence and a plain absolute mount path. It shows that the
    // refusals after it come from the one value each of them changes.
    EXPECT_FALSE(refused([&] { DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", "/Volumes/x", good, "d"); }));
    EXPECT_TRUE(refused([&] { DiskUtility::guardedCandidateMutationCommand("not-a-uuid;reboot", "disk5s3", std::nullopt, good, "d"); }));
    EXPECT_TRUE(refused([&] { DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", "Volumes/x", good, "d"); }));
    EXPECT_TRUE(refused([&] { DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", "/Volumes/x\n/Volumes/y", good, "d"); }));
    DiskUtility::DeletionAuthorizationEvidence forged = good;
    forged.ledgerDigest = "$(reboot)";
    EXPECT_TRUE(refused([&] { DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", std::nullopt, forged, "d"); }));
    forged = good;
    forged.directories[0].first = "relative/folder";
    EXPECT_TRUE(refused([&] { DiskUtility::guardedCandidateMutationCommand(U, "disk5s3", std::nullopt, forged, "d"); }));
}

TEST_F(VolumeRemoval, DeletionChecksTheIdentityBeforeAnyCommand) {
    DiskUtility disk(runner, 180, {}, realAdministrator());
    // Each entry differs from a matching volume in one property. The third is right except that it
    // is mounted, which the true passed below does not allow. One lookup is scripted per round,
    // and the refusal comes right after it.
    std::vector<diskutil::Info> wrong(3);
    wrong[0].fileSystem = "hfs";
    wrong[1].uuid = "9E0B5D6C-4A1F-4C47-9E1C-2B7D3A5F9C10";
    wrong[2].mountPoint = "/Volumes/x";
    for (const auto& w : wrong) {
        expectInfo(U, w);
        try {
            disk.deleteAPFSVolume(U, true, std::nullopt, {});
            FAIL();
        } catch (const DiskUtilityFailure& e) {
            EXPECT_EQ(e.output(), "APFS volume identity does not match " + U);
        }
    }
    EXPECT_EQ(runner->pending(), 0u);
}

TEST_F(VolumeRemoval, ADeviceThatChangedBeforeTheAttemptIsNotDeleted) {
    DiskUtility disk(runner, 180, {}, realAdministrator());
    expectInfo(U, volume);
    diskutil::Info other = volume;
    other.uuid = "9E0B5D6C-4A1F-4C47-9E1C-2B7D3A5F9C10";
    // The UUID still leads to disk5s3, but by the second lookup that device holds another volume.
    // No deleteVolume is scripted, so none may be tried.
    expectInfo("disk5s3", other);
    try {
        disk.deleteAPFSVolume(U, true, std::nullopt, {});
        FAIL();
    } catch (const DiskUtilityFailure& e) {
        EXPECT_EQ(e.output(), "APFS device identity or mount changed for " + U);
    }
}

TEST_F(VolumeRemoval, ARefusedDeletionRunsTheGuardAsRootAndForgetsThePassphrase) {
    APFSVolumeEncryption::save({"pw", true}, U);
    DiskUtility disk(runner, 180, {}, realAdministrator());
    expectInfo(U, volume);
    expectInfo("disk5s3", volume);
    runner->expect("/usr/sbin/diskutil apfs deleteVolume disk5s3", output("", 1, "kDAReturnNotPrivileged"));
    expectInfo("disk5s3", volume);
    int checks = 0;
    disk.deleteAPFSVolume(U, true, DiskUtility::DeletionAuthorizationEvidence(ledger, {folder}), [&] { ++checks; });
    // There are two attempts, the ordinary and the privileged one, and the callback is expected to
    // run twice.
    EXPECT_EQ(checks, 2);
    ASSERT_EQ(administratorCalls.size(), 1u);
    // The administrator runner receives a shell script, not a bare diskutil call.
    EXPECT_EQ(administratorCalls[0][0], "-c");
    EXPECT_EQ(traced(), "apfs deleteVolume disk5s3\n");
    EXPECT_FALSE(APFSVolumeEncryption::savedPassphrase(U)) << "the deleted volume's passphrase must go";
    EXPECT_FALSE(APFSVolumeEncryption::recentPassphrases().value(U));
}

TEST_F(VolumeRemoval, AGuardedDeletionWhoseVolumeChangedDuringThePromptIsRefused) {
    APFSVolumeEncryption::save({"pw", true}, U);
    auto administrator = realAdministrator();
    // The identity changes while the password prompt is open.
    DiskUtility disk(runner, 180, {}, [&](const std::string& e, const std::vector<std::string>& a) {
        diskutil::Info swapped = volume;
        swapped.uuid = "9E0B5D6C-4A1F-4C47-9E1C-2B7D3A5F9C10";
        setInfo(swapped);
        return administrator(e, a);
    });
    expectInfo(U, volume);
    expectInfo("disk5s3", volume);
    runner->expect("/usr/sbin/diskutil apfs deleteVolume disk5s3", output("", 1, "kDAReturnNotPrivileged"));
    expectInfo("disk5s3", volume);
    try {
        disk.deleteAPFSVolume(U, true, DiskUtility::DeletionAuthorizationEvidence(ledger, {folder}), {});
        FAIL();
    } catch (const DiskUtilityFailure& e) {
        EXPECT_EQ(e.failureCase(), DiskUtilityFailure::Case::commandFailed);
        // The failure names the plain diskutil call, although what ran with rights was the guard
        // script.
        EXPECT_EQ(e.command(), "diskutil apfs deleteVolume disk5s3");
    }
    EXPECT_EQ(traced(), "");
    EXPECT_EQ(APFSVolumeEncryption::savedPassphrase(U), "pw") << "a failed deletion keeps the passphrase";
}

TEST_F(VolumeRemoval, WithoutEvidenceAnUnmountedVolumeIsNotDeletedWithRights) {
    DiskUtility disk(runner, 180, {}, realAdministrator());
    expectInfo(U, volume);
    expectInfo("disk5s3", volume);
    runner->expect("/usr/sbin/diskutil apfs deleteVolume disk5s3", output("", 1, "kDAReturnNotPrivileged"));
    expectInfo("disk5s3", volume);
    try {
        // With true and no evidence the work ends at the ordinary refusal; the next test passes
        // false and does reach the administrator runner.
        disk.deleteAPFSVolume(U, true, std::nullopt, {});
        FAIL();
    } catch (const DiskUtilityFailure& e) {
        EXPECT_EQ(e.failureCase(), DiskUtilityFailure::Case::privilegeRequired);
    }
    EXPECT_TRUE(administratorCalls.empty());
}

TEST_F(VolumeRemoval, EvenAnUnguardedDeletionReChecksTheDeviceAsRoot) {
    DiskUtility disk(runner, 180, {}, realAdministrator());
    volume.mountPoint = "/Volumes/Data";
    // The volume stays mounted here, which false allows, and the guard still deletes it by its
    // device.
    setInfo(volume);
    expectInfo(U, volume);
    expectInfo("disk5s3", volume);
    runner->expect("/usr/sbin/diskutil apfs deleteVolume disk5s3", output("", 1, "kDAReturnNotPrivileged"));
    expectInfo("disk5s3", volume);
    disk.deleteAPFSVolume(U, false, std::nullopt, {});
    ASSERT_EQ(administratorCalls.size(), 1u);
    EXPECT_EQ(administratorCalls[0][0], "-c");
    EXPECT_EQ(traced(), "apfs deleteVolume disk5s3\n");
}

TEST_F(VolumeRemoval, ACandidateIsUnmountedOnlyWhereTheJournalExpectsIt) {
    DiskUtility disk(runner, 180, {}, realAdministrator());
    volume.mountPoint = dir / "Data";
    setInfo(volume);
    DiskUtility::DeletionAuthorizationEvidence evidence(ledger, {folder});
    diskutil::Info elsewhere = volume;
    elsewhere.mountPoint = "/Volumes/Other";
    expectInfo(U, elsewhere);
    try {
        // The first lookup already shows another mount point, so the refusal comes before any
        // unmount is tried.
        disk.unmountCandidate(U, dir / "Data", evidence, {});
        FAIL();
    } catch (const DiskUtilityFailure& e) {
        EXPECT_EQ(e.output(), "Candidate identity or mount changed for " + U);
    }
    expectInfo(U, volume);
    expectInfo("disk5s3", volume);
    runner->expect("/usr/sbin/diskutil unmount disk5s3", output("", 1, "Unmount failed: Not privileged"));
    expectInfo("disk5s3", volume);
    disk.unmountCandidate(U, dir / "Data", evidence, {});
    EXPECT_EQ(traced(), "unmount disk5s3\n");
}

TEST_F(VolumeRemoval, APlainUnmountWithRightsReChecksWhatIsMountedThere) {
    DiskUtility disk(runner, 180, {}, realAdministrator());
    volume.mountPoint = "/Volumes/Data";
    setInfo(volume);
    // The ordinary command names the mount path. The privileged one names disk5s3, the device
    // found by the lookup, and keeps force.
    runner->expect("/usr/sbin/diskutil unmount force /Volumes/Data", output("", 1, "kDAReturnNotPrivileged"));
    expectInfo("/Volumes/Data", volume);
    disk.unmount("/Volumes/Data", true);
    EXPECT_EQ(traced(), "unmount force disk5s3\n");
}

TEST_F(VolumeRemoval, ACancelledPasswordPromptReportsCancelledAndChangesNothing) {
    // A launcher that answers the way the system's script runner does when
    // the user dismisses the dialog.
    AdministratorAuthorization dismissed(
        [](const std::string&) {
            // The launcher drops the command line it is given and only prints the cancellation, so
            // the guard never starts.
            return std::make_pair(std::string("/bin/sh"),
                                  std::vector<std::string>{"-c", "echo 'execution error: User canceled. (-128)' >&2; exit 1"});
        },
        {});
    DiskUtility disk(runner, 180, {}, [&](const std::string& e, const std::vector<std::string>& a) {
        return dismissed.run(DiskUtility::shellCommandLine(e, a), AdministratorAuthorization::Options{});
    });
    expectInfo(U, volume);
    expectInfo("disk5s3", volume);
    runner->expect("/usr/sbin/diskutil apfs deleteVolume disk5s3", output("", 1, "kDAReturnNotPrivileged"));
    expectInfo("disk5s3", volume);
    try {
        disk.deleteAPFSVolume(U, true, DiskUtility::DeletionAuthorizationEvidence(ledger, {folder}), {});
        FAIL();
    } catch (const DiskUtilityFailure& e) {
        // Status 1 alone would look like any failed command; the error text with -128 is what
        // marks the prompt as cancelled.
        EXPECT_EQ(e.failureCase(), DiskUtilityFailure::Case::administratorPromptCancelled);
    }
    EXPECT_EQ(traced(), "");
}
