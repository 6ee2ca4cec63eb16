/*
 * Checks which folders below a home folder may be moved, which may list children, and which belong
 * to a structure that has to stay. Table rows pair a path relative to a temporary home with the
 * complete Decision expected, and a shared loop evaluates them under one policy setting. The
 * container table needs nothing on disk, while the split-setting and link tests first build
 * folders and links with the shell, since there the answer also depends on what stands at the
 * path. A policy takes the home folder, the switch for splitting WeChat accounts and, optionally,
 * a WeChat identifier.
 */
#include "data/policy/DataPathPolicy.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using Role = DataPathPolicy::Role;
using Reason = DataPathPolicy::Reason;
using Decision = DataPathPolicy::Decision;

namespace {

// These two reasons cover the frozen places in the tables below. Decisions that allow the move
// carry no reason.
constexpr auto kSystem = Reason::systemManagedStructure;
constexpr auto kWeChat = Reason::weChatCompatibility;

// The arguments follow the order of Decision's fields. A false canMigrate with a true children is
// a folder that has to stay but whose contents may still be listed.
Decision decision(Role role, std::optional<Reason> reason, bool canMigrate, bool children, bool partial = false) {
    return {role, reason, canMigrate, children, partial};
}

// Spells a decision for failure messages, for example "systemDirectory/systemManagedStructure
// frozen children". A missing reason becomes "-".
std::string describe(const Decision& d) {
    return std::string(DataPathPolicy::rawValue(d.role)) + "/" + (d.reason ? DataPathPolicy::rawValue(*d.reason) : "-") +
           (d.canMigrate ? " movable" : " frozen") + (d.mayDiscoverChildren ? " children" : "") +
           (d.partialSubdirectory ? " partial" : "");
}

struct Case {
    std::string relative;  // below the home folder
    Decision expected;
};

// A mismatch does not end the loop, so one run shows all wrong rows of a table. The setting text
// tells apart runs of the same or a similar table under different policies.
void expectAll(const DataPathPolicy& policy, const std::string& home, const std::vector<Case>& cases,
               const char* setting) {
    for (const auto& c : cases) {
        const Decision actual = policy.evaluate(home + "/" + c.relative);
        EXPECT_EQ(actual, c.expected) << setting << ": ~/" << c.relative << " gave " << describe(actual)
                                      << ", expected " << describe(c.expected);
    }
}

}  // namespace

TEST(DataPathPolicy, ContainerAndGroupContainerStructure) {
    test::TempDir home;
    // None of these paths is created in the temporary home, so the role has to come from the
    // path's components. Frozen structure and movable content change with depth:
    // Data/Library/Caches must stay but lists children, while the com.example.app folder inside it
    // can move. In a group container, Library/Caches is already movable content.
    // Library/Containers2 guards against matching on a mere text prefix, and the second row
    // against a trailing slash changing the role.
    const std::vector<Case> cases = {
        {"Library/Containers/com.example.app", decision(Role::ordinaryContainerRoot, kSystem, false, true)},
        {"Library/Containers/com.example.app/", decision(Role::ordinaryContainerRoot, kSystem, false, true)},
        {"Library/Containers/com.example.app/Data", decision(Role::containerDataRoot, kSystem, false, true)},
        {"Library/Containers/com.example.app/Data/Library/Caches", decision(Role::systemDirectory, kSystem, false, true)},
        {"Library/Containers/com.example.app/Data/Library/Saved Application State",
         decision(Role::systemDirectory, kSystem, false, true)},
        {"Library/Containers/com.example.app/Data/tmp", decision(Role::systemDirectory, kSystem, false, true)},
        {"Library/Containers/com.example.app/Data/Library/Caches/com.example.app",
         decision(Role::businessData, std::nullopt, true, false)},
        {"Library/Containers/com.example.app/Data/Library/Fonts", decision(Role::businessData, std::nullopt, true, false)},
        {"Library/Containers/com.example.app/.com.apple.containermanagerd.metadata.plist",
         decision(Role::systemDirectory, kSystem, false, false)},
        {"Library/Group Containers/group.example", decision(Role::groupContainerRoot, kSystem, false, true)},
        {"Library/Group Containers/group.example/Library/Caches", decision(Role::businessData, std::nullopt, true, false)},
        {"Library/Group Containers", decision(Role::unrelated, std::nullopt, true, false)},
        {"Library/Containers", decision(Role::unrelated, std::nullopt, true, false)},
        {"Library/Containers2/com.example.app", decision(Role::unrelated, std::nullopt, true, false)},
        {"Documents", decision(Role::unrelated, std::nullopt, true, false)},
        {"Library/Application Support/Example", decision(Role::unrelated, std::nullopt, true, false)},
    };
    expectAll(DataPathPolicy(home.path(), false), home.path(), cases, "ordinary");
    // The split setting concerns WeChat accounts, so the same table has to hold with it on.
    expectAll(DataPathPolicy(home.path(), true), home.path(), cases, "ordinary, partial on");
}

