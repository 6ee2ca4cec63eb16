// The readiness checklist: Full Disk Access probed by opening protected
// files, App Management, the external drive's format, the shared summary and
// the checklist model's runs.
#include "core/l10n/Localization.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "tests/support/TempDir.hpp"

#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Checker = LaunchReadinessChecker;
using FDA = Checker::FullDiskAccessState;
using Level = Checker::Item::Level;
using Drive = Checker::ExternalDriveState;

TEST(LaunchReadiness, FullDiskAccessByOpeningTheCandidates) {
    // The map is captured by value because the parameter is gone once the outer lambda returns.
    // Its at() throws for a path that isn't listed, so a candidate outside the table can't pass
    // unnoticed.
    auto probe = [](std::map<std::string, int> answers) {
        return [answers](const std::string& path) { return answers.at(path); };
    };
    // One file that opens settles it as granted, even after a refusal. EPERM and EACCES both count
    // as refusals, while missing files or no candidates at all prove nothing and leave the state
    // unknown.
    EXPECT_EQ(Checker::fullDiskAccessState({}, probe({})), FDA::unknown);
    EXPECT_EQ(Checker::fullDiskAccessState({"a", "b"}, probe({{"a", EACCES}, {"b", 0}})), FDA::granted);
    EXPECT_EQ(Checker::fullDiskAccessState({"a", "b"}, probe({{"a", ENOENT}, {"b", ENOENT}})), FDA::unknown);
    EXPECT_EQ(Checker::fullDiskAccessState({"a", "b"}, probe({{"a", EPERM}, {"b", EACCES}})), FDA::denied);

    TempDir dir;
    writeFile(dir / "file", "x");
    ::mkdir((dir / "folder").c_str(), 0755);
    ::symlink("file", (dir / "link").c_str());
    EXPECT_EQ(Checker::defaultOpenProbe(dir / "file"), 0);
    // A plain read-only open would succeed on the folder and, through the link, on the file. The
    // probe has to turn both away itself, with an error that can't be mistaken for a denial.
    for (const char* name : {"folder", "link", "missing"}) {
        int answer = Checker::defaultOpenProbe(dir / name);
        EXPECT_NE(answer, 0) << name;
        EXPECT_NE(answer, EPERM) << name;
        EXPECT_NE(answer, EACCES) << name << ": neither a grant nor a denial";
    }
}

TEST(LaunchReadiness, TheWorldsPrivacyDatabaseDecidesFullDiskAccess) {
    // The steps below delete the file at the first candidate path, so they must run only where
    // that file belongs to the sandbox.
    if (!std::getenv("MOORWICK_SANDBOX")) GTEST_SKIP() << "needs the world's privacy database files";
    auto candidates = Checker::defaultCandidatePaths();
    EXPECT_EQ(Checker::fullDiskAccessState(candidates, &Checker::defaultOpenProbe), FDA::granted);
    // The user's database is gone: the system's refuses the user, as without the permission.
    ASSERT_EQ(::unlink(candidates[0].c_str()), 0);
    // The first candidate now answers as missing and the remaining ones refuse: a missing file
    // doesn't soften a denial into unknown.
    EXPECT_EQ(Checker::fullDiskAccessState(candidates, &Checker::defaultOpenProbe), FDA::denied);
}

