// The folder browser's models without widgets: which operation controls a
// folder offers, the outline's selection, collapse, arrow keys and reveal
// requests, the information panel's height, the rows' presentation and the
// data screen's scan cache.
#include "tests/ui/UiTest.hpp"
#include "ui/data-browser/AppDataDirectoryBrowserModel.hpp"
#include "ui/data-browser/AppDataDirectoryRowModel.hpp"
#include "ui/data-browser/AppDataScanCache.hpp"
#include "ui/data-browser/DataDirBadgeStyle.hpp"
#include "ui/data-browser/DataDirOperationButtonsModel.hpp"
#include "ui/data-browser/DataDirRowModel.hpp"
#include "ui/kit/SymbolShapes.hpp"

#include <cmath>
#include <limits>
#include <sstream>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The name is what follows the last slash, so "/L/Caches/C" gives "C"; without a slash, npos + 1
// wraps to 0 and the whole path is the name. The type is not derived from the path, so a test that
// depends on it must set it. The size is filled in because a missing one has its own presentation;
// tests of that case reset it.
DataDirItem folder(const std::string& path, const std::string& status = "本地", bool migratable = true) {
    DataDirItem item;
    item.name = path.substr(path.find_last_of('/') + 1);
    item.path = path;
    item.status = status;
    item.isMigratable = migratable;
    item.size = "1 MB";
    return item;
}

// One control per entry: "color title" (a hidden title in brackets), the
// action after "→", an icon as "icon symbol", the split as "split primary|alternate".
std::string summary(const DataDirOperationButtonsModel& model) {
    // Example: a paused, fully mounted WeChat account gives "accent (恢复自动挂载) →mount + orange 还原
    // →mountRestore". An empty string means that the model offered no control at all.
    std::ostringstream out;
    for (const auto& c : model.controls) {
        if (!out.str().empty()) out << " + ";
        using Kind = DataDirOperationControl::Kind;
        // An icon prints its symbol alone, so its color, tooltip and action do not take part in
        // the comparison; the tooltip test looks at those of the lock separately.
        if (c.kind == Kind::icon) {
            out << "icon " << c.symbol;
            continue;
        }
        // Reads c.split without a check, so a control of this kind must carry its split part. The
        // two actions behind the titles are not printed; the tooltip test checks them.
        if (c.kind == Kind::split) {
            out << "split " << c.split->primaryTitle << "|" << c.split->alternateTitle;
            continue;
        }
        out << (c.outlined ? "outlined " : "") << c.color << " " << (c.showsTitle ? c.title : "(" + c.title + ")");
        // Indexed by the numeric value of the action, so the names must stand in the order of the
        // enumerators. A new enumerator in the middle would shift the later names, and one past
        // the end would read outside the array.
        static const char* actions[] = {"none",          "viewTask",           "migrate", "restore",
                                        "manage",        "normalize",          "relink",  "mountMigrate",
                                        "mount",         "unmount",            "mountRestore"};
        out << " →" << actions[static_cast<int>(c.action)];
    }
    return out.str();
}

class DataBrowserModels : public UiTest {};

