// The migrator's texts, its journal helpers and the path helpers that need no
// volume: what the screens show and what the destructive steps rely on.
#include "core/fs/TreeCopyError.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tests/support/TempDir.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using MigrationError = Migrator::MigrationError;

namespace {

// Takes the base Error, so the same helper reads both the migrator's own errors and plain ones.
std::string text(const Error& e) { return localizedDescription(e); }

// The name, UUID and path set here reappear letter for letter in the expected warning texts, so a
// change here must be made there too. The mount record stays partial: a test that writes it to a
// journal has to fill in the mount point, application and drive first.
ContainerCleanupRecord cleanupRecord(ContainerCleanupRecord::Kind kind) {
    ContainerCleanupRecord c;
    c.id = "7D1C2B3A-0000-4000-8000-000000000001";
    c.kind = kind;
    c.mountRecord.volumeName = "Moorwick-Data";
    c.mountRecord.volumeUUID = "AAAAAAAA-0000-4000-8000-000000000001";
    c.localPath = "/Users/u/Library/Data";
    return c;
}

// The two lookups the migrator makes about the system, mount flags and mount points, are answered
// from plain members, so these tests need no volume. The lambdas read the members at call time,
// which lets a test change the answer after the migrator is built.
struct Fixture : ::testing::Test {
    TempDir dir;
    ContainerMountStore store{dir / "container-mounts.plist"};
    // Zero means the flags were read and none is set; nullopt means they could not be read. The
    // ownership check must keep the two apart.
    std::optional<uint32_t> flags = 0;
    std::set<std::string> mountPoints;
    // Has to stay below dir, store and the two answers: members are initialised in declaration
    // order and this initialiser uses them. Destruction runs in reverse, so the migrator, which
    // holds a raw pointer to the store, goes first.
    std::unique_ptr<Migrator> migrator = [this] {
        Migrator::Configuration c;
        c.store = &store;
        c.stagingMountRootPath = dir / "mounts";
        c.mountFlags = [this](const std::string&) { return flags; };
        c.isMountPoint = [this](const std::string& p) { return mountPoints.count(p) > 0; };
        return std::make_unique<Migrator>(c);
    }();
};

}  // namespace

