/*
 * Checks how WeChat account folders are recognised and how an account divides into members that
 * can move separately. The media group holds msg and business, and filesAndVideos holds msg/file
 * and msg/video. Tests on fixed paths cover what the spelling of a path decides, while tests in a
 * temporary home build folders, links and a plain file, because recognising a member also depends
 * on what stands at its place.
 */
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using Group = PartialWeChatMigrationPolicy::SplitGroup;
using Match = PartialWeChatMigrationPolicy::MemberMatch;

namespace {

// The tests using these fixed paths create nothing on disk, so their expectations must not depend
// on this folder existing.
const std::string kHome = "/Users/u";
const std::string kFiles = "/Users/u/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";

}  // namespace

TEST(PartialWeChatMigrationPolicy, AccountsAreTheNonSharedFoldersOfXwechatFiles) {
    // No identifier is passed, so this also checks that the default is the com.tencent.xinWeChat
    // in kFiles.
    const PartialWeChatMigrationPolicy policy(kHome);
    // An account is exactly one component below xwechat_files once the path is normalised, so
    // x/../wxid_a qualifies and wxid_a/msg does not. config, all_users and resource sit at that
    // depth but are shared. The last two rows have the right ending under another container and
    // another home.
    struct Case {
        std::string path;
        bool isAccount;
    } cases[] = {
        {kFiles + "/wxid_a", true},
        {kFiles + "/wxid_a/", true},
        {kFiles + "/x/../wxid_a", true},
        {kFiles + "/config", false},
        {kFiles + "/all_users", false},
        {kFiles + "/resource", false},
        {kFiles, false},
        {kFiles + "/wxid_a/msg", false},
        {"/Users/u/Library/Containers/com.other/Data/Documents/xwechat_files/wxid_a", false},
        {"/Users/v/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(policy.isAccount(c.path), c.isAccount) << c.path;
}

TEST(PartialWeChatMigrationPolicy, AnIdentifierThatIsNoSingleComponentHasNoAccounts) {
    for (const std::string identifier : {"", ".", "..", "com.tencent.xinWeChat/../x", "a/b"}) {
        const PartialWeChatMigrationPolicy policy(kHome, identifier);
        // The path repeats the identifier as given. With "com.tencent.xinWeChat/../x" it
        // normalises to Containers/x, which looks like an ordinary container, so the refusal has
        // to look at the identifier and not at the joined path.
        const std::string base = "/Users/u/Library/Containers/" + identifier + "/Data/Documents/xwechat_files";
        EXPECT_FALSE(policy.isAccount(base + "/wxid_a")) << "identifier \"" << identifier << "\"";
        EXPECT_FALSE(policy.memberMatch(base + "/wxid_a/msg")) << "identifier \"" << identifier << "\"";
    }
    // ".." would otherwise turn xwechat_files of Containers' own parent into accounts.
    EXPECT_FALSE(PartialWeChatMigrationPolicy(kHome, "..").isAccount(
        "/Users/u/Library/Data/Documents/xwechat_files/wxid_a"));
}

TEST(PartialWeChatMigrationPolicy, MemberRecognitionFollowsWhatStandsOnDisk) {
    test::TempDir home;
    const PartialWeChatMigrationPolicy policy(home.path());
    const std::string files = home.path() + "/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";
    const std::string account = files + "/wxid_a";
    // The link's target is missing on purpose: a check that followed it would find nothing and
    // take the member for absent, which counts as a match.
    ASSERT_EQ(test::shell("mkdir -p '" + account + "/msg/file' '" + files + "/wxid_b/msg' '" + files +
                          "/wxid_c/msg' && ln -s /nowhere '" + files + "/wxid_b/msg/file' && touch '" + files +
                          "/wxid_c/msg/video'"),
              0);
    // An absent member or a real folder matches, and a link or plain file in its place does not.
    // The label has to be the whole path below the account, so business/msg fails although both
    // names occur in the media group.
    struct Case {
        std::string path;
        std::optional<Match> match;
    } cases[] = {
        {account + "/msg", Match{account, Group::media, "msg"}},
        {account + "/business", Match{account, Group::media, "business"}},  // absent: still a member
        {account + "/msg/file", Match{account, Group::filesAndVideos, "msg/file"}},    // a real folder
        {account + "/msg/video", Match{account, Group::filesAndVideos, "msg/video"}},  // absent
        {files + "/wxid_b/msg/file", std::nullopt},                                    // a link
        {files + "/wxid_c/msg/video", std::nullopt},                                   // a file
        {account + "/msg/video/x", std::nullopt},
        {account + "/business/msg", std::nullopt},
        {account + "/msg/attach", std::nullopt},
        {files + "/config/msg", std::nullopt},
        {files + "/msg", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(policy.memberMatch(c.path), c.match) << c.path;
}

TEST(PartialWeChatMigrationPolicy, MembersInGroupOrderAndOnlyRealFoldersExist) {
    test::TempDir home;
    const PartialWeChatMigrationPolicy policy(home.path());
    const std::string account =
        home.path() + "/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_a";
    // msg/video leads to a real folder outside the account, so a check that followed the link
    // would wrongly report it as existing.
    ASSERT_EQ(test::shell("mkdir -p '" + account + "/msg/file' '" + home.path() + "/external/video' && ln -s '" +
                          home.path() + "/external/video' '" + account + "/msg/video'"),
              0);
    // business was never created and is still listed, and the slash after the account does not
    // reach the results.
    EXPECT_EQ(policy.members(account + "/", Group::media),
              (std::vector<std::string>{account + "/msg", account + "/business"}));
    EXPECT_EQ(policy.members(account, Group::filesAndVideos),
              (std::vector<std::string>{account + "/msg/file", account + "/msg/video"}));
    EXPECT_EQ(policy.existingDirectoryMembers(account, Group::filesAndVideos),
              (std::vector<std::string>{account + "/msg/file"}))
        << "a member already linked away is no folder of the account";
    // msg is real because mkdir -p made it on the way to msg/file.
    EXPECT_EQ(policy.existingDirectoryMembers(account, Group::media), (std::vector<std::string>{account + "/msg"}));
}

TEST(PartialWeChatMigrationPolicy, MemberLabelsAndGroupNames) {
    // The two-part label is for members inside an account, and other paths fall back to their last
    // component: msg/file under Documents is just "file".
    struct Case {
        std::string path, label;
    } cases[] = {
        {kFiles + "/wxid_a/msg/file", "msg/file"},
        {kFiles + "/wxid_a/msg/video/", "msg/video"},
        {kFiles + "/wxid_a/msg", "msg"},
        {kFiles + "/wxid_a/business", "business"},
        {"/Users/u/Documents/msg/file", "file"},
        {kFiles + "/wxid_a/msg/attach", "attach"},
    };
    for (const auto& c : cases) EXPECT_EQ(PartialWeChatMigrationPolicy::displayMemberLabel(c.path), c.label) << c.path;
    for (Group group : PartialWeChatMigrationPolicy::allGroups)
        EXPECT_EQ(PartialWeChatMigrationPolicy::groupFromRawValue(PartialWeChatMigrationPolicy::rawValue(group)), group);
    // The round trip above would pass with any distinct names, so one name is pinned literally.
    EXPECT_EQ(PartialWeChatMigrationPolicy::rawValue(Group::filesAndVideos), "filesAndVideos");
    EXPECT_FALSE(PartialWeChatMigrationPolicy::groupFromRawValue("Media"));
}