TEST_F(DataBrowserModels, OperationButtonsOfferWhatTheFolderStateAllows) {
    // Each case starts from fresh inputs holding a local, migratable folder, and set changes only
    // what matters to it. A flag that a lambda does not mention therefore keeps its default.
    struct Case {
        const char* what;
        std::function<void(DataDirOperationInputs&)> set;
        const char* expected;
    } cases[] = {
        {"a running task hides everything else",
         [](auto& in) {
             // The linked status alone would give the restore pill, as the next case shows; with a
             // task to view, that pill must disappear.
             in.item.status = "已链接";
             in.hasViewTask = true;
         },
         "accent 查看进度 →viewTask"},
        {"a linked folder restores", [](auto& in) { in.item.status = "已链接"; }, "orange 还原 →restore"},
        {"a linked folder on a volume record restores from the volume, compact in a browser row",
         [](auto& in) {
             in.item.status = "已链接";
             // Not being migratable must not bring up the lock here: a folder that has already
             // been moved still needs its way back.
             in.item.isMigratable = false;
             in.item.hasMountTransferRecord = true;
             // The inline flag is what hides the title, which the summary shows as brackets; the
             // volume restore flag turns the action from restore into mountRestore.
             in.hasMountRestore = in.isInline = true;
         },
         "orange (还原) →mountRestore"},
        {"needs normalization without a known target: only the restore pill, compact inline",
         [](auto& in) {
             // No linked destination is set, so there is nothing to normalize toward and the mint
             // pill is left out. The next case adds the destination and gets both pills.
             in.item.status = "待规范";
             in.isInline = true;
         },
         "orange (还原) →restore"},
        {"needs normalization with a target",
         [](auto& in) {
             in.item.status = "待规范";
             in.item.linkedDestination = "/Volumes/Ext/A";
         },
         "mint 整理 →normalize + orange 还原 →restore"},
        {"not migratable and \"不可迁移\": nothing, not even the lock",
         [](auto& in) {
             // Differs from the next case only in the status: the badge already says that the
             // folder cannot move, so the lock would add nothing.
             in.item.status = "不可迁移";
             in.item.isMigratable = false;
         },
         ""},
        {"not migratable local folder: the lock",
         [](auto& in) { in.item.isMigratable = false; },
         "icon lock.fill"},
        {"foreign link without a known target",
         [](auto& in) { in.item.status = "现有软链"; },
         "icon questionmark.circle"},
        {"foreign link of a container outside classic mode restores",
         [](auto& in) {
             in.item.status = "现有软链";
             // The container type changes only the title. The action is manage, the same as for
             // the foreign link in the next case, so code that handles manage has to serve both
             // titles.
             in.item.type = DataDirType::containers;
             in.item.linkedDestination = "/Volumes/Ext/C";
         },
         "teal 还原 →manage"},
        {"foreign link elsewhere shows its details",
         [](auto& in) {
             in.item.status = "现有软链";
             in.item.linkedDestination = "/Volumes/Ext/C";
         },
         "teal 链接详情 →manage"},
        {"awaiting reconnect with its external data",
         [](auto& in) {
             in.item.status = "待接回";
             in.item.linkedDestination = "/Volumes/Ext/R";
         },
         "indigo 接回 →relink"},
        {"awaiting reconnect without a target", [](auto& in) { in.item.status = "待接回"; }, ""},
        {"local, link only", [](auto&) {}, "accent 迁移 →migrate"},
        {"local with volume migration offered: the split button",
         [](auto& in) { in.hasMountMigrate = true; },
         "split 迁移|挂载迁移"},
        {"local preferring volumes: the split button's primary is the volume",
         [](auto& in) { in.hasMountMigrate = in.prefersMountMigration = true; },
         "split 挂载迁移|符号链接迁移"},
        {"links blocked, volumes offered: the volume pill, compact inline",
         [](auto& in) {
             // The blocked reason rules out the link migration only. Without the volume offer the
             // same reason leads to the lock, as the next case shows.
             in.item.symlinkMigrationBlockedReason = "外置盘不支持";
             in.hasMountMigrate = in.isInline = true;
         },
         "accent (挂载迁移) →mountMigrate"},
        {"links blocked, no volumes: the lock",
         [](auto& in) { in.item.symlinkMigrationBlockedReason = "外置盘不支持"; },
         "icon lock.fill"},
        {"sandbox container in classic mode: the outlined link pill and the volume pill",
         [](auto& in) {
             // Classic mode keeps the link migration available for a container, but outlined, so
             // that the filled volume pill stands out. Both pills are on screen, so the volume one
             // needs its longer title to be told apart.
             in.item.requiresMountMigration = true;
             in.hasMountMigrate = in.classicModeActive = true;
         },
         "outlined accent 迁移 →migrate + accent 挂载迁移 →mountMigrate"},
        {"sandbox container: the volume migration alone",
         [](auto& in) {
             // With a single way to migrate, the short title 迁移 is enough, yet the action behind
             // it is mountMigrate and not migrate.
             in.item.requiresMountMigration = true;
             in.hasMountMigrate = true;
         },
         "accent 迁移 →mountMigrate"},
        {"sandbox container without volumes: the lock",
         [](auto& in) { in.item.requiresMountMigration = true; },
         "icon lock.fill"},
        {"mounted in a browser row: unmount icon only, the volume restore keeps its title",
         [](auto& in) {
             in.item.status = "已挂载";
             // hasMount is on but gives no control, because the volume is already mounted and its
             // automatic mounting is not paused.
             in.hasMount = in.hasUnmount = in.hasMountRestore = in.isInline = true;
         },
         "gray (卸载) →unmount + orange 还原 →mountRestore"},
        {"mounted with automatic mounting paused resumes it",
         [](auto& in) {
             in.item.status = "已挂载";
             // The pause replaces the unmount control even though hasUnmount is on; compare the
             // case before, where the same flag yields the gray pill.
             in.item.autoMountPaused = true;
             in.hasMount = in.hasUnmount = true;
         },
         "accent 恢复自动挂载 →mount"},
        {"locked volume unlocks",
         [](auto& in) {
             in.item.status = "等待解锁";
             in.hasMount = true;
         },
         "purple 解锁 →mount"},
        {"volume missing: the red drive, then the compact restore in a browser row",
         [](auto& in) {
             in.item.status = "卷丢失";
             // The red drive is a plain icon without an action in the summary; restoring is the
             // only pill, and hasMount adds none while the volume is missing.
             in.hasMount = in.hasMountRestore = in.isInline = true;
         },
         "icon externaldrive.badge.xmark + orange (还原) →mountRestore"},
        {"restored locally: migrate again, or look at the old copy",
         [](auto& in) {
             in.item.status = "已还原到本地";
             // The same mountRestore action that restores elsewhere appears here under the title
             // for viewing the old copy, in accent instead of orange. Without this flag the status
             // gets no special treatment and ends with no controls, as the last case shows.
             in.hasMountRestore = true;
         },
         "accent 迁移 →migrate + accent 查看旧副本 →mountRestore"},
        {"restored locally without the volume restore: the general rules",
         [](auto& in) { in.item.status = "已还原到本地"; },
         ""},
    };
    // The inputs are built anew in every round so that no flag leaks from one case into the next.
    // EXPECT keeps the loop going after a mismatch, and the case's description tells which one
    // failed.
    for (const auto& c : cases) {
        DataDirOperationInputs in;
        in.item = folder("/Users/u/Library/Application Support/App");
        c.set(in);
        EXPECT_EQ(summary(DataDirOperationButtonsModel::evaluate(in)), c.expected) << c.what;
    }
}

