/*
 * Covers what a user is told before data moves to an external volume. A preflight with a fake
 * probe turns a destination and a data size into an outcome, and the guidance turns such an
 * outcome into the title, bullets and actions of a sheet. The advisory separately warns of volumes
 * that keep or honour no file owners, and borrows the drive name from the guidance. Nearly all
 * cases run on injected answers; only the last test looks at real folders.
 */
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using Outcome = MountMigrationPreflight::Outcome;

namespace {

constexpr int64_t GiB = 1024LL * 1024 * 1024;
constexpr int64_t MiB = 1024LL * 1024;

// Each probe gives its fixed answer whatever path it is asked about. The values are captured by
// copy because the returned preflight outlives these parameters.
MountMigrationPreflight preflight(std::optional<DiskUtility::VolumeInfo> info, std::optional<int64_t> free,
                                  bool exists = true) {
    return MountMigrationPreflight(MountMigrationPreflight::Probe{
        [exists](const std::string&) { return exists; }, [info](const std::string&) { return info; },
        [free](const std::string&) { return free; }});
}

// A volume that passes the format test: both the type and the container reference are set. Tests
// spoil one property at a time.
DiskUtility::VolumeInfo apfs(bool encrypted = false) {
    DiskUtility::VolumeInfo v;
    v.deviceIdentifier = "disk5s1";
    v.filesystemType = "apfs";
    v.apfsContainerReference = "disk5";
    v.isEncrypted = encrypted;
    return v;
}

}  // namespace

TEST(MountMigrationPreflight, OutcomesInTheirOrder) {
    const std::string dest = "/Volumes/Backup/Data";
    // Free space is 0 in all the calls of this first group, yet none reports a lack of space:
    // destination, existence, volume information and format are judged before it.
    EXPECT_EQ(preflight(apfs(), 0).evaluate(std::nullopt, 1), Outcome::noDestination());
    EXPECT_EQ(preflight(apfs(), 0, false).evaluate(dest, 1), Outcome::destinationUnavailable());
    EXPECT_EQ(preflight(std::nullopt, 0).evaluate(dest, 1), Outcome::destinationUnavailable());
    // The type alone is not enough. Without a container reference the volume is refused even
    // though it calls itself APFS, and the outcome carries the type as it was spelled.
    auto upperNoContainer = apfs();
    upperNoContainer.filesystemType = "APFS";
    upperNoContainer.apfsContainerReference.reset();
    EXPECT_EQ(preflight(upperNoContainer, 0).evaluate(dest, 1), Outcome::notAPFS("APFS"));
    auto exfat = apfs();
    exfat.filesystemType = "exfat";
    EXPECT_EQ(preflight(exfat, 0).evaluate(dest, 1), Outcome::notAPFS("exfat"));

    // The space asked for is the data plus a reserve that grows with it: 256 MiB on top of 1 GiB,
    // 512 MiB on top of 10 GiB.
    int64_t needed1 = GiB + 256 * MiB, needed10 = 10 * GiB + 512 * MiB;
    EXPECT_EQ(preflight(apfs(), needed1).evaluate(dest, GiB), Outcome::ready(needed1));
    // The limit is inclusive: exactly the needed bytes are enough, one byte less is not. The
    // outcome carries the needed amount first, then the free one.
    EXPECT_EQ(preflight(apfs(), needed1 - 1).evaluate(dest, GiB), Outcome::insufficientSpace(needed1, needed1 - 1));
    EXPECT_EQ(preflight(apfs(), needed10 - 1).evaluate(dest, 10 * GiB), Outcome::insufficientSpace(needed10, needed10 - 1));
    EXPECT_EQ(preflight(apfs(), 5).evaluate(dest, 0), Outcome::ready(5)) << "an unknown size skips the space test";
    // Space is judged before encryption. With 5 bytes free the encrypted volume is reported as too
    // small; only with ample room does its encryption become the outcome.
    EXPECT_EQ(preflight(apfs(true), 5).evaluate(dest, GiB).kind, Outcome::Kind::insufficientSpace);
    EXPECT_EQ(preflight(apfs(true), 100 * GiB).evaluate(dest, GiB), Outcome::encrypted());
    // Unknown free space does not block the migration; the unknown is passed on in the ready
    // outcome.
    EXPECT_EQ(preflight(apfs(), std::nullopt).evaluate(dest, GiB), Outcome::ready(std::nullopt));
}

