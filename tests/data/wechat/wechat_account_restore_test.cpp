// Restoring a split WeChat account, seen through the driver calls it makes:
// the group chosen from the state (or from rolled-back leftovers), the
// leftovers finished first, each member's unfinished transfer cancelled or
// finished before its volume comes back, and the messages in arrival order.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/TaskContext.hpp"
#include "tests/data/wechat/WeChatAccountFixture.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;
using Service = WeChatAccountMigrationService;
using Failure = Service::Failure;
using Phase = DataTransferRecord::Phase;
using Document = ContainerMountStore::Document;

namespace {

class WeChatAccountRestore : public ::testing::Test, protected WeChatAccountFixture {
protected:
    void SetUp() override { makeAccount({"msg", "business", "msg/file", "msg/video"}); }
    std::vector<std::string> restore() { return service(false).restoreSplit(account, {}); }
};

}  // namespace

TEST_F(WeChatAccountRestore, ASplitAccountComesBackMemberByMemberWhateverTheSwitch) {
    writeJournal([&](Document& d) {
        d.mounts.push_back(memberMount(member("msg"), volumeX));
        d.mounts.push_back(memberMount(member("business"), volumeY));
    });
    driver->warnings[member("business")] = "business volume kept";
    EXPECT_EQ(restore(), std::vector<std::string>{"business volume kept"});
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"restore " + member("msg"), "restore " + member("business")}));
    EXPECT_EQ(driver->estimates, (std::vector<int64_t>{0, 0})) << "neither folder is a mounted volume here";
}

TEST_F(WeChatAccountRestore, AMemberWithoutARecordIsDoneAndAnAccountWithoutAnyGivesNothing) {
    writeJournal([&](Document& d) { d.mounts.push_back(memberMount(member("msg/video"), volumeX)); });
    EXPECT_TRUE(restore().empty());
    EXPECT_EQ(driver->calls, std::vector<std::string>{"restore " + member("msg/video")});
}

TEST_F(WeChatAccountRestore, TheGroupOfALocalAccountIsTheOneWithLeftovers) {
    struct Case {
        const char* what;
        std::vector<DataTransferRecord> transfers;
        std::optional<std::vector<std::string>> calls;  // none: restoreFirst, no call
    };
    const std::vector<Case> cases = {
        {"a rolled-back msg/video", {rolledBackMigration(member("msg/video"), opA)},
         std::vector<std::string>{std::string("resume ") + opA}},
        {"a rolled-back business", {rolledBackMigration(member("business"), opA)},
         std::vector<std::string>{std::string("resume ") + opA}},
        {"leftovers in both groups",
         {rolledBackMigration(member("business"), opA), rolledBackMigration(member("msg/file"), opB)}, std::nullopt},
        {"no leftovers", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeJournal([&](Document& d) { d.transfers = c.transfers; });
        driver->calls.clear();
        if (!c.calls) {
            try {
                restore();
                ADD_FAILURE() << "restored";
            } catch (const Failure& failure) {
                EXPECT_EQ(failure.failureCase(), Failure::Case::restoreFirst);
            }
            EXPECT_TRUE(driver->calls.empty());
        } else {
            EXPECT_NO_THROW(restore());
            EXPECT_EQ(driver->calls, *c.calls);
        }
    }
}

TEST_F(WeChatAccountRestore, AWholeOrMixedAccountIsNoSplitToRestore) {
    for (const auto& fill : std::vector<std::function<void(Document&)>>{
             [&](Document& d) { d.mounts.push_back(memberMount(account, volumeX)); },
             [&](Document& d) {
                 d.mounts.push_back(memberMount(member("business"), volumeX));
                 d.mounts.push_back(memberMount(member("msg/file"), volumeY));
             }}) {
        writeJournal(fill);
        try {
            restore();
            ADD_FAILURE() << "restored";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.failureCase(), Failure::Case::restoreFirst);
        }
        EXPECT_TRUE(driver->calls.empty());
    }
}

TEST_F(WeChatAccountRestore, AnUnfinishedTransferOfAMemberIsEndedBeforeItsVolumeComesBack) {
    // msg's migration never got past its preparation; business's restore
    // switched and waits for its cleanup while its volume record remains.
    DataTransferRecord preparing = mountMigration(member("msg"), opA);
    DataTransferRecord switched = mountMigration(member("business"), opB);
    switched.direction = DataTransferRecord::Direction::restore;
    switched.createdVolumeUUID.reset();
    switched.sourceIdentity = identity(300, volumeY);
    switched.destinationIdentity = identity(400);
    switched.baseline = snapshotBytes();
    switched.phase = Phase::awaitingUserVerification;
    writeJournal([&](Document& d) {
        d.transfers = {preparing, switched};
        d.mounts.push_back(memberMount(member("business"), volumeY));
    });
    ASSERT_NO_THROW(store.transfers()) << "the journal fixture is valid";
    driver->warnings[opB] = "kept until verified";
    EXPECT_EQ(restore(), std::vector<std::string>{"kept until verified"});
    EXPECT_EQ(driver->calls, (std::vector<std::string>{std::string("cancel ") + opA, std::string("resume ") + opB,
                                                       "restore " + member("business")}));
}

TEST_F(WeChatAccountRestore, AVerifiedTransferIsFinishedNotCancelled) {
    DataTransferRecord verified = mountMigration(member("msg"), opA);
    verified.phase = Phase::verified;
    verified.destinationIdentity = identity(300, volumeX);
    verified.baseline = snapshotBytes();
    writeJournal([&](Document& d) { d.transfers = {verified}; });
    ASSERT_NO_THROW(store.transfers()) << "the journal fixture is valid";
    restore();
    EXPECT_EQ(driver->calls, std::vector<std::string>{std::string("resume ") + opA});
}

TEST_F(WeChatAccountRestore, ProgressIsDividedOverLeftoversAndMembersOnce) {
    writeJournal([&](Document& d) { d.transfers = {rolledBackMigration(member("msg/video"), opA)}; });
    auto progress = std::make_shared<DataTransferProgress>();
    TaskBinding<std::shared_ptr<DataTransferProgress>> bound(&TaskContext::progress, progress);
    std::vector<std::string> shown;
    driver->onCall = [&](const std::string&) { shown.push_back(progress->snapshot().directoryPath); };
    restore();
    // msg/video is both a leftover's folder and a member: one unit.
    EXPECT_EQ(progress->snapshot().unitCount, 2);
    EXPECT_EQ(shown, std::vector<std::string>{member("msg/video")});
}

TEST_F(WeChatAccountRestore, ACancelledJobKeepsWhatWasRestoredAndReturnsNothing) {
    writeJournal([&](Document& d) {
        d.mounts.push_back(memberMount(member("msg"), volumeX));
        d.mounts.push_back(memberMount(member("business"), volumeY));
    });
    driver->warnings[member("msg")] = "msg kept";
    TaskBinding<std::shared_ptr<TaskCancellation>> bound(&TaskContext::cancellation, TaskCancellation::make());
    driver->onCall = [&](const std::string&) { TaskContext::current().cancellation->cancel(); };
    EXPECT_THROW(restore(), CancellationError);
    EXPECT_EQ(driver->calls, std::vector<std::string>{"restore " + member("msg")});
}
