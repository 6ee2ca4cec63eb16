// The account rows of the data-folder list: the member folders a scan lists
// of each WeChat account become the members of one row for the account, with
// the status, flags and expected member count computed from them.
#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"
#include "tests/data/wechat/WeChatAccountFixture.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;
using Service = WeChatAccountMigrationService;
using Group = PartialWeChatMigrationPolicy::SplitGroup;

namespace {

const char* kMediaText = "微信账号 · 拆分迁移（msg + business）";
const char* kFilesText = "微信账号 · 拆分迁移（msg/file + msg/video）";

class WeChatAccountRows : public ::testing::Test, protected WeChatAccountFixture {
protected:
    DataDirItem item(const std::string& path, const std::string& status = DataDirStatus::local,
                     bool migratable = true) const {
        DataDirItem i;
        i.name = path.substr(path.rfind('/') + 1);
        i.path = path;
        i.type = DataDirType::containers;
        i.status = status;
        i.isMigratable = migratable;
        return i;
    }
    DataDirItem accountItem() const { return item(account); }
    DataDirItem other() const { return item(home + "/Library/Application Support/Other"); }
    std::vector<DataDirItem> group(const std::vector<DataDirItem>& items, bool splitMode,
                                   std::optional<Group> preferred = std::nullopt) const {
        return Service::groupedItems(items, home, splitMode, preferred, "com.tencent.xinWeChat");
    }
    static std::vector<std::string> paths(const std::vector<DataDirItem>& items) {
        std::vector<std::string> result;
        for (const auto& i : items) result.push_back(i.path);
        return result;
    }
};

}  // namespace

TEST_F(WeChatAccountRows, ItemsThatAreNoMembersPassThroughInOrder) {
    const std::vector<DataDirItem> items{other(), accountItem(), item(files + "/all_users")};
    EXPECT_EQ(group(items, true), items);
    EXPECT_EQ(group(items, false), items);
}

TEST_F(WeChatAccountRows, APlainLocalAccountReadyToSplitBecomesOneRow) {
    const auto rows = group({other(), accountItem(), item(member("msg")), item(member("business"))}, true);
    ASSERT_EQ(paths(rows), (std::vector<std::string>{other().path, account}));
    const DataDirItem& row = rows[1];
    EXPECT_EQ(row.status, DataDirStatus::local);
    EXPECT_TRUE(row.isMigratable);
    EXPECT_FALSE(row.hasMountTransferRecord);
    EXPECT_EQ(row.description, localized(kMediaText));
    EXPECT_EQ(row.weChatExpectedMemberCount, 2);
    EXPECT_EQ(paths(row.weChatSplitMembers), (std::vector<std::string>{member("msg"), member("business")}));
}

TEST_F(WeChatAccountRows, PlainLocalMembersMakeNoRowAndAreNotListedThemselves) {
    // Without the switch they are no candidates; with it, a group one
    // member short is not ready, and plain local members need no row.
    for (const bool splitMode : {false, true}) {
        SCOPED_TRACE(splitMode ? "split on, msg alone" : "split off");
        std::vector<DataDirItem> items{accountItem(), item(member("msg"))};
        if (!splitMode) items.push_back(item(member("business")));
        const auto rows = group(items, splitMode);
        EXPECT_EQ(paths(rows), std::vector<std::string>{account});
        EXPECT_TRUE(rows.front().weChatSplitMembers.empty());
    }
}

TEST_F(WeChatAccountRows, TheRowStatusComesFromItsMembers) {
    struct Case {
        const char* what;
        std::string msg, business;
        bool splitMode;
        std::string expected;
        bool migratable;
    };
    const std::vector<Case> cases = {
        {"both mounted", DataDirStatus::mounted, DataDirStatus::mounted, false, DataDirStatus::mounted, false},
        {"one volume missing", DataDirStatus::mounted, DataDirStatus::volumeMissing, false,
         DataDirStatus::volumeMissing, false},
        {"one waiting for unlock", DataDirStatus::awaitingUnlock, DataDirStatus::mounted, false,
         DataDirStatus::awaitingUnlock, false},
        {"one mounted, one still local", DataDirStatus::local, DataDirStatus::mounted, true,
         DataDirStatus::pendingCompletion, false},
        {"one mounted, one waiting to mount", DataDirStatus::awaitingMount, DataDirStatus::mounted, false,
         DataDirStatus::awaitingMount, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rows = group({accountItem(), item(member("msg"), c.msg), item(member("business"), c.business)},
                                c.splitMode);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, c.expected);
        EXPECT_EQ(rows[0].isMigratable, c.migratable);
        EXPECT_TRUE(rows[0].hasMountTransferRecord);
        EXPECT_EQ(rows[0].weChatSplitMembers.size(), 2u);
    }
}

