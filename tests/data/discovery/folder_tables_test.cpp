/*
 * Compares two built-in tables, one for the folders below Library and one for the folders of
 * command-line tools, with expectations written out here. Neither table needs a scan or a folder
 * on disk. The first is checked row by row, including its order; the second by counts per
 * priority, by rules that hold for each row, and by a few rows looked up by path. A changed or
 * added row therefore has to be matched by a change here.
 */
#include "data/discovery/LibraryFolderTable.hpp"
#include "data/discovery/ToolFolderTable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace moorwick;

// The home folder passed in is made up, since the table just puts it in front of "/Library/" and
// the folder's name. The position of a row is part of the expectation.
TEST(FolderTables, LibraryTableVisitsTenSubFoldersInItsOrder) {
    const auto table = library_folder_table::appDataSearchConfigs("/Users/u");
    struct Row {
        const char* folder;
        DataDirType type;
        DataDirPriority priority;
    } expected[] = {
        {"Application Support", DataDirType::applicationSupport, DataDirPriority::critical},
        {"Preferences", DataDirType::preferences, DataDirPriority::critical},
        {"Containers", DataDirType::containers, DataDirPriority::critical},
        {"Group Containers", DataDirType::groupContainers, DataDirPriority::recommended},
        {"Application Scripts", DataDirType::applicationScripts, DataDirPriority::recommended},
        {"WebKit", DataDirType::webKit, DataDirPriority::recommended},
        {"Caches", DataDirType::caches, DataDirPriority::optional},
        {"HTTPStorages", DataDirType::httpStorages, DataDirPriority::optional},
        {"Logs", DataDirType::logs, DataDirPriority::optional},
        {"Saved Application State", DataDirType::savedState, DataDirPriority::optional},
    };
    // Asserted before the loop, which uses one index for both lists and would otherwise read past
    // the shorter one.
    ASSERT_EQ(table.size(), std::size(expected));
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].localBasePath, std::string("/Users/u/Library/") + expected[i].folder) << i;
        EXPECT_EQ(table[i].type, expected[i].type) << i;
        EXPECT_EQ(table[i].priority, expected[i].priority) << i;
        EXPECT_FALSE(table[i].description.empty()) << i;
    }
    // The loop checks that descriptions are present; the exact words are compared for the first
    // and the last row.
    EXPECT_EQ(table[0].description, "应用核心数据（设置、数据库等）");
    EXPECT_EQ(table[9].description, "窗口状态恢复数据");
}

TEST(FolderTables, ToolTableHasItsRowsAndOnlyTheKnownExceptions) {
    const auto& table = tool_folder_table::knownDotFolders();
    // The three counts per priority below add up to this number: 1 + 20 + 32 = 53. A new row
    // changes the total and one of the counts.
    ASSERT_EQ(table.size(), 53u);
    std::map<DataDirPriority, int> perPriority;
    std::set<std::string> paths;
    for (const auto& row : table) {
        ++perPriority[row.priority];
        // insert() reports false in its second part when the path was there before, so a repeated
        // row is named in the failure.
        EXPECT_TRUE(paths.insert(row.relativePath).second) << row.relativePath << " twice";
        EXPECT_NE(row.relativePath.front(), '/') << row.relativePath;
        EXPECT_FALSE(row.name.empty() || row.description.empty()) << row.relativePath;
        // The two sides are tied in both directions: a fixed row needs a reason, and a movable row
        // must not have one.
        EXPECT_EQ(row.nonMigratableReason.has_value(), !row.isMigratable) << row.relativePath;
        // These three rows may differ from the ordinary ones, which are movable and need no check
        // of their links. What the three hold instead is tested one by one below.
        const bool exception = row.relativePath == ".local/bin" || row.relativePath == ".local/lib" ||
                               row.relativePath == ".config";
        if (!exception) EXPECT_TRUE(row.isMigratable && !row.checksEscapingRelativeSymlinks) << row.relativePath;
    }
    EXPECT_EQ(perPriority[DataDirPriority::critical], 1);
    EXPECT_EQ(perPriority[DataDirPriority::recommended], 20);
    EXPECT_EQ(perPriority[DataDirPriority::optional], 32);

    // Returns a copy of the row. A missing path is recorded as a failure and gives an empty row,
    // so the remaining lookups still run.
    auto find = [&](const std::string& path) {
        for (const auto& row : table)
            if (row.relativePath == path) return row;
        ADD_FAILURE() << path << " missing";
        return KnownDotFolder{};
    };
    const auto bin = find(".local/bin");
    // This folder may move, but its relative links are to be checked first, since a link that
    // climbs out of the folder would point elsewhere after a move.
    EXPECT_TRUE(bin.isMigratable && bin.checksEscapingRelativeSymlinks);
    EXPECT_EQ(bin.description, "pipx 等安装的用户级命令行工具");
    const auto lib = find(".local/lib");
    EXPECT_EQ(lib.priority, DataDirPriority::optional);
    EXPECT_EQ(lib.nonMigratableReason, "该目录与工具运行环境耦合，整体迁移可能导致命令行工具失效");
    const auto config = find(".config");
    EXPECT_EQ(config.priority, DataDirPriority::critical);
    EXPECT_EQ(config.name, ".config（工具配置）");
    EXPECT_EQ(config.nonMigratableReason, "该目录包含绝对路径配置，整体迁移可能导致工具配置失效");
    EXPECT_EQ(find(".npm").description, "Node.js 包管理器本地缓存");
    EXPECT_EQ(find(".cache/torch").description, "PyTorch 预训练模型权重缓存");
    EXPECT_EQ(find("go/pkg/mod").name, "Go 模块缓存");
    // The path lies below Library although it belongs to the tool table, so paths here do not have
    // to begin with a dot.
    EXPECT_EQ(find("Library/Caches/Homebrew").priority, DataDirPriority::optional);
}
