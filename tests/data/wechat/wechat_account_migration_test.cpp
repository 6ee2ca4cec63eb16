// Migrating one WeChat account, seen through the driver calls it makes: which
// states and modes go together, that every member is checked before the
// first one moves, that a member already on its volume is only mounted again,
// and how progress and cancellation meet the members.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "tests/data/wechat/WeChatAccountFixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Service = WeChatAccountMigrationService;
using Mode = Service::Mode;
using Failure = Service::Failure;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;

namespace {

const std::string kRoot = "/Volumes/External";

// The test framework builds a new object for each test, so the home folder, journal and recorded
// calls start fresh every time.
class WeChatAccountMigration : public ::testing::Test, protected WeChatAccountFixture {
protected:
    // Each call builds a new service over the same store and driver. A second call in one test
    // therefore sees the current journal and appends to the same list of calls, which is why tests
    // clear the list between runs.
    std::vector<std::string> migrate(Mode mode, const std::set<std::string>& preverified = {}, bool enabled = true) {
        return service(enabled).migrate(account, mode, kRoot, "WeChat", preverified, {});
    }
    // The failure case of a migration, or none when it succeeded.
    std::optional<Failure::Case> failureOf(Mode mode, bool enabled = true) {
        // Only the service's own failure type is caught. Any other exception leaves this helper
        // and fails the test, so an empty result does mean the migration went through.
        try {
            migrate(mode, {}, enabled);
        } catch (const Failure& failure) {
            return failure.failureCase();
        }
        return std::nullopt;
    }
};

}  // namespace

TEST_F(WeChatAccountMigration, EachModeMovesItsMembersInOrderAndReturnsTheirWarnings) {
    makeAccount({"msg/file", "msg/video", "business"});
    // The driver looks warnings up by member path. Only business has one, so the returned list has
    // a single entry although two members move.
    driver->warnings[member("business")] = "business kept";
    EXPECT_EQ(migrate(Mode::split), std::vector<std::string>{"business kept"});
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"migrate " + member("msg"), "migrate " + member("business")}));

    // The driver only records: it moves no folder and writes no journal entry. The account
    // therefore still looks local, and the next mode can run on it.
    driver->calls.clear();
    EXPECT_TRUE(migrate(Mode::filesAndVideos).empty());
    EXPECT_EQ(driver->calls,
              (std::vector<std::string>{"migrate " + member("msg/file"), "migrate " + member("msg/video")}));

    driver->calls.clear();
    EXPECT_TRUE(migrate(Mode::whole, {}, false).empty()) << "the whole account needs no switch";
    EXPECT_EQ(driver->calls, std::vector<std::string>{"migrate " + account});
}

TEST_F(WeChatAccountMigration, TheDriverIsToldOfACriticalLocalMemberOfTheContainer) {
    makeAccount({"msg/file", "msg/video"});
    DataDirItem told;
    // Keeps the arguments that the plain recorder drops, then hands the call on to it so that
    // recording and the result stay the same.
    struct Capturing : RecordingDriver {
        DataDirItem* into;
        std::optional<std::string> bundle;
        MigrationResult migrateAndComplete(const DataDirItem& item, const std::string& root, const std::string& app,
                                           const std::optional<std::string>& id, const ProgressHandler& p) override {
            *into = item;
            bundle = id;
            return RecordingDriver::migrateAndComplete(item, root, app, id, p);
        }
    };
    auto capturing = std::make_shared<Capturing>();
    // A borrowed pointer that has to be set before the run, because the override writes through it
    // without a check. The item it points to is declared before the driver and so outlives it.
    capturing->into = &told;
    Service s = service();
    s.migrator = capturing;
    s.migrate(account, Mode::filesAndVideos, kRoot, "WeChat", {}, {});
    // Each call overwrites the captured item, so after msg/file and msg/video the last one is
    // left.
    EXPECT_EQ(told.name, "msg/video");
    EXPECT_EQ(told.path, member("msg/video"));
    EXPECT_EQ(told.type, DataDirType::containers);
    EXPECT_EQ(told.priority, DataDirPriority::critical);
    EXPECT_EQ(told.status, "本地");
    EXPECT_TRUE(told.isMigratable);
    // Both members of this mode are counted, not just the one being moved.
    EXPECT_EQ(told.weChatExpectedMemberCount, 2);
    EXPECT_EQ(capturing->bundle, std::optional<std::string>("com.tencent.xinWeChat"));
}

