// The tool folders of the home folder as rows: present at home, waiting on
// the drive, recorded in the journal, or held below a redirected parent.
#include "data/safety/RedirectedAncestor.hpp"
#include "data/model/DataDirStatus.hpp"
#include "tests/data/discovery/ScannerFixture.hpp"

namespace moorwick::test {
namespace {

// Strips the home folder and the slash after it: with home "/h", "/h/.npm" loses 3 characters and
// leaves ".npm". The paths must lie below home; for home itself substr throws.
std::vector<std::string> relativePaths(const std::vector<DataDirItem>& items, const std::string& home) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.path.substr(home.size() + 1));
    return out;
}

// The pointer leads into items, so it is valid only until that vector is reassigned or destroyed.
// It is null when no item has exactly this path.
const DataDirItem* row(const std::vector<DataDirItem>& items, const std::string& path) {
    for (const auto& item : items)
        if (item.path == path) return &item;
    return nullptr;
}

// Fills in a record without touching the disk, so neither end has to exist. Only the two paths
// differ between calls.
ManagedDataLinkRecord linkRecord(const std::string& original, const std::string& destination) {
    ManagedDataLinkRecord link;
    link.operationID = "AAAAAAAA-0000-4000-8000-00000000000A";
    link.originalPath = original;
    link.destinationPath = destination;
    link.destinationIdentity = DataPathIdentity{uint64_t{42}, uint64_t{7}, std::string("11111111-2222-4333-8444-555555555555")};
    link.appName = "uv";
    link.dataDirType = data_dir_type::rawValue(DataDirType::dotFolder);
    link.createdAt = plist::dateFromSeconds(1700000000);
    return link;
}

}  // namespace

TEST(ToolFolderScan, FoldersAtHomeInPriorityThenTableOrderWithTheirOwnRules) {
    ScannerFixture f;
    {
        DataDirScanner scanner(f.options());
        EXPECT_TRUE(scanner.scanKnownDotFolders(std::nullopt).empty()) << "nothing at home, nothing recorded";
    }
    makeFolder(f.home + "/.npm/_cacache");
    makeFolder(f.home + "/go/pkg/mod");
    makeFolder(f.home + "/.local/lib/python3");
    makeFolder(f.home + "/.local/bin");
    // Resolved from .local/bin, the target is .local/lib/x/tool, outside the folder, so the link
    // would lead elsewhere once the folder sat on another disk. The target does not exist; the
    // link's text is enough for the block.
    makeSymlink(f.home + "/.local/bin/tool", "../lib/x/tool");  // leaves the folder
    makeFolder(f.home + "/.config/git");
    writeFile(f.home + "/.gradle", "a file, not the tool's folder");
    makeFolder(f.home + "/.cargo");  // only ".cargo/registry" is a tool folder

    DataDirScanner scanner(f.options());
    auto items = scanner.scanKnownDotFolders(std::nullopt);
    // Seven names were made and five give rows: .gradle is a plain file, and .cargo has no
    // registry below it.
    EXPECT_EQ(relativePaths(items, f.home),
              (std::vector<std::string>{".config", ".npm", "go/pkg/mod", ".local/bin", ".local/lib"}));
    for (const auto& item : items) {
        EXPECT_EQ(item.type, DataDirType::dotFolder);
        EXPECT_EQ(item.status, DataDirStatus::local) << item.path;
        EXPECT_FALSE(item.size) << "the scan measures nothing";
        EXPECT_TRUE(item.managesExternalSlotDirectory);
    }
    // The indexes follow the list above: 0 is .config, 1 .npm, 3 .local/bin and 4 .local/lib. The
    // first and last are listed but cannot move, and say why; .local/bin can move, only not by way
    // of a link.
    EXPECT_FALSE(items[0].isMigratable);
    EXPECT_TRUE(items[0].nonMigratableReason);
    EXPECT_FALSE(items[4].isMigratable);
    EXPECT_TRUE(items[4].nonMigratableReason);
    EXPECT_TRUE(items[3].isMigratable);
    EXPECT_TRUE(items[3].symlinkMigrationBlockedReason) << "a relative link leaves .local/bin";
    EXPECT_FALSE(items[1].symlinkMigrationBlockedReason) << "only .local/bin is examined";

    std::filesystem::remove(f.home + "/.local/bin/tool");
    makeFolder(f.home + "/.local/bin/sub");
    // sub/inside stays below .local/bin, so the link works wherever the folder goes and no block
    // is set. The same scanner reports the change, so the block is worked out afresh by each scan.
    makeSymlink(f.home + "/.local/bin/inside", "sub/inside");
    items = scanner.scanKnownDotFolders(std::nullopt);
    ASSERT_TRUE(row(items, f.home + "/.local/bin"));
    EXPECT_FALSE(row(items, f.home + "/.local/bin")->symlinkMigrationBlockedReason);

    // A journal that cannot be read is logged; the scanner's read issues are
    // those of the last application scan, untouched.
    writeFile(f.journal, "bplist00 torn in the middle");
    items = scanner.scanKnownDotFolders(std::nullopt);
    EXPECT_TRUE(scanner.readIssues().empty());
    // The five folders are found on disk, so losing the journal takes no row away.
    EXPECT_EQ(items.size(), 5u);
}

