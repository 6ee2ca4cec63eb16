// The power fails at each step of a takeover and of a rollback: the process
// dies at the step, then both disks (the internal one holding the receipts,
// the portal records and ShipIt's cache, and the external one holding the
// moved application) stop without writing what they held in memory and come
// back as after a restart. The next run converges, and neither version of the
// application is ever lost or left half written.
#include "platform/system/UserPaths.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/updates/support/ShipItWorld.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Recovery = ShipItUpdateRecovery;

void powerCut() {
    ASSERT_EQ(cutHomePower(), "");
    worldHost({"disk", "power-cut", "ShipIt Ext"});
}

// The version's whole content, as makeApp wrote it.
bool whole(const std::string& app, const std::string& version) {
    if (shortVersionOf(app) != version) return false;
    for (int i = 0; i < 4; ++i)
        if (readFile(app + "/Contents/Resources/part" + std::to_string(i) + ".dat") !=
            std::string(32 * 1024, static_cast<char>('a' + i)) + version)
            return false;
    return true;
}

std::string storesFor(const std::string& fault) {
    const std::string folder = user_paths::home() + "/takeover-cut/" + fault;
    shell("rm -rf '" + folder + "'");
    makeDirectories(folder);
    return folder;
}

}  // namespace

TEST(ShipItTakeoverPowerCut, EveryStepOfATakeoverSurvivesAPowerCut) {
    if (!homePowerCutUnavailable().empty()) GTEST_SKIP() << homePowerCutUnavailable();
    for (const char* fault : {"shipit.install.created", "shipit.install.staged", "shipit.install.copied",
                              "shipit.install.ready", "shipit.install.switched", "shipit.recover.installed",
                              "shipit.recover.finished"}) {
        SCOPED_TRACE(fault);
        ShipItWorld w(storesFor(fault));
        ASSERT_TRUE(w.ready());
        w.moveOut();
        w.offerUpdate("2.0", "200");
        auto recovery = w.service();
        auto candidate = w.candidate(*recovery);
        flushVolumesOf({w.stores, w.library});  // what ShipIt and the move left long before: on the devices
        ASSERT_TRUE(killedAt(fault, [&] { recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()); }));
        powerCut();
        EXPECT_TRUE(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()));
        EXPECT_TRUE(whole(w.target, "2.0")) << "the new version is whole in place";
        auto receipt = recovery->readReceipt(recovery->receiptPath(candidate));
        EXPECT_TRUE(receipt.complete);
        ASSERT_TRUE(receipt.replacement);
        EXPECT_TRUE(whole(receipt.replacement->backup, "1.0")) << "the previous version is whole beside it";
    }
}

TEST(ShipItTakeoverPowerCut, EveryStepOfARollbackSurvivesAPowerCut) {
    if (!homePowerCutUnavailable().empty()) GTEST_SKIP() << homePowerCutUnavailable();
    for (const char* fault : {"shipit.rollback.staged", "shipit.rollback.exchanged", "shipit.rollback.restored",
                              "shipit.rollback.listed", "shipit.rollback.removed", "shipit.rollback.cleaned"}) {
        SCOPED_TRACE(fault);
        ShipItWorld w(storesFor(fault));
        ASSERT_TRUE(w.ready());
        w.moveOut();
        w.offerUpdate("2.0", "200");
        auto recovery = w.service();
        auto candidate = w.candidate(*recovery);
        ASSERT_TRUE(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()));
        flushVolumesOf({w.stores, w.library});
        ASSERT_TRUE(killedAt(fault, [&] { recovery->rollback(candidate, false, ShipItWorld::ignoreSteps()); }));
        powerCut();
        const bool oldOrNew = whole(w.target, "1.0") || whole(w.target, "2.0");
        EXPECT_TRUE(oldOrNew) << "a whole version is in place after the cut";
        EXPECT_EQ(recovery->rollback(candidate, false, ShipItWorld::ignoreSteps()), "1.0");
        EXPECT_TRUE(whole(w.target, "1.0"));
        EXPECT_FALSE(lpresent(recovery->rollbackRecordPath(candidate)));
    }
}