// The migrate arrows point toward the external side, which a language read
// from right to left puts on the left.
TEST_F(DataBrowserModels, MigrateArrowsTurnWithTheReadingDirection) {
    // The three cases are the three places where the link migration comes first: a plain pill, the
    // primary half of a split button and the outlined pill.
    struct Case {
        const char* what;
        std::function<void(DataDirOperationInputs&)> set;
    } cases[] = {
        {"link only", [](auto&) {}},
        {"the split button's link primary", [](auto& in) { in.hasMountMigrate = true; }},
        {"the outlined classic pill",
         [](auto& in) {
             in.item.requiresMountMigration = true;
             in.hasMountMigrate = in.classicModeActive = true;
         }},
    };
    for (const auto& c : cases) {
        DataDirOperationInputs in;
        in.item = folder("/Users/u/Library/Application Support/App");
        c.set(in);
        const auto model = DataDirOperationButtonsModel::evaluate(in);
        // Has to stop the test, since front() on an empty vector is undefined.
        ASSERT_FALSE(model.controls.empty()) << c.what;
        const auto& first = model.controls.front();
        // A split button keeps the symbol of its primary half in the split part, so the control's
        // own symbol is used only when there is no split.
        const std::string symbol = first.split ? first.split->primarySymbol : first.symbol;
        // rfind with position 0 can match only at the start, so this is a prefix test: a longer
        // symbol name that begins with arrow.right passes as well.
        EXPECT_EQ(symbol_shapes::inReadingDirection(symbol, false).rfind("arrow.right", 0), 0u) << c.what << ": " << symbol;
        EXPECT_EQ(symbol_shapes::inReadingDirection(symbol, true).rfind("arrow.left", 0), 0u) << c.what << ": " << symbol;
    }
}

TEST_F(DataBrowserModels, SplitWeChatFoldersContinueUntilEveryMemberIsMounted) {
    // Builds an account row in the browser with volume mounting and volume restore offered. The
    // first status becomes the member msg and any later one business, so more than two statuses
    // would repeat a path.
    auto account = [](const std::string& status, std::vector<std::string> memberStatuses) {
        DataDirOperationInputs in;
        in.item = folder("/Users/u/Library/Containers/com.tencent.xinWeChat/Data/xwechat_files/wxid_a", status);
        for (size_t i = 0; i < memberStatuses.size(); ++i)
            in.item.weChatSplitMembers.push_back(
                folder(in.item.path + (i == 0 ? "/msg" : "/business"), memberStatuses[i]));
        in.hasMount = in.hasMountRestore = true;
        in.isInline = true;
        return in;
    };
    // With both members mounted the account counts as done, and the restore pill keeps its title
    // although the row is inline.
    EXPECT_EQ(summary(DataDirOperationButtonsModel::evaluate(account("已挂载", {"已挂载", "已挂载"}))),
              "orange 还原 →mountRestore");
    // A single member is not the full set, even when it is mounted. The account itself says
    // mounted, yet the migration is offered again as 继续, and the restore beside it shrinks to its
    // icon.
    EXPECT_EQ(summary(DataDirOperationButtonsModel::evaluate(account("已挂载", {"已挂载"}))),
              "accent 继续 →migrate + orange (还原) →mountRestore");
    // Without members the account is treated as an ordinary local folder; the restore flag that
    // the helper switches on adds nothing.
    EXPECT_EQ(summary(DataDirOperationButtonsModel::evaluate(account("本地", {}))), "accent 迁移 →migrate");
    // Both members are mounted, so nothing is left to continue, and the resume pill takes the
    // place before the restore.
    auto paused = account("已挂载", {"已挂载", "已挂载"});
    paused.item.autoMountPaused = true;
    EXPECT_EQ(summary(DataDirOperationButtonsModel::evaluate(paused)),
              "accent (恢复自动挂载) →mount + orange 还原 →mountRestore");
}

