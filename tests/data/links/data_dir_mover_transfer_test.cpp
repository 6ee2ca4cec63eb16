// The verified migration and restore of a data folder, end to end on real
// trees: a folder holding every awkward kind of node goes out behind a link
// and comes back identical, metadata included; the refusals before the
// intent write nothing; a failure after it leaves the record for the resume
// and the data where it was; a process killed after each durable step leaves
// the record and the disk in one of the states the switch state accepts, with
// the data whole in the place the record names.
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;
using Phase = DataTransferRecord::Phase;

constexpr const char* kRootVariable = "MOORWICK_DATA_TRANSFER_ROOT";
constexpr const char* kDirectionVariable = "MOORWICK_DATA_TRANSFER_DIRECTION";

// The mover with its lineage cleanup left out: these tests stop where the
// retained copies begin.
class EngineMover : public DataDirMover {
public:
    using DataDirMover::DataDirMover;
    std::optional<std::string> normalizeRetainingOriginal(const std::string&, const std::string&, const std::string&,
                                                          const std::string&, std::optional<DataDirType>,
                                                          const ProgressHandler&,
                                                          const std::optional<std::string>&) override {
        return std::nullopt;
    }
    std::vector<DataTransferRecord> retainedLineage(const std::string&) override { return {}; }
    void verifyAutomaticCleanup(const std::vector<DataTransferRecord>&, bool) override {}
    void cleanupRetainedLineage(const std::string&) override {}
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TreeCopySnapshot scan(const std::string& root) {
    return TreeCopySession::scanContents(root, {DataDirMover::managedLinkMarkerFileName}, TreeCopyProfile::strictData,
                                         false, false, 0);
}

// Throws unless the tree at `at` holds what `before` recorded, metadata
// included (the very objects when `same`, a faithful copy otherwise).
void requireTree(const std::string& at, const TreeCopySnapshot& before, bool same) {
    if (same)
        TreeCopySession::verifyUnchanged(at, before, TreeCopyProfile::strictData,
                                         DataTransferVerification::sourceUnchanged);
    else
        TreeCopySession::verifiedCopySnapshot(at, before, TreeCopyProfile::strictData,
                                              DataTransferVerification::copyResult);
}

template <typename Body>
std::string failureText(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

// A home folder with one application data folder holding the hostile tree,
// an external drive folder and a private journal, all below `root`.
struct Transfer {
    std::string root;
    std::string home = root + "/Home";
    std::string local = home + "/Library/Application Support/Sample";
    std::string to = root + "/Ext/Application Support";
    std::string destination = to + "/Sample";
    ContainerMountStore store{root + "/Moorwick/container-mounts.plist"};
    EngineMover mover{configuration()};

    explicit Transfer(std::string r) : root(std::move(r)) {}

    DataDirMover::Configuration configuration() {
        fs::create_directories(root + "/Moorwick");
        fs::create_directories(home + "/Library/Application Support");
        DataDirMover::Configuration c;
        c.homeDir = home;
        c.store = &store;
        return c;
    }
    DataDirItem item() const {
        DataDirItem row;
        row.name = "Sample";
        row.path = local;
        row.type = DataDirType::applicationSupport;
        row.associatedAppName = "Sample";
        return row;
    }
    void buildTree() { TreeCopyFixture::build(local); }
    std::optional<DataTransferRecord> only() const {
        const auto all = store.transfers();
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    std::string backup(const std::string& operationID) const {
        return home + "/Library/Application Support/" + DataTransferRecord::migrationBackupName("Sample", operationID);
    }
};

}  // namespace

TEST(DataDirTransfer, TheHostileTreeGoesOutAndComesBackIdentical) {
    TempDir dir;
    Transfer t(dir.path());
    t.buildTree();
    const TreeCopySnapshot before = scan(t.local);
    std::vector<FileCopyProgress> reports;

    const std::string migration = t.mover.migrateRetainingOriginal(
        t.item(), t.to, std::nullopt, [&](const FileCopyProgress& p) { reports.push_back(p); }, std::nullopt);

    // Out: a link to a faithful copy carrying this link's marker; the
    // original, untouched, under its hidden backup name.
    EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination);
    EXPECT_NO_THROW(requireTree(t.destination, before, false));
    EXPECT_NO_THROW(requireTree(t.backup(migration), before, true));
    EXPECT_NO_THROW(t.mover.requireMarker(t.destination, t.local, DataDirType::applicationSupport, true));
    auto record = t.store.transfer(migration);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, Phase::awaitingUserVerification);
    EXPECT_EQ(record->activePath, t.destination);
    EXPECT_TRUE(record->baseline && record->backupIdentity && record->destinationIdentity);
    const auto link = t.store.managedLink(t.local);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->operationID, migration);
    EXPECT_TRUE(t.mover.runningMigrations().empty());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().stage, DataTransferStage::preparing) << "the first report comes before any guard";
    EXPECT_FALSE(exists(t.to + "/.moorwick-copy-" + migration));

    // Back: the local folder is a faithful copy again; the external copy stays.
    const std::string restore = t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
    struct stat st {};
    ASSERT_EQ(::lstat(t.local.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NO_THROW(requireTree(t.local, before, false));
    EXPECT_NO_THROW(requireTree(t.destination, before, false));
    EXPECT_FALSE(exists(t.local + "/" + DataDirMover::managedLinkMarkerFileName));
    record = t.store.transfer(restore);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, Phase::awaitingUserVerification);
    EXPECT_EQ(record->priorOperationID, migration);
    EXPECT_EQ(record->activePath, t.local);
    EXPECT_FALSE(t.store.managedLink(t.local)) << "the restore took the link out of the journal";
    EXPECT_FALSE(exists(dir / ("Home/Library/Application Support/.moorwick-restore-" + restore)));

    // A repeated restore of the folder that restore produced changes nothing.
    const auto journal = t.store.transfers();
    EXPECT_EQ(t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt), restore);
    EXPECT_EQ(t.store.transfers(), journal);
}

