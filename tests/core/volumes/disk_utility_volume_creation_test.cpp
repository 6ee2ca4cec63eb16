/*
 * Checks how DiskUtility creates, names, remounts and unlocks APFS volumes without touching a
 * disk: commands go to a FakeCommandRunner, scripted beforehand with the expected command lines
 * and their answers. Creation runs as a listing, addVolume and a second listing, and the new
 * volume is proven by comparing the two listings. The unlock tests also follow the passphrases,
 * which are kept both in memory and in a keychain store that the fixture replaces with an
 * in-memory one.
 */
#include "core/volumes/DiskUtility.hpp"
#include "tests/core/volumes/DiskutilFixtures.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace moorwick;
using namespace moorwick::test;
using diskutil::ListedContainer;

namespace {

const std::string C = "5B7C1D2E-3F40-4A5B-8C6D-7E8F9A0B1C2D";
const std::string V1 = "11111111-0000-4000-8000-000000000001";
const std::string V2 = "22222222-0000-4000-8000-000000000002";
const std::string V3 = "33333333-0000-4000-8000-000000000003";

ListedContainer container(std::vector<diskutil::ListedVolume> volumes) {
    return ListedContainer{"disk5", C, {"disk4s2"}, std::move(volumes)};
}

// Yields the output of a DiskUtilityFailure, or a marker text when f returns normally, so a
// missing refusal shows up as a readable mismatch. Exceptions of other types pass through and fail
// the test.
std::string failureOutput(const std::function<void()>& f) {
    try {
        f();
    } catch (const DiskUtilityFailure& e) {
        return e.output();
    }
    return "<no failure>";
}

class VolumeCreation : public ::testing::Test {
protected:
    void SetUp() override {
        keychain::setDefaultStore(store);
        // Recent passphrases are reached through a static accessor and outlive the fixture.
        // UnlockingRemembersAVerifiedPassphrase leaves one for V2, which a later test in the same
        // process would otherwise find.
        APFSVolumeEncryption::forgetTransientPassphrase(V2);
    }
    void TearDown() override { keychain::setDefaultStore(nullptr); }

    void expectListing(const std::vector<ListedContainer>& containers) {
        runner->expect("/usr/sbin/diskutil apfs list -plist disk5", output(diskutil::apfsList(containers)));
    }

    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
    std::shared_ptr<keychain::InMemoryGenericPasswordStore> store =
        std::make_shared<keychain::InMemoryGenericPasswordStore>();
    // Has to stay below runner: members are initialised in declaration order, and this initialiser
    // uses it.
    DiskUtility disk{runner, 180, {}, nullptr};
};

}  // namespace

TEST_F(VolumeCreation, ProvesTheOneFreshVolume) {
    expectListing({container({{"disk5s1", V1, "Data"}})});
    runner->expect("/usr/sbin/diskutil apfs addVolume disk5 APFS Moorwick-a -nomount",
                   output("Created new APFS Volume disk5s2"));
    // V1 is in both listings and V2 only in this one, so V2 is the single fresh volume. Its name
    // matches the request, and its device disk5s2 is the result.
    expectListing({container({{"disk5s1", V1, "Data"}, {"disk5s2", V2, "Moorwick-a"}})});
    EXPECT_EQ(disk.createAPFSVolume("disk5", "Moorwick-a", std::nullopt), "disk5s2");
}

TEST_F(VolumeCreation, AnEncryptedVolumeGetsItsPassphraseOnlyOnStandardInput) {
    expectListing({container({})});
    runner->expect("/usr/sbin/diskutil apfs addVolume disk5 APFS Moorwick-a -nomount -stdinpassphrase", output(""));
    expectListing({container({{"disk5s1", V2, "Moorwick-a"}})});
    disk.createAPFSVolume("disk5", "Moorwick-a", APFSVolumeEncryption::Credentials{"s3cret pass", false});
    // Call 0 is the first listing, call 1 addVolume, call 2 the second listing.
    auto add = runner->calls()[1];
    EXPECT_EQ(add.standardInput, "s3cret pass\n");
    // Command arguments are visible in the process list, so the passphrase may appear in none of
    // them.
    for (const auto& a : add.arguments) EXPECT_EQ(a.find("s3cret"), std::string::npos);
}

TEST_F(VolumeCreation, RefusesBadArgumentsBeforeAnyCommand) {
    // disk5s1 is a slice, not a whole container disk. Nothing is scripted, since both refusals
    // have to come before the first listing.
    EXPECT_EQ(failureOutput([&] { disk.createAPFSVolume("disk5s1", "x", std::nullopt); }),
              "Invalid container or volume name");
    EXPECT_EQ(failureOutput([&] { disk.createAPFSVolume("disk5", "", std::nullopt); }),
              "Invalid container or volume name");
    EXPECT_TRUE(runner->calls().empty());
}

