// What the WeChat account service tells before anything moves: whether a
// folder is an account, what of it the journal manages, how large it and its
// member groups are, and which folders a migration in each mode would move.
#include "tests/data/wechat/WeChatAccountFixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Service = WeChatAccountMigrationService;
using State = Service::State;
using Mode = Service::Mode;
using Failure = Service::Failure;

namespace {

class WeChatAccountQueries : public ::testing::Test, protected WeChatAccountFixture {};

// The failure case a call throws, or none.
std::optional<Failure::Case> failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure.failureCase();
    }
    return std::nullopt;
}

}  // namespace

TEST_F(WeChatAccountQueries, FoldersThatAreNoAccountsAreRefusedBeforeAnythingIsRead) {
    makeAccount({"msg"});
    ASSERT_EQ(shell("mkdir -p '" + files + "/all_users' '" + files + "/config' '" + files + "/resource' '" + dir.path() +
                    "/elsewhere/wxid_b' && ln -s '" + account + "' '" + files + "/wxid_link' && ln -s '" + dir.path() +
                    "/elsewhere/wxid_b' '" + files + "/wxid_b'"),
              0);
    ASSERT_EQ(shell("touch '" + files + "/wxid_file'"), 0);
    for (const std::string path : {files + "/all_users", files + "/config", files + "/resource", member("msg"),
                                   files + "/wxid_link", files + "/wxid_b", files + "/wxid_file"}) {
        EXPECT_EQ(failureOf([&] { service().measure(path); }), Failure::Case::invalidAccount) << path;
        EXPECT_EQ(failureOf([&] { service().migrate(path, Mode::whole, "/Volumes/External", "WeChat", {}, {}); }),
                  Failure::Case::invalidAccount)
            << path;
    }
    for (const std::string path : {files + "/all_users", files + "/config", files + "/resource", member("msg")})
        EXPECT_EQ(failureOf([&] { service().state(path); }), Failure::Case::invalidAccount) << path;
    // An account folder that is not there: the system's error for its path.
    try {
        service().measure(files + "/wxid_gone");
        ADD_FAILURE() << "a missing account was measured";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
    EXPECT_TRUE(driver->calls.empty());
}

TEST_F(WeChatAccountQueries, TheStateFollowsWhatTheJournalManagesOfTheAccount) {
    struct Case {
        const char* what;
        std::function<void(ContainerMountStore::Document&)> journal;
        State expected;
    };
    const std::vector<Case> cases = {
        {"nothing", [](auto&) {}, State::local},
        {"the whole account on its volume", [&](auto& d) { d.mounts.push_back(memberMount(account, volumeX)); },
         State::whole},
        {"msg on its volume", [&](auto& d) { d.mounts.push_back(memberMount(member("msg"), volumeX)); }, State::split},
        {"a pending cleanup at msg",
         [&](auto& d) {
             ContainerCleanupRecord cleanup;
             cleanup.id = opB;
             cleanup.localPath = member("msg");
             d.cleanups.push_back(cleanup);
         },
         State::split},
        {"msg/video on its volume",
         [&](auto& d) { d.mounts.push_back(memberMount(member("msg/video"), volumeX)); }, State::filesAndVideos},
        {"business and msg/file on volumes at once",
         [&](auto& d) {
             d.mounts.push_back(memberMount(member("business"), volumeX));
             d.mounts.push_back(memberMount(member("msg/file"), volumeY));
         },
         State::mixed},
        {"a live transfer of msg/file", [&](auto& d) { d.transfers.push_back(mountMigration(member("msg/file"))); },
         State::filesAndVideos},
        {"only a rolled-back transfer of msg/file",
         [&](auto& d) { d.transfers.push_back(rolledBackMigration(member("msg/file"), opA)); }, State::local},
        {"another account's msg", [&](auto& d) { d.mounts.push_back(memberMount(files + "/wxid_z/msg", volumeX)); },
         State::local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeJournal(c.journal);
        EXPECT_EQ(service().state(account), c.expected);
        EXPECT_EQ(service(false).state(account), c.expected) << "the switch plays no part";
    }
}

TEST_F(WeChatAccountQueries, AJournalThatBreaksItsRulesIsAnErrorNotAState) {
    writeJournal([&](auto& d) {
        d.mounts.push_back(memberMount(account, volumeX));
        d.mounts.push_back(memberMount(member("msg"), volumeY));  // nested volumes never validate
    });
    EXPECT_THROW(service().state(account), ContainerMountStoreError);
    writeFile(journal, "not a property list", 0600);
    EXPECT_ANY_THROW(service().state(account));
    // The planning reads the disk alone then.
    makeAccount({"msg/video"});
    EXPECT_EQ(service().plannedMembers(account, Mode::filesAndVideos), std::vector<std::string>{member("msg/video")});
}

TEST_F(WeChatAccountQueries, PlannedMembersFollowTheModeTheDiskAndTheJournal) {
    makeAccount({"msg/video"});
    EXPECT_EQ(service().plannedMembers(account, Mode::whole), std::vector<std::string>{account});
    EXPECT_EQ(service().plannedMembers(account, Mode::split),
              (std::vector<std::string>{member("msg"), member("business")}))
        << "both media members, whether they exist or not";
    EXPECT_EQ(service().plannedMembers(account, Mode::filesAndVideos), std::vector<std::string>{member("msg/video")});

    struct Case {
        const char* what;
        std::function<void(ContainerMountStore::Document&)> journal;
        bool keepsFile;
    };
    const std::vector<Case> cases = {
        {"a live transfer names the missing msg/file",
         [&](auto& d) { d.transfers.push_back(mountMigration(member("msg/file"))); }, true},
        {"a volume is recorded at it", [&](auto& d) { d.mounts.push_back(memberMount(member("msg/file"), volumeX)); },
         true},
        {"its only transfer was rolled back",
         [&](auto& d) { d.transfers.push_back(rolledBackMigration(member("msg/file"), opA)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeJournal(c.journal);
        std::vector<std::string> expected{member("msg/video")};
        if (c.keepsFile) expected.insert(expected.begin(), member("msg/file"));
        EXPECT_EQ(service().plannedMembers(account, Mode::filesAndVideos), expected);
    }
    // A link in a member's place is no member.
    ASSERT_EQ(shell("rm -rf '" + member("msg/video") + "' && ln -s /tmp '" + member("msg/video") + "'"), 0);
    writeJournal([](auto&) {});
    EXPECT_TRUE(service().plannedMembers(account, Mode::filesAndVideos).empty());
}

TEST_F(WeChatAccountQueries, MeasuringGivesTheAccountAndEachGroupFromOneWalk) {
    makeAccount({"msg/file", "msg/video", "business"}, 1000);
    writeFile(member("msg") + "/attach.dat", std::string(300, 'a'));
    const Service::Sizing sizing = service().measure(account);
    EXPECT_EQ(sizing.total.bytes, 5000 + 3 * 1000 + 300);
    EXPECT_EQ(sizing.media.bytes, 3 * 1000 + 300);
    EXPECT_EQ(sizing.filesAndVideos.bytes, 2 * 1000);
    EXPECT_EQ(sizing.filesAndVideosCount, 2);
    EXPECT_TRUE(sizing.total.readIssues.empty() && sizing.media.readIssues.empty() &&
                sizing.filesAndVideos.readIssues.empty());
}

TEST_F(WeChatAccountQueries, AMissingOrLinkedMemberIsMeasuredApartFromTheAccount) {
    makeAccount({"business"}, 1000);
    // msg is missing: one read issue for it, business still counted.
    Service::Sizing sizing = service().measure(account);
    ASSERT_EQ(sizing.media.readIssues.size(), 1u);
    EXPECT_EQ(sizing.media.readIssues.front().url(), member("msg"));
    EXPECT_EQ(sizing.media.bytes, 1000);
    EXPECT_EQ(sizing.filesAndVideosCount, 0);

    // business a link to a folder elsewhere: measured on its own, and the
    // walk of the account never counts what the link leads to.
    ASSERT_EQ(shell("mkdir -p '" + member("msg") + "' '" + dir.path() + "/outside' && rm -rf '" + member("business") +
                    "' && ln -s '" + dir.path() + "/outside' '" + member("business") + "'"),
              0);
    writeFile(dir / "outside/big.bin", std::string(7000, 'o'));
    sizing = service().measure(account);
    EXPECT_TRUE(sizing.media.readIssues.empty());
    EXPECT_EQ(sizing.media.bytes, 0) << "a link measures nothing";
    EXPECT_EQ(sizing.total.bytes, 5000);
}
