// The two leftover states of a custom pair the journal explains: an
// external copy kept after a move back, and a vanished local folder whose
// link record proves the external copy.
#include "data/custom/CustomDirRecoveryEligibility.hpp"
#include "records/DataPathIdentity.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
namespace custom = moorwick::custom_dir_recovery_eligibility;

namespace {

namespace fs = std::filesystem;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;

const CustomDirConfig pair{"5A0C1E2F-3B4D-4E5F-8A9B-0C1D2E3F4A5B", "/Users/u/Projects/docs", "/Volumes/Ext/Base", 0, std::nullopt};

DataTransferRecord record(const std::string& id, Direction direction, Phase phase,
                          std::optional<std::string> prior = std::nullopt) {
    DataTransferRecord r;
    r.operationID = id;
    r.mode = DataTransferRecord::Mode::symlink;
    r.direction = direction;
    r.phase = phase;
    r.originalPath = pair.localPath;
    r.priorOperationID = std::move(prior);
    r.backupPath = "/Volumes/Ext/Base/docs";
    return r;
}

TEST(CustomDirRecoveryEligibility, RetainedCopyNeedsAFinishedRestoreOfThePair) {
    struct Case {
        const char* what;
        std::vector<DataTransferRecord> records;
        bool retained;
    } cases[] = {
        {"a move back awaiting the user's decision", {record("R", Direction::restore, Phase::awaitingUserVerification)}, true},
        {"the same, cleanup requested", {record("R", Direction::restore, Phase::cleanupRequested)}, true},
        {"a chain whose earlier record is still verified",
         {record("M", Direction::migrate, Phase::verified),
          record("R", Direction::restore, Phase::cleanupRequested, std::string("M"))},
         false},
        {"a migration in cleanup: the external copy is the live data",
         {record("M", Direction::migrate, Phase::cleanupRequested)},
         false},
        {"a chain that forks: not one line of transfers",
         {record("M", Direction::migrate, Phase::cleanupRequested),
          record("R1", Direction::restore, Phase::cleanupRequested, std::string("M")),
          record("R2", Direction::restore, Phase::cleanupRequested, std::string("M"))},
         false},
        {"no records", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(custom::isRetainedExternalCopy(pair, DataTransferGroup::groups(c.records)), c.retained) << c.what;

    // The copy's path reaches the destination through "..": both sides are standardized.
    auto roundabout = record("R", Direction::restore, Phase::awaitingUserVerification);
    roundabout.backupPath = "/Volumes/Ext/Base/other/../docs";
    EXPECT_TRUE(custom::isRetainedExternalCopy(pair, DataTransferGroup::groups({roundabout})));
    roundabout.backupPath = "/Volumes/Ext/Elsewhere/docs";
    EXPECT_FALSE(custom::isRetainedExternalCopy(pair, DataTransferGroup::groups({roundabout})));
}

TEST(CustomDirRecoveryEligibility, MissingSourceRestoresOnlyTheRecordedCopy) {
    TempDir dir;
    const std::string local = dir / "Home/docs";
    const std::string base = dir / "Ext";
    const std::string destination = base + "/docs";
    fs::create_directories(dir / "Home");
    fs::create_directories(destination);
    const CustomDirConfig config{"5A0C1E2F-3B4D-4E5F-8A9B-0C1D2E3F4A5B", local, base, 0, std::nullopt};
    ManagedDataLinkRecord link;
    link.originalPath = local;
    link.destinationPath = destination;
    link.destinationIdentity = DataPathIdentity::capture(destination);
    ManagedDataLinkRecord elsewhere = link;
    elsewhere.destinationPath = dir / "Other/docs";

    EXPECT_TRUE(custom::canRestoreMissingSource(config, {link}));
    EXPECT_FALSE(custom::canRestoreMissingSource(config, {elsewhere, link})) << "only the first record of the path counts";
    EXPECT_FALSE(custom::canRestoreMissingSource(config, {})) << "no record";
    // Something at the local path, even a dangling link, is not a missing source.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), local.c_str()), 0);
    EXPECT_FALSE(custom::canRestoreMissingSource(config, {link}));
    fs::remove(local);
    // Another folder in the destination's place: not the recorded copy. The
    // recorded one is kept aside, so that the new folder cannot reuse its inode.
    fs::rename(destination, dir / "recorded-docs");
    fs::create_directories(destination);
    EXPECT_FALSE(custom::canRestoreMissingSource(config, {link}));
    // Nothing at the destination (its volume not mounted): nothing to restore from.
    fs::remove(destination);
    EXPECT_FALSE(custom::canRestoreMissingSource(config, {link}));
}

}  // namespace
