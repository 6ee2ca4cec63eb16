/*
 * Runs the shortcut service against real files in a temporary folder and checks the disk
 * afterwards. The fixture supplies a mount record and spells out the expected alias and marker
 * paths as literal text, so a change in the naming rules shows up as a missing file. The alias is
 * what the user sees, while the marker beside it is the service's proof of ownership. The tests
 * pit the two against each other by changing, deleting or forging one of them before calling
 * create or remove again. Refusals are read as error codes through errorCode.
 */
#include "integration/shortcuts/AppDataShortcutService.hpp"

#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/files/Bookmark.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using S = AppDataShortcutService;

namespace {

// Uses lstat, so a link counts as present even when its target is gone, and a link is never
// mistaken for what it leads to.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Gives 0 when nothing is thrown, so a comparison with a real error code also fails if the call
// unexpectedly succeeds. Exceptions other than Error pass through to the test framework.
int errorCode(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& e) {
        return e.code();
    }
    return 0;
}

// The members after dir build their paths from it, so dir has to stay first. SetUp makes the
// external folder but not the shortcuts root, which the service must create itself.
struct Shortcuts : ::testing::Test {
    test::TempDir dir;
    std::string root = dir / "Ext/Moorwick_Shortcuts";
    ContainerMountRecord record;
    void SetUp() override {
        test::makeDirectories(dir / "Ext");
        test::makeDirectories(dir / "Home/Containers/com.example.chat/Data");
        record.appName = "Chat.app";
        record.mountPointPath = dir / "Home/Containers/com.example.chat/Data";
        record.volumeUUID = "1234ABCD-0000-1111-2222-333344445555";
        record.externalRootPath = dir / "Ext";
    }
    std::string folder() const { return root + "/Chat"; }
    // The brackets are full-width characters and hold only the first group of the volume UUID:
    // 1234ABCD-0000-... gives "Data（1234ABCD）". The marker name below carries the whole UUID.
    std::string alias() const { return folder() + "/Data（1234ABCD）"; }
    std::string marker() const { return folder() + "/.moorwick-alias-1234ABCD-0000-1111-2222-333344445555.plist"; }
};

TEST(ShortcutNames, FollowTheirRules) {
    EXPECT_EQ(S::applicationFolderName("Foo.app"), "Foo");
    // Slash and colon each become an underscore, so the name stays a single path component.
    EXPECT_EQ(S::applicationFolderName("a/b:c"), "a_b_c");
    EXPECT_EQ(S::applicationFolderName(""), "应用");
    // The suffix is matched without regard to case. Stripping it from ".APP" leaves nothing, which
    // gives the same fallback name as an empty input.
    EXPECT_EQ(S::applicationFolderName(".APP"), "应用");
    EXPECT_EQ(S::legacyApplicationFolderName("Foo.app"), "Foo.app");
    ContainerMountRecord r;
    r.mountPointPath = "/Users/u/Library/Containers/com.tencent.xinWeChat/Data/wxid_abc/msg";
    r.volumeUUID = "1234ABCD-0000";
    // Here the folder above the last component tells the alias apart, so ".../wxid_abc/msg" yields
    // "msg（wxid_abc）". The plain Data path below yields the first UUID group instead.
    EXPECT_EQ(S::aliasName(r), "msg（wxid_abc）");
    r.mountPointPath = "/Users/u/Data";
    EXPECT_EQ(S::aliasName(r), "Data（1234ABCD）");
}

TEST_F(Shortcuts, CreatedOnceVerifiedInPlaceAndRemovedOnlyWhenOwned) {
    S::createOrVerifyShortcut(record, root, true);
    ASSERT_TRUE(exists(alias()));
    const std::string bytes = test::readFile(alias());
    // The alias file holds bookmark data, so its bytes are resolved rather than followed as a
    // symbolic link.
    EXPECT_EQ(bookmark::resolve(plist::Data(bytes.begin(), bytes.end())), record.mountPointPath)
        << "the alias leads to the data folder";
    EXPECT_EQ(test::readFile(root + "/README.md"),
              ExternalDirectoryReadmeService::content(ExternalDirectoryReadmeService::DirectoryKind::shortcuts()));
    EXPECT_EQ(S::countManagedAliases(root), 1);

    const std::string markerBytes = test::readFile(marker());
    S::createOrVerifyShortcut(record, root, true);
    EXPECT_EQ(test::readFile(marker()), markerBytes) << "a verified alias is not written again";

    // Somebody changed the alias: neither create nor remove touches it.
    test::writeFile(alias(), "changed");
    EXPECT_EQ(errorCode([&] { S::createOrVerifyShortcut(record, root, true); }), cocoa_code::fileWriteFileExists);
    EXPECT_EQ(errorCode([&] { S::removeShortcut(record, root); }), cocoa_code::fileWriteFileExists);
    EXPECT_EQ(test::readFile(alias()), "changed");

    // The alias gone, the marker left: a fresh alias, and removing deletes the marker alone.
    ::unlink(alias().c_str());
    S::createOrVerifyShortcut(record, root, true);
    EXPECT_TRUE(exists(alias()));
    S::removeShortcut(record, root);
    EXPECT_FALSE(exists(folder())) << "an application folder left with nothing of its own goes";
    EXPECT_TRUE(exists(root + "/README.md"));
}