TEST(DataDirTransfer, RefusalsBeforeTheIntentWriteNothing) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(Transfer&)> arrange;
        std::function<std::string(Transfer&)> expected;
    } cases[] = {
        {"the source is a link",
         [](Transfer& t) {
             fs::create_directories(t.root + "/elsewhere");
             fs::create_directory_symlink(t.root + "/elsewhere", t.local);
         },
         [](Transfer& t) { return DataDirError::destinationExists(t.local).description(); }},
        {"the destination exists",
         [](Transfer& t) {
             t.buildTree();
             fs::create_directories(t.destination);
         },
         [](Transfer& t) { return DataDirError::destinationExists(t.destination).description(); }},
        {"the source carries a link marker",
         [](Transfer& t) {
             t.buildTree();
             writeFile(t.local + "/" + DataDirMover::managedLinkMarkerFileName, "foreign");
         },
         [](Transfer& t) {
             return DataDirError::metadataWriteFailed(
                        DataOperationSafetyFailure::conflict(t.local + "/" + DataDirMover::managedLinkMarkerFileName))
                 .description();
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        Transfer t(dir / std::to_string(n++));
        c.arrange(t);
        EXPECT_EQ(failureText([&] { t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt); }),
                  c.expected(t))
            << c.what;
        EXPECT_TRUE(t.store.transfers().empty()) << c.what;
        EXPECT_FALSE(exists(t.to + "/Sample") && std::string(c.what) != "the destination exists") << c.what;
    }
}