TEST_F(WeChatAccountMigration, AStateOfAnotherKindOrASwitchedOffSplitRefusesBeforeAnythingIsRead) {
    makeAccount({"msg/file", "msg/video", "business"});
    struct Case {
        const char* what;
        std::function<void(ContainerMountStore::Document&)> journal;
        Mode mode;
        bool enabled;
        Failure::Case expected;
    };
    // Each of these puts one volume record in the journal, at the account itself or at one member.
    // That record alone decides which kind of migration the account counts as having.
    const auto wholeOnVolume = [&](auto& d) { d.mounts.push_back(memberMount(account, volumeX)); };
    const auto videoOnVolume = [&](auto& d) { d.mounts.push_back(memberMount(member("msg/video"), volumeX)); };
    const auto msgOnVolume = [&](auto& d) { d.mounts.push_back(memberMount(member("msg"), volumeX)); };
    // All member folders exist, so the refusals come from the journal or the switch and not from a
    // missing folder. Repeating whole is refused too, even when only a transfer and no volume is
    // recorded. The last case has the right member and mode and differs only in its external root.
    const std::vector<Case> cases = {
        {"media split of a files-and-videos account", videoOnVolume, Mode::split, true, Failure::Case::restoreFirst},
        {"files and videos of a media account", msgOnVolume, Mode::filesAndVideos, true, Failure::Case::restoreFirst},
        {"the whole of a split account", msgOnVolume, Mode::whole, true, Failure::Case::restoreFirst},
        {"the whole of a whole account", wholeOnVolume, Mode::whole, true, Failure::Case::restoreFirst},
        {"the whole account again before its transfer ended",
         [&](auto& d) { d.transfers.push_back(mountMigration(account)); }, Mode::whole, true,
         Failure::Case::restoreFirst},
        {"split while switched off", [](auto&) {}, Mode::split, false, Failure::Case::disabled},
        {"files and videos while switched off", [](auto&) {}, Mode::filesAndVideos, false, Failure::Case::disabled},
        {"split under another external root",
         [&](auto& d) { d.mounts.push_back(memberMount(member("msg"), volumeX, "/Volumes/Other")); }, Mode::split, true,
         Failure::Case::restoreFirst},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the whole journal, so nothing from the previous case remains; the switched-off
        // cases run on an empty one.
        writeJournal(c.journal);
        driver->calls.clear();
        EXPECT_EQ(failureOf(c.mode, c.enabled), c.expected);
        EXPECT_TRUE(driver->calls.empty());
    }
}

TEST_F(WeChatAccountMigration, EveryMemberIsCheckedBeforeTheFirstOneMoves) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        Mode mode;
        std::optional<Failure::Case> expected;  // none: the system's error
        int expectedErrno = 0;
    };
    // In the split cases msg is fine and only the later member, business, is bad, so an empty call
    // list shows that checking ends before moving starts. A link or a plain file at business gives
    // the named failure, while a missing one surfaces as ENOENT.
    const std::vector<Case> cases = {
        {"business is a link", [&] { ASSERT_EQ(shell("ln -s /tmp '" + member("business") + "'"), 0); }, Mode::split,
         Failure::Case::missingMembers},
        {"business is a file", [&] { writeFile(member("business"), "x"); }, Mode::split, Failure::Case::missingMembers},
        {"business is missing", [] {}, Mode::split, std::nullopt, ENOENT},
        {"neither msg/file nor msg/video exists", [&] { ASSERT_EQ(shell("rm -rf '" + member("msg/file") + "'"), 0); },
         Mode::filesAndVideos, Failure::Case::missingFilesAndVideos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from nothing, so the link or file of the previous case is gone. The
        // recursive delete removes the link itself and not the /tmp folder it points to.
        ASSERT_EQ(shell("rm -rf '" + account + "'"), 0);
        makeAccount({"msg/file"});
        c.prepare();
        driver->calls.clear();
        try {
            migrate(c.mode);
            ADD_FAILURE() << "migrated";
        } catch (const Failure& failure) {
            EXPECT_EQ(std::optional(failure.failureCase()), c.expected);
        } catch (const Error& error) {
            // A system error is right only for the case that names no failure; elsewhere it means
            // the service reported the wrong kind.
            EXPECT_FALSE(c.expected) << error.what();
            EXPECT_EQ(error.code(), c.expectedErrno);
        }
        EXPECT_TRUE(driver->calls.empty()) << "msg was not touched";
    }
}

// A member whose tree cannot be read whole is never moved, whatever the
// caller vouches for: the guards walk the same tree before the size check.
TEST_F(WeChatAccountMigration, AMemberThatCannotBeReadWholeNeverMoves) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    makeAccount({"msg", "business"});
    ASSERT_EQ(shell("mkdir -m 0 '" + member("business") + "/locked'"), 0);
    // The second round vouches for business, the very member with the unreadable folder, and must
    // still be refused.
    for (const std::set<std::string>& preverified : {std::set<std::string>{}, std::set<std::string>{member("business")}}) {
        EXPECT_ANY_THROW(migrate(Mode::split, preverified));
        EXPECT_TRUE(driver->calls.empty());
    }
    // Gives the permission back so that a recursive delete of the temporary home can open the
    // folder. The loop uses only EXPECT checks, so a failed one does not skip this step.
    ASSERT_EQ(shell("chmod 700 '" + member("business") + "/locked'"), 0);
}