TEST(MountMigrationGuidance, DriveNames) {
    // Below /Volumes the name is the component right after it, elsewhere the last component of the
    // path. "/Volumes" itself has nothing after it and falls under the second rule.
    EXPECT_EQ(MountMigrationGuidance::driveName("/Volumes/Backup/Data"), "Backup");
    EXPECT_EQ(MountMigrationGuidance::driveName("/Users/me/Data"), "Data");
    EXPECT_EQ(MountMigrationGuidance::driveName("/Volumes"), "Volumes");
}

TEST(MountMigrationGuidance, EverySheetIsComplete) {
    auto ready = MountMigrationGuidance::make(Outcome::ready(1), "Notes", std::nullopt, "/src", "/Volumes/Backup/x");
    EXPECT_TRUE(ready.isReady);
    // Without a known size there are five bullets. A size adds a sixth, which goes to the front.
    EXPECT_EQ(ready.bullets.size(), 5u);
    EXPECT_EQ(ready.intro, "将「Notes」的数据迁移到外部存储「Backup」，保留原始签名。应用继续使用原来的数据位置。");
    EXPECT_EQ(ready.detail, "数据目录：/src\n外部存储：/Volumes/Backup/x\n挂载迁移 · APFS");
    auto sized = MountMigrationGuidance::make(Outcome::ready(1), "Notes", "1.2 GB", "/src", std::nullopt);
    ASSERT_EQ(sized.bullets.size(), 6u);
    EXPECT_EQ(sized.bullets[0].icon, "internaldrive");
    // A missing destination becomes a dash in the detail text but an empty name between the quotes
    // of the intro.
    EXPECT_EQ(sized.detail, "数据目录：/src\n外部存储：—\n挂载迁移 · APFS");
    EXPECT_EQ(sized.intro, "将「Notes」的数据迁移到外部存储「」，保留原始签名。应用继续使用原来的数据位置。");

    // The raw type "hfs" is shown to the user as "HFS+". The third bullet offers a lossless
    // conversion for this format and rules it out for exFAT below.
    auto hfs = MountMigrationGuidance::make(Outcome::notAPFS("hfs"), "Notes", std::nullopt, "/src", "/Volumes/Old");
    EXPECT_EQ(hfs.title, "这块外部存储是 HFS+ 格式");
    EXPECT_NE(hfs.bullets[2].text.find("无损转换为 APFS"), std::string::npos);
    EXPECT_EQ(hfs.cancelTitle, "保留现状");
    ASSERT_EQ(hfs.actions.size(), 2u);
    EXPECT_EQ(hfs.actions[1].guidePage, "storage-guide");
    EXPECT_EQ(hfs.actions[1].guideAnchor, "prepare-apfs");
    auto exfat = MountMigrationGuidance::make(Outcome::notAPFS("ExFAT"), "Notes", std::nullopt, "/src", "/Volumes/Old");
    EXPECT_NE(exfat.bullets[2].text.find("不能无损转换 ExFAT"), std::string::npos);
    // The two formats also differ for other data folders: on HFS+ they can still be migrated, on
    // exFAT they cannot. Both phrases are searched for so that the sheets cannot swap them
    // unnoticed.
    EXPECT_EQ(exfat.intro.find("其他数据目录照常可以迁移"), std::string::npos) << exfat.intro;
    EXPECT_NE(exfat.intro.find("其他数据目录同样不能迁移到这里"), std::string::npos) << exfat.intro;
    EXPECT_NE(hfs.intro.find("其他数据目录照常可以迁移"), std::string::npos) << hfs.intro;
    auto unknown = MountMigrationGuidance::make(Outcome::notAPFS(std::nullopt), "Notes", std::nullopt, "/src", "/x");
    EXPECT_EQ(unknown.title, "这块外部存储是 未知格式 格式");

    auto unavailable = MountMigrationGuidance::make(Outcome::destinationUnavailable(), "N", std::nullopt, "/s", "/Volumes/B");
    // When the drive cannot be reached, checking again is the main action and comes first.
    EXPECT_TRUE(unavailable.actions[0].isPrimary);
    EXPECT_EQ(unavailable.actions[0].kind, MountMigrationGuidance::Action::Kind::recheck);
    auto none = MountMigrationGuidance::make(Outcome::noDestination(), "N", std::nullopt, "/s", std::nullopt);
    EXPECT_FALSE(none.detail);
    auto encrypted = MountMigrationGuidance::make(Outcome::encrypted(), "N", std::nullopt, "/s", "/Volumes/B");
    // Encryption does not stop the migration: the sheet counts as ready and its first action
    // continues.
    EXPECT_TRUE(encrypted.isReady);
    EXPECT_EQ(encrypted.actions[0].title, "继续");
    auto full = MountMigrationGuidance::make(Outcome::insufficientSpace(2000000000, 1000000), "N", std::nullopt, "/s",
                                             "/Volumes/B");
    // The expected sizes go through the formatter itself, so the check does not depend on how it
    // writes units.
    EXPECT_EQ(full.intro, "迁移「N」的数据需要约 " + LocalizedByteCountFormatter::string(2000000000) +
                              " 可用空间，外部存储「B」目前只有 " + LocalizedByteCountFormatter::string(1000000) +
                              "。清理出空间或改选其他位置后再试；没有做任何改动。");
}

