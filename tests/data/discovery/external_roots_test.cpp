// Where relocated data lives below the external root, where the scans look
// for it, and when a managed link must be normalized.
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/data/discovery/ScannerFixture.hpp"
#include "tests/support/WorldDisks.hpp"

namespace moorwick::test {
namespace {

// Makes an item with nothing but a path and a type, which is what the questions about places below
// are asked with. The other fields keep their defaults.
DataDirItem row(const std::string& path, DataDirType type) {
    DataDirItem item;
    item.path = path;
    item.type = type;
    return item;
}

TEST(ExternalRoots, LibraryFoldersMirrorTheirPlaceAndVolumesAreNamedByTheirRoot) {
    ScannerFixture f;
    DataDirScanner scanner(f.options());
    EXPECT_EQ(scanner.mirroredExternalSubpath(f.library + "/Caches/foo"), "Library/Caches/foo");
    // The path is cleaned before it is compared, so the "." step and the trailing slash leave no
    // trace in the result.
    EXPECT_EQ(scanner.mirroredExternalSubpath(f.library + "/./Containers/"), "Library/Containers");
    // The Library folder itself has no place below Library, so the answer is empty and not
    // "Library".
    EXPECT_FALSE(scanner.mirroredExternalSubpath(f.library).has_value());
    EXPECT_FALSE(scanner.mirroredExternalSubpath(f.home + "/.npm").has_value());
    // LibraryX begins with the same letters as Library but is another folder; the comparison has
    // to end at a slash.
    EXPECT_FALSE(scanner.mirroredExternalSubpath(f.home + "/LibraryX/a").has_value());

    struct Case {
        const char* path;
        std::optional<std::string> root;
    } cases[] = {
        {"/Volumes/Ext/Relocated/Data", "/Volumes/Ext"},
        {"/Volumes/Ext", "/Volumes/Ext"},
        {"/Volumes/Ext/../Other/x", "/Volumes/Other"},
        {"/Volumes", std::nullopt},
        {"/Users/tester/Relocated", std::nullopt},
        {"/VolumesX/Ext", std::nullopt},
    };
    // No drive is attached for these paths, so the answer comes from the path itself. The ".."
    // step is resolved first, which turns /Volumes/Ext/../Other/x into /Volumes/Other.
    for (const auto& c : cases) EXPECT_EQ(DataDirScanner::mountedVolumeRoot(c.path), c.root) << c.path;
}

// The order matters, since the nearest folder is to be searched first. A root outside /Volumes has
// no volume to climb to and yields just itself.
TEST(ExternalRoots, SearchRootsClimbFromTheRootToItsVolume) {
    ScannerFixture f;
    DataDirScanner scanner(f.options());
    struct Case {
        const char* root;
        std::vector<std::string> roots;
    } cases[] = {
        {"/Volumes/Ext/Relocated/Data", {"/Volumes/Ext/Relocated/Data", "/Volumes/Ext/Relocated", "/Volumes/Ext"}},
        {"/Volumes/Ext/", {"/Volumes/Ext"}},
        {"/Users/Shared/Relocated", {"/Users/Shared/Relocated"}},
    };
    for (const auto& c : cases) EXPECT_EQ(scanner.externalSearchRoots(c.root), c.roots) << c.root;
}

TEST(ExternalRoots, BaseFoldersAreTheMirroredPlacesWithAndWithoutTheLibraryLevel) {
    ScannerFixture f;
    DataDirScanner scanner(f.options());
    const std::string root = f.dir / "Relocated";
    // The place with the Library level comes first, then the one without it.
    EXPECT_EQ(scanner.externalBasePaths(f.library + "/Containers", root),
              (std::vector<std::string>{root + "/Library/Containers", root + "/Containers"}));
    EXPECT_TRUE(scanner.externalBasePaths(f.home + "/.npm", root).empty()) << "a tool folder has no Library place";
    // The folder does have a place in Library here, so the empty result is due to the missing root
    // alone.
    EXPECT_TRUE(scanner.externalBasePaths(f.library + "/Containers", std::nullopt).empty());
}

TEST(ExternalRoots, OtherTopLevelFoldersOfTheDriveThatHoldThePlaceAreSearchedToo) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string volume = attachWorldDisk("Scan Roots");
    ScannerFixture f;
    const std::string root = volume + "/Relocated/Data";
    makeFolder(root);
    // Backup holds the place without the Library level and Older holds it with that level.
    // Unrelated has another folder only and must not be searched.
    makeFolder(volume + "/Backup/Containers/com.example.app");
    makeFolder(volume + "/Older/Library/Containers");
    makeFolder(volume + "/Unrelated/Caches");
    DataDirScanner scanner(f.options());
    auto bases = scanner.externalBasePaths(f.library + "/Containers", root);
    // Three search roots (Data, Relocated and the volume) with two forms each make six, and the
    // two matching top-level folders add four. The assertion also guards the iterator arithmetic
    // below.
    ASSERT_EQ(bases.size(), 10u);
    const std::vector<std::string> nearestFirst{root + "/Library/Containers", root + "/Containers",
                                                volume + "/Relocated/Library/Containers",
                                                volume + "/Relocated/Containers", volume + "/Library/Containers",
                                                volume + "/Containers"};
    EXPECT_EQ(std::vector<std::string>(bases.begin(), bases.begin() + 6), nearestFirst);
    // The sibling folders follow in the drive's listing order.
    std::set<std::string> siblings(bases.begin() + 6, bases.end());
    // Compared as a set because the listing order of a drive is not fixed. Both forms are returned
    // for each sibling, although each has just one of them on disk.
    EXPECT_EQ(siblings, (std::set<std::string>{volume + "/Backup/Library/Containers", volume + "/Backup/Containers",
                                               volume + "/Older/Library/Containers", volume + "/Older/Containers"}));
    EXPECT_TRUE(scanner.readIssues().empty());
}

// For a library folder the accepted place is the root followed by the path without its Library
// level. None of the paths below /Volumes has to exist for this.
TEST(ExternalRoots, ALibraryLinkIsInPlaceOnlyAtItsMirroredPlace) {
    ScannerFixture f;
    DataDirScanner scanner(f.options());
    const DataDirItem caches = row(f.library + "/Caches/foo", DataDirType::caches);
    struct Case {
        const char* what;
        std::optional<std::string> root;
        std::string target;
        bool normalize;
    } cases[] = {
        {"at the mirrored place", "/Volumes/Ext/Relocated", "/Volumes/Ext/Relocated/Caches/foo", false},
        {"with the Library level kept", "/Volumes/Ext/Relocated", "/Volumes/Ext/Relocated/Library/Caches/foo", true},
        {"on another drive", "/Volumes/Ext/Relocated", "/Volumes/Old/Caches/foo", true},
        {"no root, the Library level kept", std::nullopt, "/Volumes/Old/Library/Caches/foo", true},
        {"no root, anywhere else", std::nullopt, "/Volumes/Old/foo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scanner.needsNormalization(caches, c.target, c.root), c.normalize);
    }
    // Without a root the destination stays on the drive the link points to and merely loses its
    // Library level.
    EXPECT_EQ(scanner.normalizedManagementDestination(caches, "/Volumes/Old/Library/Caches/foo", std::nullopt),
              "/Volumes/Old/Caches/foo");
    // The trailing slash of the root must not lead to a double slash in the result.
    EXPECT_EQ(scanner.suggestedDestinationPath(caches, "/Volumes/Ext/R/"), "/Volumes/Ext/R/Caches/foo");
    // The category folder's name depends on the user defaults, so the expected path asks for it
    // instead of spelling it out.
    EXPECT_EQ(scanner.suggestedDestinationPath(row(f.home + "/.npm", DataDirType::dotFolder), "/Volumes/Ext/R"),
              "/Volumes/Ext/R/" + ExternalDirectoryNaming::targetDirectoryName(DataDirType::dotFolder, UserDefaults::standard()) +
                  "/.npm");
    // Only the last part of the path is carried over: /opt/anaconda3 becomes "anaconda3" in the
    // category folder, and "opt" is dropped.
    EXPECT_EQ(scanner.suggestedDestinationPath(row("/opt/anaconda3", DataDirType::custom), "/Volumes/Ext/R"),
              "/Volumes/Ext/R/" + ExternalDirectoryNaming::targetDirectoryName(DataDirType::custom, UserDefaults::standard()) +
                  "/anaconda3");
}

TEST(ExternalRoots, AToolLinkIsInPlaceInAnyCategoryFolderTheDriveStillHas) {
    ScannerFixture f;
    DataDirScanner scanner(f.options());
    const std::string root = f.dir / "Relocated";
    const auto names = ExternalDirectoryNaming::candidateDirectoryNames(ExternalDirectorySlot::tools, UserDefaults::standard());
    // The cases below need a current name and at least one further one, at positions 0 and 1.
    ASSERT_GE(names.size(), 2u);
    // Only the folder of the second name is created. The drive therefore lacks the folder of the
    // current name, and a link into that one has to be normalized.
    makeFolder(root + "/" + names[1]);
    // A second way to the same folder, so that a comparison of plain path text would wrongly
    // report the link as out of place.
    makeSymlink(f.dir / "alias", root);
    const DataDirItem npm = row(f.home + "/.npm", DataDirType::dotFolder);
    struct Case {
        const char* what;
        std::string target;
        bool normalize;
    } cases[] = {
        {"in an earlier name's folder that exists", root + "/" + names[1] + "/.npm", false},
        {"the same folder reached through a link", f.dir / ("alias/" + names[1] + "/.npm"), false},
        {"in the current name's folder, which the drive lacks", root + "/" + names[0] + "/.npm", true},
        {"under another name in an existing folder", root + "/" + names[1] + "/.npm-old", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scanner.needsNormalization(npm, c.target, root), c.normalize);
    }
    EXPECT_FALSE(scanner.needsNormalization(npm, f.dir / "anywhere/.npm", std::nullopt))
        << "without a root a tool link stays where it is";
}

// The category folder's name is taken from where the linked folder was found. Without that step a
// link into DevTools would have to match one of the names already known.
TEST(ExternalRoots, ALinkedToolFolderTeachesTheCategoryNameItWasFoundIn) {
    ScannerFixture f;
    DataDirScanner scanner(f.options());
    const std::string root = f.dir / "Relocated";
    makeFolder(root + "/DevTools/.cargo");
    DataDirItem cargo = row(f.home + "/.cargo", DataDirType::dotFolder);
    // The result is handed in directly, so no link has to exist in the home folder. The target's
    // folder does exist on the drive.
    scanner.applyInspectionResult(cargo, {DataDirStatus::linked, root + "/DevTools/.cargo"}, root);
    EXPECT_EQ(cargo.status, DataDirStatus::linked) << "a name the drive taught is an accepted place";
    EXPECT_EQ(cargo.linkedDestination, root + "/DevTools/.cargo");

    DataDirItem caches = row(f.library + "/Caches/foo", DataDirType::caches);
    // This is the case "no root, the Library level kept" from above, now seen through the status:
    // the linked result is turned into needsNormalization.
    scanner.applyInspectionResult(caches, {DataDirStatus::linked, root + "/Library/Caches/foo"}, std::nullopt);
    EXPECT_EQ(caches.status, DataDirStatus::needsNormalization) << "the test is asked without a root too";
}

}  // namespace
}  // namespace moorwick::test