TEST_F(WeChatAccountMigration, TheSafetyGuardsRefuseAMemberInsideAnotherManagedFolder) {
    makeAccount({"msg/file", "business"});
    // A transfer of the whole msg/file is in the journal's care: splitting
    // msg around it would overlap.
    writeJournal([&](auto& d) {
        // The path lies below msg, which a split moves as one folder, so moving msg would take the
        // folder of this transfer along.
        DataTransferRecord t = mountMigration(member("msg/file/2026-11"));
        d.transfers.push_back(t);
    });
    try {
        migrate(Mode::split);
        ADD_FAILURE() << "migrated over a live transfer";
    } catch (const DataOperationSafetyFailure&) {
    }
    EXPECT_TRUE(driver->calls.empty());
}

TEST_F(WeChatAccountMigration, ASecondRunMountsTheMembersMovedSoFarAndMovesTheRest) {
    makeAccount({"business"});
    // The first run moved msg (its folder is now the volume's mount point,
    // empty while unmounted) and failed on business.
    ASSERT_EQ(shell("mkdir -p '" + member("msg") + "'"), 0);
    // The record uses the same external root as the run. Under another root the split would be
    // refused with restoreFirst instead of being continued.
    writeJournal([&](auto& d) { d.mounts.push_back(memberMount(member("msg"), volumeX, kRoot)); });
    driver->warnings[member("business")] = "business kept";
    EXPECT_EQ(migrate(Mode::split), std::vector<std::string>{"business kept"});
    // The moved member is mounted and not migrated again, and its turn still comes before
    // business.
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"mount " + member("msg"), "migrate " + member("business")}));

    // A paused member stops the run there.
    driver->calls.clear();
    // The driver adds the call to its list before running this hook, so the failed mount is still
    // recorded. Business is missing from the list because the exception ended the run.
    driver->onCall = [](const std::string& call) {
        if (call.starts_with("mount ")) throw ManualMountPauseError::paused();
    };
    EXPECT_THROW(migrate(Mode::split), ManualMountPauseError);
    EXPECT_EQ(driver->calls, std::vector<std::string>{"mount " + member("msg")});
}