TEST_F(DataBrowserModels, OperationTooltipsAndPaddingsFollowTheRules) {
    // The same inputs are changed step by step below, so each block depends on what the earlier
    // ones left behind.
    DataDirOperationInputs in;
    in.item = folder("/Users/u/.config", "本地", false);
    // Copies the control out of a temporary model. at(0) throws on an empty list, which fails the
    // test instead of reading outside the vector.
    auto lock = DataDirOperationButtonsModel::evaluate(in).controls.at(0);
    EXPECT_EQ(lock.tooltip, "此目录不支持迁移");
    EXPECT_DOUBLE_EQ(lock.opacity, 0.5);
    // The folder's own reason replaces the general sentence.
    in.item.nonMigratableReason = "系统目录";
    EXPECT_EQ(DataDirOperationButtonsModel::evaluate(in).controls.at(0).tooltip, "系统目录");

    // The folder is still not migratable and still has its reason, but the missing volume takes
    // precedence. The pause then adds a second line after the line break.
    in.item.status = "卷丢失";
    in.item.autoMountPaused = true;
    EXPECT_EQ(DataDirOperationButtonsModel::evaluate(in).controls.at(0).tooltip,
              "请连接保存数据的外部存储。\n自动挂载已暂停。点击“挂载”可恢复。");

    // The new item drops the reason and the pause from above, while flags stored in the inputs
    // themselves would stay.
    in.item = folder("/Users/u/A", "已挂载");
    in.hasUnmount = true;
    auto classic = DataDirOperationButtonsModel::evaluate(in);
    EXPECT_EQ(classic.controls.at(0).symbolPointSize, 12);
    EXPECT_TRUE(classic.controls.at(0).showsTitle);
    // The label must carry the title in words, since in a browser row the pill shows only its
    // symbol.
    EXPECT_EQ(classic.controls.at(0).accessibilityLabel, "卸载");
    EXPECT_EQ(std::make_pair(classic.horizontalPadding, classic.verticalPadding), std::make_pair(10.0, 5.0));
    // The only change between the two models, so it alone accounts for the differences: the symbol
    // grows from 12 to 14 points, and the padding goes from 10 by 5 to 8 by 7.
    in.isInline = true;
    auto browser = DataDirOperationButtonsModel::evaluate(in);
    EXPECT_EQ(browser.controls.at(0).symbolPointSize, 14);
    EXPECT_EQ(std::make_pair(browser.horizontalPadding, browser.verticalPadding), std::make_pair(8.0, 7.0));

    in = {};
    // The inputs were reset on the line before, so neither the inline flag nor the unmount flag
    // reaches the split button.
    in.item = folder("/Users/u/A");
    in.hasMountMigrate = in.prefersMountMigration = true;
    const auto split = DataDirOperationButtonsModel::evaluate(in).controls.at(0);
    // The control's own action is that of the primary half; the alternate action lives in the
    // split part. Preferring volumes swaps both, and the tooltip follows the primary.
    EXPECT_EQ(split.action, DataDirOperation::mountMigrate);
    EXPECT_EQ(split.split->alternateAction, DataDirOperation::migrate);
    EXPECT_EQ(split.tooltip, "推荐：在外置存储上创建 APFS 卷并挂载到此目录，路径保持唯一");
}

// Application Support with A (children A/x, A/x/deep) and B; Caches with C.
std::vector<DataDirGroup> outline() {
    // The folders are copied into their parents, so x gets its child before it goes into a. The
    // order of groups and items is the order in which the rows are expected.
    auto a = folder("/L/Application Support/A");
    auto x = folder("/L/Application Support/A/x");
    x.children = {folder("/L/Application Support/A/x/deep")};
    a.children = {x};
    auto c = folder("/L/Caches/C");
    c.type = DataDirType::caches;
    return {{DataDirType::applicationSupport, {a, folder("/L/Application Support/B")}}, {DataDirType::caches, {c}}};
}

// An empty set stands for "everything matches" and is replaced by all five ids. To test an outline
// in which nothing matches, set the inputs directly, as the collapse test does for its group of
// leaves.
AppDataDirectoryBrowserModel browser(std::set<std::string> matches = {}) {
    AppDataDirectoryBrowserModel model;
    AppDataDirectoryBrowserModel::Inputs in;
    in.groups = outline();
    in.matchingItemIDs = matches.empty() ? std::set<std::string>{"/L/Application Support/A",
                                                                 "/L/Application Support/A/x",
                                                                 "/L/Application Support/A/x/deep",
                                                                 "/L/Application Support/B", "/L/Caches/C"}
                                         : matches;
    model.setInputs(in);
    return model;
}

std::vector<std::string> visible(const AppDataDirectoryBrowserModel& model) {
    std::vector<std::string> ids;
    // Cuts off the leading "/L/", three characters, to keep the expected lists short. It works
    // only for ids from the outline above.
    for (const auto& row : model.visibleRows()) ids.push_back(row.id().substr(3));
    return ids;
}