TEST(ToolFolderScan, FoldersOnlyOnTheDriveWaitToBeLinkedBack) {
    ScannerFixture f;
    const std::string drive = f.dir / "Drive";
    makeFolder(drive + "/Moorwick_Tools/torch/hub");  // ".cache/torch" under its last component
    makeFolder(f.dir / "elsewhere/whisper");
    makeSymlink(drive + "/Moorwick_Tools/whisper", f.dir / "elsewhere/whisper");  // a link there is no folder of ours
    makeFolder(drive + "/工具目录/.m2");  // the category folder under an earlier name
    makeFolder(drive + "/Moorwick_Tools/.npm");
    writeFile(f.home + "/.npm", "a file where the folder was");

    DataDirScanner scanner(f.options());
    EXPECT_TRUE(scanner.scanKnownDotFolders(std::nullopt).empty()) << "no drive chosen, nothing to reconnect";
    // Of the four names in the drive's category folders two give rows: whisper is a link, and the
    // place of .npm at home is taken by a file.
    const auto items = scanner.scanKnownDotFolders(drive);
    EXPECT_EQ(relativePaths(items, f.home), (std::vector<std::string>{".m2", ".cache/torch"}));
    for (const auto& item : items) EXPECT_EQ(item.status, DataDirStatus::awaitingReconnect) << item.path;
    ASSERT_EQ(items.size(), 2u);
    // The destination is where the folder was found, under the earlier category name, not a path
    // rebuilt with the current one.
    EXPECT_EQ(items[0].linkedDestination, drive + "/工具目录/.m2");
    EXPECT_EQ(items[1].linkedDestination, drive + "/Moorwick_Tools/torch");
}

