// An application moved out to an exFAT drive, which keeps no modes (every
// item reads 0777) and only whole seconds of its times, and moved back: every
// item comes back with the mode and the time, to the nanosecond, it had, and
// nothing comes back writable by others that was not before.
#include "tests/apps/transfer/TransferFixture.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <ios>
#include <map>
#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

struct ModeAndTime {
    unsigned mode = 0;
    int64_t seconds = 0;
    long nanoseconds = 0;
};

// Every item under `root` by its relative path ("" the root itself), links
// not followed.
std::map<std::string, ModeAndTime> modesAndTimesUnder(const std::string& root) {
    std::map<std::string, ModeAndTime> items;
    auto add = [&](const std::string& path, const std::string& relative) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            ADD_FAILURE() << path << " cannot be read";
            return;
        }
        items[relative] = {static_cast<unsigned>(st.st_mode & 07777), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    };
    add(root, "");
    for (const auto& item : std::filesystem::recursive_directory_iterator(root))
        add(item.path().string(), item.path().string().substr(root.size() + 1));
    return items;
}

// Gives every item under `root` a modification time of its own, each with a
// fraction of a second, the deepest first so that none moves its folder's.
void giveDistinctTimes(const std::string& root) {
    const auto items = modesAndTimesUnder(root);
    int64_t second = 1'600'000'000;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const timespec times[2] = {{second, 0}, {second, 123'456'789}};
        const std::string path = it->first.empty() ? root : root + "/" + it->first;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
        second += 7'919;
    }
}

// Expects `after` to hold every item of `before` with its mode and its time
// to the nanosecond, and nothing writable by others that was not before.
void expectModesAndTimes(const std::map<std::string, ModeAndTime>& before,
                         const std::map<std::string, ModeAndTime>& after) {
    EXPECT_EQ(after.size(), before.size()) << "items came or went";
    for (const auto& [path, was] : before) {
        SCOPED_TRACE(path.empty() ? std::string("the root") : path);
        const auto now = after.find(path);
        if (now == after.end()) {
            ADD_FAILURE() << "the item did not come back";
            continue;
        }
        EXPECT_EQ(now->second.mode, was.mode) << std::oct << "mode " << now->second.mode << ", was " << was.mode;
        EXPECT_EQ(now->second.seconds, was.seconds) << "the second of the time";
        EXPECT_EQ(now->second.nanoseconds, was.nanoseconds) << "the fraction of a second the drive cannot keep";
        EXPECT_EQ(now->second.mode & 022 & ~was.mode, 0u) << "writable by others now";
    }
}

// A bundle whose items have the modes an installer gives them. It is not
// sealed: a seal holds every file's mode, which the drive cannot keep.
void makeBundle(const std::string& app) {
    const std::map<std::string, unsigned> folders{{"", 0755},
                                                  {"/Contents", 0755},
                                                  {"/Contents/MacOS", 0755},
                                                  {"/Contents/Resources", 0755},
                                                  {"/Contents/Resources/en.lproj", 0755},
                                                  {"/Contents/Resources/Private", 0700}};
    for (const auto& [folder, mode] : folders) {
        std::filesystem::create_directories(app + folder);
        ASSERT_EQ(::chmod((app + folder).c_str(), mode), 0);
    }
    writeFile(app + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.Sample</string>"
              "<key>CFBundleExecutable</key><string>Sample</string></dict></plist>");
    writeFile(app + "/Contents/MacOS/Sample", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(app + "/Contents/MacOS/helper", "#!/bin/sh\nexit 1\n", 0750);
    writeFile(app + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
    writeFile(app + "/Contents/Resources/large.bin", std::string(1 << 20, 'x'));
    writeFile(app + "/Contents/Resources/readonly.txt", "kept\n", 0444);
    writeFile(app + "/Contents/Resources/Private/secret.txt", "mine\n", 0600);
}

}  // namespace

TEST(AppTransferModelessDrive, ARoundTripThroughExFATKeepsEveryModeAndEveryTimeToTheNanosecond) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    worldHost({"disk", "attach", "Modeless", "--size", "64M", "--format", "exfat"});
    Fixture f("/Volumes/Modeless/Applications", false);
    shell("mkdir -p '" + f.local + "' '" + f.external + "'");
    makeBundle(f.app);
    giveDistinctTimes(f.app);
    const auto before = modesAndTimesUnder(f.app);

    auto out = f.transaction().start(f.out());
    ASSERT_TRUE(out.isSwitchComplete);
    EXPECT_TRUE(out.pendingTasks.empty()) << out.pendingMessage().value_or("");
    EXPECT_EQ(modesAndTimesUnder(f.moved).at("Contents/Resources/readonly.txt").mode, 0777u) << "the drive keeps no modes";
    EXPECT_EQ(modesAndTimesUnder(f.moved).at("Contents/Resources/readonly.txt").nanoseconds, 0)
        << "the drive keeps whole seconds";

    auto back = f.transaction().start(f.back());
    ASSERT_TRUE(back.isSwitchComplete);
    EXPECT_TRUE(back.pendingTasks.empty()) << back.pendingMessage().value_or("");
    EXPECT_TRUE(back.warnings.empty()) << back.pendingMessage().value_or("");
    expectModesAndTimes(before, modesAndTimesUnder(f.app));
    EXPECT_TRUE(f.store.inventory().records.empty());
    EXPECT_TRUE(hiddenItems(f.local).empty());
    detachWorldDisk("Modeless");
}