TEST(DataDirTransfer, AChangedSourceStopsTheSwitchAndLeavesTheRecordForTheResume) {
    TempDir dir;
    Transfer t(dir.path());
    t.buildTree();
    // A file written into the source while the copy runs.
    bool written = false;
    const auto sneak = [&](const FileCopyProgress& p) {
        if (!written && p.stage == DataTransferStage::copying) {
            writeFile(t.local + "/late.txt", "written during the copy");
            written = true;
        }
    };
    EXPECT_NE(failureText([&] { t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, sneak, std::nullopt); }),
              "no failure");
    ASSERT_TRUE(written);
    const auto record = t.only();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, Phase::needsRecovery);
    EXPECT_TRUE(record->recoverableReason && !record->recoverableReason->empty());
    EXPECT_TRUE(exists(t.local + "/late.txt")) << "the source stays as it is";
    EXPECT_TRUE(exists(t.to + "/.moorwick-copy-" + record->operationID)) << "the staging copy stays for the resume";
    EXPECT_FALSE(exists(t.destination));
    EXPECT_TRUE(t.mover.runningMigrations().empty());
}

TEST(DataDirTransfer, ARestoreWhoseLinkWasReplacedDuringTheCopyIsRefusedAtTheSwitch) {
    TempDir dir;
    Transfer t(dir.path());
    t.buildTree();
    t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    bool swapped = false;
    const auto swap = [&](const FileCopyProgress& p) {
        if (!swapped && p.stage == DataTransferStage::copying) {
            // Same target, another link object: made before the old one
            // goes, so that it cannot take over the old one's inode.
            fs::create_directory_symlink(t.destination, t.local + ".new");
            fs::rename(t.local + ".new", t.local);
            swapped = true;
        }
    };
    EXPECT_NE(failureText([&] { t.mover.restoreRetainingOriginal(t.item(), swap, std::nullopt); }), "no failure");
    ASSERT_TRUE(swapped);
    const auto record = t.only();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->direction, DataTransferRecord::Direction::restore);
    EXPECT_EQ(record->phase, Phase::needsRecovery);
    EXPECT_TRUE(fs::is_symlink(t.local)) << "the link stays in place";
    EXPECT_TRUE(exists(*record->stagingPath + "/data")) << "the copy stays in its staging folder";
    EXPECT_TRUE(t.mover.runningRestores().empty());
}

