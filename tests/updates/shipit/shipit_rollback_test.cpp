// Rolling a taken-over update back: the previous version restored at the
// relocated place through a stage and one exchange, and only what this
// update left removed, each path while it is still the listed object;
// interrupted at every step and resumed; stopped, with everything kept, when
// the place changed.
#include "core/signing/SignatureSnapshot.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/updates/support/ShipItWorld.hpp"
#include "updates/shipit/ShipItRecoveryCoding.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Recovery = ShipItUpdateRecovery;
using Step = Recovery::Step;
using Case = Recovery::RollbackError::Case;

// Looks only at the direct entries of the folder and returns bare names. Every rollback test that
// expects a tidy library uses it, so one name left with the prefix makes the check fail.
std::vector<std::string> stagesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; a name holding the text further in is not counted.
        if (name.rfind(".moorwick-shipit-", 0) == 0) names.push_back(name);
    }
    return names;
}

// Turns the thrown rollback error into its case so that tests can compare it. Any other exception
// passes through and fails the test by itself. When nothing is thrown, the recorded failure
// already fails the test, so the returned busy is only a filler.
Case rollbackCase(const std::function<void()>& call) {
    try {
        call();
    } catch (const Recovery::RollbackError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no rollback error";
    return Case::busy;
}

class ShipItRollback : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here and the test body does not run, so the remaining members may
        // stay at their defaults.
        if (!w.ready()) GTEST_SKIP() << "needs a world that can attach an external disk";
        w.moveOut();
        staged = w.offerUpdate("2.0", "200");
        recovery = w.service();
        candidate = w.candidate(*recovery);
    }
    // ASSERT_TRUE returns from the function it stands in, so this helper is void, and a failure
    // leaves the helper rather than the calling test.
    void takeOver() { ASSERT_TRUE(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps())); }

    // Declared first and therefore destroyed last, so the world outlives the service made from it.
    ShipItWorld w;
    shipit_updater::Staged staged;
    std::unique_ptr<Recovery> recovery;
    Recovery::Candidate candidate;
};

}  // namespace

TEST_F(ShipItRollback, TheUsersRollbackRestoresThePreviousVersionAndRemovesOnlyThisUpdatesLeftovers) {
    // The update names another application's cache in its own app-update.yml;
    // only the cache the restored application names for itself may go.
    writeFile(staged.update + "/Contents/Resources/app-update.yml", "updaterCacheDirName: \"victim-cache\"\n");
    // Signed again after the yml was written, because changing a resource under an existing
    // signature would invalidate it.
    ShipItWorld::sign(staged.update, "MWTEST0001");
    makeDirectories(w.caches + "/victim-cache");
    writeFile(w.caches + "/victim-cache/keep.txt", "another application's");
    makeDirectories(w.caches + "/chatterbox-updater/pending");
    writeFile(w.caches + "/chatterbox-updater/pending/installer.zip", "the update's download");
    takeOver();
    // Read before the rollback, which deletes the receipt; the backup's path is still needed for
    // the quit count below.
    const auto receipt = recovery->readReceipt(recovery->receiptPath(candidate));

    std::vector<Step> steps;
    EXPECT_EQ(recovery->rollback(candidate, false, [&](Step s) { steps.push_back(s); }), "1.0");
    EXPECT_EQ(steps, (std::vector<Step>{Step::waiting, Step::rollingBack, Step::refreshing, Step::cleaning}));
    EXPECT_EQ(shortVersionOf(w.target), "1.0");
    // 32,768 letters followed by the three characters of the version make 32,771 bytes, so the
    // restored content is compared as well as the version number.
    EXPECT_EQ(Recovery::smallFile(w.target + "/Contents/Resources/part0.dat"), std::string(32 * 1024, 'a') + "1.0");
    EXPECT_TRUE(stagesIn(w.library).empty()) << "stage, backup and the rolled-back version are removed";
    EXPECT_FALSE(lpresent(shipit_updater::folderFor(w.caches, ShipItWorld::identifier))) << "ShipIt's cache folder";
    EXPECT_FALSE(lpresent(w.caches + "/chatterbox-updater")) << "the restored application's own update cache";
    EXPECT_EQ(readFile(w.caches + "/victim-cache/keep.txt"), "another application's");
    EXPECT_FALSE(lpresent(recovery->receiptPath(candidate)));
    EXPECT_FALSE(lpresent(recovery->rollbackRequestPath(candidate)));
    EXPECT_FALSE(lpresent(recovery->rollbackRecordPath(candidate)));
    EXPECT_EQ(w.count("quit " + w.target), 1);
    EXPECT_EQ(w.count("quit " + receipt.replacement->backup), 1) << "the previous copy is asked too";
    EXPECT_EQ(w.count("stopInstaller"), 2) << "once by the takeover, once by the rollback";
}

