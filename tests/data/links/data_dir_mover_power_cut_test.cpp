// The power fails while a data folder moves to an external disk and back:
// the process dies after a durable step, then the external disk and the
// internal one (this test's home folder is a disk image of its own) stop
// without writing what they held in memory and come back under new device
// numbers. The record and the disk must still be in the state that step
// names, with the data whole where the record says.
#include "tests/data/links/DataTransferFixture.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/WorldDisks.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

constexpr const char* kDisk = "Data Cut";
constexpr const char* kChild = "DataDirPowerCut.DISABLED_Child";

class DataDirPowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kHomeVariable)) return;  // the child works on what its parent set up
        if (!worldCanAttachDisks()) GTEST_SKIP() << "power cuts need a sandbox world";
        static bool attached = false;
        if (!attached) attachWorldDisk(kDisk, "256M");
        attached = true;
    }
    // A fresh round: nothing of an earlier one on either disk.
    TransferLayout reset() {
        const std::string home = std::getenv("HOME");
        const TransferLayout layout{home, "/Volumes/" + std::string(kDisk) + "/Application Support",
                                    home + "/Library/Application Support/Moorwick Data Cut", true};
        std::error_code ignored;
        // The tree holds read-only folders: opened up before they go.
        const auto remove = [](const std::string& path) {
            shell("chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'");
        };
        remove(layout.to);
        remove((fs::path(layout.to).parent_path() / "Earlier Place").string());
        remove(layout.journalFolder);
        std::vector<fs::path> leftovers;
        for (const auto& entry : fs::directory_iterator(home + "/Library/Application Support", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name == "Sample" || name.rfind(".moorwick-", 0) == 0) leftovers.push_back(entry.path());
        }
        for (const auto& path : leftovers) remove(path.string());
        flushVolumesOf({home, "/Volumes/" + std::string(kDisk)});
        return layout;
    }
    void cutBoth() {
        worldHost({"disk", "power-cut", "Macintosh HD"});
        worldHost({"disk", "power-cut", kDisk});
    }
};

}  // namespace

TEST_F(DataDirPowerCut, DISABLED_Child) { runChildTransfer(); }

TEST_F(DataDirPowerCut, ACutAfterEachStepOfAMigrationKeepsTheStateItsRecordNames) {
    for (const auto& row : migrationKillRows()) {
        const auto layout = reset();
        const auto before = killedAt(layout, row.fault, "migrate", kChild);
        ASSERT_TRUE(before) << row.fault << ": not reached";
        cutBoth();
        Transfer t(layout);
        expectMigrationRow(t, row, *before, true);
    }
}

TEST_F(DataDirPowerCut, ACutAfterEachStepOfARestoreKeepsTheStateItsRecordNames) {
    for (const auto& row : restoreKillRows()) {
        const auto layout = reset();
        const auto before = killedAt(layout, row.fault, "restore", kChild);
        ASSERT_TRUE(before) << row.fault << ": not reached";
        cutBoth();
        Transfer t(layout);
        expectRestoreRow(t, row, *before);
    }
}

// A normalization cut off after each durable step: the state the record
// names survives, and the next start's resume ends linked to one complete,
// verified copy at the new place with the earlier folder kept as it was.
TEST_F(DataDirPowerCut, ACutAfterEachStepOfANormalizationIsResumedToOneVerifiedCopy) {
    for (const auto& row : normalizeKillRows()) {
        const auto layout = reset();
        const auto before = killedAt(layout, row.fault, "normalize", kChild);
        ASSERT_TRUE(before) << row.fault << ": not reached";
        cutBoth();
        Transfer t(layout);
        expectNormalizeRow(t, row, *before, true);
        const auto interrupted = t.only();
        ASSERT_TRUE(interrupted) << row.fault;
        EXPECT_EQ(t.mover.resumeVerifiedTransfer(interrupted->operationID, {}), std::nullopt) << row.fault;
        SCOPED_TRACE(row.fault);
        expectNormalized(t, interrupted->operationID, *before, true);
    }
}
