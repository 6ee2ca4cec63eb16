/*
 * Exercises the service that puts a README.md into folders on an external disk, using real files
 * in temporary folders. The tests follow a read-me through its life: when it is written, replaced
 * or left alone, which folder above a moved item should carry it, and when a folder holding
 * nothing but managed files may be removed. Expected file contents come from the service's own
 * content(), so these tests check which text lands where; the wording itself is looked at in the
 * library-text test. Table cases carry a label that a failed expectation prints.
 */
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using Readme = ExternalDirectoryReadmeService;
using Kind = Readme::DirectoryKind;

namespace {

// Uses lstat, so a link counts as present even when its target is missing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Nanoseconds since the epoch, so that a rewrite within the same second still changes the value.
// If stat fails, the zeroed struct makes the result 0.
int64_t modified(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// The first-version text of a kind is the current one without its hidden-files tip.
std::string firstVersionOfShortcuts() {
    std::string text = Readme::content(Kind::shortcuts());
    // One tip per language. Each is cut from its marker through the end of its line: a tip at 10
    // with its newline at 30 loses 30 - 10 + 1 = 21 characters. Should a tip vanish from the
    // current text, erase gets npos and throws std::out_of_range, so the test fails instead of
    // comparing the current text with itself.
    for (const char* tip : {"- 提示：", "- Tip: "}) {
        const size_t at = text.find(tip);
        text.erase(at, text.find('\n', at) - at + 1);
    }
    return text;
}

TEST(ExternalDirectoryReadme, WritesMissingUpgradesFirstVersionsAndKeepsEverythingElse) {
    test::TempDir dir;
    const std::string folder = dir / "Moorwick_Shortcuts";
    test::makeDirectories(folder);
    const std::string readme = folder + "/README.md";

    Readme::ensureReadmeIfNeeded(folder, Kind::shortcuts());
    EXPECT_EQ(test::readFile(readme), Readme::content(Kind::shortcuts()));
    const auto stamp = modified(readme);
    Readme::ensureReadmeIfNeeded(folder, Kind::shortcuts());
    EXPECT_EQ(modified(readme), stamp) << "an identical read-me is not rewritten";

    // Replacement depends on the exact text: one added space makes a read-me the user's own, and a
    // text belonging to another kind is kept as well.
    struct Case {
        const char* what;
        std::string existing;
        bool replaced;
    } cases[] = {
        {"the first-version text of the kind", firstVersionOfShortcuts(), true},
        {"the current text of another kind", Readme::content(Kind::tools()), false},
        {"an edited text", Readme::content(Kind::shortcuts()) + " ", false},
    };
    for (const auto& c : cases) {
        test::writeFile(readme, c.existing);
        Readme::ensureReadmeIfNeeded(folder, Kind::shortcuts());
        EXPECT_EQ(test::readFile(readme), c.replaced ? Readme::content(Kind::shortcuts()) : c.existing) << c.what;
    }

    // makeLink takes the link's path first and its target second. The read-me is deleted before
    // the calls, so that finding none afterwards proves nothing was written through the link.
    test::makeLink(dir / "link", folder);
    ::unlink(readme.c_str());
    Readme::ensureReadmeIfNeeded(dir / "link", Kind::shortcuts());
    Readme::ensureReadmeIfNeeded(dir / "missing", Kind::shortcuts());
    EXPECT_FALSE(exists(readme)) << "a link to a folder gets nothing";
    EXPECT_FALSE(exists(dir / "missing"));

    // The link's target does not exist, so a write that followed the link would create "elsewhere"
    // and give itself away.
    test::makeLink(readme, dir / "elsewhere");
    Readme::ensureReadmeIfNeeded(folder, Kind::shortcuts());
    EXPECT_FALSE(exists(dir / "elsewhere")) << "a read-me that is a link is left alone";
}

TEST(ExternalDirectoryReadme, LibraryTextsNameTheirFolder) {
    const std::string text = Readme::content(Kind::libraryData(DataDirType::groupContainers));
    EXPECT_EQ(text.substr(0, text.find('\n')), "# Moorwick 应用数据目录（Group Containers） / Moorwick App Data (Group Containers)");
    EXPECT_NE(text.find("`~/Library/Group Containers`"), std::string::npos);
    EXPECT_EQ(Readme::managedContentDigests().size(), 18u) << "14 current and 4 first-version texts, all different";
}

TEST(ExternalDirectoryReadme, FirstLevelTargets) {
    // The expected folder is an ancestor of the destination. In the third case the local path lies
    // in Library/Caches, so the result is the Caches folder although the type passed is
    // containers. In the fourth the last "Preferences" is the moved folder itself, so the parent
    // of the same name is taken; in the fifth no such parent exists and there is no target.
    struct Case {
        const char* what;
        DataDirType type;
        std::string destination;
        std::optional<std::string> local;
        bool manages;
        std::optional<std::string> folder;
    } cases[] = {
        {"tools, managed", DataDirType::dotFolder, "/Volumes/E/Tools/.npm", std::nullopt, true, "/Volumes/E/Tools"},
        {"tools, unmanaged", DataDirType::dotFolder, "/Volumes/E/Tools/.npm", std::nullopt, false, std::nullopt},
        {"from the local path", DataDirType::containers, "/Volumes/E/Caches/com.example.app/Data",
         "/Users/u/Library/Caches/com.example.app/Data", false, "/Volumes/E/Caches"},
        {"the type folder itself walks up", DataDirType::preferences, "/Volumes/E/Preferences/Preferences",
         "/Users/u/Library/Preferences", false, "/Volumes/E/Preferences"},
        {"no folder of that name", DataDirType::preferences, "/Volumes/E/Preferences", "/Users/u/Library/Preferences",
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto target = Readme::firstLevelTarget(c.type, c.destination, c.local, c.manages);
        // Has to be an ASSERT: once both sides agree, a present target implies a present expected
        // folder, which makes the dereference of c.folder below valid.
        ASSERT_EQ(target.has_value(), c.folder.has_value()) << c.what;
        if (target) EXPECT_EQ(target->directory, *c.folder) << c.what;
    }
}

TEST(ExternalDirectoryReadme, ExistingFoldersOfTheRootAreEquipped) {
    test::TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    const std::string root = dir / "Ext";
    // Renames the tools slot in a settings file inside the temporary folder. "Dev Tools" is then
    // the slot's current name, while "Moorwick_Tools" must still be recognised.
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName(std::string("Dev Tools"), ExternalDirectorySlot::tools, defaults));
    for (const char* folder : {"Moorwick.noindex", "Dev Tools", "Moorwick_Tools", "Caches"})
        test::makeDirectories(root + "/" + folder);
    Readme::ensureReadmesForExistingDirectories(root, defaults);
    EXPECT_EQ(test::readFile(root + "/Moorwick.noindex/README.md"), Readme::content(Kind::searchExcludedApps()));
    EXPECT_EQ(test::readFile(root + "/Dev Tools/README.md"), Readme::content(Kind::tools()));
    EXPECT_EQ(test::readFile(root + "/Moorwick_Tools/README.md"), Readme::content(Kind::tools())) << "an older name";
    EXPECT_EQ(test::readFile(root + "/Caches/README.md"), Readme::content(Kind::libraryData(DataDirType::caches)));
    EXPECT_FALSE(exists(root + "/Moorwick_Custom")) << "no folder is created";

    test::TempDir other;
    test::makeDirectories(other / "Moorwick.noindex");
    // Here the root passed in is itself the library folder, not a parent that contains one.
    Readme::ensureReadmesForExistingDirectories(other / "Moorwick.noindex", defaults);
    EXPECT_FALSE(exists(other / "Moorwick.noindex/README.md")) << "a root that is the library gets no library read-me";
}

TEST(ExternalDirectoryReadme, OnlyFoldersOfManagedFilesAreRemoved) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> fill;
        bool removed;
    } cases[] = {
        {"empty", [](const std::string&) {}, true},
        {"store file and read-mes of any kind and name",
         [](const std::string& f) {
             // The content "x" is no real store file, so the folder can only pass if the name is
             // enough. The two read-mes show the opposite rule: "old.md" has an unrelated name and
             // another kind's older text, and is accepted for its content.
             test::writeFile(f + "/.DS_Store", "x");
             test::writeFile(f + "/README.md", Readme::content(Kind::custom()));
             test::writeFile(f + "/old.md", firstVersionOfShortcuts());
         },
         true},
        {"another file",
         [](const std::string& f) {
             // A managed read-me sits beside the user's file so that the check at the end of the
             // loop can tell a refusal from a partial clean-up.
             test::writeFile(f + "/README.md", Readme::content(Kind::custom()));
             test::writeFile(f + "/notes.txt", "mine");
         },
         false},
        {"a subfolder", [](const std::string& f) { test::makeDirectories(f + "/sub"); }, false},
        {"a store file that is a link", [](const std::string& f) { test::makeLink(f + "/.DS_Store", "/etc/hostname"); },
         false},
    };
    for (const auto& c : cases) {
        const std::string folder = dir / c.what;
        test::makeDirectories(folder);
        c.fill(folder);
        EXPECT_EQ(Readme::removeDirectoryIfOnlyManagedAuxiliaryFiles(folder), c.removed) << c.what;
        EXPECT_EQ(exists(folder), !c.removed) << c.what;
        // The label is a const char*, so it is wrapped in a std::string to compare text rather
        // than pointers.
        if (!c.removed && std::string(c.what) == "another file") EXPECT_TRUE(exists(folder + "/README.md"))
            << "nothing is removed when one entry does not pass";
    }
}

}  // namespace
