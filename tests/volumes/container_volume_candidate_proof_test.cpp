// What the recovery proves before it touches a candidate volume or anything
// an interrupted transfer left: that the candidate is one unfinished
// migration's alone in the whole journal, that its staging mount point is the
// folder this operation made or adopted, and where the data the user relies
// on lives now (the rollback source) in each state of a transfer.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/ContainerVolumeMigratorInternals.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using Internals = ContainerVolumeMigratorInternals;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;

namespace {

// Checks what the migrator concludes about an interrupted transfer from three inputs: the transfer
// record, real folders in a temporary directory, and mounts that exist only in the fixture's
// containers. A test starts from a plausible record, changes one fact, runs a single proof and
// compares the resulting word and path with the expected string. Where a proof consults the
// journal, the record is first written to disk through the fixture, which also confirms that the
// store accepts it. Case tables share one fixture, so their loops must undo folder and mount
// changes before the next case.
constexpr const char* containerUUID = "0C0C0C0C-0000-4000-8000-0000000000C0";

// What a call threw, as one comparable word and the path it named.
template <typename F>
std::string outcome(F&& body) {
    // Handlers are tried from top to bottom, so the general Error stays last; placed earlier it
    // would swallow any listed type that derives from it. An exception outside this list is not
    // turned into text and fails the test through the framework.
    try {
        body();
    } catch (const DataOperationSafetyFailure& e) {
        using Case = DataOperationSafetyFailure::Case;
        // The path is part of the word because two checks can refuse in the same way. A conflict
        // at the staging folder and a conflict at its parent differ only in the path that follows.
        const char* kind = e.failureCase() == Case::conflict ? "conflict " : e.failureCase() == Case::inspection ? "inspection " : "refused ";
        return kind + e.path();
    } catch (const RecoveryJournalChanged&) {
        return "changed";
    } catch (const ContainerMountStoreError& e) {
        return "store " + e.message();
    } catch (const Migrator::MigrationError& e) {
        return "migration " + std::to_string(static_cast<int>(e.errorCase())) + " " + e.subject();
    } catch (const Error& e) {
        return "other " + e.domain() + " " + std::to_string(e.code());
    }
    return "passed";
}

// Holds a migrator whose view of mounts is simulated, while its folders and journal file are real.
// No disk is attached, so a test mounts a volume by adding a path to a container, and each test
// starts with both containers empty.
class CandidateProof : public ::testing::Test {
protected:
    void SetUp() override {
        // The list is in creation order: mkdir makes one level only, so support has to exist
        // before support/mounts.
        for (const char* d : {"support", "support/mounts", "Volumes", "Notes"})
            ASSERT_EQ(::mkdir((dir / d).c_str(), 0700), 0);
        writeFile(dir / "Notes/notes.txt", "notes");
        Migrator::Configuration c;
        c.store = &store;
        c.stagingMountRootPath = dir / "support/mounts";
        c.automaticMountRootPath = dir / "Volumes";
        c.homeDirectory = dir.path();
        // The callbacks capture the fixture and look into its containers at call time. A test can
        // therefore change the mounts after the migrator is built. Paths match as exact strings,
        // so the spelling inserted must be the one the migrator asks about.
        c.isMountPoint = [this](const std::string& p) { return mountPoints.count(p) > 0; };
        // Kept apart from the mount point set: a path can count as a mount point and still report
        // no volume. A case that depends on which volume is mounted must fill both containers.
        c.mountedVolumeUUID = [this](const std::string& p) -> std::optional<std::string> {
            auto it = mountedVolumes.find(p);
            if (it == mountedVolumes.end()) return std::nullopt;
            return it->second;
        };
        migrator = std::make_unique<Migrator>(c);
    }

    // The folder is named after the operation, so the path follows from opA alone. It is only
    // computed here; SetUp makes the parent and leaves this folder absent.
    std::string staging() const { return dir / (std::string("support/mounts/") + opA); }