TEST_F(ShipItRollback, AnUpdateThatNeverReplacedTheApplicationIsRolledBackWithoutMovingIt) {
    // An exchange would put another object at the target with another inode. There was no takeover
    // here, so the same inode afterwards shows that the application stayed where it was.
    const ino_t original = inodeOf(w.target);
    EXPECT_EQ(recovery->rollback(candidate, false, ShipItWorld::ignoreSteps()), "1.0");
    EXPECT_EQ(inodeOf(w.target), original) << "nothing was staged or exchanged";
    EXPECT_FALSE(lpresent(staged.folder));
    EXPECT_TRUE(stagesIn(w.library).empty());
}

TEST_F(ShipItRollback, ABadCacheNameOrAChangedPlaceStopsTheRollbackWithEverythingKept) {
    takeOver();
    const auto receipt = recovery->readReceipt(recovery->receiptPath(candidate));
    // The restored application's own cache description leads out of the Caches folder.
    for (const char* bad : {"updaterCacheDirName: ../x\n", "updaterCacheDirName: '..'\n", "updaterCacheDirName: a/b\n"}) {
        SignatureSnapshot::remove(receipt.replacement->backup + "/Contents/Resources/app-update.yml");
        writeFile(receipt.replacement->backup + "/Contents/Resources/app-update.yml", bad);
        // The edit broke the signature. Signing with the same developer leaves the cache name as
        // the only thing wrong with the copy.
        ShipItWorld::sign(receipt.replacement->backup, "MWTEST0001");
        EXPECT_EQ(rollbackCase([&] { recovery->rollback(candidate, false, ShipItWorld::ignoreSteps()); }), Case::changed)
            << bad;
        EXPECT_TRUE(lpresent(staged.folder)) << "nothing was removed";
        EXPECT_TRUE(lpresent(receipt.replacement->backup)) << "the previous copy is kept";
        // The record survives the refusal, so the second and third names are tried on a rollback
        // already under way, with 1.0 already at the target.
        EXPECT_TRUE(lpresent(recovery->rollbackRecordPath(candidate)));
        EXPECT_EQ(shortVersionOf(w.target), "1.0") << "the restored version stays in place";
    }
}

TEST_F(ShipItRollback, ATargetThatVanishedOrAppearedIsAChangedPlace) {
    takeOver();
    // The application still exists beside its old path. The rollback must neither follow it to the
    // new name nor fill the empty target.
    std::filesystem::rename(w.target, w.library + "/Elsewhere.app");
    EXPECT_EQ(rollbackCase([&] { recovery->rollback(candidate, false, ShipItWorld::ignoreSteps()); }), Case::changed);
    EXPECT_TRUE(lpresent(w.library + "/Elsewhere.app"));
    EXPECT_FALSE(lpresent(w.target)) << "nothing was put in its place";
}