TEST_F(WeChatAccountMigration, AFinishedRestoreChainIsTheOnlyOneTheOverlapCheckIgnores) {
    const std::string folder = "/Users/u/Library/Containers/x/msg";
    // The pair a and b is the finished chain: a migration under opA and a restore under opB that
    // names opA as its predecessor. Each record below is a copy that breaks one condition, so a
    // wrong result points to the rule that failed.
    DataTransferRecord a = mountMigration(folder, opA);
    a.phase = Phase::cleanupRequested;
    DataTransferRecord b = a;
    b.operationID = opB;
    b.direction = Direction::restore;
    b.priorOperationID = opA;
    DataTransferRecord unswitched = b;
    unswitched.phase = Phase::switching;
    DataTransferRecord orphanRestore = b;
    orphanRestore.priorOperationID.reset();
    DataTransferRecord otherOrphan = orphanRestore;
    otherOrphan.operationID = opC;
    DataTransferRecord rolledBack = rolledBackMigration(folder, opC);
    DataTransferRecord elsewhere = b;
    // Shares its beginning with the folder but is a sibling, so paths have to match whole and not
    // by prefix.
    elsewhere.originalPath = folder + "-other";

    struct Case {
        const char* what;
        std::vector<DataTransferRecord> transfers;
        std::set<std::string> expected;
    };
    // Both IDs of a chain come back together or not at all. A rolled-back attempt beside the chain
    // neither spoils it nor joins the result. A restore still switching or without a predecessor
    // yields nothing.
    const std::vector<Case> cases = {
        {"out and back, both switched", {a, b}, {opA, opB}},
        {"the same with a rolled-back attempt beside it", {a, b, rolledBack}, {opA, opB}},
        {"the restore still switching", {a, unswitched}, {}},
        {"two restores that follow nothing", {orphanRestore, otherOrphan}, {}},
        {"only a migration", {a}, {}},
        {"nothing at the folder", {elsewhere}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WeChatAccountMigrationServiceInternals::completedRestoreTransferIDs(folder, c.transfers), c.expected)
            << c.what;
}

TEST_F(WeChatAccountMigration, ProgressShowsEachMemberAndADividedProgressStaysAsItIs) {
    makeAccount({"msg", "business"});
    for (const bool dividedBefore : {false, true}) {
        SCOPED_TRACE(dividedBefore ? "divided by the caller" : "undivided");
        auto progress = std::make_shared<DataTransferProgress>();
        // Three units on purpose: a split has two members, so the count checked below tells
        // whether the service divided the progress again.
        if (dividedBefore) progress->configureUnits({"/a", "/b", "/c"});
        // The service gets no progress object as an argument; it finds this one through the task
        // context for as long as the binding lives.
        TaskBinding<std::shared_ptr<DataTransferProgress>> bound(&TaskContext::progress, progress);
        std::vector<std::string> shown;
        // The path is read during each driver call because the next member replaces it. The hook
        // refers to variables of this round, so every round has to install its own before
        // migrating.
        driver->onCall = [&](const std::string&) { shown.push_back(progress->snapshot().directoryPath); };
        migrate(Mode::split);
        // An undivided progress ends with one unit for each of the two members; the caller's three
        // units stay three.
        EXPECT_EQ(progress->snapshot().unitCount, dividedBefore ? 3 : 2);
        EXPECT_EQ(shown, (std::vector<std::string>{member("msg"), member("business")}));
    }
}

// A cancel ends the run as a cancel wherever it comes; once a member is on
// its volume (where it stays), the cancel says which members moved and which
// did not.
TEST_F(WeChatAccountMigration, ACancelledJobEndsBetweenMembersSayingWhatMoved) {
    // The untranslated text with its two placeholders: first the moved members, then those still
    // local. The test compares this and the arguments separately, so the language in use does not
    // matter.
    const std::string partway =
        "已取消。已移到外部存储：%1$@；仍在本机：%2$@。再次迁移此账号可以移完其余部分，也可以将它还原。";
    // The entries in folders are both the folders to create and the members of the mode, in moving
    // order. With a cancel during the first member, the first entry is the moved one and the
    // second the one left behind.
    const struct {
        const char* what;
        Mode mode;
        std::vector<std::string> folders;
        bool cancelledBeforehand;  // else: while the first member moves
        bool sizesChecked;
        std::vector<std::string> moved;  // the driver calls
        std::vector<std::string> reasonArguments;  // none: a plain cancel
    } cases[] = {
        {"files and videos, cancelled while msg/file moves", Mode::filesAndVideos, {"msg/file", "msg/video"}, false,
         false, {"msg/file"}, {"msg/file", "msg/video"}},
        {"media, cancelled while msg moves", Mode::split, {"msg", "business"}, false, true, {"msg"}, {"msg", "business"}},
        {"cancelled before the first member", Mode::split, {"msg", "business"}, true, false, {}, {}},
        {"cancelled during the size check", Mode::filesAndVideos, {"msg/file", "msg/video"}, true, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own fixture, so neither folders nor recorded calls carry over, and
        // the one the test inherits stays unused.
        WeChatAccountFixture f;
        f.makeAccount(c.folders);
        auto cancellation = TaskCancellation::make();
        TaskBinding<std::shared_ptr<TaskCancellation>> bound(&TaskContext::cancellation, cancellation);
        if (c.cancelledBeforehand) cancellation->cancel();
        // Cancels inside the first driver call, which still returns normally. That member
        // therefore counts as moved, and the cancel has to be noticed before the next one: msg is
        // recorded, business never is.
        f.driver->onCall = [&](const std::string&) { cancellation->cancel(); };
        std::set<std::string> preverified;
        // Vouching for every member by its full path leaves out the size check, so the cancel has
        // to be noticed elsewhere in the run.
        if (!c.sizesChecked)
            for (const auto& folder : c.folders) preverified.insert(f.member(folder));
        std::optional<CancellationError> ended;
        try {
            f.service().migrate(f.account, c.mode, kRoot, "WeChat", preverified, {});
        } catch (const CancellationError& cancel) {
            ended = cancel;
        } catch (const Error& other) {
            ADD_FAILURE() << "ended as a failure, not as the cancel: " << other.description();
        }
        // Stops the test here if no cancel arrived, because the checks below read the stored
        // error.
        ASSERT_TRUE(ended) << "the run went on after the cancel";
        std::vector<std::string> calls;
        for (const auto& folder : c.moved) calls.push_back("migrate " + f.member(folder));
        EXPECT_EQ(f.driver->calls, calls) << "no member starts after the cancel";
        // An empty reason is expected when no member moved; otherwise the message has to name both
        // sides.
        if (c.reasonArguments.empty()) {
            EXPECT_EQ(CancellationError::reason(*ended), "") << "nothing moved: a plain cancel";
        } else {
            EXPECT_EQ(ended->sourceText(), partway) << "a cancel that says nothing of the member it left moved";
            EXPECT_EQ(ended->arguments(), c.reasonArguments);
        }
    }
}
