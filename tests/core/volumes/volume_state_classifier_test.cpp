/*
 * Tests the judgement on every volume and journal entry the program knows of. The classifier
 * combines three sources: the journal of transfers, mounts and cleanups, a snapshot of the
 * volumes, and what is observed at the paths. In most tests the paths come from a table in memory,
 * so each case can set a state that would be hard to produce on a disk. The last two tests run the
 * real path probe on temporary folders.
 */
#include "core/volumes/VolumeStateClassifier.hpp"
#include "records/MountMetadataMarker.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using S = VolumeStateClass;
using PathKind = VolumeStateClassifier::PathState::Kind;

namespace {

// V is the volume the records refer to, W a foreign one. Both are in upper case; tests write V in
// lower case where the comparison should ignore it.
const std::string V = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string W = "BBBBBBBB-0000-4000-8000-000000000002";
const std::string Path = "/Users/tester/Library/Containers/com.example";

// The first field is fixed and no volume is named, so two identities made here differ only in
// their inode.
DataPathIdentity identity(uint64_t inode) { return DataPathIdentity{1, inode, std::nullopt}; }

// The default name looks like one of the program's own volumes. Tests that need a foreign volume
// pass another name, since the name decides whether an unrecorded volume is reported.
VolumeStateClassifier::Volume volume(const std::string& uuid, std::optional<std::string> mount, bool locked = false,
                                     const std::string& name = "Moorwick-x") {
    return {uuid, name, std::move(mount), locked};
}

VolumeStateClassifier::Snapshot snapshot(std::vector<VolumeStateClassifier::Volume> volumes) {
    VolumeStateClassifier::Snapshot s;
    // A snapshot made here counts as a full listing; a default-constructed one stands for a
    // listing that failed.
    s.complete = true;
    // The map keeps one volume per UUID, so a repeated UUID would overwrite the earlier entry.
    // Duplicates are put into the separate ambiguous map by the test that needs them.
    for (auto& v : volumes) s.volumesByUUID[v.uuid] = v;
    return s;
}

// A classifier whose file system is a table of paths.
struct FakeWorld {
    std::map<std::string, VolumeStateClassifier::PathState> paths;
    std::set<std::string> markers;
    // The closures hold a pointer to this object and read its tables when called. The classifier
    // must not outlive the world, but changes made to the tables later are seen.
    VolumeStateClassifier classifier() {
        VolumeStateClassifier c;
        c.observe = [this](const std::string& p) {
            auto it = paths.find(p);
            // A path that was never entered is missing, not an error. Unreadable paths have to be
            // entered explicitly.
            return it == paths.end() ? VolumeStateClassifier::PathState{PathKind::missing, {}} : it->second;
        };
        // The key joins path and UUID exactly as the classifier passes them, so a marker counts
        // for one volume at one path only.
        c.markerMatches = [this](const std::string& p, const std::string& uuid) { return markers.count(p + "|" + uuid) > 0; };
        return c;
    }
    void directory(const std::string& p, uint64_t inode) { paths[p] = {PathKind::directory, identity(inode)}; }
};

DataTransferRecord transfer(DataTransferRecord::Direction direction, DataTransferRecord::Phase phase) {
    DataTransferRecord r;
    r.operationID = "CCCCCCCC-0000-4000-8000-000000000003";
    r.mode = DataTransferRecord::Mode::mount;
    r.direction = direction;
    r.phase = phase;
    r.originalPath = Path;
    // Inode 10 stands for the original data folder in all the cases. Finding another inode at the
    // path means that the folder there is not the original.
    r.sourceIdentity = identity(10);
    // The volume is recorded in different places: a migration creates it, while a restore reads
    // from it and so carries it in the identity of the source.
    if (direction == DataTransferRecord::Direction::migrate) r.createdVolumeUUID = V;
    else r.sourceIdentity.volumeUUID = V;
    return r;
}

// Unlike a transfer, this record describes a finished mount: it ties a path to the volume expected
// there.
ContainerMountRecord mountRecord(const std::string& uuid, const std::string& path = Path) {
    ContainerMountRecord m;
    m.appName = "App";
    m.dataDirType = "container";
    m.mountPointPath = path;
    m.volumeUUID = uuid;
    m.volumeName = "Moorwick-x";
    m.externalRootPath = "/Volumes/External";
    return m;
}

}  // namespace

