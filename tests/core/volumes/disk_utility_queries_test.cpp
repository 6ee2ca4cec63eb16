/*
 * Checks the queries that read volume facts from diskutil plists and the mount table, fed by
 * canned listings for exact command lines. The recurring concern is telling a volume that is
 * absent from one that cannot be judged: a duplicated UUID, an offline container or an unusable
 * listing must raise a failure or be set apart, not pass as a plain answer. The last two tests use
 * no fake runner; one bounds the time of a query that must not fail, the other reads a registry
 * file through an environment variable.
 */
#include "core/volumes/DiskUtility.hpp"
#include "tests/core/volumes/DiskutilFixtures.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace moorwick;
using namespace moorwick::test;
using diskutil::ListedContainer;
using diskutil::ListedVolume;

namespace {

// Upper-case forms; several tests pass or list the same UUID in lower case to check that case is
// ignored.
const std::string A = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string B = "BBBBBBBB-0000-4000-8000-000000000002";
const std::string C1 = "C0000000-0000-4000-8000-0000000000C1";
const std::string C2 = "C0000000-0000-4000-8000-0000000000C2";

// The result is dereferenced unchecked, so the XML must have a dictionary at its root.
plist::Dictionary parsed(const std::string& xml) { return *plist::Value::parse(xml).dictionaryValue(); }

// The marker returned when nothing is thrown equals no expected message, so a missing failure
// shows up in the comparison.
std::string failureOutput(const std::function<void()>& f) {
    try {
        f();
    } catch (const DiskUtilityFailure& e) {
        return e.output();
    }
    return "<no failure>";
}

}  // namespace

TEST(DiskUtilityQueries, VolumeInfoReadsTheKeysItNeeds) {
    auto runner = std::make_shared<FakeCommandRunner>();
    DiskUtility disk(runner, 180, {}, nullptr);
    diskutil::Info v;
    v.mountPoint = "/Users/tester/Library/Containers/com.example";
    v.encrypted = true;
    v.locked = false;
    runner->expect("/usr/sbin/diskutil info -plist " + v.uuid, output(diskutil::info(v)));
    auto info = disk.volumeInfo(v.uuid);
    EXPECT_EQ(info.deviceIdentifier, "disk5s3");
    EXPECT_EQ(info.volumeUUID, v.uuid);
    EXPECT_EQ(info.filesystemType, "apfs");
    EXPECT_EQ(info.apfsContainerReference, "disk5");
    EXPECT_EQ(info.mountPoint, v.mountPoint);
    EXPECT_TRUE(info.isEncrypted);
    EXPECT_FALSE(info.isLocked);

    // With only a name in the dictionary, the required keys are missing. The failure then carries
    // the short command and, as its output, the identifier that was asked for.
    runner->expect("/usr/sbin/diskutil info -plist disk9",
                   output(diskutil::plistDocument("<dict>\n" + diskutil::key("VolumeName", "<string>x</string>") +
                                                  "</dict>\n")));
    try {
        disk.volumeInfo("disk9");
        // FAIL returns from the test body, so the handler below is reached only by a real failure.
        FAIL();
    } catch (const DiskUtilityFailure& e) {
        EXPECT_EQ(e.command(), "diskutil info");
        EXPECT_EQ(e.output(), "disk9");
    }
}