TEST_F(WeChatAccountRows, AFilesAndVideosRowExpectsTheMembersOnDisk) {
    makeAccount({"msg/file", "msg/video"});
    DataDirItem file = item(member("msg/file"), DataDirStatus::mounted);
    file.autoMountPaused = true;
    const auto rows = group({accountItem(), file}, false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].description, localized(kFilesText));
    EXPECT_EQ(rows[0].weChatExpectedMemberCount, 2);
    EXPECT_EQ(rows[0].status, DataDirStatus::awaitingMount) << "one member short of the two on disk";
    EXPECT_TRUE(rows[0].autoMountPaused);

    // With only msg/file on disk one member is the whole split.
    ASSERT_EQ(shell("rm -rf '" + member("msg/video") + "'"), 0);
    EXPECT_EQ(group({accountItem(), file}, false)[0].status, DataDirStatus::mounted);
    // An idle account follows the preferred group.
    const auto preferred = group({accountItem(), item(member("msg/file")), item(member("msg/video"))}, true,
                                 Group::filesAndVideos);
    EXPECT_EQ(preferred[0].description, localized(kFilesText));
    EXPECT_EQ(preferred[0].status, DataDirStatus::local);
}

TEST_F(WeChatAccountRows, BusyMembersOfBothGroupsLeaveTheAccountWithoutARow) {
    DataDirItem link = item(member("msg/video"), DataDirStatus::linked);
    link.hasManagedLinkRecord = true;
    const auto rows = group({accountItem(), item(member("msg"), DataDirStatus::mounted),
                             item(member("msg/file"), DataDirStatus::mounted), link},
                            true);
    EXPECT_EQ(paths(rows), (std::vector<std::string>{account, member("msg/video")}))
        << "only the linked member stays, as its own item";
    EXPECT_TRUE(rows[0].weChatSplitMembers.empty());
}

TEST_F(WeChatAccountRows, AnUnlistedAccountGetsANewRowAfterTheOtherItems) {
    DataDirItem linked = item(member("business"), DataDirStatus::linked);
    linked.hasManagedLinkRecord = true;
    const auto rows = group({item(member("msg"), DataDirStatus::mounted), other(), linked}, true);
    ASSERT_EQ(paths(rows), (std::vector<std::string>{other().path, member("business"), account}));
    const DataDirItem& row = rows[2];
    EXPECT_EQ(row.name, "wxid_a");
    EXPECT_EQ(row.type, DataDirType::containers);
    EXPECT_EQ(row.priority, DataDirPriority::critical);
    EXPECT_EQ(row.sizeBytes, 0);
    EXPECT_FALSE(row.size);
    EXPECT_FALSE(row.associatedAppName);
    EXPECT_TRUE(row.managesExternalSlotDirectory);
    EXPECT_FALSE(row.isMigratable);
    // The linked member is also a member of the row.
    EXPECT_EQ(paths(row.weChatSplitMembers), (std::vector<std::string>{member("msg"), member("business")}));
    EXPECT_EQ(row.status, DataDirStatus::awaitingMount);
}

TEST_F(WeChatAccountRows, AnAccountWhoseMembersCameBackShowsRestored) {
    const auto restoredMember = [&](const std::string& relative) {
        DataDirItem m = item(member(relative));
        m.hasMountTransferRecord = true;
        m.hasCompletedRestore = true;
        m.recoveryOperationID = opA;  // the finished restore still waits for its cleanup
        return m;
    };
    for (const bool splitMode : {false, true}) {
        SCOPED_TRACE(splitMode ? "split on" : "split off");
        const auto rows = group({accountItem(), restoredMember("msg"), restoredMember("business")}, splitMode);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, DataDirStatus::restoredToLocal);
        EXPECT_TRUE(rows[0].hasMountTransferRecord);
        // With the switch on, a complete and movable account may move again.
        EXPECT_EQ(rows[0].isMigratable, splitMode);
    }
}