TEST_F(VolumeCreation, AmbiguousContainerListingsAreRefused) {
    std::vector<std::vector<ListedContainer>> listings = {
        {container({}), container({})},                                        // two containers for one reference
        {ListedContainer{"disk6", C, {"disk4s2"}, {}}},                        // another reference
        {container({{"disk6s1", V1, "x"}})},                                   // a volume of another container
        // the same UUID twice, in another letter case
        {container({{"disk5s1", "ABCDEF00-0000-4000-8000-000000000001", "x"},
                    {"disk5s2", "abcdef00-0000-4000-8000-000000000001", "y"}})},
    };
    // Only the first listing is scripted, so the refusal has to come before addVolume and leave
    // the container as it was.
    for (const auto& listing : listings) {
        expectListing(listing);
        EXPECT_EQ(failureOutput([&] { disk.createAPFSVolume("disk5", "n", std::nullopt); }),
                  "Ambiguous APFS container identity");
    }
}

// addVolume succeeds in each case; what fails is the comparison of the listings before and after
// it. In the reused device case V2 is the only new UUID and has the right name, yet its device
// disk5s1 belonged to V1 before, so it does not count as fresh.
TEST_F(VolumeCreation, AnUnprovenCreationFails) {
    struct Case {
        const char* what;
        std::vector<diskutil::ListedVolume> after;
        std::string containerUUID = C;
    } cases[] = {
        {"two new volumes", {{"disk5s1", V1, "Data"}, {"disk5s2", V2, "n"}, {"disk5s3", V3, "n"}}},
        {"another name", {{"disk5s1", V1, "Data"}, {"disk5s2", V2, "other"}}},
        {"reused device", {{"disk5s3", V1, "Data"}, {"disk5s1", V2, "n"}}},
        {"earlier volume missing", {{"disk5s2", V2, "n"}}},
        {"container changed", {{"disk5s1", V1, "Data"}, {"disk5s2", V2, "n"}}, "9B7C1D2E-3F40-4A5B-8C6D-7E8F9A0B1C2D"},
    };
    for (const auto& c : cases) {
        expectListing({container({{"disk5s1", V1, "Data"}})});
        runner->expect("/usr/sbin/diskutil apfs addVolume disk5 APFS n -nomount", output(""));
        expectListing({ListedContainer{"disk5", c.containerUUID, {"disk4s2"}, c.after}});
        EXPECT_EQ(failureOutput([&] { disk.createAPFSVolume("disk5", "n", std::nullopt); }),
                  "Cannot prove exactly one fresh volume in the original APFS container")
            << c.what;
    }
}

TEST(VolumeNaming, SanitizesAndCutsEachComponent) {
    // The dash and six hex digits make seven characters, which is why the checks below cut size()
    // - 7 before comparing the fixed part.
    std::regex suffix("-[0-9a-f]{6}$");
    auto name = DiskUtility::makeVolumeName(std::nullopt, "My App!", ".cache");
    EXPECT_TRUE(std::regex_search(name, suffix)) << name;
    EXPECT_EQ(name.substr(0, name.size() - 7), "Moorwick-My_App-cache");
    // A first argument that is present but empty does not fall back to the second one: it becomes
    // data, as does a component with no usable characters.
    auto symbols = DiskUtility::makeVolumeName(std::string(""), "ignored", "!!!");
    EXPECT_EQ(symbols.substr(0, symbols.size() - 7), "Moorwick-data-data");
    auto chinese = DiskUtility::makeVolumeName(std::nullopt, "微信", "Documents");
    EXPECT_EQ(chinese.substr(0, chinese.size() - 7), "Moorwick-微信-Documents");
    auto longOne = DiskUtility::makeVolumeName(std::string(50, 'b'), "x", std::string(30, 'd'));
    EXPECT_EQ(longOne.substr(0, longOne.size() - 7), "Moorwick-" + std::string(40, 'b') + "-" + std::string(24, 'd'));
    // The prefix with its dash takes 9 bytes, the cut components 40 and 24, the dash between them
    // 1 and the suffix 7: 81 in total.
    EXPECT_LE(longOne.size(), 81u);
}

TEST(MountOptions, KeepTheFlagsAndAddNobrowse) {
    EXPECT_EQ(DiskUtility::updateOptions(0x1 | 0x10 | 0x8 | 0x200000), "rdonly,nodev,nosuid,noowners,nobrowse");
    // Bits without an option of their own add nothing, and nobrowse is there even when no bit
    // yields an option.
    EXPECT_EQ(DiskUtility::updateOptions(0x1000 | 0x4000), "nobrowse");
}