TEST_F(DataBrowserModels, CollapsingMovesOrClearsTheSelection) {
    auto m = browser();
    EXPECT_TRUE(m.isFullyExpanded());
    EXPECT_EQ(visible(m), (std::vector<std::string>{"Application Support/A", "Application Support/A/x",
                                                    "Application Support/A/x/deep", "Application Support/B",
                                                    "Caches/C"}));
    // Closing a folder that holds the selection moves it onto that folder.
    m.select("/L/Application Support/A/x/deep");
    // The argument comes from a freshly built outline, not from the model, so the model has to
    // recognize the folder by its id and not by its address.
    m.toggleDirectory(outline()[0].items[0]);
    EXPECT_EQ(m.selectedItemID, "/L/Application Support/A");
    EXPECT_FALSE(m.isFullyExpanded());
    // Closing a folder that is itself selected keeps it; the group count ignores what is collapsed.
    m.toggleDirectory(outline()[0].items[0]);
    // The toggle just before opened A again, so x is visible when it is selected.
    m.select("/L/Application Support/A/x");
    m.toggleDirectory(outline()[0].items[0].children[0]);
    EXPECT_EQ(m.selectedItemID, "/L/Application Support/A/x");
    // The four are A, A/x, A/x/deep and B; deep counts although x is closed at this point.
    EXPECT_EQ(m.matchCount(outline()[0]), 4);
    // Closing the group clears a selection inside it; the selected item survives a closed folder.
    m.toggleGroup(DataDirType::applicationSupport);
    EXPECT_FALSE(m.selectedItemID);
    EXPECT_EQ(visible(m), std::vector<std::string>{"Caches/C"});

    // Collapse all closes every group and every folder with children, and the selection.
    auto all = browser();
    all.select("/L/Caches/C");
    all.collapseAll();
    EXPECT_EQ(all.collapsedGroups, (std::set<DataDirType>{DataDirType::applicationSupport, DataDirType::caches}));
    // B, deep and C have no children and must not appear here, or the set would name folders that
    // have nothing to close.
    EXPECT_EQ(all.collapsedDirectoryIDs,
              (std::set<std::string>{"/L/Application Support/A", "/L/Application Support/A/x"}));
    EXPECT_FALSE(all.selectedItemID);
    all.expandAll();
    EXPECT_TRUE(all.isFullyExpanded());

    // A group of leaves only: collapse all leaves no folder collapsed.
    AppDataDirectoryBrowserModel leaves;
    // The fields are filled by position, so a change in their order breaks this line. The empty
    // braces after the groups leave no matching ids, which is why the count below is 0 although
    // the group holds a folder.
    leaves.setInputs({{{DataDirType::caches, {folder("/L/Caches/C")}}}, {}, false, false, {}});
    leaves.collapseAll();
    EXPECT_TRUE(leaves.collapsedDirectoryIDs.empty());
    EXPECT_EQ(leaves.matchCount(leaves.inputs().groups[0]), 0);
}

TEST_F(DataBrowserModels, ArrowKeysWalkTheVisibleRows) {
    using Move = AppDataDirectoryBrowserModel::Move;
    // An absent from means that no row is selected before the key press. collapsesFrom tells
    // whether the starting folder must be closed afterwards; it defaults to false because a single
    // case closes it.
    struct Case {
        const char* what;
        std::optional<std::string> from;
        Move move;
        std::optional<std::string> to;
        bool collapsesFrom = false;
    } cases[] = {
        {"nothing selected: the first row", std::nullopt, Move::down, "/L/Application Support/A"},
        {"down", "/L/Application Support/B", Move::down, "/L/Caches/C"},
        {"down on the last row stays", "/L/Caches/C", Move::down, "/L/Caches/C"},
        {"up on the first row stays", "/L/Application Support/A", Move::up, "/L/Application Support/A"},
        {"up", "/L/Caches/C", Move::up, "/L/Application Support/B"},
        {"left on an open folder closes it", "/L/Application Support/A/x", Move::left, "/L/Application Support/A/x",
         true},
        {"left on a leaf goes to its parent", "/L/Application Support/A/x/deep", Move::left,
         "/L/Application Support/A/x"},
        {"left on a top-level leaf does nothing", "/L/Application Support/B", Move::left, "/L/Application Support/B"},
        {"right on an open folder enters it", "/L/Application Support/A", Move::right, "/L/Application Support/A/x"},
        {"right on a leaf does nothing", "/L/Caches/C", Move::right, "/L/Caches/C"},
    };
    for (const auto& c : cases) {
        auto m = browser();
        m.select(c.from);
        m.moveSelection(c.move);
        EXPECT_EQ(m.selectedItemID, c.to) << c.what;
        // Without a starting row there is no folder to look up. With one, the check also proves
        // that moving past or into a folder does not close it.
        if (c.from) {
            EXPECT_EQ(m.collapsedDirectoryIDs.count(*c.from) == 1, c.collapsesFrom) << c.what;
        }
    }
    // Right on a closed folder opens it and stays.
    auto m = browser();
    m.select("/L/Application Support/A");
    // Closes A while A itself is selected, which leaves the selection where it is, so the arrow
    // starts from the closed folder.
    m.toggleDirectory(outline()[0].items[0]);
    m.moveSelection(Move::right);
    EXPECT_TRUE(m.collapsedDirectoryIDs.empty());
    // Opening and entering take two key presses: the first stops on A, and only another one would
    // go on to A/x.
    EXPECT_EQ(m.selectedItemID, "/L/Application Support/A");
    // A selection inside a closed group: the next arrow selects the first visible row.
    m.select("/L/Application Support/B");
    m.toggleGroup(DataDirType::caches);
    // select accepts a folder whose group is closed, so the selection can point at a row that is
    // not visible. The arrow then has no position to start from, and even up goes to the first
    // row.
    m.select("/L/Caches/C");
    m.moveSelection(Move::up);
    EXPECT_EQ(m.selectedItemID, "/L/Application Support/A");
    // No groups: every arrow does nothing, and everything counts as expanded.
    AppDataDirectoryBrowserModel empty;
    // The return value tells the caller whether the key press had any effect.
    EXPECT_FALSE(empty.moveSelection(Move::down));
    EXPECT_TRUE(empty.isFullyExpanded());
}

