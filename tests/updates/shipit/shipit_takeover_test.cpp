// A staged update of a moved application taken over: copied beside the
// relocated copy, verified, switched in one exchange with the old copy kept,
// ShipIt's state handed back; interrupted at every step and resumed without
// losing either version or copying a ready copy again; a download of another
// developer refused, and refused again, and never installed.
#include "core/jobs/TaskContext.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/updates/support/ShipItWorld.hpp"
#include "updates/shipit/ShipItRecoveryCoding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Recovery = ShipItUpdateRecovery;
using Step = Recovery::Step;

struct Steps {
    std::mutex mutex;
    std::vector<Step> seen;
    Recovery::Report report() {
        return [this](Step s) {
            std::lock_guard lock(mutex);
            seen.push_back(s);
        };
    }
    int count(Step s) { return static_cast<int>(std::count(seen.begin(), seen.end(), s)); }
};

std::vector<std::string> stagesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (name.rfind(".moorwick-shipit-", 0) == 0) names.push_back(name);
    }
    return names;
}

class ShipItTakeover : public ::testing::Test {
protected:
    void SetUp() override {
        if (!w.ready()) GTEST_SKIP() << "needs a world that can attach an external disk";
        w.moveOut();
    }
    ShipItWorld w;
};

}  // namespace

TEST_F(ShipItTakeover, AFailedUpdateIsInstalledBesideTheMovedCopyWithTheOldOneKept) {
    const ino_t before = inodeOf(w.target);
    auto staged = w.offerUpdate("2.0", "200");
    auto recovery = w.service();
    auto candidate = w.candidate(*recovery);
    EXPECT_EQ(candidate.request.targetPath(), w.target);

    Steps steps;
    ASSERT_TRUE(recovery->recover(candidate, std::nullopt, steps.report()));
    EXPECT_EQ(steps.seen, (std::vector<Step>{Step::waiting, Step::preparing, Step::copying, Step::verifying,
                                             Step::switching, Step::refreshing, Step::finishing}));
    EXPECT_EQ(shortVersionOf(w.target), "2.0");
    auto receipt = recovery->readReceipt(recovery->receiptPath(candidate));
    EXPECT_TRUE(receipt.complete && receipt.cleaned());
    ASSERT_TRUE(receipt.replacement);
    EXPECT_EQ(inodeOf(receipt.replacement->backup), before) << "the old copy itself is kept as the backup";
    EXPECT_EQ(shortVersionOf(receipt.replacement->backup), "1.0");
    EXPECT_EQ(stagesIn(w.library).size(), 1u) << "only the backup is left beside the copy";
    EXPECT_FALSE(lpresent(staged.state)) << "ShipIt's request is handed back";
    auto preferences = ApplicationPreferences::currentHost(std::string(ShipItWorld::identifier) + ".ShipIt");
    EXPECT_FALSE(preferences.copyValue("SQRLInstallerOwnedBundle"));
    EXPECT_FALSE(preferences.copyValue("SQRLShipItInstallationAttempts"));
    EXPECT_EQ(w.count("refresh"), 1);
    EXPECT_EQ(w.count("stopInstaller"), 1);
    EXPECT_EQ(w.count("launch"), 0) << "ShipIt was not asked to start the application";

    // Nothing is left to take over, and a second run changes nothing.
    auto scan = recovery->scanCandidates();
    EXPECT_TRUE(scan.candidates.empty());
    EXPECT_FALSE(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()));
}

TEST_F(ShipItTakeover, ARunningApplicationIsAskedOnceToQuitAndNothingIsForced) {
    w.offerUpdate();
    auto recovery = w.service();
    auto candidate = w.candidate(*recovery);
    w.answer({Recovery::Activity::idle, Recovery::Activity::applicationRunning, Recovery::Activity::applicationRunning});
    EXPECT_FALSE(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()));
    EXPECT_EQ(w.count("quit " + w.target), 1);
    EXPECT_EQ(shortVersionOf(w.target), "1.0");
    EXPECT_TRUE(recovery->readReceipt(recovery->receiptPath(candidate)).quitRequested.value_or(false));

    // Still running at the next check: not asked again, nothing copied again.
    w.answer({Recovery::Activity::applicationRunning, Recovery::Activity::applicationRunning});
    Steps steps;
    EXPECT_FALSE(recovery->recover(candidate, std::nullopt, steps.report()));
    EXPECT_EQ(w.count("quit " + w.target), 1);
    EXPECT_EQ(steps.count(Step::copying), 0);

    w.answer({});
    EXPECT_TRUE(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()));
    EXPECT_EQ(shortVersionOf(w.target), "2.0");
}