TEST(VolumeStateClassifier, TransfersAreClassifiedByTheirPhaseAndWhatIsMounted) {
    using D = DataTransferRecord::Direction;
    using P = DataTransferRecord::Phase;
    // One row gives a record, the volumes and the paths, followed by the expected state, detail
    // and residue. The residue is set only for interrupted transfers and tells whether the entry
    // can be used or awaits recovery.
    struct Case {
        const char* what;
        DataTransferRecord record;
        VolumeStateClassifier::Snapshot snap;
        std::function<void(FakeWorld&)> world;
        S state;
        std::optional<std::string> detail;
        std::optional<InterruptedResidueKind> residue = std::nullopt;
    };
    // The phase still says that recovery is needed. The completion time, together with the
    // original folder back in place, is what makes this a finished rollback.
    auto rolledBack = transfer(D::migrate, P::needsRecovery);
    rolledBack.rollbackCompletedAt = plist::now();
    // Inode 20 marks the restored folder. Finding 20 at the path confirms the restore, 21 does
    // not, and a volume still mounted there outweighs even the right inode.
    auto restoreDone = transfer(D::restore, P::awaitingUserVerification);
    restoreDone.destinationIdentity = identity(20);
    // The backup path gives the classifier one more place to look at; if that is unreadable, the
    // transfer is too.
    auto withMaterial = transfer(D::migrate, P::copying);
    withMaterial.backupPath = "/backup";
    VolumeStateClassifier::Snapshot incomplete;
    // The same folder reads differently by phase. Inode 10 after an interrupted copy is the
    // untouched original, so the entry is available, while inode 11 during switching means
    // recovery is needed. With V mounted at the path, switching is still waiting for its commit,
    // but a requested cleanup is ready to proceed. In the restore that is in progress the first
    // identity field is 5 instead of 1, and the folder is still accepted because inode and volume
    // match.
    Case cases[] = {
        {"incomplete listing", transfer(D::migrate, P::copying), incomplete, {}, S::unreadable, "inventory_unavailable"},
        {"another volume mounted there", transfer(D::migrate, P::copying), snapshot({volume(W, Path)}), {},
         S::unreadable, "unexpected_mounted_volume"},
        {"locked", transfer(D::migrate, P::copying), snapshot({volume(V, std::nullopt, true)}), {}, S::pendingMount,
         "waiting_for_unlock"},
        {"unreadable backup", withMaterial, snapshot({}),
         [](FakeWorld& w) { w.paths["/backup"] = {PathKind::unreadable, {}}; }, S::unreadable,
         "material_path_unreadable"},
        {"switched, volume elsewhere", transfer(D::migrate, P::awaitingUserVerification),
         snapshot({volume(V, "/Volumes/x")}), {}, S::pendingMount, "volume_not_at_entry"},
        {"switched, volume gone", transfer(D::migrate, P::cleanupRequested), snapshot({}), {}, S::volumeMissing,
         "volume_not_at_entry"},
        {"switched and mounted", transfer(D::migrate, P::cleanupRequested), snapshot({volume(V, Path)}),
         [](FakeWorld& w) { w.directory(Path, 99); }, S::pendingCleanup, std::nullopt},
        {"copy interrupted, original in place", transfer(D::migrate, P::copying), snapshot({volume(V, std::nullopt)}),
         [](FakeWorld& w) { w.directory(Path, 10); }, S::interrupted, std::nullopt, InterruptedResidueKind::entryAvailable},
        {"rolled back", rolledBack, snapshot({}), [](FakeWorld& w) { w.directory(Path, 10); }, S::rolledBack,
         std::nullopt},
        {"original replaced", transfer(D::migrate, P::switching), snapshot({}),
         [](FakeWorld& w) { w.directory(Path, 11); }, S::interrupted, "entry_recovery_required",
         InterruptedResidueKind::awaitingRecovery},
        {"mounted before the commit", transfer(D::migrate, P::switching), snapshot({volume(V, Path)}),
         [](FakeWorld& w) { w.directory(Path, 99); }, S::interrupted, "entry_commit_or_restore_pending",
         InterruptedResidueKind::awaitingRecovery},
        {"restore done, still mounted", restoreDone, snapshot({volume(V, Path)}),
         [](FakeWorld& w) { w.directory(Path, 20); }, S::unreadable, "unexpected_mounted_volume"},
        {"restore done, data back", restoreDone, snapshot({volume(V, std::nullopt, true)}),
         [](FakeWorld& w) { w.directory(Path, 20); }, S::pendingCleanup, std::nullopt},
        {"restore done, other folder", restoreDone, snapshot({}), [](FakeWorld& w) { w.directory(Path, 21); },
         S::unreadable, "restored_entry_not_confirmed"},
        {"restore in progress, volume mounted", transfer(D::restore, P::copying), snapshot({volume(V, Path)}),
         [](FakeWorld& w) { w.paths[Path] = {PathKind::directory, DataPathIdentity{5, 10, V}}; }, S::interrupted,
         std::nullopt, InterruptedResidueKind::entryAvailable},
        {"unreadable entry", transfer(D::migrate, P::copying), snapshot({}),
         [](FakeWorld& w) { w.paths[Path] = {PathKind::unreadable, {}}; }, S::unreadable, "entry_unreadable"},
    };
    for (auto& c : cases) {
        FakeWorld world;
        // Rows without a world leave the function empty, and calling an empty std::function would
        // throw.
        if (c.world) c.world(world);
        auto f = world.classifier().classify(c.record, c.snap);
        EXPECT_EQ(f.state, c.state) << c.what;
        EXPECT_EQ(f.detail, c.detail) << c.what;
        EXPECT_EQ(f.residue, c.residue) << c.what;
        EXPECT_EQ(f.originalPath, Path) << c.what;
        // The finding names the recorded volume even if it is gone or if W is mounted in its
        // place.
        EXPECT_EQ(f.volumeUUID, V) << c.what;
    }
}