TEST_F(ShipItRollback, ARequestForACandidateWhoseRecordWasRemovedWritesNothing) {
    takeOver();
    // The candidate was read during set-up and stays in memory, while the record behind it is now
    // gone; the request has to notice this before it writes its file.
    w.records.markRestored(w.portal, false);
    std::filesystem::remove(w.dir / "app-search-records.json");
    EXPECT_EQ(rollbackCase([&] { recovery->requestRollback(candidate); }), Case::changed);
    EXPECT_FALSE(lpresent(recovery->rollbackRequestPath(candidate)));
}

TEST_F(ShipItRollback, PendingRollbacksAreListedOncePerKeyAndOnlyUnderTheirOwnName) {
    takeOver();
    recovery->requestRollback(candidate);
    auto pending = recovery->pendingRollbacks();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_FALSE(pending[0].automatic);
    // An automatic record beside the request wins.
    Recovery::Rollback record;
    // Filled in by hand for the same candidate as the request, so both files share one key and the
    // list must still hold a single entry. Nothing is created at the stage path; listing does not
    // need it.
    record.candidate = candidate;
    record.parentIdentity = DataPathIdentity::capture(w.library);
    record.source = {w.target, DataPathIdentity::capture(w.target)};
    record.version = SignatureAppVersion::read(w.target);
    record.stage = w.library + "/.moorwick-shipit-rollback-X.app";
    record.rejectedUpdate = DataPathIdentity::capture(staged.update);
    recovery->saveRollback(record);
    pending = recovery->pendingRollbacks();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].automatic);
    // A record copied to another key's name, or damaged, is not listed.
    std::filesystem::rename(recovery->rollbackRecordPath(candidate), recovery->directory() + "/" + std::string(64, 'a') + ".rollback.json");
    // The name has the form of a record but the content is not JSON. Such a file must be passed
    // over without an exception that would hide the valid request.
    writeFile(recovery->directory() + "/" + std::string(64, 'b') + ".rollback.json", "{not json");
    pending = recovery->pendingRollbacks();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_FALSE(pending[0].automatic) << "only the request under its own name is left";
}

// A kill at every step of the rollback; the next run finishes it, the
// previous version is whole at the target at the end, and a run after the
// cleanup was recorded only retires the records.
TEST_F(ShipItRollback, AKillAtEveryStepResumes) {
    // The fixture's own world only decides whether the test is skipped. Each fault gets a new
    // world, since a finished rollback leaves nothing for the next one to interrupt.
    for (const char* fault : {"shipit.rollback.staged", "shipit.rollback.exchanged", "shipit.rollback.restored",
                              "shipit.rollback.listed", "shipit.rollback.removed", "shipit.rollback.cleaned"}) {
        SCOPED_TRACE(fault);
        ShipItWorld v;
        v.moveOut();
        v.offerUpdate("2.0", "200");
        auto service = v.service();
        auto c = v.candidate(*service);
        ASSERT_TRUE(service->recover(c, std::nullopt, ShipItWorld::ignoreSteps()));
        // Asserted, because without a kill at this point the second run would prove nothing about
        // resuming.
        ASSERT_TRUE(killedAt(fault, [&] { service->rollback(c, false, ShipItWorld::ignoreSteps()); }));
        const std::string at = shortVersionOf(v.target);
        // The single exchange leaves either the old or the new version at the target, depending on
        // the fault. A missing or half-written application would give neither value.
        EXPECT_TRUE(at == "1.0" || at == "2.0") << at;
        std::vector<Step> steps;
        EXPECT_EQ(service->rollback(c, false, [&](Step s) { steps.push_back(s); }), "1.0");
        // After this fault the resumed run reports no step at all, yet still returns 1.0 and
        // removes the record and receipt. For the other faults the steps are not compared.
        if (std::string(fault) == "shipit.rollback.cleaned") EXPECT_TRUE(steps.empty()) << "only the records were left";
        EXPECT_EQ(shortVersionOf(v.target), "1.0");
        EXPECT_TRUE(stagesIn(v.library).empty());
        EXPECT_FALSE(lpresent(service->rollbackRecordPath(c)));
        EXPECT_FALSE(lpresent(service->receiptPath(c)));
    }
}
