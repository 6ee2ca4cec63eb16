// An application moved to a real external disk whose cable is then pulled:
// its stub is listed as an orphaned link, and a move that was interrupted
// before the drive went away stays retryable and finishes once the drive is
// back.
#include "apps/model/AppStatus.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"
#include "tests/support/WorldDisks.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

}  // namespace

// The two applications play different parts: Editor finishes its move, so only its stub's status
// is followed, while Viewer is stopped halfway and leaves the record that is retried.
TEST(PulledDrive, TheStubIsUnavailableAndAPendingMoveStaysRetryable) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "external disks need a sandbox world";
    PortalFixture f;
    const std::string volume = attachWorldDisk("Portal Disk", "128M");
    const std::string editor = f.makeApp(f.local, "Editor.app", "com.example.editor");
    const std::string viewer = f.makeApp(f.local, "Viewer.app", "com.example.viewer");
    ASSERT_TRUE(f.service().moveAndLink(appItem(editor), volume + "/Editor.app", {}).isSwitchComplete);
    EXPECT_EQ(AppScanner::detectLocalAppStatus(editor), app_status::linked);

    auto options = f.options();
    options.transferHooks = AppTransferHooks::defaults();
    // Throwing at the verified checkpoint ends the move before the switch, so the record stays in
    // the store and Viewer stays in its place. Editor's finished move left no record, hence
    // exactly one below.
    options.transferHooks->checkpoint = [](AppTransferHooks::Checkpoint point, const AppTransferRecord&) {
        if (point == AppTransferHooks::Checkpoint::verified) throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(AppMigrationService(options).moveAndLink(appItem(viewer), volume + "/Viewer.app", {}), std::exception);
    auto pending = f.store.inventory().records;
    ASSERT_EQ(pending.size(), 1u);

    detachWorldDisk("Portal Disk");
    EXPECT_EQ(AppScanner::detectLocalAppStatus(editor), app_status::unavailable) << "the stub's drive is gone";
    AppMigrationService service = f.service();
    EXPECT_TRUE(service.retryDisposition(pending[0]).retryable) << "a missing drive is no reason to give up";
    // Retirement has to pass over this record. If it were dropped while the drive is away, the
    // retry below would have no operation to resume.
    EXPECT_TRUE(service.retireUnrecoverableTransfers().empty());
    EXPECT_EQ(f.store.inventory().records.size(), 1u);
    EXPECT_TRUE(isDirectory(viewer + "/Contents")) << "the application waits in its place";

    // The disk returns under the same name because the record and Editor's stub both hold paths on
    // that volume.
    attachWorldDisk("Portal Disk", "");
    // This service comes from the fixture, not from the options with the throwing hook, so the
    // retry can run past the checkpoint.
    auto result = service.retryTransfer(pending[0].operationID, false);
    EXPECT_TRUE(result.isSwitchComplete) << result.pendingMessage().value_or("");
    EXPECT_EQ(AppMigrationService::localPortalKind(viewer, volume + "/Viewer.app"),
              AppMigrationService::LocalPortalKind::stubPortal);
    EXPECT_EQ(AppScanner::detectLocalAppStatus(editor), app_status::linked);
}