TEST_F(Shortcuts, ForeignItemsAndLinksAreNeverReplaced) {
    test::makeDirectories(folder());
    // No marker stands beside this file, so nothing shows that the service made it, although it
    // has exactly the alias's name.
    test::writeFile(alias(), "the user's file");
    EXPECT_EQ(errorCode([&] { S::createOrVerifyShortcut(record, root, true); }), cocoa_code::fileWriteFileExists);
    EXPECT_EQ(test::readFile(alias()), "the user's file");
    ::unlink(alias().c_str());

    test::makeDirectories(dir / "Elsewhere");
    test::shell("rm -rf '" + folder() + "'");
    // The application folder's name now leads out of the shortcuts root. Following the link would
    // place the alias in Elsewhere.
    test::makeLink(folder(), dir / "Elsewhere");
    EXPECT_EQ(errorCode([&] { S::createOrVerifyShortcut(record, root, true); }), cocoa_code::fileWriteFileExists);
    ::unlink(folder().c_str());

    test::makeDirectories(folder());
    // The marker has the right name, but its first field climbs out of the folder. Both create and
    // remove report it as corrupt, which is a different code from the one for a foreign file.
    test::writeFile(marker(), S::encodeOwnership({"../escape", std::string(32, 'x')}));
    EXPECT_EQ(errorCode([&] { S::createOrVerifyShortcut(record, root, true); }), cocoa_code::fileReadCorruptFile);
    EXPECT_EQ(errorCode([&] { S::removeShortcut(record, root); }), cocoa_code::fileReadCorruptFile);
    EXPECT_EQ(S::countManagedAliases(root), 0);
}

TEST_F(Shortcuts, OlderApplicationFoldersAreRenamedOnlyWhenTheyHoldOurFiles) {
    record.appName = "Chat.app";
    const std::string legacy = root + "/Chat.app";
    // Made under the older layout: the same files in "Chat.app".
    S::createOrVerifyShortcut(record, root, false);
    // Renaming a folder the service has just filled gives a legacy folder with a genuine alias and
    // marker in it.
    ASSERT_EQ(::rename(folder().c_str(), legacy.c_str()), 0);
    test::writeFile(legacy + "/.DS_Store", "finder");
    // The read-me is the one for custom folders, not for shortcuts, and it still does not stand in
    // the way of the rename. The user's mine.txt does.
    test::writeFile(legacy + "/README.md",
                    ExternalDirectoryReadmeService::content(ExternalDirectoryReadmeService::DirectoryKind::custom()));
    test::writeFile(legacy + "/mine.txt", "user");
    // A single unknown file blocks the whole rename. Once it is deleted, the same call succeeds
    // with the store file and the read-me still in place.
    EXPECT_EQ(errorCode([&] { S::createOrVerifyShortcut(record, root, false); }), cocoa_code::fileWriteFileExists);
    EXPECT_TRUE(exists(legacy + "/mine.txt"));
    ::unlink((legacy + "/mine.txt").c_str());
    S::createOrVerifyShortcut(record, root, false);
    EXPECT_FALSE(exists(legacy));
    EXPECT_TRUE(exists(alias()));
}

TEST_F(Shortcuts, UpdateLeavesUnmountedVolumesAloneAndRemovesFromEveryShortcutsFolder) {
    UserDefaults defaults(dir / "defaults.plist");
    S::updateShortcut(record, false, defaults);
    EXPECT_FALSE(exists(root)) << "a data folder that is no volume of its own gets no alias";

    S::createOrVerifyShortcut(record, root, true);
    const std::string older = dir / "Ext/应用数据目录";  // the slot's storage key: an older folder name
    ContainerMountRecord copy = record;
    S::createOrVerifyShortcut(copy, older, false);
    // The same call that made nothing above now removes the alias from the current root and from
    // the older folder, although it is given neither path.
    S::updateShortcut(record, true, defaults);
    EXPECT_FALSE(exists(alias()));
    EXPECT_FALSE(exists(older)) << "an older shortcuts folder left with nothing of its own goes";
    EXPECT_TRUE(exists(root)) << "the current one stays";
}

}  // namespace
