/*
 * Tests the move of data-folder shortcuts from a folder with an earlier name into the current one,
 * on real files below a temporary root. AppDataShortcutService creates the shortcuts, each an
 * alias with a marker file beside it in a folder per application. legacy::inspect then counts what
 * is there, and legacy::relocate moves it and reports what was moved, failed, removed or kept. The
 * last test runs relocate twice, since an attempt that was partly blocked has to be finished by a
 * later one.
 */
#include "integration/shortcuts/LegacyShortcutFolders.hpp"

#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "integration/shortcuts/AppDataShortcutService.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
namespace legacy = legacy_shortcut_folders;
using S = AppDataShortcutService;
using Readme = ExternalDirectoryReadmeService;

namespace {

// Does not follow links, so an alias is seen even when its target is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct Legacy : ::testing::Test {
    // Declared first because the settings file and the paths below are built from it.
    test::TempDir dir;
    UserDefaults defaults{dir / "defaults.plist"};
    std::string root = dir / "Ext";
    std::string old = root + "/应用数据目录";  // the slot's storage key, an earlier folder name
    std::string current = root + "/Moorwick_Shortcuts";

    // Creates the mount point's folder as well, so each record refers to a data folder that
    // exists. The application name is used as given: "Chat.app" yields Home/Chat.app/Data.
    ContainerMountRecord record(const std::string& app, const std::string& uuid) {
        ContainerMountRecord r;
        r.appName = app;
        r.mountPointPath = dir / ("Home/" + app + "/Data");
        test::makeDirectories(r.mountPointPath);
        r.volumeUUID = uuid;
        r.externalRootPath = root;
        return r;
    }
    // Makes the root alone; the old and current folders stay absent until a test needs them, which
    // the first test relies on.
    void SetUp() override { test::makeDirectories(root); }
};

TEST_F(Legacy, NothingToDoWithoutOldFolders) {
    auto inspection = legacy::inspect(root, defaults);
    EXPECT_EQ(inspection.aliasCount, 0);
    auto report = legacy::relocate(root, defaults);
    EXPECT_EQ(report.movedCount, 0);
    EXPECT_TRUE(report.removedDirectories.empty() && report.keptDirectories.empty());
    EXPECT_FALSE(exists(current)) << "the target is not made when nothing needs it";
}

TEST_F(Legacy, InspectionCountsAliasesAndFindsCleanableFolders) {
    const std::string chat = dir / "Ext/应用数据目录";
    S::createOrVerifyShortcut(record("Chat.app", "AAAA1111-0000"), chat, false);
    // Same application, different volume UUID: this makes a second alias beside the first instead
    // of replacing it, hence the count of 2.
    S::createOrVerifyShortcut(record("Chat.app", "BBBB2222-0000"), chat, false);
    auto inspection = legacy::inspect(root, defaults);
    EXPECT_EQ(inspection.aliasCount, 2);
    EXPECT_EQ(inspection.directoriesWithAliases, std::vector<std::string>{chat});
    EXPECT_TRUE(inspection.cleanableDirectories.empty());

    // A subfolder is tolerated one level down if it holds nothing of the user's; a folder inside
    // that subfolder rules the whole folder out, even when empty.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> fill;
        bool cleanable;
    } cases[] = {
        {"read-me and store file",
         [](const std::string& f) {
             test::writeFile(f + "/.DS_Store", "x");
             test::writeFile(f + "/README.md", Readme::content(Readme::DirectoryKind::shortcuts()));
         },
         true},
        {"subfolder with a store file",
         [](const std::string& f) {
             test::makeDirectories(f + "/Chat");
             test::writeFile(f + "/Chat/.DS_Store", "x");
         },
         true},
        {"subfolder with a user's file",
         [](const std::string& f) {
             test::makeDirectories(f + "/Chat");
             test::writeFile(f + "/Chat/note.txt", "x");
         },
         false},
        {"second-level folder", [](const std::string& f) { test::makeDirectories(f + "/Chat/deeper"); }, false},
    };
    for (const auto& c : cases) {
        const std::string folder = dir / c.what;
        test::makeDirectories(folder);
        c.fill(folder);
        EXPECT_EQ(legacy::isCleanable(folder), c.cleanable) << c.what;
    }
}

TEST_F(Legacy, RelocationMovesOwnedAliasesAndKeepsWhatFails) {
    // The three applications take three paths through relocate: Chat is moved, Mail is already at
    // the target, and Notes is blocked.
    auto chat = record("Chat.app", "AAAA1111-0000");
    auto mail = record("Mail", "CCCC3333-0000");
    auto notes = record("Notes", "DDDD4444-0000");
    for (const auto& r : {chat, mail, notes}) S::createOrVerifyShortcut(r, old, false);
    // The older layout kept the ".app" in the application folder's name.
    ASSERT_EQ(::rename((old + "/Chat").c_str(), (old + "/Chat.app").c_str()), 0);
    // Mail was already relocated once: the same marker and alias in the current folder.
    S::createOrVerifyShortcut(mail, current, false);
    // Copying the old marker and alias over the new ones makes both pairs identical byte for byte,
    // so relocate meets a true duplicate and not a conflict.
    test::writeFile(current + "/Mail/" + S::markerName(mail), test::readFile(old + "/Mail/" + S::markerName(mail)));
    test::writeFile(current + "/Mail/" + S::aliasName(mail), test::readFile(old + "/Mail/" + S::aliasName(mail)));
    // Notes meets a foreign file where its alias would go.
    test::makeDirectories(current + "/Notes");
    test::writeFile(current + "/Notes/" + S::aliasName(notes), "the user's");

    auto report = legacy::relocate(root, defaults);
    // Chat and Mail: a duplicate removed from the old folder counts as moved. Notes is reported as
    // a failure under its marker's path relative to the old folder, and keeps that folder from
    // being removed.
    EXPECT_EQ(report.movedCount, 2);
    EXPECT_EQ(report.failures, std::vector<std::string>{"Notes/" + S::markerName(notes)});
    EXPECT_EQ(report.keptDirectories, std::vector<std::string>{old});
    EXPECT_TRUE(exists(current + "/Chat/" + S::aliasName(chat))) << "Chat.app relocates into Chat";
    EXPECT_TRUE(exists(current + "/Chat/" + S::markerName(chat)));
    EXPECT_FALSE(exists(old + "/Chat.app"));
    EXPECT_FALSE(exists(old + "/Mail")) << "the duplicate is removed from the old folder";
    EXPECT_TRUE(exists(old + "/Notes/" + S::aliasName(notes))) << "a failed marker stays with its alias";
    // The foreign file must survive unchanged; a blocked move may not overwrite it.
    EXPECT_EQ(test::readFile(current + "/Notes/" + S::aliasName(notes)), "the user's");

    ::unlink((current + "/Notes/" + S::aliasName(notes)).c_str());
    // With the foreign file deleted, Notes is all that is left to move, so the count is 1, and the
    // emptied old folder can go.
    report = legacy::relocate(root, defaults);
    EXPECT_EQ(report.movedCount, 1);
    EXPECT_EQ(report.removedDirectories, std::vector<std::string>{old});
    EXPECT_FALSE(exists(old));
}

}  // namespace