TEST_F(DataBrowserModels, InputsReactAndRevealRequestsOpenWhatHidesTheirFolders) {
    auto m = browser();
    m.collapseAll();
    // Works on a copy of the current inputs with one field changed, so that setInputs sees exactly
    // one difference from what it had before.
    auto in = m.inputs();
    in.isFiltering = true;
    m.setInputs(in);
    EXPECT_TRUE(m.isFullyExpanded()) << "a filter switched on opens everything";
    // Folders can be closed again while the filter is on. This gives the switch to off something
    // it could wrongly open.
    m.collapseAll();
    in.isFiltering = false;
    m.setInputs(in);
    EXPECT_FALSE(m.isFullyExpanded()) << "switching it off changes nothing";

    // A search that removes the selected folder clears the selection; a context folder stays selected.
    m.expandAll();
    m.select("/L/Application Support/A");
    // Only deep matches now. A stays in the outline because it leads to deep, so its row is
    // context and its selection holds.
    in.matchingItemIDs = {"/L/Application Support/A/x/deep"};
    m.setInputs(in);
    EXPECT_EQ(m.selectedItemID, "/L/Application Support/A");
    EXPECT_TRUE(m.isContext(m.visibleRows()[0]));
    // Removes the whole group that holds A, so the selected id no longer exists in the outline and
    // has to go.
    in.groups.erase(in.groups.begin());
    in.matchingItemIDs = {"/L/Caches/C"};
    m.setInputs(in);
    EXPECT_FALSE(m.selectedItemID);

    // A reveal two levels down inside a closed group opens the group and both ancestors.
    auto r = browser();
    r.collapseAll();
    auto request = r.inputs();
    // Both folders exist. The first one listed is selected, while the checks below find both
    // groups open, so the second one is made visible too.
    request.revealRequest = DataDirTree::RevealRequest{"one", {"/L/Application Support/A/x/deep", "/L/Caches/C"}};
    r.setInputs(request);
    // setInputs only makes the request pending; revealPending carries it out and returns the
    // folder it selected. The reveal steps below rely on this order.
    ASSERT_TRUE(r.pendingReveal());
    EXPECT_EQ(r.revealPending(), "/L/Application Support/A/x/deep");
    EXPECT_EQ(r.selectedItemID, "/L/Application Support/A/x/deep");
    EXPECT_TRUE(r.collapsedDirectoryIDs.empty());
    EXPECT_TRUE(r.collapsedGroups.empty());
    // The same request again does not run; a new id with the same folders does.
    r.collapseAll();
    // Requests are told apart by their id, so passing the same inputs again, as any later refresh
    // would, must not undo the collapse in between.
    r.setInputs(request);
    EXPECT_FALSE(r.pendingReveal());
    request.revealRequest->id = "two";
    r.setInputs(request);
    EXPECT_TRUE(r.revealPending());
    // Folders that are all absent change nothing.
    r.collapseAll();
    request.revealRequest = DataDirTree::RevealRequest{"three", {"/elsewhere"}};
    r.setInputs(request);
    // Read after setInputs and before the reveal, so the increase belongs to revealPending. The
    // counter rises even when no folder was found, and both groups stay closed.
    const uint64_t generation = r.revealGeneration();
    EXPECT_FALSE(r.revealPending());
    EXPECT_GT(r.revealGeneration(), generation);
    EXPECT_EQ(r.collapsedGroups.size(), 2u);
}

// The upper limit depends on the available height: 480 at 700, 228 at 400 and 48 at 220. These
// figures agree with available minus 172, kept between 48 and 480. An infinite or NaN stored value
// falls back to 48 and not to the upper limit.
TEST_F(DataBrowserModels, InformationPanelHeightStaysWithinItsLimits) {
    struct Case {
        double stored, available, effective;
    } cases[] = {
        {48, 700, 48},
        {std::numeric_limits<double>::infinity(), 700, 48},
        {std::nan(""), 700, 48},
        {1000, 700, 480},
        {1000, 400, 228},
        {300, 400, 228},
        {300, 220, 48},
        {10, 700, 48},
    };
    for (const auto& c : cases) {
        InformationPanelHeight h;
        h.stored = c.stored;
        EXPECT_DOUBLE_EQ(h.effective(c.available), c.effective) << c.stored << " in " << c.available;
    }
    InformationPanelHeight kept;
    // With 400 available the height in use would be 228. Writing that back would lose the 300 once
    // more room is available again.
    kept.stored = 300;
    (void)kept.effective(400);
    EXPECT_EQ(kept.stored, 300) << "the stored value is clamped only where it is used";

    InformationPanelHeight drag;
    drag.stored = 100;
    // Upward movement is negative, so the panel grows: 100 - (-50) = 150.
    drag.dragChanged(-50, 700);
    EXPECT_EQ(drag.stored, 150);
    // The movement counts from the start of the drag, where the height was 100; 100 - 150 lies
    // below the minimum, so the result is 48.
    drag.dragChanged(150, 700);  // 200 points down from the highest point of the same drag
    EXPECT_EQ(drag.stored, 48);
    drag.dragEnded();
    EXPECT_FALSE(drag.isDragging());
    InformationPanelHeight small;
    // With 220 available the upper limit equals the minimum, so dragging upward has no room to
    // grow the panel.
    small.dragChanged(-100, 220);
    EXPECT_EQ(small.stored, 48);

    InformationPanelHeight step;
    // Starts close enough to the limit that one step would overshoot 480; the second step shows
    // that the value then stays there. The decrement from 60 does the same at the lower end.
    step.stored = 470;
    step.increment(700);
    EXPECT_EQ(step.stored, 480);
    step.increment(700);
    EXPECT_EQ(step.stored, 480);
    step.stored = 60;
    step.decrement(700);
    EXPECT_EQ(step.stored, 48);
    step.stored = 120.7;
    // The fraction is cut off, not rounded, or 120.7 would read as 121.
    EXPECT_EQ(step.accessibilityValue(700), "120");

    // The limit of 88 itself belongs to the full form.
    EXPECT_TRUE(InformationPanelHeight::isCompact(87.9));
    EXPECT_FALSE(InformationPanelHeight::isCompact(88));
    // The height passed in decides, not the stored one: stored is 120.7 here, which is not
    // compact, yet 48 makes the panel open to 180. Passing 180 then closes it to 48.
    step.toggleForm(48);
    EXPECT_EQ(step.stored, 180);
    step.toggleForm(180);
    EXPECT_EQ(step.stored, 48);
}