TEST(LaunchReadiness, ItemsForEveryState) {
    EXPECT_EQ(Checker::fullDiskAccessItem(FDA::granted).level, Level::ok);
    EXPECT_FALSE(Checker::fullDiskAccessItem(FDA::granted).action);
    EXPECT_EQ(Checker::fullDiskAccessItem(FDA::denied).level, Level::failed);
    // An unknown state still offers the way to Settings, as a denial does; only a grant drops the
    // action.
    EXPECT_EQ(Checker::fullDiskAccessItem(FDA::unknown).action, Checker::Item::Action::fullDiskAccess);
    EXPECT_EQ(Checker::appManagementItem(AppManagementPermission::State::unknown).level, Level::warning);
    EXPECT_EQ(Checker::appManagementItem(AppManagementPermission::State::denied).action,
              Checker::Item::Action::appManagement);
    EXPECT_EQ(Checker::Item::settingsURLs(Checker::Item::Action::appManagement).size(), 2u);

    // The type is trimmed before it is looked up, so " msdos\n" becomes FAT32, and two spaces trim
    // to nothing and count as no type at all.
    struct Case {
        std::optional<std::string> type;
        std::optional<std::string> shown;
    } names[] = {{"APFS", "APFS"}, {" msdos\n", "FAT32"}, {"udf", "UDF"}, {"hfs", "HFS+"}, {std::nullopt, std::nullopt},
                 {"  ", std::nullopt}};
    for (const auto& c : names) EXPECT_EQ(Checker::filesystemDisplayName(c.type), c.shown) << c.type.value_or("none");
    auto unknownFormat = Checker::externalDriveItem({Drive::Kind::notAPFS, {}, std::nullopt});
    EXPECT_NE(unknownFormat.detail.find(localized("未知格式")), std::string::npos);
    // Only a drive that keeps a data folder's owners may be said to take data folders.
    for (const auto& [type, takesDataFolders] : {std::pair<std::string, bool>{"hfs", true}, {"exfat", false}, {"MSDOS", false}}) {
        const auto drive = Checker::externalDriveItem({Drive::Kind::notAPFS, {}, type});
        // The two searches have opposite conditions, so exactly one of the sentences must appear.
        // For "hfs" the first is found and the second is not; "MSDOS" in capitals must be
        // recognised like the lower-case name. Both sides go through localized, which keeps the
        // check independent of the language.
        EXPECT_EQ(drive.detail.find(localized("普通数据目录可以照常迁移")) != std::string::npos, takesDataFolders) << drive.detail;
        EXPECT_EQ(drive.detail.find(localized("数据目录不能迁移到这里")) != std::string::npos, !takesDataFolders) << drive.detail;
    }
    EXPECT_EQ(Checker::externalDriveItem({Drive::Kind::encryptedAPFS, {}, {}}).level, Level::ok);
    EXPECT_NE(Checker::externalDriveItem({Drive::Kind::unavailable, "/Volumes/Gone", {}}).detail.find("/Volumes/Gone"),
              std::string::npos);
}

TEST(LaunchReadiness, AnEmptyDrivePathTouchesNoDisk) {
    Checker::Probe probe;
    probe.fullDiskAccessState = [] { return FDA::granted; };
    probe.appManagementState = [] { return AppManagementPermission::State::unknown; };
    // A path that is present but empty, which is not the same value as no path and must still be
    // treated as no drive chosen.
    probe.externalDrivePath = [] { return std::optional<std::string>(""); };
    bool asked = false;
    probe.externalDriveState = [&](const std::string&) {
        asked = true;
        return Drive{};
    };
    probe.isInstalled = [] { return false; };
    auto items = Checker(probe).check();
    // The order of the items is part of the contract; the indexes below depend on it and on there
    // being four.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].id, Checker::fullDiskAccessID);
    EXPECT_EQ(items[1].id, Checker::appManagementID);
    EXPECT_EQ(items[2].id, Checker::externalDriveID);
    EXPECT_EQ(items[2].detail, localized("可以先开始使用，之后再选择存放应用的外部存储。"));
    EXPECT_FALSE(asked);
    EXPECT_EQ(items[3].id, Checker::installationID);
    EXPECT_EQ(items[3].level, Level::warning);
    EXPECT_EQ(items[3].action, Checker::Item::Action::openApplicationsFolder);
    // This action opens a folder, so it has no Settings addresses to try, and callers must cope
    // with an empty list.
    EXPECT_TRUE(Checker::Item::settingsURLs(Checker::Item::Action::openApplicationsFolder).empty());
    EXPECT_EQ(Checker::installationItem(true).level, Level::ok);
    EXPECT_FALSE(Checker::installationItem(true).action);
}

TEST(LaunchReadiness, AMissingDrivePathIsUnavailable) {
    EXPECT_EQ(Checker::externalDriveState("/Volumes/No Such Drive", DiskUtility()).kind, Drive::Kind::unavailable);
}