TEST(VolumeStateClassifier, AnEmptyJournalWithNoProgramVolumesIsComplete) {
    FakeWorld world;
    // A volume without a record is reported only if its name looks like the program's. The system
    // disk does not qualify, so nothing is found and the inventory is still complete.
    auto snap = snapshot({volume(W, "/", false, "Macintosh HD")});
    auto inventory = world.classifier().inventory({}, snap, std::chrono::system_clock::now());
    EXPECT_TRUE(inventory.findings.empty());
    EXPECT_TRUE(inventory.complete);
    EXPECT_TRUE(inventory.counts().empty());
}

TEST(VolumeStateClassifier, MountRecordsAndOrphans) {
    FakeWorld world;
    world.directory(Path, 5);
    world.directory("/Volumes/orphan", 6);
    world.markers.insert("/Volumes/orphan|" + W);
    ContainerMountInspection inspection;
    // This is V in lower case, so the record finds its volume only if case is ignored.
    inspection.mounts = {mountRecord("aaaaaaaa-0000-4000-8000-000000000001")};
    // Three volumes for three outcomes: V is where its record expects it, W has no record but
    // carries a marker, and the last is locked and unmounted, so that no marker can be looked for.
    auto snap = snapshot({volume(V, Path), volume(W, "/Volumes/orphan"),
                          volume("CCCCCCCC-0000-4000-8000-00000000000C", std::nullopt, true)});
    auto inventory = world.classifier().inventory(inspection, snap, std::chrono::system_clock::now());
    ASSERT_EQ(inventory.findings.size(), 3u);
    EXPECT_EQ(inventory.findings[0].state, S::normal) << "a lower-case recorded UUID finds its volume";
    // Findings from records come first, then the volumes without one. The marker turns an orphan
    // into an identified one, which is still only reported.
    EXPECT_EQ(inventory.findings[1].state, S::orphanIdentified);
    EXPECT_EQ(inventory.findings[1].detail, "report_only");
    EXPECT_EQ(inventory.findings[2].state, S::orphanUnidentified);
    EXPECT_EQ(inventory.findings[2].detail, "waiting_for_unlock");
    // Nothing ties the locked volume to a folder, so the path stays empty.
    EXPECT_EQ(inventory.findings[2].originalPath, "");

    // The snapshot still says that V is mounted here, but the path now shows only a placeholder.
    // The contradiction makes the entry unreadable instead of normal.
    world.paths[Path] = {PathKind::placeholder, {}};
    inventory = world.classifier().inventory(inspection, snap, std::chrono::system_clock::now());
    EXPECT_EQ(inventory.findings[0].state, S::unreadable);
    EXPECT_EQ(inventory.findings[0].detail, std::nullopt);
}

