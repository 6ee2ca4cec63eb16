// Runs inside a world as its user: the scanner over the sample applications'
// Library and the tool folders of the home folder, made as the program makes
// it (the real home folder and journal), finds a row of every kind with its
// type, as a fresh local folder, and with bytes to measure.
#include "apps/model/AppItem.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "tests/host/HostTool.hpp"
#include "tools/host/client/WorldPaths.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace moorwick;
using namespace moorwick::host;

namespace {

// A fixed path, not a lookup: the expected paths are built from it, and the tool folder test first
// asserts that the scanner's own home folder equals it.
const std::string home = "/Users/tester";
const std::string library = home + "/Library";
// Serves both as an expected row of its own and as the prefix of the member rows in the split
// test.
const std::string weChatAccount =
    library + "/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_k3m9p2x7q1ab_5c1d";

class SampleLibraryScan : public ::testing::Test {
protected:
    // The checks come before the populate call, so nothing is populated outside a world or without
    // its bench. GTEST_SKIP returns from SetUp, and the test body is then not run.
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
        if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
        toolJson({"populate"});
    }
};

// The path is given twice, as path and as bundlePath. The other fields of the item keep their
// defaults.
AppItem app(const std::string& name, const std::string& path) {
    AppItem item;
    item.name = name;
    item.path = path;
    item.bundlePath = path;
    return item;
}

// One line per row, for failure messages; no rows give an empty string.
std::string describe(const std::vector<DataDirItem>& items) {
    std::string text;
    for (const auto& item : items)
        text += item.path + " | " + data_dir_type::rawValue(item.type) + " | " + item.status + "\n";
    return text;
}

// Takes the first row whose path is exactly equal, with no normalizing. The pointer leads into the
// caller's vector, so it holds only while that vector is alive and unchanged; null means no such
// row.
const DataDirItem* row(const std::vector<DataDirItem>& items, const std::string& path) {
    for (const auto& item : items)
        if (item.path == path) return &item;
    return nullptr;
}

// The ASSERT returns from this helper only, so a missing row fails its own path and the caller's
// loop goes on to the next one. It also keeps the null pointer from being dereferenced below.
void expectLocalMeasuredRow(const std::vector<DataDirItem>& items, const std::string& path, DataDirType type) {
    SCOPED_TRACE(path);
    const DataDirItem* item = row(items, path);
    ASSERT_TRUE(item) << "not found among:\n" << describe(items);
    EXPECT_EQ(item->type, type);
    EXPECT_EQ(item->status, DataDirStatus::local);
    const DirectorySizeResult size = measureDataDirectorySize(*item, false, {}, false);
    // A folder that is present but empty fails here, so the sample data must hold real content in
    // each listed folder.
    EXPECT_GT(size.bytes, 0);
    EXPECT_TRUE(size.readIssues.empty());
}

}  // namespace

TEST_F(SampleLibraryScan, EveryKindOfApplicationDataIsFoundLocalAndMeasured) {
    struct Case {
        std::string appName, appPath, path;
        DataDirType type;
    };
    const std::string numbers = library + "/Containers/com.example.NumbersDeluxe";
    // Rows of one application share its appPath, which is the key for reusing a scan. The
    // container and the Application Support folder inside it are separate rows, both typed as
    // containers: the type follows the enclosing container, not the last folder name.
    const Case cases[] = {
        {"Numbers Deluxe", "/Applications/Numbers Deluxe.app", numbers, DataDirType::containers},
        {"Numbers Deluxe", "/Applications/Numbers Deluxe.app", numbers + "/Data/Library/Application Support",
         DataDirType::containers},
        {"Numbers Deluxe", "/Applications/Numbers Deluxe.app",
         library + "/Group Containers/ABCDE12345.com.example.numbers", DataDirType::groupContainers},
        {"TextPad", "/Applications/TextPad.app", library + "/Application Support/TextPad",
         DataDirType::applicationSupport},
        {"TextPad", "/Applications/TextPad.app", library + "/Caches/com.example.TextPad", DataDirType::caches},
        {"TextPad", "/Applications/TextPad.app", library + "/Saved Application State/com.example.TextPad.savedState",
         DataDirType::savedState},
        {"TextPad", "/Applications/TextPad.app", library + "/Logs/TextPad", DataDirType::logs},
        {"Chatterbox", "/Applications/Chatterbox.app", library + "/HTTPStorages/com.example.chatterbox",
         DataDirType::httpStorages},
        {"tauri-board", "/Applications/Tauri Board.app", library + "/WebKit/com.example.tauriboard",
         DataDirType::webKit},
        {"WeChat", "/Applications/WeChat.app", weChatAccount, DataDirType::containers},
    };
    // Ten cases need only five scans: three cases read the Numbers Deluxe result, four the TextPad
    // result, and the other three applications have one each.
    std::map<std::string, std::vector<DataDirItem>> scans;  // by application
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appName);
        // Inserts an empty list the first time an application is met, and fresh is then true.
        // Later cases of that application get the filled list back.
        auto [at, fresh] = scans.try_emplace(c.appPath);
        if (fresh) {
            // A new scanner for each application, so read issues met for one cannot show up in the
            // result of the next.
            DataDirScanner scanner;
            const DataDirScanResult result = scanner.scanLibraryDirsWithDiagnostics(app(c.appName, c.appPath), std::nullopt);
            EXPECT_FALSE(result.identityIssue);
            EXPECT_TRUE(result.readIssues.empty());
            at->second = result.items;
        }
        expectLocalMeasuredRow(at->second, c.path, c.type);
    }
}

TEST_F(SampleLibraryScan, AWeChatAccountSplitIntoFilesAndVideosShowsItsMembers) {
    DataDirScanner::Options options;
    // Turns the split on; the group chosen below decides which members of the account are expected
    // as rows.
    options.partialWeChatMigrationEnabled = true;
    options.preferredWeChatSplitGroup = PartialWeChatMigrationPolicy::SplitGroup::filesAndVideos;
    DataDirScanner scanner(options);
    const auto result = scanner.scanLibraryDirsWithDiagnostics(app("WeChat", "/Applications/WeChat.app"), std::nullopt);
    EXPECT_TRUE(result.readIssues.empty());
    for (const char* member : {"/msg/file", "/msg/video"})
        expectLocalMeasuredRow(result.items, weChatAccount + member, DataDirType::containers);
}

TEST_F(SampleLibraryScan, ToolFoldersOfTheHomeFolderAreFoundLocalAndMeasured) {
    DataDirScanner scanner;
    // Stops here if the home folder differs, as otherwise each path below would be reported as a
    // missing row and hide the real cause.
    ASSERT_EQ(scanner.homeDir(), home);
    const auto items = scanner.scanKnownDotFolders(std::nullopt);
    for (const char* relative : {".npm", ".cargo/registry", ".conda", ".m2", ".gradle", ".ollama", ".cache/huggingface",
                                 ".cache/torch", ".rustup", "go/pkg/mod"})
        expectLocalMeasuredRow(items, home + "/" + relative, DataDirType::dotFolder);
    // Only links leading out of it: found, but nothing of its own to count.
    const DataDirItem* commands = row(items, home + "/.local/bin");
    ASSERT_TRUE(commands) << describe(items);
    EXPECT_EQ(commands->status, DataDirStatus::local);
}
