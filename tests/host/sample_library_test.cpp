// Runs inside a world as its user: the sample applications' data in the
// user's Library and home folder, laid out as a Mac in use has it, and the
// option that makes it large.
#include "tests/host/HostTool.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tools/host/client/WorldPaths.hpp"

#include <climits>
#include <functional>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::host;

namespace {

const std::string home = "/Users/tester";
const std::string library = home + "/Library";
const std::string weChatFiles = library + "/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";

class SampleLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
        if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
        toolJson({"populate"});
    }
};

// Every entry below `folder` (not following links), the folder itself first.
void walk(const std::string& folder, const std::function<void(const std::string&, const struct stat&)>& visit) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return;
    visit(folder, st);
    if (!S_ISDIR(st.st_mode)) return;
    DIR* dir = ::opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << folder;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    ::closedir(dir);
    for (const auto& name : names) walk(folder + "/" + name, visit);
}

size_t regularFiles(const std::string& folder) {
    size_t count = 0;
    walk(folder, [&](const std::string&, const struct stat& st) { count += S_ISREG(st.st_mode); });
    return count;
}

std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

}  // namespace

TEST_F(SampleLibrary, EveryKindOfDataFolderIsThereAndTheUsers) {
    enum Kind { folder, file, link };
    struct Entry {
        std::string path;
        Kind kind;
    };
    const std::vector<Entry> expected{
        // Data of applications that are not sandboxed, in each Library folder the scans visit.
        {library + "/Application Support/Chatterbox/Local Storage/leveldb/000003.log", file},
        {library + "/Preferences/com.example.TextPad.plist", file},
        {library + "/Caches/com.example.chatterbox/Cache.db", file},
        {library + "/HTTPStorages/com.example.chatterbox/httpstorages.sqlite", file},
        {library + "/WebKit/com.example.tauriboard/WebsiteData/LocalStorage/localstorage.sqlite3", file},
        {library + "/Logs/Chatterbox/main.log", file},
        {library + "/Saved Application State/com.example.TextPad.savedState/windows.plist", file},
        // Sandboxed applications: containers, group containers and their scripts folders.
        {library + "/Containers/com.example.NumbersDeluxe/.com.apple.containermanagerd.metadata.plist", file},
        {library + "/Containers/com.example.NumbersDeluxe/Data/Library/Preferences/com.example.NumbersDeluxe.plist", file},
        {library + "/Group Containers/ABCDE12345.com.example.numbers/Library/Preferences/ABCDE12345.com.example.numbers.plist", file},
        {library + "/Group Containers/5A4RE8SF68.com.tencent.xinWeChat/.com.apple.containermanagerd.metadata.plist", file},
        {library + "/Application Scripts/com.example.NumbersDeluxe", folder},
        // Tool folders of the home folder.
        {home + "/.npm/_cacache", folder},
        {home + "/.cargo/registry", folder},
        {home + "/.gradle/caches", folder},
        {home + "/.m2/repository", folder},
        {home + "/.conda/envs/ml/conda-meta/history", file},
        {home + "/.conda/envs/ml/bin/python", link},
        {home + "/.rustup/toolchains", folder},
        {home + "/.ollama/models/blobs", folder},
        {home + "/.cache/huggingface/hub", folder},
        {home + "/.cache/torch/hub/checkpoints", folder},
        {home + "/go/pkg/mod", folder},
        {home + "/.local/bin/black", link},
        {home + "/.local/lib/python3.11/site-packages", folder},
        {home + "/.cache/uv/wheels-v1", folder},
        {home + "/.config/gh/config.yml", file},
        {home + "/.docker/config.json", file},
        {home + "/.vscode/extensions", folder},
        {home + "/Library/Caches/pip/http-v2", folder},
        {home + "/Library/Caches/Homebrew/downloads", folder},
    };
    for (const auto& [path, kind] : expected) {
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(kind == folder, S_ISDIR(st.st_mode)) << path;
        EXPECT_EQ(kind == file, S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(kind == link, S_ISLNK(st.st_mode)) << path;
    }
    // A tool folder's command leads out of its folder, as pipx leaves it.
    EXPECT_EQ(linkTarget(home + "/.local/bin/black"), "../pipx/venvs/black/bin/black");
    EXPECT_EQ(resolved(home + "/.local/bin/black"), home + "/.local/pipx/venvs/black/bin/black");

    // Preferences are property lists, in the binary form the system writes.
    for (const char* plist : {"/Preferences/com.example.TextPad.plist", "/Preferences/com.example.chatterbox.plist",
                              "/Containers/com.example.pocketquest/Data/Library/Preferences/com.example.pocketquest.plist"}) {
        EXPECT_NO_THROW(plist::Value::readFile(library + plist)) << plist;
    }

    // Nothing of the user's data belongs to anyone else.
    size_t entries = 0;
    walk(home, [&](const std::string& path, const struct stat& st) {
        ++entries;
        EXPECT_EQ(st.st_uid, ::getuid()) << path;
        EXPECT_EQ(st.st_gid, 20u) << path;
    });
    EXPECT_GT(entries, 400u);
}

// A sandbox container holds the real folders the system makes in its Data
// folder, and links from there back to the same places in the home folder.
TEST_F(SampleLibrary, ContainersHaveTheStructureTheSystemGivesThem) {
    for (const char* id : {"com.example.NumbersDeluxe", "com.example.pocketquest", "com.tencent.xinWeChat"}) {
        SCOPED_TRACE(id);
        const std::string data = library + "/Containers/" + id + "/Data";
        for (const char* folder : {"Documents", "Library", "Library/Application Scripts", "Library/Application Support",
                                   "Library/Caches", "Library/Images", "Library/Logs", "Library/Preferences",
                                   "Library/Saved Application State", "SystemData", "tmp"}) {
            struct stat st{};
            ASSERT_EQ(::lstat((data + "/" + folder).c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        }
        for (const std::string entry : {"Desktop", "Downloads", "Movies", "Music", "Pictures", "Library/Fonts",
                                        "Library/Sounds", "Library/Preferences/.GlobalPreferences.plist", ".CFUserTextEncoding"}) {
            const std::string path = data + "/" + entry;
            EXPECT_EQ(linkTarget(path).rfind("../", 0), 0u) << entry << " is no relative link";
            EXPECT_EQ(resolved(path), home + "/" + entry) << entry;
        }
    }
}

// WeChat keeps each account in a folder of its own beside folders that are
// no accounts; accounts differ in which member folders a split finds (each
// combination of business and msg/video), and each holds many received files.
TEST_F(SampleLibrary, WeChatHasSeveralAccounts) {
    std::set<std::string> accounts, others;
    DIR* dir = ::opendir(weChatFiles.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        (name.rfind("wxid_", 0) == 0 ? accounts : others).insert(name);
    }
    ::closedir(dir);
    EXPECT_EQ(others, (std::set<std::string>{"all_users", "config", "resource"}));
    ASSERT_GE(accounts.size(), 3u);
    std::set<std::string> shapes;
    for (const auto& account : accounts) {
        const std::string base = weChatFiles + "/" + account;
        struct stat st{};
        EXPECT_EQ(::stat((base + "/msg/file").c_str(), &st), 0) << account;
        EXPECT_EQ(::stat((base + "/db_storage").c_str(), &st), 0) << account;
        EXPECT_GE(regularFiles(base + "/msg/attach"), 24u) << account;
        EXPECT_GE(regularFiles(base + "/msg/file"), 4u) << account;
        shapes.insert(std::string(::access((base + "/business").c_str(), F_OK) == 0 ? "business" : "-") +
                      (::access((base + "/msg/video").c_str(), F_OK) == 0 ? "+video" : "-"));
    }
    EXPECT_EQ(shapes.size(), 4u) << "some accounts look alike";
}

TEST_F(SampleLibrary, DataFilesMakeTheLibraryLargeByExactlyThatMany) {
    const size_t before = regularFiles(home);
    toolJson({"populate", "--data-files", "5000"});
    const size_t after = regularFiles(home);
    EXPECT_EQ(after - before, 5000u);
    toolJson({"populate", "--data-files", "5000"});
    EXPECT_EQ(regularFiles(home), after) << "the same count is the same files";

    // Spread over the applications' data folders, each the user's.
    std::set<std::string> folders;
    walk(home, [&](const std::string& path, const struct stat& st) {
        const auto blobs = path.find("/blobs/");
        if (blobs == std::string::npos || !S_ISREG(st.st_mode)) return;
        folders.insert(path.substr(0, blobs));
        EXPECT_EQ(st.st_uid, ::getuid()) << path;
    });
    EXPECT_GE(folders.size(), 20u);
    EXPECT_TRUE(folders.count(library + "/Application Support/Chatterbox"));
    EXPECT_TRUE(folders.count(library + "/Containers/com.example.NumbersDeluxe/Data/Library/Caches"));

    for (const char* wrong : {"-1", "ten", "", "20000000"})
        EXPECT_NE(tool({"populate", "--data-files", wrong}).status, 0) << wrong;
}
