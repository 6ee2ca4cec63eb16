// Runs inside a world as its user: sample population runs as root in
// folders the user may change, and must never follow the user's links out
// of them, not even when they are swapped in while it works.
#include "tests/host/HostTool.hpp"
#include "tools/host/client/WorldPaths.hpp"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace moorwick::host;

namespace {

class PopulateLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
        if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
    }
};

// The entries of a folder the user must never get anything into.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const char* const protectedFolders[] = {"/Library/LaunchDaemons", "/Library/PrivilegedHelperTools", "/System/Library",
                                        world_paths::hostState};

std::map<std::string, std::vector<std::string>> snapshot() {
    std::map<std::string, std::vector<std::string>> entries;
    for (const char* folder : protectedFolders) entries[folder] = entriesOf(folder);
    return entries;
}

}  // namespace

TEST_F(PopulateLinks, LinksPlantedWherePopulateWritesLeadNowhere) {
    toolJson({"populate"});  // what /System/Library gets from populate is there before the snapshot
    const std::string containers = "/Users/tester/Library/Containers";
    // Bundles and data folders of the samples, replaced by links into the system's folders.
    ASSERT_EQ(::system(("rm -rf '/Applications/TextPad.app' '" + containers + "/com.example.NumbersDeluxe' "
                        "'/Applications/Orbit Suite'").c_str()),
              0);
    const auto before = snapshot();
    ASSERT_EQ(::symlink("/Library/LaunchDaemons", "/Applications/TextPad.app"), 0);
    ASSERT_EQ(::symlink(world_paths::hostState, (containers + "/com.example.NumbersDeluxe").c_str()), 0);
    ASSERT_EQ(::symlink("/Library/PrivilegedHelperTools", "/Applications/Orbit Suite"), 0);
    ToolResult r = tool({"populate"});
    EXPECT_NE(r.status, 0) << "populate went through the links";
    EXPECT_EQ(snapshot(), before) << "populate made something in a system folder through a link of the user's";
    struct stat st{};
    EXPECT_EQ(::lstat("/Applications/TextPad.app", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the user's link is left as it was";
    for (const std::string link : {std::string("/Applications/TextPad.app"), containers + "/com.example.NumbersDeluxe",
                                   std::string("/Applications/Orbit Suite")})
        EXPECT_EQ(::unlink(link.c_str()), 0) << link;
}

TEST_F(PopulateLinks, AFolderSwappedForALinkDuringPopulateLeadsNowhere) {
    toolJson({"populate"});
    const auto before = snapshot();
    const std::string data = "/Users/tester/Library/Containers/com.example.NumbersDeluxe/Data";
    const std::string aside = data + ".aside";
    std::atomic<bool> stop{false};
    // Populate makes the data folder again each round; the user swaps it for
    // a link into the sandbox's state and back, at random times.
    std::thread racer([&] {
        std::minstd_rand random(7);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            if (::rename(data.c_str(), aside.c_str()) != 0) continue;
            ::symlink(world_paths::hostState, data.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
            ::unlink(data.c_str());
            ::system(("rm -rf '" + aside + "'").c_str());
        }
    });
    for (int round = 0; round < 40; ++round) {
        (void)tool({"populate"});  // refusals are fine; what it makes is what counts
        ASSERT_EQ(snapshot(), before) << "round " << round << ": populate followed a link of the user's";
    }
    stop = true;
    racer.join();
}