TEST_F(DataBrowserModels, RowsShowTheirStateAndTheirMarks) {
    // The same row is changed step by step through this test, so later checks inherit earlier
    // settings, such as the folder that cannot be migrated.
    AppDataDirectoryRowModel row;
    row.row.item = folder("/Users/u/Library/Application Support/App", "本地", false);
    row.row.level = 3;
    row.homeDirectory = "/Users/u";
    EXPECT_EQ(row.indentation(), 54);
    EXPECT_FALSE(row.hasDisclosure());
    EXPECT_EQ(row.name(), "App");
    EXPECT_EQ(row.mark()->symbol, "lock");
    EXPECT_EQ(row.mark()->tooltip, "此目录不支持迁移");
    // This is the parent folder, without the row's own name, and with the home folder shortened to
    // a tilde.
    EXPECT_EQ(row.contextPath(), "~/Library/Application Support");
    row.row.item.pathPolicy = DataPathPolicy::Decision{};
    // The folder is still not migratable, so this shows that a retained original takes precedence
    // over the lock.
    row.row.item.pathPolicy->reason = DataPathPolicy::Reason::retainedOriginal;
    EXPECT_EQ(row.mark()->symbol, "doc.on.doc");
    row.row.item.status = "已链接";  // restorable: no mark
    EXPECT_FALSE(row.mark());

    // Emphasis needs the selection, the focus and the key window together.
    row.isSelected = true;
    EXPECT_EQ(row.nameColor().name, "primary");
    // The key window flag has not been touched, so the white name also relies on its default being
    // true.
    row.isOutlineFocused = true;
    EXPECT_EQ(row.nameColor().name, "white");
    EXPECT_EQ(row.secondaryColor(), (NamedColor{"white", 0.95}));
    row.isKeyWindow = false;
    EXPECT_FALSE(row.isEmphasized());
    // The row is still selected and focused but no longer in the key window, so the muted context
    // colors apply.
    row.isContext = true;
    EXPECT_EQ(row.nameColor().name, "secondary");
    EXPECT_EQ(row.iconOpacity(), 0.55);

    // Size texts and badges.
    row.row.item.size.reset();
    EXPECT_EQ(row.sizeText(), "计算中...");
    EXPECT_EQ(row.sizeColor().name, "secondary");
    row.row.item.size = "—";
    EXPECT_EQ(row.sizeColor().name, "secondary");
    row.row.item.size = "2 GB";
    EXPECT_EQ(row.sizeColor().name, "primary");
    row.row.item.autoMountPaused = true;
    EXPECT_TRUE(row.showsPauseBadge());
    // A running operation replaces the status and also hides the pause badge, although the item is
    // still paused.
    row.activeStatus = "处理中";
    EXPECT_EQ(row.badgeStatus(), "处理中");
    EXPECT_FALSE(row.showsPauseBadge());

    // The classic row: "~" for the home folder, the reason of a non-migratable folder, badge order.
    DataDirRowModel card;
    card.item = folder("/Users/u/.cache", "不可迁移", false);
    card.item.nonMigratableReason = "缓存由系统管理";
    card.item.description = "缓存";
    card.homeDirectory = "/Users/u";
    EXPECT_EQ(card.displayPath(), "~/.cache");
    EXPECT_EQ(card.explanation().tooltip, "缓存由系统管理");
    // The folder keeps its reason, but with a local status the description is shown instead; the
    // status chooses between the two texts.
    card.item.status = "本地";
    EXPECT_EQ(card.explanation().text, "缓存");
    EXPECT_EQ(card.explanation().color, (NamedColor{"secondary"})) << "readable on a selected row";
    card.item.autoMountPaused = true;
    // The pause comes first and the status second. A running operation replaces the whole list,
    // not just the status.
    EXPECT_EQ(card.badges(), (std::vector<std::string>{"自动挂载已暂停", "本地"}));
    card.activeStatus = "处理中";
    EXPECT_EQ(card.badges(), std::vector<std::string>{"处理中"});
    card.item.size.reset();
    EXPECT_EQ(card.size().color, (NamedColor{"secondary", 0.5}));
    card.isHovered = true;
    EXPECT_TRUE(card.showsHoverShadow());
    // The card is still hovered, so the selection is what removes the shadow.
    card.isSelected = true;
    EXPECT_FALSE(card.showsHoverShadow());
    EXPECT_EQ(card.cardFill(), (NamedColor{"accent", 0.15}));

    EXPECT_EQ(data_dir_badge::status("处理中").symbol, "arrow.triangle.2.circlepath");
    EXPECT_EQ(data_dir_badge::status("等待解锁").foreground.name, "gray");
    // A status without an entry gets a question mark instead of failing, so an unexpected text
    // still yields a badge.
    EXPECT_EQ(data_dir_badge::status("no key at all").symbol, "questionmark");
    EXPECT_EQ(data_dir_badge::priority(DataDirPriority::critical).text, "重要");
}