TEST(VolumeStateClassifier, AmbiguousUUIDsAndAnIncompleteOrInvalidJournal) {
    FakeWorld world;
    ContainerMountInspection inspection;
    inspection.mounts = {mountRecord(V)};
    ContainerCleanupRecord cleanup;
    cleanup.id = "DDDDDDDD-0000-4000-8000-00000000000D";
    cleanup.kind = ContainerCleanupRecord::Kind::migrationBackup;
    // The cleanup refers to W and another path, so it cannot be mixed up with the mount record of
    // V.
    cleanup.mountRecord = mountRecord(W, "/other");
    cleanup.localPath = "/local";
    inspection.cleanups = {cleanup};
    auto snap = snapshot({});
    // Two volumes answer to the recorded UUID. Neither is chosen, and the record itself is
    // reported as ambiguous.
    snap.ambiguousVolumesByUUID[V] = {volume(V, std::nullopt), volume(V, std::nullopt)};
    // This pair is ambiguous as well, but its names are not the program's and no record mentions
    // it, so it adds no finding.
    snap.ambiguousVolumesByUUID["EEEEEEEE-0000-4000-8000-00000000000E"] = {
        volume("EEEEEEEE-0000-4000-8000-00000000000E", std::nullopt, false, "Data"),
        volume("EEEEEEEE-0000-4000-8000-00000000000E", std::nullopt, false, "Data copy")};
    // Here the names look like the program's, so the pair is reported once although no record
    // mentions it.
    snap.ambiguousVolumesByUUID["FFFFFFFF-0000-4000-8000-00000000000F"] = {
        volume("FFFFFFFF-0000-4000-8000-00000000000F", std::nullopt),
        volume("FFFFFFFF-0000-4000-8000-00000000000F", std::nullopt)};
    auto inventory = world.classifier().inventory(inspection, snap, std::chrono::system_clock::now());
    // The three are the mount record, the cleanup and the last ambiguous pair.
    ASSERT_EQ(inventory.findings.size(), 3u);
    EXPECT_EQ(inventory.findings[0].detail, "ambiguous_volume");
    EXPECT_EQ(inventory.findings[1].state, S::legacyBackup);
    EXPECT_EQ(inventory.findings[2].volumeUUID, "FFFFFFFF-0000-4000-8000-00000000000F");
    EXPECT_EQ(inventory.findings[2].detail, "ambiguous_volume");

    inspection.validationError = ContainerMountStoreError::conflict("Conflicting mount records");
    // An invalid journal does not stop the classification. It adds a last finding of its own and
    // marks the inventory as incomplete.
    inventory = world.classifier().inventory(inspection, snapshot({}), std::chrono::system_clock::now());
    EXPECT_FALSE(inventory.complete);
    EXPECT_EQ(inventory.findings.back().detail, "journal_invalid");

    inspection.validationError.reset();
    inspection.transfers = {transfer(DataTransferRecord::Direction::migrate, DataTransferRecord::Phase::copying)};
    // The listing has failed, so nothing can be said about any volume. Transfer, mount and cleanup
    // each become unreadable, and a fourth finding stands for the listing itself.
    inventory = world.classifier().inventory(inspection, VolumeStateClassifier::Snapshot{},
                                             std::chrono::system_clock::now());
    ASSERT_EQ(inventory.findings.size(), 4u);
    EXPECT_EQ(inventory.findings[0].detail, "inventory_unavailable");
    EXPECT_EQ(inventory.findings[1].state, S::unreadable);
    EXPECT_EQ(inventory.findings[1].detail, std::nullopt);
    EXPECT_EQ(inventory.findings[2].state, S::unreadable);
    EXPECT_EQ(inventory.findings[3].detail, "inventory_unavailable");
    // Counts are grouped by state, so the four findings make one entry.
    EXPECT_EQ(inventory.counts().at(S::unreadable), 4);
}