    // A migration interrupted while its candidate volume was being filled.
    DataTransferRecord candidate() const {
        DataTransferRecord t = mountMigration(dir / "Notes", opA);
        // Captured from the real folder, so a later rename and mkdir at the same path gives an
        // object that no longer matches this record.
        t.sourceIdentity = DataPathIdentity::capture(dir / "Notes");
        t.phase = Phase::copying;
        t.stagingPath = t.preparationPath = staging();
        t.volumeCreationContainerUUID = std::string(containerUUID);
        t.volumeCreationName = std::string("Moorwick-notes");
        // This is what makes volumeX the candidate in these tests. Foreign entries that name
        // volumeX collide with it, while those naming volumeY can collide only through their
        // paths.
        t.recoveryMountRecord = mountRecord(dir / "Notes", volumeX);
        // Together with the copying phase this describes a migration that has not switched over
        // yet. The switched record further down sets it to true and must no longer count as a
        // candidate.
        t.candidateActivationAttempted = false;
        return t;
    }

    // Writes the journal as given; a journal the store refuses is a fault of the case.
    bool journal(Document document) {
        // The document is taken by value, so stamping the version leaves the caller's copy alone.
        // The bytes go straight to the store's file instead of through its update methods, which
        // lets a case start from any state that the store can read.
        document.schemaVersion = 13;
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::binary), 0600);
        try {
            (void)store.recordsForInspection();
            const auto inspection = store.recordsForInspection();
            // A journal can be turned down in two ways: it is read but carries a validation error,
            // or reading it throws. Both add a failure and return false, so a table loop can skip
            // to its next case instead of reporting a misleading proof result.
            if (inspection.validationError) {
                ADD_FAILURE() << "the journal refuses the case: " << inspection.validationError->message();
                return false;
            }
        } catch (const Error& e) {
            ADD_FAILURE() << "the journal cannot be read: " << e.domain();
            return false;
        }
        return true;
    }

    // Order matters here. The store's path is built from dir, so dir comes first. Members are
    // destroyed in reverse, so the migrator goes before the store and the containers that its
    // configuration points to.
    TempDir dir;
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::set<std::string> mountPoints;
    std::map<std::string, std::string> mountedVolumes;
    std::unique_ptr<Migrator> migrator;
};

}  // namespace