// An item added while the application was on the drive is none the moved-out
// application had: the kept modes no longer tell which items took their
// kind's mode, so only the listed ones come back as they were; every other
// keeps what the drive shows, less others' writing, and every time the
// drive's.
TEST(AppTransferModelessDrive, AfterAnItemWasAddedOnTheDriveOnlyTheListedModesComeBack) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    worldHost({"disk", "attach", "Modeless Added", "--size", "64M", "--format", "exfat"});
    Fixture f("/Volumes/Modeless Added/Applications", false);
    shell("mkdir -p '" + f.local + "' '" + f.external + "'");
    makeBundle(f.app);
    giveDistinctTimes(f.app);
    const auto before = modesAndTimesUnder(f.app);
    ASSERT_TRUE(f.transaction().start(f.out()).isSwitchComplete);
    writeFile(f.moved + "/Contents/Resources/added.txt", "new\n");

    auto back = f.transaction().start(f.back());
    ASSERT_TRUE(back.isSwitchComplete);
    EXPECT_TRUE(back.pendingTasks.empty()) << back.pendingMessage().value_or("");
    const auto after = modesAndTimesUnder(f.app);
    const std::map<std::string, unsigned> expected{
        {"", 0755},
        {"Contents/Resources/Private", 0700},
        {"Contents/MacOS/Sample", 0755},
        {"Contents/MacOS/helper", 0750},
        {"Contents/Resources/readonly.txt", 0444},
        {"Contents/Resources/Private/secret.txt", 0600},
        {"Contents/Info.plist", 0755},
        {"Contents/Resources/added.txt", 0755},
    };
    for (const auto& [path, mode] : expected) {
        ASSERT_TRUE(after.count(path)) << path;
        EXPECT_EQ(after.at(path).mode, mode) << path;
    }
    for (const auto& [path, now] : after) EXPECT_EQ(now.mode & 022, 0u) << path << " is writable by others";
    // Nor are the kept fractions of the times those of these items.
    for (const auto& [path, now] : after) EXPECT_EQ(now.nanoseconds, 0) << path;
    EXPECT_EQ(after.size(), before.size() + 1);
    detachWorldDisk("Modeless Added");
}

// A drive mounted again (a cable pulled and plugged back, a restart) numbers
// every file of it anew, at each step of a move: the copy or old copy on it
// is still the one the move proved, by its place and content, and the move
// ends as it would have, nothing kept as changed and nothing left behind.
TEST(AppTransferModelessDrive, AMoveWhoseDriveIsMountedAgainAtEachStepEndsAsItWouldHave) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string drive = "Modeless Remounted";
    worldHost({"disk", "attach", drive, "--size", "64M", "--format", "exfat"});
    Fixture f("/Volumes/" + drive + "/Applications", false);
    shell("mkdir -p '" + f.local + "' '" + f.external + "'");
    makeBundle(f.app);
    giveDistinctTimes(f.app);
    const auto before = modesAndTimesUnder(f.app);
    // Before every step that reads or removes what is on the drive.
    f.onCheckpoint = [&](Checkpoint point) {
        if (point != Checkpoint::copied && point != Checkpoint::verified && point != Checkpoint::entrySwitched &&
            point != Checkpoint::beforeCleanup)
            return;
        detachWorldDisk(drive);
        worldHost({"disk", "attach", drive});
    };

    for (const bool outward : {true, false}) {
        SCOPED_TRACE(outward ? "the move out" : "the move back");
        auto result = f.transaction().start(outward ? f.out() : f.back());
        ASSERT_TRUE(result.isSwitchComplete);
        EXPECT_TRUE(result.pendingTasks.empty()) << result.pendingMessage().value_or("");
        EXPECT_TRUE(result.warnings.empty()) << result.pendingMessage().value_or("");
        EXPECT_TRUE(f.store.inventory().records.empty()) << "the move left its record";
        EXPECT_TRUE(hiddenItems(f.local).empty());
        EXPECT_TRUE(hiddenItems(f.external).empty()) << "a stage is left on the drive";
    }
    EXPECT_FALSE(std::filesystem::exists(f.moved)) << "the old copy stayed on the drive";
    expectModesAndTimes(before, modesAndTimesUnder(f.app));
    detachWorldDisk(drive);
}