TEST_F(ShipItTakeover, ADownloadOfAnotherDeveloperIsRefusedTwiceAndRolledBackUntouched) {
    const ino_t original = inodeOf(w.target);
    auto staged = w.offerUpdate("2.0", "200", "MWTEST0002");
    auto recovery = w.service();
    auto candidate = w.candidate(*recovery);

    std::optional<DataPathIdentity> refused;
    try {
        recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps());
        FAIL() << "a foreign download was accepted";
    } catch (const Recovery::RejectedUpdate& e) {
        refused = e.identity();
        EXPECT_EQ(e.sourceText(), "新版签名校验失败。");
    }
    EXPECT_EQ(inodeOf(w.target), original);
    EXPECT_EQ(stagesIn(w.library), std::vector<std::string>{}) << "nothing staged for a refused download";

    // The same package refused again: an automatic rollback is prepared.
    EXPECT_FALSE(recovery->recover(candidate, refused, ShipItWorld::ignoreSteps()));
    auto pending = recovery->pendingRollbacks();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].automatic);
    EXPECT_TRUE(recovery->scanCandidates().candidates.empty()) << "a candidate being rolled back is not taken over";

    EXPECT_EQ(recovery->rollback(candidate, true, ShipItWorld::ignoreSteps()), "1.0");
    EXPECT_EQ(inodeOf(w.target), original) << "the installed application is untouched";
    EXPECT_FALSE(lpresent(staged.update)) << "the refused download is removed";
    EXPECT_FALSE(lpresent(path_components::parent(staged.update))) << "and its empty update folder";
    EXPECT_FALSE(lpresent(staged.state));
    EXPECT_TRUE(lpresent(staged.log)) << "ShipIt's log stays";
    EXPECT_TRUE(recovery->pendingRollbacks().empty());
    EXPECT_FALSE(lpresent(recovery->rollbackRecordPath(candidate)));
    EXPECT_FALSE(lpresent(recovery->receiptPath(candidate)));
}

TEST_F(ShipItTakeover, ARefusedDownloadReplacedByAnotherIsJudgedAfresh) {
    auto staged = w.offerUpdate("2.0", "200", "MWTEST0002");
    auto recovery = w.service();
    auto candidate = w.candidate(*recovery);
    std::optional<DataPathIdentity> refused;
    try {
        recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps());
    } catch (const Recovery::RejectedUpdate& e) {
        refused = e.identity();
    }
    ASSERT_TRUE(refused);
    // Another download of the same name arrives: its refusal is a first one.
    std::filesystem::rename(staged.update, staged.update + ".old");
    ShipItWorld::makeApp(staged.update, "2.0", "200", "MWTEST0002");
    EXPECT_THROW(recovery->recover(candidate, refused, ShipItWorld::ignoreSteps()), Recovery::RejectedUpdate);
    EXPECT_TRUE(recovery->pendingRollbacks().empty());
}