// Each case journals the transfer under test with at most one other entry, so a refusal can be
// traced to that entry. Volume identity and path overlap are tried separately across mounts,
// cleanups, links, transfers and preserved materials.
TEST_F(CandidateProof, TheCandidateMustBeOneUnfinishedMigrationsAloneInTheWholeJournal) {
    const DataTransferRecord held = candidate();
    const std::string automatic = dir / "Volumes/Moorwick-notes";
    // A conflict names the candidate's own staging folder, whichever foreign entry caused it. The
    // expected text is therefore the same for a mount record, a cleanup or a link.
    const std::string conflict = "conflict " + staging();
    const std::string notACandidate = "inspection " + held.originalPath;

    auto withMount = [&](const std::string& at, const std::string& volume) {
        Document d;
        ContainerMountRecord m = mountRecord(at, volume);
        d.mounts.push_back(m);
        return d;
    };
    // The two arguments separate the two ways a cleanup can collide: volumeX with an unrelated
    // local folder, or volumeY with a local folder below the candidate's mount.
    auto withCleanup = [&](const std::string& local, const std::string& volume) {
        Document d;
        ContainerCleanupRecord c;
        c.id = opC;
        c.kind = ContainerCleanupRecord::Kind::restoredVolume;
        c.mountRecord = mountRecord(dir / "Elsewhere", volume);
        c.localPath = local;
        d.cleanups.push_back(c);
        return d;
    };
    auto withLink = [&](const std::string& destination, const std::string& volume) {
        Document d;
        ManagedDataLinkRecord link;
        link.operationID = opC;
        link.originalPath = dir / "Linked";
        link.destinationPath = destination;
        link.destinationIdentity = identity(900, volume);
        link.appName = "Linked";
        link.dataDirType = "container";
        link.createdAt = at(1);
        d.managedLinks.push_back(link);
        return d;
    };
    // The other transfer starts harmless, with its own folder, operation and volumeY, and the
    // callback introduces the collision. An empty callback gives the control case that has to
    // pass.
    auto withTransfer = [&](std::function<void(DataTransferRecord&)> change) {
        Document d;
        DataTransferRecord other = mountMigration(dir / "Other", opB);
        other.createdVolumeUUID = std::string(volumeY);
        other.phase = Phase::preparing;
        change(other);
        d.transfers.push_back(other);
        return d;
    };
    // The material is derived from a transfer and carries a copy of that record. A volume can thus
    // be named by the material itself or only inside the nested record, and the cases cover both
    // places.
    auto withMaterial = [&](std::function<void(DataTransferMaterial&)> change) {
        Document d;
        DataTransferRecord gone = mountMigration(dir / "Gone", opC);
        gone.createdVolumeUUID = std::string(volumeY);
        DataTransferMaterial m = DataTransferMaterial::fromTransfer(gone, "kept");
        m.volumeUUID = std::string(volumeY);
        change(m);
        d.preservedMaterials.push_back(m);
        return d;
    };
    auto lowercase = [](std::string s) {
        // The cast is required: tolower is undefined for a negative char value other than EOF.
        // Lowering the identifier shows that volumes are compared without regard to letter case.
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    // Uses the same folder and operation as the held migration but runs in the other direction.
    // Here volumeX is the source that holds the user's data, so it must be refused as a candidate
    // even though the journal contains nothing else.
    DataTransferRecord restore = mountMigration(dir / "Notes", opA);
    restore.direction = Direction::restore;
    restore.phase = Phase::copying;
    restore.createdVolumeUUID.reset();
    restore.sourceIdentity.volumeUUID = std::string(volumeX);
    restore.stagingPath = dir / ".moorwick-restore-staging-x";
    // A migration past its switch: the copy has an identity on volumeX, and the identity of the
    // original folder has become that of the backup. The volume now carries live data, so the
    // proof must answer with an inspection failure.
    DataTransferRecord switched = held;
    switched.candidateActivationAttempted = true;
    switched.phase = Phase::awaitingUserVerification;
    switched.destinationIdentity = identity(300, volumeX);
    switched.backupIdentity = held.sourceIdentity;
    switched.baseline = snapshotBytes();
    // Copied from the switched record after all its fields are set, then moved one state further:
    // the retained copy is gone and so is the baseline. The volume is the only copy left in this
    // state.
    DataTransferRecord removed = switched;
    removed.phase = Phase::cleanupRequested;
    removed.retainedCopyRemovedAt = at(5);
    removed.baseline.reset();

    struct Case {
        const char* what;
        Document others;
        DataTransferRecord held;
        // Where the system has mounted the candidate, if anywhere. Without a value only the
        // staging path is compared for overlap.
        std::optional<std::string> mounted;
        std::string expected;
    };
    // Two cases show the effect of the mounted path. A record of volumeY at Volumes/Moorwick-notes
    // is a conflict when the candidate is mounted there, yet the same record passes when no
    // mounted path is given, because it touches neither volumeX nor the staging folder.
    const std::vector<Case> cases = {
        {"alone in the journal", {}, held, std::nullopt, "passed"},
        {"alone, mounted by the system", {}, held, automatic, "passed"},
        {"a volume mounted beside the staging folder", withMount(dir / "support/mounts/Sibling", volumeY), held,
         std::nullopt, "passed"},
        // The journal itself keeps its own records out of the staging folder;
        // the place the system mounted the candidate is news to it.
        {"a volume mounted over the automatic mount root", withMount(dir / "Volumes", volumeY), held, automatic,
         conflict},
        {"a volume mounted inside the candidate's mount", withMount(automatic + "/inner", volumeY), held, automatic,
         conflict},
        {"a mount record of the candidate volume, other letter case", withMount(dir / "Elsewhere", lowercase(volumeX)),
         held, std::nullopt, conflict},
        {"a mount record at the system's mount point", withMount(automatic, volumeY), held, automatic, conflict},
        {"the same mount record judged on the staging path alone", withMount(automatic, volumeY), held, std::nullopt,
         "passed"},
        {"a cleanup of the candidate volume", withCleanup(dir / "Elsewhere", volumeX), held, std::nullopt, conflict},
        {"a cleanup whose local folder is inside the candidate's mount", withCleanup(automatic + "/x", volumeY), held,
         automatic, conflict},
        {"a managed link onto the candidate volume", withLink(dir / "External/Linked", volumeX), held, std::nullopt,
         conflict},
        {"a managed link into the candidate's mount", withLink(automatic + "/Linked", volumeY), held, automatic,
         conflict},
        {"another transfer restoring from the candidate volume",
         withTransfer([&](DataTransferRecord& t) { t.sourceIdentity.volumeUUID = std::string(volumeX); }), held,
         std::nullopt, conflict},
        {"another transfer that created the candidate volume",
         withTransfer([&](DataTransferRecord& t) { t.createdVolumeUUID = lowercase(volumeX); }), held, std::nullopt,
         conflict},
        {"an unrelated transfer", withTransfer([](DataTransferRecord&) {}), held, std::nullopt, "passed"},
        {"a material that names the candidate volume",
         withMaterial([&](DataTransferMaterial& m) { m.volumeUUID = std::string(volumeX); }), held, std::nullopt,
         conflict},
        {"a material whose record names the candidate volume",
         withMaterial([&](DataTransferMaterial& m) { m.recoveryRecord->recoveryMountRecord = mountRecord(dir / "Gone", volumeX); }),
         held, std::nullopt, conflict},
        {"a material left inside the staging folder",
         withMaterial([&](DataTransferMaterial& m) { m.paths.push_back(staging() + "/left"); }), held, std::nullopt,
         conflict},
        {"an unrelated material", withMaterial([](DataTransferMaterial&) {}), held, std::nullopt, "passed"},
        {"a restore", {}, restore, std::nullopt, notACandidate},
        {"a migration whose switch completed", {}, switched, std::nullopt, notACandidate},
        {"a migration whose retained copy is gone", {}, removed, std::nullopt, notACandidate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Document d = c.others;
        // The record in the journal and the one handed to the proof are the same value. If they
        // differed, the result would be the changed-journal answer of the next test instead of the
        // one under examination.
        d.transfers.insert(d.transfers.begin(), c.held);
        if (!journal(d)) continue;
        EXPECT_EQ(outcome([&] {
                      ContainerVolumeMigrator::Rollback(migrator->volumes())
                          .requireExclusiveMigrationCandidate(c.held, c.mounted);
                  }),
                  c.expected);
    }
}

// The caller holds a copying record while the journal already says needsRecovery for the same
// operation. The candidate is alone in the journal and would otherwise pass, so the answer can
// only come from the stale copy.
TEST_F(CandidateProof, AChangedJournalStopsTheProofBeforeAnythingIsCompared) {
    const DataTransferRecord held = candidate();
    DataTransferRecord later = held;
    later.phase = Phase::needsRecovery;
    later.recoverableReason = "failed";
    Document d;
    d.transfers.push_back(later);
    ASSERT_TRUE(journal(d));
    EXPECT_EQ(outcome([&] {
                  ContainerVolumeMigrator::Rollback(migrator->volumes())
                      .requireExclusiveMigrationCandidate(held, std::nullopt);
              }),
              "changed");
}

TEST_F(CandidateProof, TheStagingMountPointIsCreatedOrAdoptedOnceAndRecognisedForGood) {
    const std::string parent = dir / "support/mounts";
    DataTransferRecord base = candidate();
    // The parent's identity has to be on record before the staging folder is accepted. The last
    // two cases below replace or clear it and expect a conflict that names the parent.
    base.stagingParentIdentity = DataPathIdentity::capture(parent);
    // The record is passed by reference because a successful call can store the mount point's
    // identity in it as well as in the journal. The tests compare the two afterwards.
    auto prepare = [&](DataTransferRecord& t) {
        return outcome([&] { Internals::prepareCandidateCleanupMountPoint(*migrator, t, staging()); });
    };
    // Puts the path back to absent and journals the given record alone. Both rmdir and unlink are
    // tried since either a folder or a link may be there; the call that does not fit simply fails.
    auto reset = [&](const DataTransferRecord& t) {
        ::rmdir(staging().c_str());
        ::unlink(staging().c_str());
        Document d;
        d.transfers.push_back(t);
        return journal(d);
    };

    // Missing and never recorded: made, forced to disk, recorded; the second
    // call finds it by that identity and writes nothing.
    {
        DataTransferRecord t = base;
        ASSERT_TRUE(reset(t));
        EXPECT_EQ(prepare(t), "passed");
        struct stat st{};
        // lstat does not follow links, so a symbolic link to a folder could not pass for the
        // folder that should have been made.
        ASSERT_EQ(::lstat(staging().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_TRUE(t.candidateRemovalMountPointIdentity);
        EXPECT_TRUE(t.candidateRemovalMountPointIdentity->matchesFilesystemObject(DataPathIdentity::capture(staging())));
        EXPECT_EQ(store.transfer(opA), t) << "the journal holds what the call holds";
        // Comparing the whole file byte for byte shows that recognising the folder leaves the
        // journal's content as it was.
        const std::string before = readFile(store.filePath());
        EXPECT_EQ(prepare(t), "passed");
        EXPECT_EQ(readFile(store.filePath()), before);

        // Once recorded, a vanished folder is never made again, nor a
        // replacement adopted.
        ASSERT_EQ(::rmdir(staging().c_str()), 0);
        EXPECT_EQ(prepare(t), "conflict " + staging());
        EXPECT_NE(::access(staging().c_str(), F_OK), 0);
        // The freed inode goes to another folder first, so that the
        // replacement is not the old number by chance.
        ASSERT_EQ(::mkdir((dir / "support/holder").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
        // The file system chooses the inode, so the new folder could still match the recorded
        // identity. The refusal is expected only when the two really differ.
        if (!t.candidateRemovalMountPointIdentity->matchesFilesystemObject(DataPathIdentity::capture(staging())))
            EXPECT_EQ(prepare(t), "conflict " + staging());
    }

    struct Case {
        const char* what;
        std::function<void(DataTransferRecord&)> arrange;  // after the journal holds the record
        std::string expected;
        // True when the call must record an identity for a folder it did not make. A folder that
        // matches the recorded staging identity passes without this, since it is already known.
        bool adopted;
    };
    const std::string atPlace = "conflict " + staging();
    // Emptiness alone does not decide. An empty folder is adopted when the staging identity is
    // absent or differs, but refused once an identity for the copy's root is recorded without one
    // for the staging folder. A single dot file is enough to make a folder count as not empty.
    const std::vector<Case> cases = {
        {"the migration's own staging folder",
         [&](DataTransferRecord& t) {
             ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
             t.stagingIdentity = DataPathIdentity::capture(staging());
         },
         "passed", false},
        {"an empty folder that is not the recorded one",
         [&](DataTransferRecord& t) {
             ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
             t.stagingIdentity = identity(12345);
         },
         "passed", true},
        {"an empty folder and nothing recorded", [&](DataTransferRecord&) { ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0); },
         "passed", true},
        {"a folder holding a hidden entry",
         [&](DataTransferRecord&) {
             ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
             writeFile(staging() + "/.hidden", "x");
         },
         atPlace, false},
        {"a folder while only the copy's root is recorded",
         [&](DataTransferRecord& t) {
             ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
             t.destinationIdentity = identity(777, volumeX);
         },
         atPlace, false},
        {"a symbolic link", [&](DataTransferRecord&) { ASSERT_EQ(::symlink("/tmp", staging().c_str()), 0); }, atPlace,
         false},
        {"a folder with a volume mounted on it",
         [&](DataTransferRecord& t) {
             ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
             t.stagingIdentity = DataPathIdentity::capture(staging());
             mountPoints.insert(staging());
         },
         atPlace, false},
        {"a staging parent that is not the recorded one",
         [&](DataTransferRecord& t) { t.stagingParentIdentity = identity(4242); }, "conflict " + parent, false},
        {"no recorded staging parent", [&](DataTransferRecord& t) { t.stagingParentIdentity.reset(); },
         "conflict " + parent, false},
    };
    // The hidden file is removed before the folder because rmdir fails on a folder with entries.
    // Refused cases leave their folder or link in place, so the cleanup has to happen here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((staging() + "/.hidden").c_str());
        ::rmdir(staging().c_str());
        ::unlink(staging().c_str());
        mountPoints.clear();
        DataTransferRecord t = base;
        // The arrangement may edit the record as well as the disk, and it runs before the record
        // is journaled, so the journal and the call agree on the transfer.
        c.arrange(t);
        Document d;
        d.transfers.push_back(t);
        if (!journal(d)) continue;
        const DataTransferRecord before = t;
        EXPECT_EQ(prepare(t), c.expected);
        if (c.adopted) {
            ASSERT_TRUE(t.candidateRemovalMountPointIdentity);
            EXPECT_TRUE(
                t.candidateRemovalMountPointIdentity->matchesFilesystemObject(DataPathIdentity::capture(staging())));
            EXPECT_EQ(store.transfer(opA), t);
        } else {
            // Covers refusals and the recognised staging folder alike: neither the caller's record
            // nor the journal may gain an identity.
            EXPECT_EQ(t, before) << "nothing recorded";
            EXPECT_EQ(store.transfer(opA), before);
        }
    }
}

TEST_F(CandidateProof, TheRollbackSourceIsWhereTheDataLivesInEachState) {
    const std::string folder = dir / "Notes";
    DataTransferRecord migration = candidate();
    DataTransferRecord restore = mountMigration(folder, opB);
    restore.direction = Direction::restore;
    restore.phase = Phase::copying;
    restore.createdVolumeUUID.reset();
    // Joins the real folder's identity with volumeX, which lets the plain folder act as the root
    // of the mounted volume. The volume-only variant below keeps just the identifier, so there is
    // no filesystem object to compare.
    restore.sourceIdentity = DataPathIdentity::capture(folder, std::string(volumeX));
    DataTransferRecord restoreVolumeOnly = restore;
    restoreVolumeOnly.phase = Phase::preparing;
    restoreVolumeOnly.sourceIdentity = DataPathIdentity{std::nullopt, std::nullopt, std::string(volumeX)};
    const std::string unexpectedVolume =
        "migration " + std::to_string(static_cast<int>(Migrator::MigrationError::Case::unexpectedMountedVolume)) + " " +
        folder;

    struct Case {
        const char* what;
        DataTransferRecord transfer;
        std::function<void()> arrange;
        std::string expected;  // the source's path, or what was thrown
    };
    // The original is renamed, not deleted, so it keeps its inode while the replacement is made.
    // The two folders are then certain to differ, and the loop can bring the original back.
    auto replaceFolder = [&] {
        ASSERT_EQ(::rename(folder.c_str(), (dir / "Notes.moved").c_str()), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    };
    // For the restore the mounted volume decides. With volumeX over the folder the answer is the
    // folder, with volumeY it is an unexpected-volume error, and with nothing mounted it is an
    // inspection failure.
    const std::vector<Case> cases = {
        {"a migration before its switch: the original folder", migration, [] {}, folder},
        {"a migration whose folder was replaced, nothing completed", migration, replaceFolder, "inspection " + folder},
        {"a migration whose folder became a link", migration,
         [&] {
             ASSERT_EQ(::rename(folder.c_str(), (dir / "Notes.moved").c_str()), 0);
             ASSERT_EQ(::symlink((dir / "Notes.moved").c_str(), folder.c_str()), 0);
         },
         "inspection " + folder},
        {"a migration whose folder has a volume over it", migration, [&] { mountPoints.insert(folder); },
         "inspection " + folder},
        {"a restore before its switch: the volume over the folder", restore,
         [&] {
             mountPoints.insert(folder);
             mountedVolumes[folder] = volumeX;
         },
         folder},
        {"a restore whose identity names only the volume", restoreVolumeOnly,
         [&] {
             mountPoints.insert(folder);
             mountedVolumes[folder] = volumeX;
         },
         folder},
        {"a restore whose folder holds another volume: no second guess", restore,
         [&] {
             mountPoints.insert(folder);
             mountedVolumes[folder] = volumeY;
         },
         unexpectedVolume},
        {"a restore whose volume is gone from the folder, nothing completed", restore, [] {}, "inspection " + folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mountPoints.clear();
        mountedVolumes.clear();
        // The records were built once, before the loop. Renaming the original back restores the
        // same object, so the captured identities hold again; a newly made folder would break the
        // cases that follow.
        if (::access((dir / "Notes.moved").c_str(), F_OK) == 0) {
            ::unlink(folder.c_str());
            ::rmdir(folder.c_str());
            ASSERT_EQ(::rename((dir / "Notes.moved").c_str(), folder.c_str()), 0);
        }
        Document d;
        d.transfers.push_back(c.transfer);
        if (!journal(d)) continue;
        c.arrange();
        std::string source;
        const std::string thrown = outcome(
            [&] { source = ContainerVolumeMigrator::Rollback(migrator->volumes()).currentRollbackSource(c.transfer); });
        // One string serves both results: the returned path when the call passes, otherwise the
        // text of the failure. A wrong path and an unexpected exception both show up in the same
        // comparison.
        EXPECT_EQ(thrown == "passed" ? source : thrown, c.expected);
    }
}

// Runs the proofs directly on a record and the disk, with no journal written. The map of mounted
// volumes stays empty throughout, so the restore proof is seen to rest on the mount point, the
// recorded volume and the object's identity, not on a lookup of the mounted volume.
TEST_F(CandidateProof, TheFolderProofsRefuseEveryStandInAndRunAgainInsideTheJournal) {
    const std::string folder = dir / "Notes";
    const DataTransferRecord migration = candidate();
    DataTransferRecord restore = mountMigration(folder, opB);
    restore.direction = Direction::restore;
    restore.sourceIdentity = DataPathIdentity::capture(folder, std::string(volumeX));
    // Still has the folder's identity but names no volume. The mount point and the object both
    // match, and the proof must refuse all the same.
    DataTransferRecord noVolume = restore;
    noVolume.sourceIdentity.volumeUUID.reset();
    DataTransferRecord volumeOnly = restore;
    volumeOnly.sourceIdentity = DataPathIdentity{std::nullopt, std::nullopt, std::string(volumeX)};
    const std::string refused = "conflict " + folder;

    struct Case {
        const char* what;
        // True runs the proof for a migration's original folder, false the one for a restore's
        // mounted volume. The rollback check further down receives only the transfer and must
        // reach the same result without this flag.
        bool original;  // which proof
        DataTransferRecord transfer;
        std::function<void()> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the original folder", true, migration, [] {}, "passed"},
        {"a link in its place", true, migration,
         [&] {
             ASSERT_EQ(::rename(folder.c_str(), (dir / "Notes.moved").c_str()), 0);
             ASSERT_EQ(::symlink((dir / "Notes.moved").c_str(), folder.c_str()), 0);
         },
         refused},
        {"a volume over it", true, migration, [&] { mountPoints.insert(folder); }, refused},
        {"another folder of the same name", true, migration,
         [&] {
             ASSERT_EQ(::rename(folder.c_str(), (dir / "Notes.moved").c_str()), 0);
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         },
         refused},
        {"the restore's volume over the folder", false, restore, [&] { mountPoints.insert(folder); }, "passed"},
        {"no volume over the folder", false, restore, [] {}, refused},
        {"no recorded volume", false, noVolume, [&] { mountPoints.insert(folder); }, refused},
        {"a volume-only identity needs the mount point alone", false, volumeOnly, [&] { mountPoints.insert(folder); },
         "passed"},
        {"another object over the folder", false, restore,
         [&] {
             // The path counts as a mount point, but the folder there is a new one, so the refusal
             // comes from the object's identity.
             mountPoints.insert(folder);
             ASSERT_EQ(::rename(folder.c_str(), (dir / "Notes.moved").c_str()), 0);
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         },
         refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mountPoints.clear();
        if (::access((dir / "Notes.moved").c_str(), F_OK) == 0) {
            ::unlink(folder.c_str());
            ::rmdir(folder.c_str());
            ASSERT_EQ(::rename((dir / "Notes.moved").c_str(), folder.c_str()), 0);
        }
        c.arrange();
        EXPECT_EQ(outcome([&] {
                      if (c.original) Internals::requireOriginalLocalData(*migrator, c.transfer);
                      else Internals::requireRestoredMount(*migrator, c.transfer);
                  }),
                  c.expected);
        // The journal's rollback transaction repeats the same proof.
        EXPECT_EQ(outcome(Internals::rollbackFilesystemCheck(*migrator, c.transfer)), c.expected);
    }
}

TEST_F(CandidateProof, TheRetainedStagingLookupNamesWhereTheCopyIsOrNothing) {
    const std::string staging = dir / ".moorwick-restore-staging-x";
    // The name used while a staging copy is being deleted is built from the operation, so the
    // record must carry opB for the lookup to find this folder.
    const std::string removing = dir / (std::string(".moorwick-deleting-") + opB);
    DataTransferRecord restore = mountMigration(dir / "Notes", opB);
    restore.direction = Direction::restore;
    // Evaluated anew on each call, so the checks below follow the folders as they appear and go:
    // neither, staging only, both, then the deleting name only.
    auto lookup = [&] { return Internals::retainedRestoreStaging(restore, staging).value_or("none"); };
    EXPECT_EQ(lookup(), "none") << "neither exists";
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    EXPECT_EQ(lookup(), staging);
    ASSERT_EQ(::mkdir(removing.c_str(), 0700), 0);
    EXPECT_EQ(lookup(), "none") << "both exist: nothing, and no error";
    ASSERT_EQ(::rmdir(staging.c_str()), 0);
    EXPECT_EQ(lookup(), removing) << "an interrupted removal's name";
}