// Both calls pass the same flags. With true, the noowners that the flags would give is left out
// and owners goes at the end; with false, noowners keeps its place before nobrowse. mount -u
// changes the options without unmounting the volume.
TEST_F(VolumeCreation, OwnershipForARestoreTogglesNoowners) {
    runner->expect("/sbin/mount -u -o nodev,nosuid,nobrowse,owners /Volumes/D", output(""));
    disk.setOwnershipForRestore("/Volumes/D", 0x10 | 0x8 | 0x200000, true);
    runner->expect("/sbin/mount -u -o nodev,nosuid,noowners,nobrowse /Volumes/D", output(""));
    disk.setOwnershipForRestore("/Volumes/D", 0x10 | 0x8 | 0x200000, false);
    EXPECT_EQ(runner->pending(), 0u);
}

TEST_F(VolumeCreation, UnlockingRemembersAVerifiedPassphrase) {
    diskutil::Info locked;
    locked.uuid = V2;
    locked.encrypted = true;
    locked.locked = true;
    diskutil::Info unlocked = locked;
    unlocked.locked = false;

    runner->expect("/usr/sbin/diskutil apfs unlockVolume " + V2 + " -user disk -stdinpassphrase -nomount", output(""));
    // A zero exit status is not taken as proof: the volume is looked up afterwards, and since it
    // is still locked the call must fail and remember nothing.
    runner->expect("/usr/sbin/diskutil info -plist " + V2, output(diskutil::info(locked)));
    try {
        disk.unlockVolume(V2, "right");
        FAIL() << "a volume still locked after the command did not unlock";
    } catch (const APFSVolumeEncryptionFailure& e) {
        EXPECT_EQ(e.failureCase(), APFSVolumeEncryptionFailure::Case::commandFailed);
    }
    EXPECT_FALSE(APFSVolumeEncryption::recentPassphrases().value(V2));

    runner->expect("/usr/sbin/diskutil apfs unlockVolume " + V2 + " -user disk -stdinpassphrase -nomount",
                   output("", 1, "Error unlocking APFS Volume: -69562"));
    EXPECT_THROW(disk.unlockVolume(V2, "wrong"), APFSVolumeEncryptionFailure);

    runner->expect("/usr/sbin/diskutil apfs unlockVolume " + V2 + " -user disk -stdinpassphrase -nomount", output(""));
    runner->expect("/usr/sbin/diskutil info -plist " + V2, output(diskutil::info(unlocked)));
    disk.unlockVolume(V2, "right");
    EXPECT_EQ(APFSVolumeEncryption::recentPassphrases().value(V2), "right");

    // The passphrase is sent to standard input as one line, so a newline inside it would cut it
    // short. No command is scripted for these values.
    for (const char* bad : {"", "a\nb", "a\rb"}) EXPECT_THROW(disk.unlockVolume(V2, bad), APFSVolumeEncryptionFailure);
    EXPECT_THROW(disk.verifyPassphrase(V2, std::string(1025, 'x')), APFSVolumeEncryptionFailure);
    EXPECT_EQ(runner->pending(), 0u);
}

TEST_F(VolumeCreation, UnlockIfNeededWaitsForTheUserWithoutAPassphrase) {
    DiskUtility::VolumeInfo info;
    info.deviceIdentifier = "disk5s3";
    info.isEncrypted = true;
    info.isLocked = true;
    try {
        // Without a UUID the failure names the device identifier; once volumeUUID is set below, it
        // names the UUID instead.
        disk.unlockIfNeeded(info);
        FAIL();
    } catch (const APFSVolumeEncryptionFailure& e) {
        EXPECT_EQ(e.failureCase(), APFSVolumeEncryptionFailure::Case::waitingForUnlock);
        EXPECT_EQ(e.volume(), "disk5s3");
    }
    info.volumeUUID = V2;
    try {
        disk.unlockIfNeeded(info);
        FAIL();
    } catch (const APFSVolumeEncryptionFailure& e) {
        EXPECT_EQ(e.volume(), V2);
    }
    // A saved passphrase that no longer works is dropped from memory, not from the keychain.
    APFSVolumeEncryption::save({"old", true}, V2);
    runner->expect("/usr/sbin/diskutil apfs unlockVolume " + V2 + " -user disk -stdinpassphrase -nomount",
                   output("", 1));
    EXPECT_THROW(disk.unlockIfNeeded(info), APFSVolumeEncryptionFailure);
    EXPECT_FALSE(APFSVolumeEncryption::recentPassphrases().value(V2));
    EXPECT_EQ(APFSVolumeEncryption::savedPassphrase(V2), "old");
}