TEST(MigrationErrorTexts, ComposedTextsKeepTheirLinesAndPlaces) {
    const Error cause("Test", 1, "磁盘已满");
    struct Case {
        std::string actual;
        std::string expected;
    };
    // The arguments of a case differ from one another, so two swapped places would show. Note
    // which texts shorten a path: sourceNotDirectory turns /a/b/Data into Data, while mountFailed
    // keeps /a/Data whole. A nested cause contributes its own text unchanged.
    const std::vector<Case> cases = {
        {text(MigrationError::sourceNotDirectory("/a/b/Data")), "该路径不是真实目录，无法挂载迁移：Data"},
        {text(MigrationError::mountFailed("/a/Data", "busy")), "挂载到容器目录失败：/a/Data\nbusy"},
        {text(MigrationError::mountPointConflict("/a/Data", "replaced")), "数据入口无法安全切换，现有数据已保留。\n/a/Data\nreplaced"},
        {text(MigrationError::rollbackIncomplete("/a/.b", "Vol", "UUID-1", cause)),
         "数据入口无法安全切换，现有数据已保留。\n/a/.b\nVol\nUUID-1\n磁盘已满"},
        {text(MigrationError::restoreIncomplete("/a/.s", cause)),
         "还原没有完成：外置卷上的数据和迁移记录保持不变，已复制到本机的副本保留在「/a/.s」。磁盘已满"},
        {text(MigrationError::ownershipRollbackFailed("/m", cause, Error("Test", 2, "卷不在线"))),
         "自动恢复暂未完成，已保留恢复记录；再次操作时会继续检查实际数据位置。\n/m\n磁盘已满\n卷不在线"},
        {text(MigrationError::cleanupRecordLocalUnavailable("/a/Data")), "未确认本地还原目录，未移除记录：/a/Data"},
        {text(MigrationError::cleanupRecordStagingExists("/a/.s")), "暂存对象归属无法确认，已保留。\n/a/.s"},
        {text(MigrationError::copyFailed(cause)), "复制失败：磁盘已满"},
        {text(MigrationError::volumeUnavailable("Moorwick-Data")), "找不到外置卷「Moorwick-Data」，请确认外部存储已连接"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(MigrationErrorTexts, SpaceIsFormattedAsSizesNotRawNumbers) {
    // Zero has to pass through the size formatter as well; a bare 0 in front of the word for
    // available would mean that the number was put in raw.
    const std::string t = text(MigrationError::insufficientSpace(0, 0));
    EXPECT_EQ(t.find("需要约 0 可用"), std::string::npos) << t;
    EXPECT_NE(t.find("未做任何改动"), std::string::npos);
    // Checks that the digits of the byte count are gone without pinning the formatted size itself.
    const std::string big = text(MigrationError::insufficientSpace(5'000'000'000, 1'000'000));
    EXPECT_EQ(big.find("5000000000"), std::string::npos) << big;
}

TEST(CleanupWarningTexts, LegacyAndTransferBoundWarnings) {
    // The last member selects the form. Without an operation ID the warning is the long legacy
    // text with path and volume; with one, as in "OP" below, it is a single sentence chosen by the
    // record's kind, followed by the details.
    Migrator::CleanupWarning legacy{cleanupRecord(ContainerCleanupRecord::Kind::restoredVolume), "", false, std::nullopt};
    EXPECT_EQ(legacy.message(),
              "旧版操作的安全收尾尚未完成，数据已保留。Moorwick 会继续检查；当前未完成的原因：\n/Users/u/Library/Data\n"
              "APFS \u00B7 Moorwick-Data \u00B7 AAAAAAAA-0000-4000-8000-000000000001");
    legacy.cleanup.restoreStagingPath = "/Users/u/Library/.s";
    legacy.details = "why";
    // Searching from the end finds the tail of the volume's UUID, so the comparison covers just
    // what follows it: the staging path first, then the details, each on its own line.
    const std::string full = legacy.message();
    EXPECT_EQ(full.substr(full.rfind("-000000000001")), "-000000000001\n/Users/u/Library/.s\nwhy");

    Migrator::CleanupWarning restored{cleanupRecord(ContainerCleanupRecord::Kind::restoredVolume), "", false, "OP"};
    // Empty details still leave the line break after the sentence.
    EXPECT_EQ(restored.message(), "数据已还原到本地，但旧副本尚未全部清理。\n");
    Migrator::CleanupWarning migrated{cleanupRecord(ContainerCleanupRecord::Kind::migrationBackup), "busy", false, "OP"};
    EXPECT_EQ(migrated.message(), "迁移已完成，但旧副本尚未全部清理。\nbusy");
    // A resumed restore hands over the resume's whole text: its sentence once.
    restored.details = "数据已还原到本地，但旧副本尚未全部清理。\nbusy";
    EXPECT_EQ(restored.message(), "数据已还原到本地，但旧副本尚未全部清理。\nbusy");
}

TEST(VolumeSystemArtifacts, OnlySystemEntriesCountAsEmpty) {
    // The size is pinned because a longer list would let more volumes count as empty; changing the
    // list means changing this number deliberately.
    EXPECT_EQ(Migrator::volumeSystemArtifacts().size(), 9u);
    EXPECT_TRUE(Migrator::Volumes::holdsOnlyVolumeSystemArtifacts({".fseventsd", ".Spotlight-V100"}));
    EXPECT_TRUE(Migrator::Volumes::holdsOnlyVolumeSystemArtifacts({}));
    EXPECT_FALSE(Migrator::Volumes::holdsOnlyVolumeSystemArtifacts({".fseventsd", "Documents"}));
}

TEST(TransferAncestors, FollowsTheChainAndRefusesACycle) {
    TempDir dir;
    const DataPathIdentity identity = DataPathIdentity::capture(dir.path());
    // Records built here share path, identities, mode, direction and phase, so a result can depend
    // only on the IDs, or on a path changed afterwards.
    auto transfer = [&](std::string id, std::optional<std::string> prior) {
        DataTransferRecord t;
        t.operationID = std::move(id);
        t.priorOperationID = std::move(prior);
        t.mode = DataTransferRecord::Mode::symlink;
        t.direction = DataTransferRecord::Direction::migrate;
        t.phase = DataTransferRecord::Phase::awaitingUserVerification;
        t.originalPath = "/Users/u/Library/Data";
        t.sourceIdentity = identity;
        t.destinationIdentity = identity;
        return t;
    };
    const auto a = transfer("A", "B"), b = transfer("B", "C"), c = transfer("C", std::nullopt);
    // The walk starts at A, goes to B and then C, and ends there because C names no prior. The
    // starting record belongs to the result.
    EXPECT_EQ(Migrator::Volumes::transferAncestors(a, {a, b, c}), (std::set<std::string>{"A", "B", "C"}));
    // A prior that is not in the journal ends the chain.
    EXPECT_EQ(Migrator::Volumes::transferAncestors(a, {a, b}), (std::set<std::string>{"A", "B"}));

    // A names B and B names A again. The walk must notice the repeat instead of running forever,
    // and it reports the path of the transfer it started from.
    const auto loopB = transfer("B", "A");
    try {
        Migrator::Volumes::transferAncestors(a, {a, loopB});
        FAIL() << "a cycle was accepted";
    } catch (const DataOperationSafetyFailure& e) {
        EXPECT_EQ(e.failureCase(), DataOperationSafetyFailure::Case::conflict);
        EXPECT_EQ(e.message(), a.originalPath);
    }
    // Here the prior is in the journal, unlike the chain that simply ended above, but it moved
    // another path. That is a contradiction, so it is refused instead of being added or skipped.
    auto stranger = transfer("B", std::nullopt);
    stranger.originalPath = "/elsewhere";
    EXPECT_THROW(Migrator::Volumes::transferAncestors(a, {a, stranger}), DataOperationSafetyFailure);
}

TEST_F(Fixture, PathHelpersNeverFollowAFinalLink) {
    // The link points at nothing, so a check that followed it would report the entry as absent.
    ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "toReal").c_str()), 0);
    writeFile(dir / "file", "x");

    EXPECT_TRUE(Migrator::Volumes::verifiedResumeEntryExists(dir / "dangling"));
    EXPECT_FALSE(Migrator::Volumes::verifiedResumeEntryExists(dir / "missing"));
    EXPECT_TRUE(Migrator::Volumes::isSymbolicLink(dir / "dangling"));
    EXPECT_FALSE(Migrator::Volumes::isSymbolicLink(dir / "real"));
    EXPECT_TRUE(migrator->volumes().existingRealDirectory(dir / "real"));
    // toReal leads to a genuine directory and would be accepted by a check that followed links;
    // the other names cover a wrong type, no entry and a broken link.
    for (const char* name : {"toReal", "file", "missing", "dangling"})
        EXPECT_FALSE(migrator->volumes().existingRealDirectory(dir / name)) << name;
}

TEST_F(Fixture, OwnershipCheckTellsUnreadableFlagsFromIgnoredOwnership) {
    // Other mount flags have no say in ownership, so these two must pass.
    flags = Migrator::Volumes::MountFlag::noSuid | Migrator::Volumes::MountFlag::noDev;
    EXPECT_NO_THROW(migrator->volumes().requireOwners(dir.path()));
    flags = Migrator::Volumes::MountFlag::ignoreOwnership;
    EXPECT_THROW(migrator->volumes().requireOwners(dir.path()), TreeCopyError);
    // Treating unreadable flags as zero would let the check pass. The distinct inspection case
    // tells a caller that the answer is unknown, not that ownership is ignored.
    flags = std::nullopt;
    try {
        migrator->volumes().requireOwners(dir.path());
        FAIL();
    } catch (const DataOperationSafetyFailure& e) {
        EXPECT_EQ(e.failureCase(), DataOperationSafetyFailure::Case::inspection);
    }
}

TEST_F(Fixture, NeverIndexMarkerIsWrittenOnceAndClearsAnOldIndex) {
    ASSERT_EQ(::mkdir((dir / ".Spotlight-V100").c_str(), 0700), 0);
    // A file inside makes the old index a non-empty directory, so a plain rmdir would not clear
    // it.
    writeFile(dir / ".Spotlight-V100/store.db", "index");
    EXPECT_TRUE(Migrator::Volumes::writeNeverIndexMarker(dir.path()));
    EXPECT_TRUE(Migrator::Volumes::verifiedResumeEntryExists(dir / ".metadata_never_index"));
    EXPECT_FALSE(Migrator::Volumes::verifiedResumeEntryExists(dir / ".Spotlight-V100"));

    // Already there: nothing written, an index made meanwhile left alone.
    ASSERT_EQ(::mkdir((dir / ".Spotlight-V100").c_str(), 0700), 0);
    // False reports that the marker was already there, and that result goes with leaving the new
    // index untouched.
    EXPECT_FALSE(Migrator::Volumes::writeNeverIndexMarker(dir.path()));
    EXPECT_TRUE(Migrator::Volumes::verifiedResumeEntryExists(dir / ".Spotlight-V100"));
}

TEST_F(Fixture, TheRemountPassNeverThrowsAndStopsOnAnUnreadableJournal) {
    EXPECT_TRUE(migrator->remountAvailableRecords().empty()) << "no journal, nothing to mount";
    // The first content does not parse at all; the second is a well-formed property list whose
    // root is a string instead of a dictionary. Both must end in an empty result, not an
    // exception.
    for (const char* content : {"not a property list", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string/></plist>"}) {
        writeFile(store.filePath(), content, 0600);
        EXPECT_TRUE(migrator->remountAvailableRecords().empty()) << content;
    }
    // A recorded volume whose pause file is damaged is not tried at all.
    ContainerMountStore::Document document;
    ContainerMountRecord record = cleanupRecord(ContainerCleanupRecord::Kind::restoredVolume).mountRecord;
    record.mountPointPath = dir / "Data";
    record.appName = "Notes";
    record.dataDirType = "applicationSupport";
    record.externalRootPath = "/Volumes/External";
    document.mounts = {record};
    writeFile(store.filePath(), document.encoded().serialize(plist::Format::xml), 0600);
    // Proves that the journal itself reads well, so the empty result below can come only from the
    // damaged pause file beside it.
    ASSERT_EQ(store.recordsStrict().size(), 1u);
    writeFile(dir / "disk-ejection-pauses.plist", "damaged", 0600);
    EXPECT_TRUE(migrator->remountAvailableRecords().empty()) << "a damaged pause file stops the pass";
    EXPECT_FALSE(Migrator::Volumes::verifiedResumeEntryExists(dir / "Data")) << "nothing was touched";
}