TEST(OwnershipStorageAdvisory, RecognisesDestinationsWithoutOwners) {
    // The type is trimmed and compared without regard to case, as " MSDOS\n" shows. exFAT and
    // MSDOS are reported whatever the flag says, hfs only when ownership is ignored, and apfs not
    // even then. A blank type gives no warning.
    struct Case {
        std::string type;
        bool ignores;
        std::optional<OwnershipStorageAdvisory::Limitation::Kind> kind;
    } cases[] = {{"exfat", false, OwnershipStorageAdvisory::Limitation::Kind::noFileOwners},
                 {" MSDOS\n", true, OwnershipStorageAdvisory::Limitation::Kind::noFileOwners},
                 {"hfs", true, OwnershipStorageAdvisory::Limitation::Kind::ignoredOwnership},
                 {"hfs", false, std::nullopt},
                 {"apfs", true, std::nullopt},
                 {"  ", true, std::nullopt}};
    for (const auto& c : cases) {
        OwnershipStorageAdvisory advisory(OwnershipStorageAdvisory::Probe{
            [&](const std::string&) { return OwnershipStorageAdvisory::VolumeState{c.type, c.ignores}; }});
        auto limitation = advisory.limitation("/Volumes/Photos/Data");
        EXPECT_EQ(limitation ? std::optional(limitation->kind) : std::nullopt, c.kind) << c.type;
    }
    OwnershipStorageAdvisory::Limitation noOwners{OwnershipStorageAdvisory::Limitation::Kind::noFileOwners, "exfat"};
    // A reverse search limited to position 0 is a prefix test: the message must begin with the
    // quoted drive name.
    EXPECT_EQ(noOwners.advisoryMessage(MountMigrationGuidance::driveName("/Volumes/Photos/Data")).rfind("「Photos」", 0), 0u);
}

TEST(OwnershipStorageAdvisory, JudgesAMissingFolderByItsNearestExistingParent) {
    moorwick::test::TempDir dir;
    // None of the three folders exists, so the walk upwards ends at the temporary folder. With no
    // existing parent on the way it ends at the root.
    EXPECT_EQ(OwnershipStorageAdvisory::Probe::existingAncestor(dir / "a/b/c"), dir.path());
    EXPECT_EQ(OwnershipStorageAdvisory::Probe::existingAncestor("/no-such-root/x"), "/");
    // The live probe answers for a folder still to be created, by looking at the volume that would
    // hold it.
    EXPECT_TRUE(OwnershipStorageAdvisory::Probe::live().volumeState(dir / "missing/folder"));
}