TEST(VolumePathProbe, RecognisesTheProgramsMarker) {
    TempDir dir;
    auto marker = [&](const std::string& bytes) { writeFile(dir / MountMetadataMarker::fileName, bytes); };
    MountMetadataMarker good;
    good.mountPointPath = "/Users/tester/Library/Containers/com.example";
    good.volumeUUID = V;
    good.dataDirType = "container";
    good.appName = "App";
    good.createdAt = plist::now();
    // The untouched marker has to pass first; otherwise the refusals below would prove nothing.
    marker(good.serialized());
    EXPECT_TRUE(VolumePathProbe::markerMatches(dir.path(), "aaaaaaaa-0000-4000-8000-000000000001"));
    EXPECT_FALSE(VolumePathProbe::markerMatches(dir.path(), W));

    // Each variant starts from a fresh copy of the good marker and changes one field, so a refusal
    // can only come from that field.
    auto variant = [&](const std::function<void(MountMetadataMarker&)>& change) {
        MountMetadataMarker m = good;
        change(m);
        marker(m.serialized());
        return VolumePathProbe::markerMatches(dir.path(), V);
    };
    EXPECT_FALSE(variant([](MountMetadataMarker& m) { m.schemaVersion = 2; }));
    // The path is absolute but contains "..", and a recorded mount point must not need
    // normalising.
    EXPECT_FALSE(variant([](MountMetadataMarker& m) { m.mountPointPath = "/Volumes/x/../y"; }));
    EXPECT_FALSE(variant([](MountMetadataMarker& m) { m.managedBy = "com.other"; }));
    marker("");
    EXPECT_FALSE(VolumePathProbe::markerMatches(dir.path(), V));
    // One byte more than 64 KiB, and all of it blanks, so it holds no marker.
    marker(std::string(65537, ' '));
    EXPECT_FALSE(VolumePathProbe::markerMatches(dir.path(), V));
    ::unlink((dir / MountMetadataMarker::fileName).c_str());
    TempDir other;
    // The target holds a marker that was accepted above, so only the link can be the reason for
    // refusing it. The earlier marker file had to be removed because a link cannot be created over
    // an existing name.
    writeFile(other / "m", good.serialized());
    ASSERT_EQ(::symlink((other / "m").c_str(), (dir / MountMetadataMarker::fileName).c_str()), 0);
    EXPECT_FALSE(VolumePathProbe::markerMatches(dir.path(), V)) << "a marker that is a link is not read";
}

TEST(VolumePathProbe, ObservesPathsWithoutFollowingLinks) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "zero").c_str(), 0), 0);
    // The mode is set again explicitly, because mode 0 is what tells a placeholder from an
    // ordinary folder.
    ASSERT_EQ(::chmod((dir / "zero").c_str(), 0), 0);
    ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(VolumePathProbe::observe(dir / "d").kind, PathKind::directory);
    EXPECT_EQ(VolumePathProbe::observe(dir / "zero").kind, PathKind::placeholder);
    // The link points to a real folder and is still not reported as one; a probe that followed
    // links would say directory here.
    EXPECT_EQ(VolumePathProbe::observe(dir / "link").kind, PathKind::other);
    EXPECT_EQ(VolumePathProbe::observe(dir / "none").kind, PathKind::missing);
    EXPECT_TRUE(VolumePathProbe::isReadableDirectory(dir / "d"));
    // Existing is not enough: the placeholder is a folder that cannot be read, and the link is
    // refused although its target can be.
    EXPECT_FALSE(VolumePathProbe::isReadableDirectory(dir / "zero"));
    EXPECT_FALSE(VolumePathProbe::isReadableDirectory(dir / "link"));
}
