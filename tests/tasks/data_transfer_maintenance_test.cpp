// The maintenance pass hands an interrupted link-mode transfer to the resume
// and ends with it finished; a record whose retained copy the user decided on
// is left to the cleanup, and a retry of one operation touches no other.
#include "tasks/DataTransferMaintenance.hpp"

#include "tests/data/links/DataTransferFixture.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

constexpr const char* kChild = "DataTransferMaintenance.DISABLED_Child";

DataTransferMaintenance::MoverFactory moversOver(Transfer& t) {
    return [&t] { return std::make_unique<EngineMover>(t.configuration()); };
}

}  // namespace

TEST(DataTransferMaintenance, DISABLED_Child) { runChildTransfer(); }

TEST(DataTransferMaintenance, AnInterruptedMigrationIsFinishedByThePass) {
    TempDir dir;
    const auto layout = TransferLayout::under(dir / "pass");
    ASSERT_TRUE(killedAt(layout, "datamover.migrate.movedAside", "migrate", kChild));
    Transfer t(layout);
    const auto interrupted = *t.only();
    ASSERT_EQ(interrupted.phase, Phase::switching);

    // A retry of an operation the journal no longer holds leaves this one alone.
    {
        ContainerVolumeMigrator::Configuration c;
        c.store = &t.store;
        ContainerVolumeMigrator migrator(c);
        EngineMover mover(t.configuration());
        EXPECT_TRUE(DataTransferMaintenance::retryDataTransfer("00000000-0000-4000-8000-000000000000", t.store,
                                                               migrator, mover)
                        .empty());
    }
    EXPECT_EQ(*t.only(), interrupted);

    EXPECT_TRUE(DataTransferMaintenance::resumeLinkTransfers(t.store, moversOver(t), false, {}).empty());
    const auto finished = *t.only();
    EXPECT_EQ(finished.phase, Phase::awaitingUserVerification);
    EXPECT_TRUE(fs::is_symlink(t.local));

    // The user keeps the old copy: the pass does not resume it again.
    t.store.setCleanupDisposition(DataTransferRecord::CleanupDisposition::keep, finished);
    const auto kept = *t.only();
    EXPECT_TRUE(DataTransferMaintenance::resumeLinkTransfers(t.store, moversOver(t), true, {}).empty());
    EXPECT_EQ(*t.only(), kept);
}