TEST(DataPathPolicy, WeChatContainerBySplitSetting) {
    test::TempDir home;
    // Both prefixes end in a slash so that the table rows can append names directly. The substr in
    // the tables drops it again to name xwechat_files itself.
    const std::string data = "Library/Containers/com.tencent.xinWeChat/Data/";
    const std::string files = data + "Documents/xwechat_files/";
    // msg/file stands as a real folder, msg/video of the second account is a
    // link to an old external copy.
    ASSERT_EQ(test::shell("cd '" + home.path() + "' && mkdir -p '" + files + "wxid_a/msg/file' '" + files +
                          "wxid_b/msg' ext && ln -s \"$PWD/ext\" '" + files + "wxid_b/msg/video'"),
              0);
    // Without splitting, an account moves as a whole: wxid_a is movable and lists no children,
    // while msg inside it is frozen. In Application Support the folder named after WeChat's
    // identifier is movable and its neighbour is not.
    const std::vector<Case> off = {
        {data + "Documents", decision(Role::systemDirectory, kSystem, false, true)},
        {files.substr(0, files.size() - 1), decision(Role::weChatCompatibilityDirectory, kWeChat, false, true)},
        {files + "wxid_a", decision(Role::businessData, std::nullopt, true, false)},
        {files + "config", decision(Role::businessData, std::nullopt, true, false)},
        {files + "wxid_a/msg", decision(Role::weChatCompatibilityDirectory, kWeChat, false, false)},
        {files + "wxid_a/msg/file", decision(Role::weChatCompatibilityDirectory, kWeChat, false, false)},
        {data + "Library/Application Support/com.tencent.xinWeChat", decision(Role::businessData, std::nullopt, true, false)},
        {data + "Library/Application Support/other", decision(Role::weChatCompatibilityDirectory, kWeChat, false, false)},
        {data + "Downloads", decision(Role::weChatCompatibilityDirectory, kWeChat, false, true)},
    };
    // With splitting on, an account stays movable and also lists children, and its members msg,
    // business, msg/file and msg/video become movable with the partial mark. config and all_users
    // are shared folders, so they list no children. A member may be absent: msg/video of wxid_a
    // was never created and still counts, whereas the link at the same place in wxid_b is frozen.
    // msg/attach and the folder below msg/file are no members and stay frozen.
    const std::vector<Case> on = {
        {data + "Documents", decision(Role::systemDirectory, kSystem, false, true)},
        {files.substr(0, files.size() - 1), decision(Role::weChatCompatibilityDirectory, kWeChat, false, true)},
        {files + "wxid_a", decision(Role::businessData, std::nullopt, true, true)},
        {files + "config", decision(Role::businessData, std::nullopt, true, false)},
        {files + "all_users", decision(Role::businessData, std::nullopt, true, false)},
        {files + "wxid_a/msg", decision(Role::businessData, std::nullopt, true, false, true)},
        {files + "wxid_a/business", decision(Role::businessData, std::nullopt, true, false, true)},
        {files + "wxid_a/msg/file", decision(Role::businessData, std::nullopt, true, false, true)},
        {files + "wxid_a/msg/video", decision(Role::businessData, std::nullopt, true, false, true)},
        {files + "wxid_a/msg/attach", decision(Role::weChatCompatibilityDirectory, kWeChat, false, false)},
        {files + "wxid_a/msg/file/2024-01", decision(Role::weChatCompatibilityDirectory, kWeChat, false, false)},
        {files + "wxid_b/msg/video", decision(Role::weChatCompatibilityDirectory, kWeChat, false, false)},
        {data + "Library/Application Support/com.tencent.xinWeChat", decision(Role::businessData, std::nullopt, true, false)},
    };
    expectAll(DataPathPolicy(home.path(), false), home.path(), off, "partial off");
    // Both policies look at the same folders on disk, so the differences between the two tables
    // come from the setting alone.
    expectAll(DataPathPolicy(home.path(), true), home.path(), on, "partial on");
}

