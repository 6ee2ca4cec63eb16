// Forced recovery: ignoring archives the record and touches no file; forcing
// the application back copies it to its local place, keeps the external
// copy, archives the record and leaves no stage behind, also after an
// earlier forced recovery crashed half-way.
#include "apps/transfer/AppTransferForceRecovery.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// A move stopped right after its switch: the portal stands in the old place.
std::string switchedButUnfinished(Fixture& f) {
    f.stopAt = Checkpoint::entrySwitched;
    f.transaction().start(f.out());
    f.stopAt.reset();
    auto records = f.store.inventory().records;
    EXPECT_EQ(records.size(), 1u);
    return records.front().operationID;
}

std::vector<std::string> recoveryStages(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& name : hiddenItems(folder)) {
        if (name.rfind(AppTransferForceRecovery::stagePrefix, 0) == 0) out.push_back(name);
    }
    return out;
}

}  // namespace

TEST(AppTransferForceRecovery, IgnoringArchivesAndKeepsEveryFile) {
    Fixture f;
    std::string id = switchedButUnfinished(f);
    AppTransferForceRecovery recovery(f.store);
    std::string text = recovery.run(id, false);
    EXPECT_NE(text.find(f.store.directoryPath() + "/archived/unfinished-" + id), std::string::npos) << text;
    EXPECT_TRUE(f.store.inventory().records.empty());
    EXPECT_EQ(linkTarget(f.app), f.moved) << "no file was touched";
    EXPECT_TRUE(isDirectory(f.moved));
    EXPECT_THROW(recovery.run(id, false), AppTransferError) << "nothing left to archive";
}

TEST(AppTransferForceRecovery, ForcingBackReplacesThePortalAndRemovesItsStage) {
    Fixture f;
    std::string id = switchedButUnfinished(f);
    // What a recovery that crashed during its copy left behind.
    std::string leftover = f.local + "/" + AppTransferForceRecovery::stagePrefix + "00000000-0000-4000-8000-000000000000";
    shell("mkdir -p '" + leftover + "/Sample.app/Contents'");
    plist::Value marker{plist::Dictionary{{"operationID", id}, {"state", "incomplete-unverified"}}};
    writeFile(leftover + "/recovery.plist", marker.serialize(plist::Format::binary));

    // The portal's record, as a completed move out would have left it.
    AppSearchRecordStore records(f.dir / "app-search-records.json");
    records.record("Sample", f.app, f.moved, true, true);

    AppTransferForceRecovery recovery(f.store, {}, &records);
    std::string text = recovery.run(id, true);
    EXPECT_TRUE(isDirectory(f.app)) << text;
    EXPECT_EQ(readFile(f.app + "/Contents/MacOS/Sample"), "#!/bin/sh\nexit 0\n");
    EXPECT_TRUE(isDirectory(f.moved)) << "the external copy is kept";
    EXPECT_TRUE(f.store.inventory().records.empty()) << "the record is archived";
    EXPECT_TRUE(recoveryStages(f.local).empty()) << "neither the new nor the crashed stage remains";
    auto kept = records.loadRecords();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].lifecycle, AppSearchLifecycle::restored);
    EXPECT_EQ(kept[0].remainingExternal, true) << "the external copy is recorded as remaining";
    EXPECT_TRUE(kept[0].expectsLocalEntry);
}

TEST(AppTransferForceRecovery, RefusesWhileTheApplicationRunsOrItsDiskIsGone) {
    Fixture f;
    std::string id = switchedButUnfinished(f);
    AppTransferForceRecovery running(f.store, [&] {
        return std::vector<AppRunningState::RunningApplication>{{f.moved, std::string("com.example.Sample")}};
    });
    EXPECT_THROW(running.run(id, true), AppTransferError);
    shell("mv '" + f.external + "' '" + f.dir / "Detached" + "'");
    AppTransferForceRecovery recovery(f.store);
    EXPECT_ANY_THROW(recovery.run(id, true));
    EXPECT_EQ(linkTarget(f.app), f.moved) << "nothing changed at the local place";
    EXPECT_TRUE(recoveryStages(f.local).empty()) << "no stage is made before the checks pass";
    EXPECT_EQ(f.store.inventory().records.size(), 1u);
}