TEST_F(DataBrowserModels, InformationDetailsListPathsMembersAndTheLock) {
    auto item = folder("/Users/u/Library/Containers/com.tencent.xinWeChat/Data/xwechat_files/wxid_a", "已挂载");
    item.description = "微信账号";
    item.weChatSplitMembers = {folder(item.path + "/msg/file", "已挂载"), folder(item.path + "/msg/video", "已挂载")};
    // The same folder with a trailing slash. It must count as equal to the path, or a link target
    // line would appear and push the members down.
    item.linkedDestination = item.path + "/";
    auto lines = informationDetails(item);
    // Stops the test on a wrong count, since the checks below index into the lines. The five are
    // the local path, two members, the note and the description.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].label, "本地路径");
    // Members are labeled by their path below the account, "msg/file", and not by their name,
    // which would be just "file".
    EXPECT_EQ(lines[1].label, "msg/file");
    EXPECT_EQ(lines[2].label, "msg/video");
    EXPECT_EQ(lines[3].text, "仅统计已迁移的媒体目录，不包含本地数据库和配置。");
    EXPECT_EQ(lines[4].text, "微信账号");

    auto locked = folder("/Users/u/.x", "本地", false);
    locked.linkedDestination = "/Volumes/Ext/.x";
    lines = informationDetails(locked);
    EXPECT_EQ(lines[1].label, "链接目标");
    // The lock comes last, after the paths, and uses the general sentence because the folder has
    // no reason of its own.
    EXPECT_EQ(lines.back().kind, InformationDetailLine::Kind::lock);
    EXPECT_EQ(lines.back().text, "此目录不支持迁移");
    // With an external destination, revealing goes to where the data lies and not to the local
    // path.
    EXPECT_EQ(AppDataDirectoryBrowserModel::revealTarget(locked), "/Volumes/Ext/.x");
}

TEST_F(DataBrowserModels, ScanCacheAnswersOnlyForAnUnchangedContextWithAccess) {
    using Access = LaunchReadinessChecker::FullDiskAccessState;
    AppItem app;
    app.name = "Notes";
    app.path = "/Applications/Notes.app";
    AppDataScanCache cache;
    AppDataScanCache::Snapshot snapshot;
    // The last value is the records revision that the lookup below raises to 8; the second is the
    // external root, absent here.
    snapshot.context = {app, std::nullopt, false, 7};
    snapshot.items = {folder("/Users/u/Library/Caches/Notes")};
    cache.store(snapshot);

    EXPECT_TRUE(cache.snapshot(snapshot.context, Access::granted));
    // Access is passed in at each lookup, so an entry stored earlier gives no answer once access
    // is gone. An unknown state counts the same as a denied one.
    EXPECT_FALSE(cache.snapshot(snapshot.context, Access::denied));
    EXPECT_FALSE(cache.snapshot(snapshot.context, Access::unknown));
    // Each variant is a copy of the stored context with one field changed, so a miss can come only
    // from that field.
    auto later = snapshot.context;
    later.recordsRevision = 8;
    EXPECT_FALSE(cache.snapshot(later, Access::granted));
    EXPECT_EQ(cache.snapshots.size(), 1u) << "a stale entry stays until the next store";
    auto external = snapshot.context;
    external.externalRoot = "/Volumes/Ext";
    EXPECT_FALSE(cache.snapshot(external, Access::granted));
    auto changedApp = snapshot.context;
    // The path is unchanged, so the comparison has to look at the application's other fields too;
    // an updated application must be scanned again.
    changedApp.app.version = "2.0";
    EXPECT_FALSE(cache.snapshot(changedApp, Access::granted));

    // Another application keeps its own entry; a problematic scan forgets the application.
    AppDataScanCache::Snapshot other = snapshot;
    // The name stays "Notes" and only the path differs, so entries are kept per path and not per
    // name.
    other.context.app.path = "/Applications/Other.app";
    cache.store(other);
    auto troubled = snapshot;
    troubled.readIssues.emplace_back("/Users/u/Library/Caches/Notes", true, "denied", false);
    // The context equals that of the good entry. Storing must remove that entry and not just skip
    // the new one, or the old result would go on answering.
    cache.store(troubled);
    EXPECT_FALSE(cache.snapshot(snapshot.context, Access::granted));
    EXPECT_TRUE(cache.snapshot(other.context, Access::granted));
    // Puts the good entry back first, so that the miss at the end can come only from the identity
    // issue. An issue without any details is enough.
    cache.store(snapshot);
    auto identity = snapshot;
    identity.identityIssue = AppIdentityIssue{};
    cache.store(identity);
    EXPECT_FALSE(cache.snapshot(snapshot.context, Access::granted));
}

}  // namespace