TEST(DataPathPolicy, ASecondWeChatIdentifierKeepsTheRulesButNeverSplits) {
    test::TempDir home;
    // The user's WeChat is another build; the usual identifier still gets
    // WeChat's freezing rules, never the split.
    const DataPathPolicy policy(home.path(), true, "com.tencent.xinWeChat.beta");
    const std::string files = "Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/";
    const std::string own = "Library/Containers/com.tencent.xinWeChat.beta/Data/Documents/xwechat_files/";
    // Splitting is on for both prefixes, yet the usual identifier gets the same answers as with
    // partial off. Nothing exists on disk here, so the msg folder of the own identifier counts as
    // a member while absent.
    expectAll(policy, home.path(),
              {
                  {files + "wxid_a", decision(Role::businessData, std::nullopt, true, false)},
                  {files + "wxid_a/msg", decision(Role::weChatCompatibilityDirectory, kWeChat, false, false)},
                  {own + "wxid_a", decision(Role::businessData, std::nullopt, true, true)},
                  {own + "wxid_a/msg", decision(Role::businessData, std::nullopt, true, false, true)},
              },
              "own identifier differs");
}

TEST(DataPathPolicy, ALinkIsJudgedByWhereItLeadsAndNeverListsChildren) {
    test::TempDir home;
    // x leads to the frozen Caches folder and y to a movable folder inside it, so the two links
    // tell a refused target from an allowed one. linkedHome has a relative target and leads to the
    // folder real beside it.
    const std::string caches = home.path() + "/Library/Containers/com.example.app/Data/Library/Caches";
    ASSERT_EQ(test::shell("mkdir -p '" + caches + "/own' '" + home.path() + "/Documents' '" + home.path() +
                          "/real/Library/Containers/com.example.app/Data/Library/Caches' && ln -s '" + caches + "' '" +
                          home.path() + "/Documents/x' && ln -s '" + caches + "/own' '" + home.path() +
                          "/Documents/y' && ln -s real '" + home.path() + "/linkedHome'"),
              0);
    const DataPathPolicy policy(home.path(), false);
    // Asked for directly, such a Caches folder lists children, as the container table shows.
    // Through the link it keeps the role and the reason but loses the children.
    EXPECT_EQ(policy.evaluate(home.path() + "/Documents/x"), decision(Role::systemDirectory, kSystem, false, false))
        << "the literal path is unrelated, the link leads into the container's structure";
    EXPECT_EQ(policy.evaluate(home.path() + "/Documents/x/"), decision(Role::systemDirectory, kSystem, false, false))
        << "a trailing slash still names the link";
    // The literal path alone would give unrelated, as Documents does in the container table, so
    // businessData shows that the target was used.
    EXPECT_EQ(policy.evaluate(home.path() + "/Documents/y"), decision(Role::businessData, std::nullopt, true, false))
        << "an unrelated literal path takes the resolved role when both allow the move";
    // sub was never created and the link is in the middle of the path, so resolving has to work
    // for a path that ends in a missing name.
    EXPECT_EQ(policy.evaluate(home.path() + "/Documents/y/sub"), decision(Role::businessData, std::nullopt, true, false));
    // A home folder reached through a link classifies the same places.
    const DataPathPolicy linked(home.path() + "/linkedHome", false);
    // The policy was given the linked spelling of the home and the query uses the real one, so
    // they match only once the link is resolved. The children flag stays, since the queried path
    // does not itself end in a link.
    EXPECT_EQ(linked.evaluate(home.path() + "/real/Library/Containers/com.example.app/Data/Library/Caches"),
              decision(Role::systemDirectory, kSystem, false, true));
}

TEST(DataPathPolicy, NamesAndReasonTexts) {
    // The names are written out instead of being taken from the enum, so a changed raw value fails
    // here even if it still converts both ways.
    for (const char* name : {"ordinaryContainerRoot", "containerDataRoot", "systemDirectory", "groupContainerRoot",
                             "weChatCompatibilityDirectory", "businessData", "unrelated"})
        EXPECT_EQ(DataPathPolicy::rawValue(*DataPathPolicy::roleFromRawValue(name)), std::string(name));
    for (const char* name :
         {"systemManagedStructure", "weChatCompatibility", "runtimeConflict", "readFailure", "retainedOriginal"})
        EXPECT_EQ(DataPathPolicy::rawValue(*DataPathPolicy::reasonFromRawValue(name)), std::string(name));
    // The lookup is case-sensitive, and a name it does not know gives no value instead of a
    // default role.
    EXPECT_FALSE(DataPathPolicy::roleFromRawValue("BusinessData"));
    EXPECT_FALSE(DataPathPolicy::reasonFromRawValue(""));
    EXPECT_FALSE(DataPathPolicy::localizedDescription(Reason::retainedOriginal).empty());
}