TEST_F(ShipItTakeover, AnUpdateThatIsNotNewerOrAStrayStageIsLeftAlone) {
    auto staged = w.offerUpdate("1.0", "100");
    auto recovery = w.service();
    auto scan = recovery->scanCandidates();
    ASSERT_EQ(scan.skips.size(), 1u);
    EXPECT_EQ(scan.skips[0].reason, Recovery::SkipObservation::Reason::notNewerThanTarget);
    EXPECT_TRUE(scan.candidates.empty());

    // A folder of someone else's at the planned stage is never removed.
    ShipItWorld other;
    other.moveOut();
    other.offerUpdate();
    auto service = other.service();
    auto candidate = other.candidate(*service);
    Recovery::Receipt planned;
    planned.candidate = candidate;
    planned.parentIdentity = DataPathIdentity::capture(other.library);
    planned.stage = other.library + "/.moorwick-shipit-11111111-2222-3333-4444-555555555555.app";
    planned.replacement = Recovery::Receipt::Replacement{DataPathIdentity::capture(other.target),
                                                         other.library + "/.moorwick-shipit-backup-X.app"};
    service->save(planned);
    makeDirectories(planned.stage + "/Contents");
    writeFile(planned.stage + "/Contents/mine.txt", "not the takeover's");
    try {
        service->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps());
        FAIL() << "a stray stage was taken";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isCocoa(cocoa_code::fileWriteFileExists)) << e.what();
    }
    EXPECT_EQ(readFile(planned.stage + "/Contents/mine.txt"), "not the takeover's");
    EXPECT_EQ(shortVersionOf(other.target), "1.0");
}

// A kill at every step of the installation and of the hand-back; the next
// run finishes, both versions are whole at every moment, and a copy that
// was ready is never made again.
TEST_F(ShipItTakeover, AKillAtEveryStepResumesWithoutLosingAVersion) {
    struct Point {
        const char* fault;
        bool copiesAgain;
    } points[] = {{"shipit.install.created", true},  {"shipit.install.staged", true},
                  {"shipit.install.copied", true},   {"shipit.install.ready", false},
                  {"shipit.install.switched", false}, {"shipit.recover.installed", false},
                  {"shipit.recover.finished", false}};
    for (const auto& point : points) {
        SCOPED_TRACE(point.fault);
        ShipItWorld v;
        v.moveOut();
        v.offerUpdate("2.0", "200");
        auto recovery = v.service();
        auto candidate = v.candidate(*recovery);
        ASSERT_TRUE(killedAt(point.fault, [&] { recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()); }));
        // At the kill the target holds one whole version, and the other is kept whole beside it.
        const std::string at = shortVersionOf(v.target);
        EXPECT_TRUE(at == "1.0" || at == "2.0") << at;
        Steps steps;
        EXPECT_TRUE(recovery->recover(candidate, std::nullopt, steps.report()));
        EXPECT_EQ(steps.count(Step::copying) > 0, point.copiesAgain);
        EXPECT_EQ(shortVersionOf(v.target), "2.0");
        auto receipt = recovery->readReceipt(recovery->receiptPath(candidate));
        EXPECT_TRUE(receipt.complete);
        EXPECT_EQ(shortVersionOf(receipt.replacement->backup), "1.0");
        EXPECT_EQ(stagesIn(v.library).size(), 1u) << "exactly the backup is left";
    }
}

// Another writer that keeps ShipIt's state folder locked (a hung updater)
// holds the takeover, which has the operation lock, only for a bounded time:
// the hand-back is left for a later pass, which finishes it once the folder
// is free again.
TEST_F(ShipItTakeover, AWriterThatKeepsShipItsStateLockedHoldsTheTakeoverOnlyForAWhile) {
    auto staged = w.offerUpdate("2.0", "200");
    auto recovery = w.service();
    auto candidate = w.candidate(*recovery);
    const int folder = ::open(path_components::parent(staged.state).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);

    auto held = std::async(std::launch::async, [&] {
        return recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps());
    });
    const bool ended = held.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::close(folder);  // lets a takeover that waited without end go on
    ASSERT_TRUE(ended) << "the takeover waited on the locked state folder without end";
    EXPECT_FALSE(held.get());
    EXPECT_TRUE(lpresent(staged.state)) << "ShipIt's request is not handed back unlocked";
    EXPECT_FALSE(recovery->readReceipt(recovery->receiptPath(candidate)).complete);

    EXPECT_TRUE(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()));
    EXPECT_EQ(shortVersionOf(w.target), "2.0");
    EXPECT_TRUE(recovery->readReceipt(recovery->receiptPath(candidate)).complete);
    EXPECT_FALSE(lpresent(staged.state));
}