TEST(PermissionReadiness, TheWorstLevelAndTheAttentionLine) {
    PermissionReadiness readiness;
    readiness.update({Checker::externalDriveItem({Drive::Kind::notSelected, {}, {}})});
    // An empty level is different from ok: nothing that counts has been reported yet.
    EXPECT_FALSE(readiness.level()) << "the drive alone changes nothing";
    readiness.update({Checker::fullDiskAccessItem(FDA::denied),
                      Checker::appManagementItem(AppManagementPermission::State::unknown)});
    // One item failed and the other only warns, so the summary takes the worse of the two.
    EXPECT_EQ(readiness.level(), Level::failed);
    // Each item gives its title and status joined by a dot, and items are separated by a
    // full-width semicolon in the order they were passed.
    EXPECT_EQ(readiness.attentionText(), localized("完全磁盘访问权限") + " · " + localized("需要授权") + "；" +
                                             localized("App 管理权限") + " · " + localized("无法确认"));
    readiness.update({Checker::fullDiskAccessItem(FDA::granted),
                      Checker::appManagementItem(AppManagementPermission::State::granted)});
    EXPECT_EQ(readiness.level(), Level::ok);
    EXPECT_EQ(readiness.attentionText(), "");
}

TEST(ReadinessCheckModel, RefreshesDuringARunCauseExactlyOneMore) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int runs = 0, callbacks = 0;
    Checker::Probe probe;
    // Holds a run inside its first probe until the test releases it. The wait gives up the mutex,
    // so the test can look at the counters meanwhile.
    probe.fullDiskAccessState = [&] {
        std::unique_lock lock(mutex);
        ++runs;
        changed.notify_all();
        EXPECT_TRUE(test::eventuallyUnder(changed, lock, [&] { return release; })) << "the check was never released";
        return FDA::granted;
    };
    probe.appManagementState = [] { return AppManagementPermission::State::granted; };
    probe.externalDrivePath = [] { return std::nullopt; };
    probe.externalDriveState = [](const std::string&) { return Drive{}; };
    probe.isInstalled = [] { return true; };
    // The callbacks use the mutex, the condition and the counters by reference; the model is
    // declared after them and so is destroyed before them.
    ReadinessCheckModel model(Checker(probe), [&](const std::vector<Checker::Item>& items) {
        EXPECT_EQ(items.size(), 4u);
        std::lock_guard lock(mutex);
        ++callbacks;
    });
    model.refresh();
    {
        std::unique_lock lock(mutex);
        // Without this wait the refreshes below might arrive before the first run had begun, and
        // would not show what happens to requests made during one.
        ASSERT_TRUE(test::eventuallyUnder(changed, lock, [&] { return runs == 1; })) << "the check never started";
    }
    EXPECT_TRUE(model.isChecking());
    // Three requests during one run collapse into a single pending run: 1 + 1 = 2 runs, not 4.
    model.refresh();
    model.refresh();
    model.refresh();
    {
        std::lock_guard lock(mutex);
        // Stays true, so the follow-up run passes the probe without being held.
        release = true;
        changed.notify_all();
    }
    // Has to cover the follow-up run and its callback too, since the counters are read right after
    // it without the lock.
    model.waitUntilIdle();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(model.items().size(), 4u);
    EXPECT_FALSE(model.isChecking());
}

TEST(RunningApplication, VersionsOfTheRunningCopy) {
    TempDir dir;
    ::mkdir((dir / "Moorwick.app").c_str(), 0755);
    ::mkdir((dir / "Moorwick.app/Contents").c_str(), 0755);
    writeFile(dir / "Moorwick.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>42</string>"
              "</dict></plist>");
    ::symlink("Moorwick.app", (dir / "Link.app").c_str());
    // Opened through the link, yet the path it reports must be the bundle the link points to.
    Checker::RunningApplication running(dir / "Link.app");
    EXPECT_EQ(running.build, "42");
    // The property list has a build number but no short version string, and a dash takes its
    // place.
    EXPECT_EQ(running.version, "—");
    // "/Moorwick.app" is 13 characters long; only the tail is compared because the temporary
    // directory's own path varies.
    EXPECT_EQ(running.url.substr(running.url.size() - 13), "/Moorwick.app");
}