TEST(DataDirTransfer, AnUnstartedRestoreIsWithdrawnOnlyWhenItsEmptyStagingFolderIsTheRecordedOne) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const std::string& staging)> arrange;
        bool withdrawn;
    } cases[] = {
        {"empty recorded staging folder", [](const std::string&) {}, true},
        {"a file in the staging folder", [](const std::string& s) { writeFile(s + "/stray", "x"); }, false},
        {"another folder of the same name",
         [](const std::string& s) {
             // Made before the old one goes, so that it cannot take over its inode.
             fs::create_directory(s + ".new");
             fs::rename(s + ".new", s);
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        Transfer t(dir / std::to_string(n++));
        t.buildTree();
        t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        // A restore killed right after its staging folder was recorded.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("MOORWICK_FAULT", "datamover.restore.stagingCreated", 1);
            try {
                t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
            } catch (...) {
            }
            ::_exit(3);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.what;
        const auto intent = t.only();
        ASSERT_TRUE(intent && intent->isUnstartedSymlinkRestore()) << c.what;
        c.arrange(*intent->stagingPath);

        const std::string outcome = failureText([&] { t.mover.finishUnstartedRestoreIfNeeded(t.local); });
        EXPECT_EQ(outcome == "no failure", c.withdrawn) << c.what << ": " << outcome;
        EXPECT_EQ(t.store.transfer(intent->operationID).has_value(), !c.withdrawn) << c.what;
        EXPECT_EQ(exists(*intent->stagingPath), !c.withdrawn) << c.what;
        EXPECT_TRUE(fs::is_symlink(t.local)) << c.what;
    }
}

// ---- A kill after each durable step ------------------------------------------

TEST(DataDirTransfer, DISABLED_ChildRunsTheTransfer) {
    const char* root = std::getenv(kRootVariable);
    const char* direction = std::getenv(kDirectionVariable);
    if (!root || !direction) GTEST_SKIP() << "run by the kill tests only";
    Transfer t(root);
    if (std::string(direction) == "migrate")
        t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    else
        t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
}

namespace {

int runKilledAt(const std::string& root, const std::string& fault, const char* direction) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        ::setenv(kRootVariable, root.c_str(), 1);
        ::setenv(kDirectionVariable, direction, 1);
        ::execl("/proc/self/exe", "transfer-child", "--gtest_filter=DataDirTransfer.DISABLED_ChildRunsTheTransfer",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Builds the folder below `root` (and migrates it first for a restore), then
// runs the transfer in a child killed at `fault`. The snapshot of the folder
// as built; none when the child did not die there.
std::optional<TreeCopySnapshot> killedAt(const std::string& root, const std::string& fault, const char* direction) {
    std::optional<TreeCopySnapshot> before;
    {
        Transfer t(root);
        t.buildTree();
        before = scan(t.local);
        if (std::string(direction) == "restore")
            t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    }
    const int status = runKilledAt(root, fault, direction);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return std::nullopt;
    return before;
}

TreeCopySnapshot baselineOf(const DataTransferRecord& record) {
    return TreeCopySnapshot::fromPropertyList(std::string(record.baseline->begin(), record.baseline->end()));
}

// Where the data and the record stand after a kill at one step.
struct KillRow {
    const char* fault;
    std::optional<Phase> phase;  // none: no record
    // The folder holding the original objects, relative: "local" or "backup".
    const char* original;
    bool localIsLink;
    bool destinationHoldsCopy;
    // The switch state the resume will find: none when it refuses to decide.
    std::optional<bool> alreadySwitched;
};

}  // namespace

TEST(DataDirTransfer, AKillAfterEachStepOfAMigrationLeavesTheStateItsRecordNames) {
    const KillRow rows[] = {
        {"datamover.migrate.intent", Phase::preparing, "local", false, false, std::nullopt},
        {"datamover.migrate.copying", Phase::copying, "local", false, false, std::nullopt},
        {"datamover.copy.claimed", Phase::copying, "local", false, false, std::nullopt},
        {"datamover.migrate.copied", Phase::copying, "local", false, false, std::nullopt},
        {"datamover.migrate.verified", Phase::verified, "local", false, false, std::nullopt},
        {"datamover.migrate.published", Phase::verified, "local", false, true, false},
        {"datamover.migrate.switching", Phase::switching, "local", false, true, false},
        {"datamover.migrate.movedAside", Phase::switching, "backup", false, true, false},
        {"datamover.migrate.backupRecorded", Phase::switching, "backup", false, true, false},
        {"datamover.migrate.linked", Phase::switching, "backup", true, true, true},
        {"datamover.migrate.committed", Phase::awaitingUserVerification, "backup", true, true, std::nullopt},
    };
    TempDir dir;
    int n = 0;
    for (const auto& row : rows) {
        const std::string root = dir / std::to_string(n++);
        const auto before = killedAt(root, row.fault, "migrate");
        ASSERT_TRUE(before) << row.fault << ": not reached";
        Transfer t(root);
        const auto record = t.only();
        ASSERT_TRUE(record) << row.fault;
        EXPECT_EQ(record->phase, *row.phase) << row.fault;
        const std::string original = std::string(row.original) == "local" ? t.local : t.backup(record->operationID);
        EXPECT_NO_THROW(requireTree(original, *before, true)) << row.fault << ": the original is whole where it was";
        EXPECT_EQ(fs::is_symlink(t.local), row.localIsLink) << row.fault;
        if (row.destinationHoldsCopy) EXPECT_NO_THROW(requireTree(t.destination, *before, false)) << row.fault;
        else EXPECT_FALSE(exists(t.destination)) << row.fault;
        if (row.phase == Phase::verified && !row.destinationHoldsCopy)
            EXPECT_NO_THROW(requireTree(*record->preparationPath, *before, false)) << row.fault;
        if (row.alreadySwitched) {
            ASSERT_TRUE(record->baseline) << row.fault;
            const auto baseline = baselineOf(*record);
            DataDirMover::VerifiedSwitchState state;
            EXPECT_NO_THROW(state = t.mover.verifiedSwitchState(*record, baseline)) << row.fault;
            EXPECT_EQ(state.alreadySwitched, *row.alreadySwitched) << row.fault;
            EXPECT_EQ(state.source, original) << row.fault;
            EXPECT_EQ(state.destination, t.destination) << row.fault;
            EXPECT_EQ(state.localLinkIdentity.has_value(), row.localIsLink) << row.fault;
        }
    }
}

TEST(DataDirTransfer, AKillAfterEachStepOfARestoreLeavesTheStateItsRecordNames) {
    struct RestoreRow {
        const char* fault;
        Phase phase;
        bool localIsLink;
        bool stagingHoldsCopy;
        bool managedLinkRecorded;
        std::optional<bool> alreadySwitched;
    } rows[] = {
        {"datamover.restore.intent", Phase::preparing, true, false, true, std::nullopt},
        {"datamover.restore.stagingCreated", Phase::preparing, true, false, true, std::nullopt},
        {"datamover.restore.copying", Phase::copying, true, false, true, std::nullopt},
        {"datamover.restore.copied", Phase::copying, true, true, true, std::nullopt},
        {"datamover.restore.verified", Phase::verified, true, true, true, false},
        {"datamover.restore.switching", Phase::switching, true, true, false, false},
        {"datamover.restore.switched", Phase::switching, false, false, false, true},
        {"datamover.restore.recorded", Phase::switching, false, false, false, true},
        {"datamover.restore.finalized", Phase::awaitingUserVerification, false, false, false, std::nullopt},
    };
    TempDir dir;
    int n = 0;
    for (const auto& row : rows) {
        const std::string root = dir / std::to_string(n++);
        const auto before = killedAt(root, row.fault, "restore");
        ASSERT_TRUE(before) << row.fault << ": not reached";
        Transfer t(root);
        const auto record = t.only();
        ASSERT_TRUE(record && record->direction == DataTransferRecord::Direction::restore) << row.fault;
        EXPECT_EQ(record->phase, row.phase) << row.fault;
        EXPECT_NO_THROW(requireTree(t.destination, *before, false)) << row.fault << ": the external copy is whole";
        EXPECT_EQ(fs::is_symlink(t.local), row.localIsLink) << row.fault;
        if (!row.localIsLink) EXPECT_NO_THROW(requireTree(t.local, *before, false)) << row.fault;
        const std::string staged = *record->stagingPath + "/data";
        if (row.stagingHoldsCopy) EXPECT_NO_THROW(requireTree(staged, *before, false)) << row.fault;
        EXPECT_EQ(t.store.managedLink(t.local).has_value(), row.managedLinkRecorded) << row.fault;
        if (row.alreadySwitched) {
            const auto baseline = baselineOf(*record);
            DataDirMover::VerifiedSwitchState state;
            EXPECT_NO_THROW(state = t.mover.verifiedSwitchState(*record, baseline)) << row.fault;
            EXPECT_EQ(state.alreadySwitched, *row.alreadySwitched) << row.fault;
            EXPECT_EQ(state.source, t.destination) << row.fault;
            EXPECT_EQ(state.destination, *row.alreadySwitched ? t.local : staged) << row.fault;
            // Without the identity of the copy's root nothing proves what is
            // switched in: that is a refusal, never a pass.
            auto unproven = *record;
            unproven.destinationIdentity.reset();
            EXPECT_EQ(failureText([&] { t.mover.verifiedSwitchState(unproven, baseline); }),
                      DataOperationSafetyFailure::inspection(t.local).description())
                << row.fault;
        }
    }
}


TEST(DataDirTransfer, TheSwitchStateRefusesADiskTheRecordDoesNotAllow) {
    using Failure = DataOperationSafetyFailure;
    struct Case {
        const char* what;
        const char* fault;
        const char* direction;
        std::function<std::string(Transfer&, const DataTransferRecord&)> spoil;  // returns the expected text
    } cases[] = {
        {"a real folder back at the original beside the backup", "datamover.migrate.backupRecorded", "migrate",
         [](Transfer& t, const DataTransferRecord&) {
             fs::create_directory(t.local);
             return Failure::conflict(t.local).description();
         }},
        {"a link at the original while the original was never moved aside", "datamover.migrate.switching", "migrate",
         [](Transfer& t, const DataTransferRecord&) {
             fs::rename(t.local, t.root + "/moved");
             fs::create_directory_symlink(t.destination, t.local);
             return Failure::conflict(t.local).description();
         }},
        {"the link points elsewhere", "datamover.migrate.linked", "migrate",
         [](Transfer& t, const DataTransferRecord&) {
             fs::remove(t.local);
             fs::create_directories(t.root + "/other");
             fs::create_directory_symlink(t.root + "/other", t.local);
             return Failure::conflict(t.local).description();
         }},
        {"a stray file in the restore's staging folder", "datamover.restore.verified", "restore",
         [](Transfer&, const DataTransferRecord& r) {
             writeFile(*r.stagingPath + "/.DS_Store", "x");
             return Failure::conflict(*r.stagingPath).description();
         }},
        {"the restore's staging folder gone before the switch", "datamover.restore.verified", "restore",
         [](Transfer&, const DataTransferRecord& r) {
             fs::rename(*r.stagingPath, fs::path(*r.stagingPath).parent_path() / "elsewhere");
             return Failure::inspection(*r.stagingPath).description();
         }},
        {"a changed file in the external copy", "datamover.restore.verified", "restore",
         [](Transfer& t, const DataTransferRecord&) {
             writeFile(t.destination + "/data/plain.txt", "changed");
             return std::string("a verification failure");
         }},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        const std::string root = dir / std::to_string(n++);
        ASSERT_TRUE(killedAt(root, c.fault, c.direction)) << c.what;
        Transfer t(root);
        const auto record = t.only();
        ASSERT_TRUE(record && record->baseline) << c.what;
        const std::string expected = c.spoil(t, *record);
        const std::string outcome = failureText([&] { t.mover.verifiedSwitchState(*record, baselineOf(*record)); });
        if (expected == "a verification failure") EXPECT_NE(outcome, "no failure") << c.what;
        else EXPECT_EQ(outcome, expected) << c.what;
    }
}

TEST(DataDirTransfer, FinishingARecoveredStagingFolderRemovesOnlyTheParkedLinkAndTheEmptyFolder) {
    TempDir dir;
    Transfer t(dir.path());
    const std::string staging = dir / "Home/Library/Application Support/.moorwick-restore-X";
    const std::string previous = staging + "/" + DataDirMover::previousEntryName;
    const std::string source = dir / "Ext/Sample";
    fs::create_directories(source);

    EXPECT_NO_THROW(t.mover.finishRecoveredStaging(staging, source, t.local)) << "nothing there: nothing to do";

    // A relative parked link resolves against the original's folder.
    fs::create_directories(staging);
    fs::create_directory_symlink("../../../Ext/Sample", previous);
    EXPECT_NO_THROW(t.mover.finishRecoveredStaging(staging, source, t.local));
    EXPECT_FALSE(exists(staging));

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string refusedPath;
    } cases[] = {
        {"a real folder parked", [&] { fs::create_directories(previous); }, previous},
        {"a link to another place", [&] { fs::create_directory_symlink(dir.path(), previous); }, previous},
        {"an unexpected name", [&] { writeFile(staging + "/data", "x"); }, staging},
    };
    for (const auto& c : cases) {
        fs::remove_all(staging);
        fs::create_directories(staging);
        c.arrange();
        EXPECT_EQ(failureText([&] { t.mover.finishRecoveredStaging(staging, source, t.local); }),
                  DataOperationSafetyFailure::conflict(c.refusedPath).description())
            << c.what;
        EXPECT_TRUE(exists(staging)) << c.what;
    }
}