// The stage passes its checks, then, while the takeover looks whether the
// application runs, one of its files is swapped: what is switched in is
// judged where it lies, and the old copy goes back in place.
TEST_F(ShipItTakeover, AFileSwappedIntoTheStageBeforeTheSwitchIsNeverInstalled) {
    const ino_t original = inodeOf(w.target);
    w.offerUpdate("2.0", "200");
    auto recovery = w.service();
    auto candidate = w.candidate(*recovery);
    bool swapped = false;
    w.fallback = [&] {
        for (const auto& name : stagesIn(w.library)) {
            const std::string part = w.library + "/" + name + "/Contents/Resources/part0.dat";
            if (swapped || name.find("-backup-") != std::string::npos || !lpresent(part)) continue;
            writeFile(part + ".new", "swapped in");
            std::filesystem::rename(part + ".new", part);
            swapped = true;
        }
        return Recovery::Activity::idle;
    };
    EXPECT_THROW(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()), Error);
    ASSERT_TRUE(swapped) << "the stage was never seen";
    EXPECT_EQ(inodeOf(w.target), original) << "the old copy is in place again";
    EXPECT_NO_THROW(shipit_actions::validateApplication(w.target, ShipItWorld::identifier)) << "and whole";
    EXPECT_NE(readFile(w.target + "/Contents/Resources/part0.dat"), "swapped in");

    // The takeover ended refused: a later pass installs nothing of the
    // swapped copy and says nothing again, and the scan passes it over.
    EXPECT_FALSE(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()));
    EXPECT_EQ(inodeOf(w.target), original);
    EXPECT_EQ(stagesIn(w.library), std::vector<std::string>{}) << "the swapped copy is not kept";
    auto scan = recovery->scanCandidates();
    EXPECT_TRUE(scan.candidates.empty());
    ASSERT_EQ(scan.skips.size(), 1u);
    EXPECT_EQ(scan.skips[0].reason, Recovery::SkipObservation::Reason::takeoverRefused);
}

// The copy switched in passed its check and the old one was moved aside as
// the backup; then, before the takeover was recorded finished, the copy
// changed. The next pass finds it failing: the old version comes back from
// the backup, the failed copy goes, and the takeover ends refused, once,
// also across a kill in the middle of it.
TEST_F(ShipItTakeover, ASwitchedInCopyThatFailsWithTheOldCopyAsideEndsRefusedWithTheOldVersionBack) {
    for (const bool killedHalfWay : {false, true}) {
        SCOPED_TRACE(killedHalfWay ? "killed while it ends refused" : "in one pass");
        ShipItWorld v;
        v.moveOut();
        const ino_t original = inodeOf(v.target);
        v.offerUpdate("2.0", "200");
        auto recovery = v.service();
        auto candidate = v.candidate(*recovery);
        ASSERT_TRUE(killedAt("shipit.recover.installed",
                             [&] { recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()); }));
        ASSERT_EQ(shortVersionOf(v.target), "2.0");
        const auto receipt = recovery->readReceipt(recovery->receiptPath(candidate));
        ASSERT_TRUE(receipt.replacement);
        ASSERT_EQ(inodeOf(receipt.replacement->backup), original) << "the old copy is aside as the backup, not at the stage";
        writeFile(v.target + "/Contents/Resources/part0.dat", "changed after the switch");

        if (killedHalfWay)
            ASSERT_TRUE(killedAt("shipit.install.refused",
                                 [&] { recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()); }));
        EXPECT_THROW(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()), Recovery::RefusedTakeover);
        EXPECT_EQ(inodeOf(v.target), original) << "the old version is in place again";
        EXPECT_EQ(shortVersionOf(v.target), "1.0");
        EXPECT_NO_THROW(shipit_actions::validateApplication(v.target, ShipItWorld::identifier)) << "and whole";
        EXPECT_EQ(stagesIn(v.library), std::vector<std::string>{}) << "the failed copy is removed";

        // Said once: later passes change nothing and throw nothing.
        EXPECT_FALSE(recovery->recover(candidate, std::nullopt, ShipItWorld::ignoreSteps()));
        EXPECT_EQ(inodeOf(v.target), original);
        EXPECT_TRUE(recovery->scanCandidates().candidates.empty());
    }
}
