#pragma once
// A data folder holding the hostile test tree, an external folder and a
// journal for the tests of the verified migration and restore; a child
// process of the test binary that runs one transfer and is killed at a named
// step; and, per step, where the record and the data stand after the kill.
#include "core/fs/HoldingFolderTime.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "tests/data/links/FailureText.hpp"
#include "tests/support/PathExists.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::test {

namespace fs = std::filesystem;
using Phase = DataTransferRecord::Phase;

// The mover with its lineage cleanup left out: these tests stop where the
// retained copies begin.
class EngineMover : public DataDirMover {
public:
    using DataDirMover::DataDirMover;
    std::vector<DataTransferRecord> retainedLineage(const std::string&) override { return {}; }
    void verifyAutomaticCleanup(const std::vector<DataTransferRecord>&, bool) override {}
    void cleanupRetainedLineage(const std::string&) override {}
};


inline TreeCopySnapshot scanDataFolder(const std::string& root) {
    return TreeCopySession::scanContents(root, {DataDirMover::managedLinkMarkerFileName}, TreeCopyProfile::strictData,
                                         false, false, 0);
}

// Throws unless the tree at `at` holds what `before` recorded, metadata
// included (the very objects when `same`, a faithful copy otherwise).
inline void requireTree(const std::string& at, const TreeCopySnapshot& before, bool same) {
    if (same)
        TreeCopySession::verifyUnchanged(at, before, TreeCopyProfile::strictData,
                                         DataTransferVerification::sourceUnchanged);
    else
        TreeCopySession::verifiedCopySnapshot(at, before, TreeCopyProfile::strictData,
                                              DataTransferVerification::copyResult);
}

inline TreeCopySnapshot recordedBaseline(const DataTransferRecord& record) {
    return baseline_file::decode(*record.baseline);
}

// What a copy of the transfer is checked against: the snapshot the copy
// recorded (it knows whether the copy's volume keeps owners), else `before`.
inline TreeCopySnapshot recordedSnapshot(const DataTransferRecord& record, const TreeCopySnapshot& before) {
    if (record.baseline) return recordedBaseline(record);
    if (record.sourceBaseline)
        return baseline_file::decode(*record.sourceBaseline);
    return before;
}

// Where the home folder, the external category folder and the journal are,
// and whether their disks lose power after a kill.
struct TransferLayout {
    std::string home;
    std::string to;
    std::string journalFolder;
    bool losesPower = false;
    static TransferLayout under(const std::string& root) {
        return {root + "/Home", root + "/Ext/Application Support", root + "/Moorwick"};
    }
};

// A home folder with one application data folder, an external drive folder
// and a private journal.
struct Transfer {
    TransferLayout layout;
    std::string root = layout.home;  // a folder of the test's own below which spoiled trees may go
    std::string home = layout.home;
    std::string local = home + "/Library/Application Support/Sample";
    std::string to = layout.to;
    std::string destination = to + "/Sample";
    // Where a linked folder's data lay before it is normalized to `destination`.
    std::string earlier = fs::path(to).parent_path().string() + "/Earlier Place/Sample";
    ContainerMountStore store{layout.journalFolder + "/container-mounts.plist"};
    EngineMover mover{configuration()};

    explicit Transfer(TransferLayout l) : layout(std::move(l)) {}
    explicit Transfer(const std::string& r) : layout(TransferLayout::under(r)) { root = r; }