TEST(DiskUtilityQueries, SnapshotsKeepDuplicatedUUIDsApart) {
    ListedContainer c;
    // One volume has a lower-case UUID of its own, and three share B.
    c.volumes = {{"disk5s1", "aaaaaaaa-0000-4000-8000-000000000001", "Data", false},
                 {"disk5s2", B, "Moorwick-x", true},
                 {"disk5s3", B, "Moorwick-x copy", false},
                 {"disk5s4", B, "third", false}};
    // Mount points are joined by device path, so "disk5s1" in the listing finds its entry under
    // "/dev/disk5s1".
    auto snapshot = DiskUtility::parseVolumeStateSnapshot(parsed(diskutil::apfsList({c})),
                                                          {{"/dev/disk5s1", "/Volumes/Data"}});
    EXPECT_TRUE(snapshot.complete);
    ASSERT_EQ(snapshot.volumesByUUID.count(A), 1u) << "UUIDs are keyed upper-cased";
    EXPECT_EQ(snapshot.volumesByUUID.at(A).mountPoint, "/Volumes/Data");
    // Three duplicates matter here: code that moved the first two aside and then took the third
    // for a unique volume would fail this check.
    EXPECT_EQ(snapshot.volumesByUUID.count(B), 0u);
    ASSERT_EQ(snapshot.ambiguousVolumesByUUID.at(B).size(), 3u);
    EXPECT_EQ(snapshot.ambiguousVolumesByUUID.at(B)[0].name, "Moorwick-x");
    EXPECT_TRUE(snapshot.ambiguousVolumesByUUID.at(B)[0].locked);
    EXPECT_EQ(snapshot.ambiguousVolumesByUUID.at(B)[2].name, "third");
    EXPECT_FALSE(snapshot.ambiguousVolumesByUUID.at(B)[1].mountPoint);

    // An empty listing is a complete answer with no volumes, not an error.
    auto empty = DiskUtility::parseVolumeStateSnapshot(parsed(diskutil::apfsList({})), {});
    EXPECT_TRUE(empty.complete);
    EXPECT_TRUE(empty.volumesByUUID.empty());

    // A single volume without an identifier, or without a UUID, invalidates the whole listing,
    // since a partial snapshot could hide a volume.
    ListedContainer bad;
    bad.volumes = {{"", A, "x", false}};
    EXPECT_EQ(failureOutput([&] { DiskUtility::parseVolumeStateSnapshot(parsed(diskutil::apfsList({bad})), {}); }),
              "Invalid diagnostic inventory");
    bad.volumes = {{"disk5s1", "", "x", false}};
    EXPECT_EQ(failureOutput([&] { DiskUtility::parseVolumeStateSnapshot(parsed(diskutil::apfsList({bad})), {}); }),
              "Invalid diagnostic inventory");
}

TEST(DiskUtilityQueries, TheDiagnosticListingWaitsAtMostFiveSecondsAndNeverEscalates) {
    auto runner = std::make_shared<FakeCommandRunner>();
    DiskUtility disk(runner, 180, {}, nullptr);
    runner->expect("/usr/sbin/diskutil apfs list -plist", output("", 1, "kDAReturnNotPrivileged"));
    EXPECT_EQ(failureOutput([&] { disk.volumeStateSnapshot(); }), "Diagnostic inventory unavailable");
    // The limit of 5 applies even though the object was built with 180.
    EXPECT_EQ(runner->calls().front().timeout, 5);
    ShellCommandResult truncated = output(diskutil::apfsList({}));
    // The text itself is a valid listing; the flag alone makes it unusable, because a cut listing
    // cannot prove that something is absent.
    truncated.outputWasTruncated = true;
    runner->expect("/usr/sbin/diskutil apfs list -plist", truncated);
    EXPECT_EQ(failureOutput([&] { disk.volumeStateSnapshot(); }), "Diagnostic inventory unavailable");
    runner->expect("/usr/sbin/diskutil apfs list -plist", output(diskutil::apfsList({})));
    EXPECT_TRUE(disk.volumeStateSnapshot().complete);
}