TEST(ToolFolderScan, LinksVolumesAndRedirectedParents) {
    ScannerFixture f;
    const std::string drive = f.dir / "Drive";
    // A link the program made into the tools folder of the drive, and one left
    // in a category folder the drive no longer has.
    makeFolder(drive + "/Moorwick_Tools/.npm");
    makeSymlink(f.home + "/.npm", drive + "/Moorwick_Tools/.npm");
    // The marker gets the same two paths the link joins. This target lies in the tools folder of
    // the chosen drive, so the row is linked; .m2 below has a matching marker too, but its target
    // lies outside that drive and it needs normalization.
    writeMarker(drive + "/Moorwick_Tools/.npm/" + DataDirScanner::managedLinkMarkerFileName,
                markerFor(f.home + "/.npm", drive + "/Moorwick_Tools/.npm", DataDirType::dotFolder));
    makeFolder(f.dir / "Old/Tools/.m2");
    makeSymlink(f.home + "/.m2", f.dir / "Old/Tools/.m2");
    writeMarker(f.dir / "Old/Tools/.m2/" + DataDirScanner::managedLinkMarkerFileName,
                markerFor(f.home + "/.m2", f.dir / "Old/Tools/.m2", DataDirType::dotFolder));
    // ".cache" itself leads to another disk.
    makeFolder(f.dir / "OtherDisk/cache/torch");
    makeFolder(f.dir / "OtherDisk/cache/huggingface");
    makeSymlink(f.home + "/.cache", f.dir / "OtherDisk/cache");
    // A link the program made below it still offers its restore.
    makeFolder(drive + "/Moorwick_Tools/whisper");
    // The link sits on OtherDisk, but its marker records the path through home, ~/.cache/whisper.
    // The row carries that path too and counts as linked, although its parent is redirected.
    makeSymlink(f.dir / "OtherDisk/cache/whisper", drive + "/Moorwick_Tools/whisper");
    writeMarker(drive + "/Moorwick_Tools/whisper/" + DataDirScanner::managedLinkMarkerFileName,
                markerFor(f.home + "/.cache/whisper", drive + "/Moorwick_Tools/whisper", DataDirType::dotFolder));
    // A volume recorded for a folder not at home, and a link record below the redirected parent.
    ContainerMountStore::Document journal;
    // No .ollama is made at home or on the drive, so this record alone gives the row.
    ContainerMountRecord ollama;
    ollama.appName = "Ollama";
    ollama.dataDirType = data_dir_type::rawValue(DataDirType::dotFolder);
    ollama.mountPointPath = f.home + "/.ollama";
    ollama.volumeUUID = "66666666-7777-4888-8999-AAAAAAAAAAAA";
    ollama.volumeName = "Moorwick-ollama";
    ollama.externalRootPath = drive;
    ollama.createdAt = plist::dateFromSeconds(1700000000);
    journal.mounts = {ollama};
    journal.managedLinks = {linkRecord(f.home + "/.cache/uv", drive + "/Moorwick_Tools/uv")};
    f.writeJournal(journal);

    DataDirScanner scanner(f.options());
    const auto items = scanner.scanKnownDotFolders(drive);
    struct Expected {
        const char* path;
        const char* status;
        bool movable;
    } expected[] = {
        {".npm", DataDirStatus::linked, true},
        {".m2", DataDirStatus::needsNormalization, true},
        {".ollama", DataDirStatus::volumeMissing, true},
        {".cache/torch", DataDirStatus::notMigratable, false},
        {".cache/whisper", DataDirStatus::linked, true},
        {".cache/uv", DataDirStatus::notMigratable, false},
        {".cache/huggingface", DataDirStatus::notMigratable, false},
    };
    // With seven rows and seven different paths found among them, there can be no extra or
    // repeated row. Their order is not checked, since row looks them up by path.
    ASSERT_EQ(items.size(), std::size(expected)) << ::testing::PrintToString(relativePaths(items, f.home));
    for (const auto& e : expected) {
        const DataDirItem* item = row(items, f.home + "/" + e.path);
        ASSERT_TRUE(item) << e.path;
        EXPECT_EQ(item->status, e.status) << e.path;
        EXPECT_EQ(item->isMigratable, e.movable) << e.path;
    }
    const DataDirItem* torch = row(items, f.home + "/.cache/torch");
    ASSERT_TRUE(torch->nonMigratableReason);
    EXPECT_NE(torch->nonMigratableReason->find("~/.cache"), std::string::npos) << *torch->nonMigratableReason;
    EXPECT_FALSE(torch->hasManagedLinkRecord);
    const DataDirItem* uv = row(items, f.home + "/.cache/uv");
    EXPECT_TRUE(uv->hasManagedLinkRecord) << "missing at home, but the journal holds its link";
    EXPECT_EQ(uv->linkedDestination, drive + "/Moorwick_Tools/uv");
}

TEST(ToolFolderScan, TheRedirectedParentIsTheFirstLinkOrMountPointBelowTheBase) {
    ScannerFixture f;
    makeFolder(f.home + "/a/b/c/d");
    makeFolder(f.dir / "target/x/y");
    makeSymlink(f.home + "/link", f.dir / "target");
    const std::string mounted = f.home + "/a/b";
    // Compares plain strings, so find has to pass a path spelled exactly like mounted, with no
    // doubled or trailing slash.
    auto isMountPoint = [&](const std::string& path) { return path == mounted; };
    using Kind = RedirectedAncestor::Kind;
    // Going down from home, /a/b/c/d passes a, which is ordinary, then b, which is mounted, so b
    // is the answer. /a/b itself gives nothing, as only a lies between it and home; /link gives
    // nothing either, though it is a link.
    struct Case {
        std::string path;
        std::optional<RedirectedAncestor> found;
    } cases[] = {
        {f.home + "/a/b/c/d", RedirectedAncestor{mounted, Kind::mountPoint}},
        {f.home + "/a/b/c", RedirectedAncestor{mounted, Kind::mountPoint}},
        {f.home + "/a/b", std::nullopt},  // the path itself is not examined
        {f.home + "/link/x/y", RedirectedAncestor{f.home + "/link", Kind::symbolicLink}},
        {f.home + "/link", std::nullopt},
        {f.home, std::nullopt},
        {f.dir / "target/x/y", std::nullopt},  // not below the base
    };
    for (const auto& c : cases) EXPECT_EQ(RedirectedAncestor::find(c.path, f.home, isMountPoint), c.found) << c.path;
    // Built by hand: link/x is really a plain folder, so the reason is made from the stored path
    // alone, and home serves to shorten it to "~".
    const RedirectedAncestor link{f.home + "/link/x", Kind::symbolicLink};
    EXPECT_NE(link.localizedReason(f.home).find("~/link/x"), std::string::npos);
}

}  // namespace moorwick::test
