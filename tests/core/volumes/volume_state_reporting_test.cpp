/*
 * Checks how a volume state inventory is turned into diagnostic lines and how a scan copes when a
 * source fails. The first test hands a hand-built inventory straight to the renderer. The second
 * runs a scan against a fake command runner and reads the outcome from shared static state, so
 * each collect must come before the recent() call that looks at it.
 */
#include "core/volumes/DiskUtility.hpp"
#include "core/volumes/VolumeStateReporting.hpp"
#include "tests/core/volumes/DiskutilFixtures.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace moorwick;
using namespace moorwick::test;

TEST(VolumeStateReporting, RendersAMissingAndAScannedInventory) {
    EXPECT_EQ(VolumeStateReporting::diagnosticSection(std::nullopt),
              (std::vector<std::string>{"volume_state_inventory", "  state: not_scanned"}));
    VolumeStateInventory inventory;
    inventory.scannedAt = std::chrono::system_clock::from_time_t(1740816900);  // 2025-03-01T08:15:00Z
    inventory.complete = true;
    inventory.findings = {{VolumeStateClass::normal, "/a", "U", std::nullopt, std::nullopt},
                          {VolumeStateClass::interrupted, "/b", "U", InterruptedResidueKind::awaitingRecovery, "x"}};
    auto lines = VolumeStateReporting::diagnosticSection(inventory);
    // Sixteen lines: title, state, scan time, ten rows from A at index 3 to J at index 12, then
    // E1, E2 and the total.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[1], "  state: scanned");
    EXPECT_EQ(lines[2], "  scanned_at: 2025-03-01T08:15:00Z");
    EXPECT_EQ(lines[3], "  A: 1");
    EXPECT_EQ(lines[7], "  E: 1");
    EXPECT_EQ(lines[12], "  J: 0");
    EXPECT_EQ(lines[13], "  E1: 0");
    EXPECT_EQ(lines[14], "  E2: 1");
    // E1 and E2 split up row E and are not added again: A 1 plus E 1 gives 2.
    EXPECT_EQ(lines[15], "  total: 2");
}

TEST(VolumeStateReporting, AFailedListingOrJournalIsReportedNotThrown) {
    auto runner = std::make_shared<FakeCommandRunner>();
    DiskUtility disk(runner, 5, {}, nullptr);
    runner->expect("/usr/sbin/diskutil apfs list -plist", output("", 1, "busy"));
    VolumeStateReporting::collect([] { return ContainerMountInspection{}; }, disk);
    auto recent = VolumeStateReporting::recent();
    ASSERT_TRUE(recent);
    EXPECT_FALSE(recent->complete);
    EXPECT_EQ(recent->findings.back().detail, "inventory_unavailable");

    runner->expect("/usr/sbin/diskutil apfs list -plist", output(diskutil::apfsList({})));
    VolumeStateReporting::collect([]() -> ContainerMountInspection { throw std::runtime_error("unreadable"); }, disk);
    recent = VolumeStateReporting::recent();
    // A single finding shows that this scan replaced the previous result, whose
    // inventory_unavailable entry would otherwise still be counted.
    ASSERT_EQ(recent->findings.size(), 1u);
    EXPECT_EQ(recent->findings[0].detail, "journal_unreadable");
    EXPECT_EQ(VolumeStateReporting::currentDiagnosticSection()[1], "  state: incomplete");
}