TEST(DiskUtilityQueries, RetainedVolumesAreCountedPerContainer) {
    auto runner = std::make_shared<FakeCommandRunner>();
    DiskUtility disk(runner, 180, {}, nullptr);
    // A appears twice in the first container and B once in the second, which gives both an
    // ambiguous and a unique case.
    ListedContainer first{"disk5", C1, {"disk4s2"}, {{"disk5s1", A, "a", false}, {"disk5s2", A, "a2", false}}};
    ListedContainer second{"disk7", C2, {"disk6s2"}, {{"disk7s1", B, "b", false}}};
    std::string listing = diskutil::apfsList({first, second});
    // Each query below runs the listing command afresh, so an answer is registered before every
    // call.
    auto expectListing = [&] { runner->expect("/usr/sbin/diskutil apfs list -plist", output(listing)); };

    expectListing();
    auto counts = disk.apfsCleanupInventory(A);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], (DiskUtility::ContainerVolumeCount{C1, 2}));
    // A container without a match is still reported, with 0, which shows that it was online and
    // searched.
    EXPECT_EQ(counts[1], (DiskUtility::ContainerVolumeCount{C2, 0}));

    expectListing();
    EXPECT_TRUE(disk.apfsVolumeIsPresent("bbbbbbbb-0000-4000-8000-000000000002", C2));
    expectListing();
    // False requires the expected container to be listed and the UUID to be nowhere in it.
    EXPECT_FALSE(disk.apfsVolumeIsPresent("DDDDDDDD-0000-4000-8000-000000000000", C2));
    expectListing();
    // B exists, but in C2. Answering false would make a volume that is merely elsewhere look
    // deleted.
    EXPECT_EQ(failureOutput([&] { disk.apfsVolumeIsPresent(B, C1); }), "Retained volume container changed");
    expectListing();
    // Being in the right container does not help when two volumes carry the UUID.
    EXPECT_EQ(failureOutput([&] { disk.apfsVolumeIsPresent(A, C1); }), "Retained volume is unavailable or ambiguous");
    expectListing();
    // An unlisted container says nothing about its volumes, so this fails as well.
    EXPECT_EQ(failureOutput([&] { disk.apfsVolumeIsPresent(B, "EEEEEEEE-0000-4000-8000-000000000000"); }),
              "Retained volume's APFS container is offline");
    expectListing();
    EXPECT_EQ(disk.apfsContainerUUID(B), C2);
    expectListing();
    EXPECT_EQ(failureOutput([&] { disk.apfsContainerUUID(A); }), "Retained volume is unavailable or ambiguous");

    runner->expect("/usr/sbin/diskutil apfs list -plist", output(diskutil::apfsList({})));
    EXPECT_TRUE(disk.apfsCleanupInventory(A).empty());
}

TEST(DiskUtilityQueries, VolumeNamesAreMatchedExactlyInTheCreationContainer) {
    auto runner = std::make_shared<FakeCommandRunner>();
    DiskUtility disk(runner, 180, {}, nullptr);
    ListedContainer c{"disk5", C1, {"disk4s2"}, {{"disk5s1", A, "Moorwick-App-data-abc123", false}}};
    // One answer for each of the three lookups below.
    for (int i = 0; i < 3; ++i) runner->expect("/usr/sbin/diskutil apfs list -plist", output(diskutil::apfsList({c})));
    std::string lowerContainer = "c0000000-0000-4000-8000-0000000000c1";
    EXPECT_TRUE(disk.hasAPFSVolume("Moorwick-App-data-abc123", lowerContainer));
    // Case is ignored for the container's UUID but not for the volume's name.
    EXPECT_FALSE(disk.hasAPFSVolume("moorwick-app-data-abc123", lowerContainer));
    EXPECT_EQ(failureOutput([&] { disk.hasAPFSVolume("x", C2); }), "Creation container is offline or unreadable");
}

TEST(DiskUtilityQueries, PresenceAndLockStateNeverFails) {
    // Whatever goes wrong (here: no disk utility at all, or one that hangs past
    // the time-out) reads as offline and unlocked.
    test::TempDir dir;
    auto started = std::chrono::steady_clock::now();
    // The time-out is 0.3 seconds; the bound of 2.5 below leaves room for starting and stopping a
    // process on a slow machine.
    auto state = DiskUtility::volumePresenceAndLockState("disk5s3", 0.3);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(state, (DiskUtility::VolumePresenceAndLockState{false, false}));
    EXPECT_LT(took, 2.5);
}

TEST(DiskUtilityQueries, TheKernelMountTableNamesDisksTheWayTheDiskUtilityDoes) {
    test::TempDir dir;
    writeFile(dir / "registry.json",
              R"({"version":1,"disks":[{"name":"External","uuid":"1D2C3B4A-0000-4000-8000-000000000001",)"
              R"("identifier":"disk4","attached":true,"volumes":[{"identifier":"disk5s1","mountPoint":"/proc"}]}]})");
    ::setenv("MOORWICK_HOST_REGISTRY", (dir / "registry.json").c_str(), 1);
    auto table = DiskUtility::kernelMountTable();
    ::unsetenv("MOORWICK_HOST_REGISTRY");
    // The key has the same "/dev/" form that the snapshot uses to join mount points to listed
    // volumes. A missing entry would read as an empty string and fail the comparison.
    EXPECT_EQ(table["/dev/disk5s1"], "/proc");
}