    DataDirMover::Configuration configuration() {
        fs::create_directories(layout.journalFolder);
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
    // The tree at the earlier external place, the local folder a managed link to it.
    void linkEarlierPlace() {
        fs::create_directories(fs::path(earlier).parent_path());
        TreeCopyFixture::build(earlier);
        mover.createLink(local, earlier, std::nullopt, std::string("Sample"), DataDirType::applicationSupport);
    }
    std::optional<std::string> normalize() {
        return mover.normalizeRetainingOriginal(local, earlier, destination, "", DataDirType::applicationSupport, {},
                                                std::nullopt);
    }
    std::optional<DataTransferRecord> only() const {
        const auto all = store.transfers();
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    std::string backup(const std::string& operationID) const {
        return home + "/Library/Application Support/" + DataTransferRecord::migrationBackupName("Sample", operationID);
    }
    // The folder holding the data folder, whose entries a transfer changes.
    std::string holding() const { return home + "/Library/Application Support"; }
};

// The time the holding folder is given before a transfer starts: one in the
// past, which no step of the transfer can leave there by chance.
inline constexpr int64_t kHoldingFolderTime = 1'790'000'000'123'456'789;

inline void ageHoldingFolder(const Transfer& t) {
    holding_folder_time::putBack(t.holding(), kHoldingFolderTime);
    ASSERT_EQ(holding_folder_time::read(t.holding()), kHoldingFolderTime);
}

// ---- A transfer killed at a step ----------------------------------------------

inline constexpr const char* kHomeVariable = "MOORWICK_DATA_TRANSFER_HOME";
inline constexpr const char* kToVariable = "MOORWICK_DATA_TRANSFER_TO";
inline constexpr const char* kJournalVariable = "MOORWICK_DATA_TRANSFER_JOURNAL";
inline constexpr const char* kDirectionVariable = "MOORWICK_DATA_TRANSFER_DIRECTION";

// Runs the transfer `direction` names on the layout of `t`.
inline void runTransfer(Transfer& t, const std::string& direction) {
    if (direction == "migrate")
        t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    else if (direction == "normalize")
        t.normalize();
    else
        t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
}

// What the kill tests hand their child: the layout and the transfer's
// direction; none outside such a child.
inline std::optional<std::pair<TransferLayout, std::string>> childTransferOrder() {
    const char* home = std::getenv(kHomeVariable);
    const char* to = std::getenv(kToVariable);
    const char* journal = std::getenv(kJournalVariable);
    const char* direction = std::getenv(kDirectionVariable);
    if (!home || !to || !journal || !direction) return std::nullopt;
    return std::make_pair(TransferLayout{home, to, journal}, std::string(direction));
}

// The body of the child: a disabled test of the binary calls it.
inline void runChildTransfer() {
    const auto order = childTransferOrder();
    if (!order) GTEST_SKIP() << "run by the kill tests only";
    Transfer t(order->first);
    runTransfer(t, order->second);
}

// Builds the folder (and migrates it first for a restore; for a
// normalization builds it at the earlier external place behind the link).
// The snapshot of the folder as built.
inline TreeCopySnapshot prepareChildTransfer(const TransferLayout& layout, const char* direction) {
    Transfer t(layout);
    TreeCopySnapshot before;
    if (std::string(direction) == "normalize") {
        t.linkEarlierPlace();
        before = scanDataFolder(t.earlier);
    } else {
        t.buildTree();
        before = scanDataFolder(t.local);
    }
    ageHoldingFolder(t);
    if (std::string(direction) == "restore")
        t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    // The tree as built is what the transfer starts from, also after a power cut.
    // The external folder may not be made yet: its parent is on the same volume.
    if (layout.losesPower) flushVolumesOf({layout.home, fs::path(layout.to).parent_path().string()});
    return before;
}

// The transfer prepared as above and run in a child (the disabled test named
// by `childFilter`) killed at `fault`. The snapshot of the folder as built;
// none when the child did not die there.
inline std::optional<TreeCopySnapshot> killedAt(const TransferLayout& layout, const std::string& fault,
                                                const char* direction, const char* childFilter) {
    const TreeCopySnapshot before = prepareChildTransfer(layout, direction);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        ::setenv(kHomeVariable, layout.home.c_str(), 1);
        ::setenv(kToVariable, layout.to.c_str(), 1);
        ::setenv(kJournalVariable, layout.journalFolder.c_str(), 1);
        ::setenv(kDirectionVariable, direction, 1);
        const std::string filter = std::string("--gtest_filter=") + childFilter;
        ::execl("/proc/self/exe", "transfer-child", filter.c_str(), "--gtest_also_run_disabled_tests",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return std::nullopt;
    return before;
}

// The transfer prepared as above and run in a child stopped at `fault` while
// `atPause` runs, then to its end. Whether it ended refused; none when it
// never stopped there.
inline std::optional<bool> refusedAfterPause(const TransferLayout& layout, const std::string& fault,
                                             const char* direction, const std::function<void()>& atPause) {
    prepareChildTransfer(layout, direction);
    const auto status = exitAfterPauseAt(
        fault,
        [&] {
            try {
                Transfer t(layout);
                runTransfer(t, direction);
            } catch (...) {
                ::_exit(1);
            }
        },
        atPause);
    if (!status) return std::nullopt;
    return *status != 0;
}

// Where the data and the record of a migration stand after a kill at one step.
struct MigrationKillRow {
    const char* fault;
    Phase phase;
    bool originalAside;  // the original objects lie under the backup name
    bool localIsLink;
    bool destinationHoldsCopy;
    // The switch state the resume will find: none when it has nothing to decide.
    std::optional<bool> alreadySwitched;
};

inline const std::vector<MigrationKillRow>& migrationKillRows() {
    static const std::vector<MigrationKillRow> rows = {
        {"datamover.migrate.intent", Phase::preparing, false, false, false, std::nullopt},
        {"datamover.migrate.copying", Phase::copying, false, false, false, std::nullopt},
        {"treecopy.root-created", Phase::copying, false, false, false, std::nullopt},
        {"datamover.copy.claimed", Phase::copying, false, false, false, std::nullopt},
        {"datamover.migrate.copied", Phase::copying, false, false, false, std::nullopt},
        {"datamover.migrate.verified", Phase::verified, false, false, false, std::nullopt},
        {"datamover.migrate.published", Phase::verified, false, false, true, false},
        {"datamover.migrate.switching", Phase::switching, false, false, true, false},
        {"datamover.migrate.movedAside", Phase::switching, true, false, true, false},
        {"datamover.migrate.backupRecorded", Phase::switching, true, false, true, false},
        {"datamover.migrate.linked", Phase::switching, true, true, true, true},
        {"datamover.migrate.committed", Phase::awaitingUserVerification, true, true, true, std::nullopt},
    };
    return rows;
}

// `remounted`: the disks came back under new device numbers, so the original
// is compared by content and metadata, not by its objects' identities.
inline void expectMigrationRow(Transfer& t, const MigrationKillRow& row, const TreeCopySnapshot& before,
                               bool remounted = false) {
    SCOPED_TRACE(row.fault);
    const auto record = t.only();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, row.phase);
    const std::string original = row.originalAside ? t.backup(record->operationID) : t.local;
    EXPECT_NO_THROW(requireTree(original, before, !remounted)) << "the original is whole where it was";
    EXPECT_EQ(fs::is_symlink(t.local), row.localIsLink);
    const TreeCopySnapshot copied = recordedSnapshot(*record, before);
    if (row.destinationHoldsCopy) EXPECT_NO_THROW(requireTree(t.destination, copied, false));
    else EXPECT_FALSE(exists(t.destination));
    if (row.phase == Phase::verified && !row.destinationHoldsCopy)
        EXPECT_NO_THROW(requireTree(*record->preparationPath, copied, false)) << "the staging copy is whole";
    if (!row.alreadySwitched) return;
    ASSERT_TRUE(record->baseline);
    DataDirMover::VerifiedSwitchState state;
    EXPECT_NO_THROW(state = t.mover.verifiedSwitchState(*record, recordedBaseline(*record)));
    EXPECT_EQ(state.alreadySwitched, *row.alreadySwitched);
    EXPECT_EQ(state.source, original);
    EXPECT_EQ(state.destination, t.destination);
    EXPECT_EQ(state.localLinkIdentity.has_value(), row.localIsLink);
}

// The same for a restore of the migrated folder.
struct RestoreKillRow {
    const char* fault;
    Phase phase;
    bool localIsLink;  // else the restored copy, or (not yet switched) nothing while the link is parked
    bool stagingHoldsCopy;
    bool managedLinkRecorded;
    std::optional<bool> alreadySwitched;
};

inline const std::vector<RestoreKillRow>& restoreKillRows() {
    static const std::vector<RestoreKillRow> rows = {
        {"datamover.restore.intent", Phase::preparing, true, false, true, std::nullopt},
        {"datamover.restore.stagingMade", Phase::preparing, true, false, true, std::nullopt},
        {"datamover.restore.stagingCreated", Phase::preparing, true, false, true, std::nullopt},
        {"datamover.restore.copying", Phase::copying, true, false, true, std::nullopt},
        {"treecopy.root-created", Phase::copying, true, false, true, std::nullopt},
        {"datamover.restore.copied", Phase::copying, true, true, true, std::nullopt},
        {"datamover.restore.verified", Phase::verified, true, true, true, false},
        {"datamover.restore.linkParked", Phase::verified, false, true, true, false},
        {"datamover.restore.switching", Phase::switching, false, true, false, false},
        {"datamover.restore.switched", Phase::switching, false, false, false, true},
        {"datamover.restore.recorded", Phase::switching, false, false, false, true},
        {"datamover.restore.finalized", Phase::awaitingUserVerification, false, false, false, std::nullopt},
    };
    return rows;
}

inline void expectRestoreRow(Transfer& t, const RestoreKillRow& row, const TreeCopySnapshot& before) {
    SCOPED_TRACE(row.fault);
    const auto record = t.only();
    ASSERT_TRUE(record && record->direction == DataTransferRecord::Direction::restore);
    EXPECT_EQ(record->phase, row.phase);
    ASSERT_TRUE(record->priorOperationID);
    const auto migration = t.store.transfer(*record->priorOperationID);
    ASSERT_TRUE(migration && migration->baseline);
    EXPECT_NO_THROW(requireTree(t.destination, recordedBaseline(*migration), false)) << "the external copy is whole";
    EXPECT_EQ(fs::is_symlink(t.local), row.localIsLink);
    const TreeCopySnapshot copied = recordedSnapshot(*record, before);
    if (!row.localIsLink && row.alreadySwitched == false) EXPECT_FALSE(exists(t.local)) << "the link is parked";
    else if (!row.localIsLink) EXPECT_NO_THROW(requireTree(t.local, copied, false));
    const std::string staged = *record->stagingPath + "/data";
    if (row.stagingHoldsCopy) EXPECT_NO_THROW(requireTree(staged, copied, false));
    EXPECT_EQ(t.store.managedLink(t.local).has_value(), row.managedLinkRecorded);
    if (!row.alreadySwitched) return;
    const auto baseline = recordedBaseline(*record);
    DataDirMover::VerifiedSwitchState state;
    EXPECT_NO_THROW(state = t.mover.verifiedSwitchState(*record, baseline));
    EXPECT_EQ(state.alreadySwitched, *row.alreadySwitched);
    EXPECT_EQ(state.source, t.destination);
    EXPECT_EQ(state.destination, *row.alreadySwitched ? t.local : staged);
    // Without the identity of the copy's root nothing proves what is
    // switched in: that is a refusal, never a pass.
    auto unproven = *record;
    unproven.destinationIdentity.reset();
    EXPECT_EQ(failureText([&] { t.mover.verifiedSwitchState(unproven, baseline); }),
              DataOperationSafetyFailure::inspection(t.local).description());
}

// Where the data and the record of a normalization stand after a kill at one
// step: the earlier external folder is never touched; the copy reaches its
// new place, then the local link is pointed there.
struct NormalizeKillRow {
    const char* fault;
    Phase phase;
    bool destinationHoldsCopy;
    bool linkedToDestination;
};

inline const std::vector<NormalizeKillRow>& normalizeKillRows() {
    static const std::vector<NormalizeKillRow> rows = {
        {"datamover.normalize.intent", Phase::preparing, false, false},
        {"datamover.normalize.stagingMade", Phase::preparing, false, false},
        {"datamover.normalize.copying", Phase::copying, false, false},
        {"treecopy.root-created", Phase::copying, false, false},
        {"datamover.copy.claimed", Phase::copying, false, false},
        {"treecopy.node-copied@3", Phase::copying, false, false},
        {"datamover.normalize.verified", Phase::verified, false, false},
        {"datamover.normalize.published", Phase::verified, true, false},
        {"datamover.normalize.switching", Phase::switching, true, false},
        {"datamover.normalize.switched", Phase::switching, true, true},
        {"datamover.normalize.committed", Phase::awaitingUserVerification, true, true},
    };
    return rows;
}

// `remounted`: the disks came back under new device numbers, so the earlier
// folder is compared by content and metadata, not by its objects' identities.
inline void expectNormalizeRow(Transfer& t, const NormalizeKillRow& row, const TreeCopySnapshot& before,
                               bool remounted = false) {
    SCOPED_TRACE(row.fault);
    const auto record = t.only();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, row.phase);
    EXPECT_EQ(record->backupPath, std::optional(t.earlier));
    EXPECT_NO_THROW(requireTree(t.earlier, before, !remounted)) << "the earlier folder is whole and untouched";
    ASSERT_TRUE(fs::is_symlink(t.local));
    EXPECT_EQ(fs::read_symlink(t.local).string(), row.linkedToDestination ? t.destination : t.earlier);
    if (row.destinationHoldsCopy) EXPECT_NO_THROW(requireTree(t.destination, recordedSnapshot(*record, before), false));
    else EXPECT_FALSE(exists(t.destination));
}

// After the resume of a normalization: linked to one complete copy at its
// new place, the earlier folder retained as it was, one record, no staging
// name beside any of the three places.
inline void expectNormalized(Transfer& t, const std::string& operationID, const TreeCopySnapshot& before,
                             bool remounted = false) {
    const auto all = t.store.transfers();
    ASSERT_EQ(all.size(), 1u);
    const auto& record = all.front();
    EXPECT_EQ(record.operationID, operationID) << "the same transfer, also when restarted";
    EXPECT_EQ(record.phase, Phase::awaitingUserVerification);
    EXPECT_EQ(record.activePath, t.destination);
    EXPECT_EQ(record.backupPath, std::optional(t.earlier));
    ASSERT_TRUE(fs::is_symlink(t.local));
    EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination);
    ASSERT_TRUE(record.baseline);
    EXPECT_NO_THROW(requireTree(t.destination, recordedBaseline(record), false)) << "the copy in use is whole";
    EXPECT_NO_THROW(requireTree(t.destination, before, false)) << "and holds what the earlier folder held";
    EXPECT_NO_THROW(requireTree(t.earlier, before, !remounted)) << "the earlier folder is retained";
    const auto link = t.store.managedLink(t.local);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->operationID, record.operationID);
    EXPECT_EQ(link->destinationPath, t.destination);
    EXPECT_NO_THROW(t.mover.requireMarker(t.destination, t.local, DataDirType::applicationSupport, true));
    for (const std::string folder : {fs::path(t.local).parent_path().string(), t.to,
                                     fs::path(t.earlier).parent_path().string()}) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored))
            EXPECT_NE(entry.path().filename().string().rfind(".moorwick-", 0), 0u) << "left behind: " << entry.path();
    }
    EXPECT_TRUE(t.mover.completingPaths().empty());
}

}  // namespace moorwick::test
