// The walk inside a matched container: what it lists, what it opens, and the
// marks the scan puts on container rows afterwards.
#include "apps/model/AppItem.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "tests/data/discovery/ScannerFixture.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/support/AppBundles.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace moorwick::test {
namespace {

// Paths of the walk's rows relative to the container ("" for the container itself).
std::vector<std::string> relative(const std::vector<DataDirItem>& items, const std::string& container) {
    // Callers compare the result with a fixed list, so the paths are cut to what follows the
    // container and then put into a stable order.
    std::vector<std::string> out;
    // The extra 1 drops the slash after the container: "/c/Data" below "/c" becomes "Data". The
    // prefix itself is not compared, so each item has to lie inside the container; a shorter
    // foreign path would make substr throw.
    for (const auto& item : items)
        out.push_back(item.path == container ? "" : item.path.substr(container.size() + 1));
    // Sorting hides the order of the walk, so the tests check separately that the container comes
    // first. The order is by bytes, which puts capitals before small letters: "ToVolumes" sorts
    // ahead of "a".
    std::sort(out.begin(), out.end());
    return out;
}

// Finds a row by its exact path and returns a pointer into the caller's vector, which must outlive
// it. Null means the walk did not list the path, and the tests use that to show that a folder was
// left out.
const DataDirItem* row(const std::vector<DataDirItem>& items, const std::string& path) {
    for (const auto& item : items)
        if (item.path == path) return &item;
    return nullptr;
}

// Builds one text line per row for failure messages. A path policy without a reason adds nothing,
// so in this text it looks the same as a row with no policy at all.
std::string describe(const std::vector<DataDirItem>& items) {
    std::string text;
    for (const auto& item : items)
        text += item.name + " | " + item.status + (item.isMigratable ? " | movable" : " | fixed") +
                (item.pathPolicy && item.pathPolicy->reason
                     ? std::string(" | ") + DataPathPolicy::rawValue(*item.pathPolicy->reason)
                     : "") +
                "\n";
    return text;
}

// Describes an application by name and place, using the same path for both path fields. Nothing is
// created on disk, so a test that needs a real bundle, with its identifier, calls makeBundle
// first.
AppItem appAt(const std::string& bundle, const std::string& name) {
    AppItem app;
    app.name = name;
    app.path = bundle;
    app.bundlePath = bundle;
    return app;
}

}  // namespace

// One tree is walked once per external root. Each expected list is complete, so a row too many
// fails just like a missing one.
TEST(ContainerWalk, OpensOnlyDataAndListsLinksThatLeadOntoTheDrive) {
    ScannerFixture f;
    const std::string c = f.library + "/Containers/com.example.Deep";
    // The chain below "a" is deep on purpose: were "a" opened, "Data/Documents/a/b" would turn up
    // as an extra row.
    makeFolder(c + "/Data/Documents/a/b/c/d/e");
    // On a case-sensitive volume this is a second folder beside Data. Neither it nor Stray appears
    // in the expected lists.
    makeFolder(c + "/data/Lowercase");
    makeFolder(c + "/Stray");
    makeFolder(f.home + "/Elsewhere");
    makeFolder(f.dir / "Ext/Deep");
    // Each link below Documents leads to a different kind of place. This one is listed when no
    // external root is given, the next one only for the root that contains its target, and the one
    // into the home folder in neither case.
    makeSymlink(c + "/Data/Documents/ToVolumes", "/Volumes/Drive/Deep");
    makeSymlink(c + "/Data/Documents/ToExternalRoot", f.dir / "Ext/Deep");
    makeSymlink(c + "/Data/Documents/ToHome", f.home + "/Elsewhere");
    makeSymlink(c + "/Data/Documents/stale", "gone");  // run-time metadata

    // The lists are written in the byte order that relative() produces, with "" for the
    // container's own row.
    struct Case {
        const char* what;
        std::optional<std::string> externalRoot;
        std::vector<std::string> listed;
    } cases[] = {
        // The application's own folder "a" may move as a whole: it is listed, not opened.
        {"no external root: anything under /Volumes",
         std::nullopt,
         {"", "Data", "Data/Documents", "Data/Documents/ToVolumes", "Data/Documents/a"}},
        {"an external root off the volumes: only into it",
         f.dir / "Ext",
         {"", "Data", "Data/Documents", "Data/Documents/ToExternalRoot", "Data/Documents/a"}},
    };
    for (const auto& cs : cases) {
        // A new scanner for each case keeps what one scan has gathered out of the next.
        DataDirScanner scanner(f.options());
        const auto items = scanner.scanContainerStructure(c, DataDirType::containers, DataDirPriority::critical,
                                                          "Deep", cs.externalRoot);
        EXPECT_EQ(relative(items, c), cs.listed) << cs.what << "\n" << describe(items);
        // This has to stop the test on an empty result, because front() on an empty vector is
        // undefined.
        ASSERT_FALSE(items.empty());
        // Checked on the unsorted rows, since relative() would move the container to the front
        // wherever the walk had put it.
        EXPECT_EQ(items.front().path, c) << "the container comes first";
        // The title is built from the type and the container's folder name. The application name
        // "Deep" that was passed in does not appear in it.
        EXPECT_EQ(items.front().name, data_dir_type::localizedTitle(DataDirType::containers) + ": com.example.Deep");
    }

    // A group container has no "Data" rule.
    const std::string g = f.library + "/Group Containers/group.example";
    // Both folders sit directly below the group container, the level at which Stray was left out
    // of an ordinary container.
    makeFolder(g + "/Shared/Inner");
    makeFolder(g + "/Other");
    DataDirScanner scanner(f.options());
    const auto group = scanner.scanContainerStructure(g, DataDirType::groupContainers, DataDirPriority::recommended,
                                                      "Deep", std::nullopt);
    // The trace text is built here, so both expectations below print the complete list of rows
    // when they fail.
    SCOPED_TRACE(describe(group));
    EXPECT_TRUE(row(group, g + "/Other"));
    EXPECT_TRUE(row(group, g + "/Shared"));
}

// The real folder holds Data/Documents, so following the link would give more rows than the single
// one expected.
TEST(ContainerWalk, AContainerThatIsALinkIsOneRowAndNeverOpened) {
    ScannerFixture f;
    makeFolder(f.dir / "moved/Data/Documents");
    const std::string c = f.library + "/Containers/com.example.Moved";
    makeSymlink(c, f.dir / "moved");
    DataDirScanner scanner(f.options());
    const auto items =
        scanner.scanContainerStructure(c, DataDirType::containers, DataDirPriority::critical, "Moved", std::nullopt);
    // The size is asserted because the lines below index the first row.
    ASSERT_EQ(items.size(), 1u) << describe(items);
    // No marker was written into the target, so the link counts as an existing one and not as one
    // the program manages. Its destination is still reported.
    EXPECT_EQ(items[0].status, DataDirStatus::existingSymlink);
    EXPECT_EQ(items[0].linkedDestination, f.dir / "moved");
}

// Counted from the container, Data is level one, Documents two, xwechat_files three, the account
// four, and msg, business and db five. The account is opened, yet only some of its members become
// rows.
TEST(ContainerWalk, InsideAWeChatAccountOnlyMessagesAndBusinessDataAreOpened) {
    ScannerFixture f;
    const std::string c = f.library + "/Containers/com.tencent.xinWeChat";
    const std::string files = c + "/Data/Documents/xwechat_files";
    const std::string account = files + "/wxid_a";
    makeFolder(account + "/msg/file");
    makeFolder(account + "/msg/video");
    makeFolder(account + "/business/cards");
    makeFolder(account + "/db");
    makeFolder(files + "/all_users");
    auto options = f.options();
    // Switches on the partial migration for this scanner's copy of the fixture's options, before
    // the scanner is built from them.
    options.partialWeChatMigrationEnabled = true;
    DataDirScanner scanner(options);
    const auto items = scanner.scanContainerStructure(c, DataDirType::containers, DataDirPriority::critical, "WeChat",
                                                      std::nullopt);
    SCOPED_TRACE(describe(items));
    EXPECT_TRUE(row(items, account));
    // db lies at the same depth as msg and business, so its absence comes from the choice of
    // members and not from the depth limit.
    EXPECT_FALSE(row(items, account + "/db"));
    for (const auto& path : {account + "/msg", account + "/business"}) EXPECT_TRUE(row(items, path)) << path;
    // msg/file would be level six. A row for it has to come from another step than this walk, as
    // the next test shows.
    EXPECT_FALSE(row(items, account + "/msg/file")) << "msg lies five levels below the container: listed, not opened";
}

// Runs the whole scan, where the test above runs the container walk alone. The walk stops at msg,
// so the rows for msg/file and msg/video must be added afterwards.
TEST(ContainerWalk, MissingMembersOfASplitWeChatAccountAreAdded) {
    ScannerFixture f;
    // The AppItem made below carries just a name and paths; the identifier that matches the
    // container's folder name is in this bundle.
    makeBundle(f.home + "/Applications/WeChat.app", BundleSpec{"com.tencent.xinWeChat"});
    const std::string account =
        f.library + "/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_a";
    makeFolder(account + "/msg/file");
    makeFolder(account + "/msg/video");
    makeFolder(account + "/business");
    auto options = f.options();
    options.partialWeChatMigrationEnabled = true;
    // The chosen split group decides which members are wanted; for this one the test looks for
    // both msg/file and msg/video.
    options.preferredWeChatSplitGroup = PartialWeChatMigrationPolicy::SplitGroup::filesAndVideos;
    DataDirScanner scanner(options);
    const auto result =
        scanner.scanLibraryDirsWithDiagnostics(appAt(f.home + "/Applications/WeChat.app", "WeChat"), std::nullopt);
    SCOPED_TRACE(describe(result.items));
    for (const char* member : {"/msg/file", "/msg/video"}) {
        const DataDirItem* found = row(result.items, account + member);
        // Asserted because the next lines read through the pointer.
        ASSERT_TRUE(found) << member;
        // An added row has to carry the same type and priority as the container it belongs to, and
        // a status from the disk: the folders exist and are no links, hence local.
        EXPECT_EQ(found->type, DataDirType::containers);
        EXPECT_EQ(found->priority, DataDirPriority::critical);
        EXPECT_EQ(found->status, DataDirStatus::local);
    }
}

// Three situations are played through on one tree: a folder that cannot be read, a journal that
// cannot be read, and a volume waiting for its mount. The Caches folder supplies a row outside the
// container that has to stay movable.
TEST(ContainerWalk, ContainerRowsAreMarkedForReadFailuresJournalConflictsAndInterventions) {
    ScannerFixture f;
    makeBundle(f.home + "/Applications/Writer.app", BundleSpec{"com.example.Writer"});
    const std::string c = f.library + "/Containers/com.example.Writer";
    makeFolder(c + "/Data/Documents/Drafts/Chapter");
    makeFolder(c + "/Data/Documents/Notes");
    makeFolder(f.library + "/Caches/com.example.Writer");
    const AppItem writer = appAt(f.home + "/Applications/Writer.app", "Writer");
    using Reason = DataPathPolicy::Reason;
    // Folds a missing row, a row without a policy and a policy without a reason into one empty
    // value. An empty answer therefore does not prove that the row exists, which is why the rows
    // are asserted first.
    auto reasonOf = [](const DataDirItem* item) -> std::optional<Reason> {
        return item && item->pathPolicy ? item->pathPolicy->reason : std::nullopt;
    };

    // Root can list a folder whatever its mode, so this part would find no read failure when run
    // as root.
    if (::getuid() != 0) {
        // Mode 0 stops Documents from being listed, while its own attributes stay readable through
        // Data.
        ASSERT_EQ(::chmod((c + "/Data/Documents").c_str(), 0), 0);
        DataDirScanner scanner(f.options());
        // The mode is put back straight after the scan, before any assertion can leave the test,
        // because the parts below walk the same tree.
        const auto result = scanner.scanLibraryDirsWithDiagnostics(writer, std::nullopt);
        ::chmod((c + "/Data/Documents").c_str(), 0755);
        SCOPED_TRACE(describe(result.items));
        const DataDirItem* documents = row(result.items, c + "/Data/Documents");
        ASSERT_TRUE(documents);
        // The folder that failed carries the reason itself, is no longer offered for a move, and
        // has its size flagged as incomplete.
        EXPECT_EQ(reasonOf(documents), Reason::readFailure);
        EXPECT_FALSE(documents->isMigratable);
        EXPECT_TRUE(documents->sizeIsIncomplete);
        const DataDirItem* data = row(result.items, c + "/Data");
        ASSERT_TRUE(data);
        // Data could be listed, so it stays free of the mark although its child failed. Its size
        // is not flagged either.
        EXPECT_NE(reasonOf(data), Reason::readFailure) << "an issue below a row does not mark the row";
        EXPECT_FALSE(data->sizeIsIncomplete);
        EXPECT_TRUE(row(result.items, f.library + "/Caches/com.example.Writer")->isMigratable);
    }

    // A journal this version cannot read (of a later one), whatever it holds.
    ContainerMountStore::Document journal;
    // The last part of this test writes schema version 3 and has its records honoured; 14 stands
    // for a version beyond what the scanner reads.
    journal.schemaVersion = 14;
    ContainerMountRecord outer;
    outer.appName = "Other";
    outer.bundleIdentifier = "com.example.other";
    outer.dataDirType = data_dir_type::rawValue(DataDirType::containers);
    outer.mountPointPath = f.library + "/Containers/com.example.other";
    outer.volumeUUID = "11111111-2222-4333-8444-555555555555";
    outer.volumeName = "Moorwick-other";
    outer.externalRootPath = "/Volumes/External";
    outer.createdAt = plist::dateFromSeconds(1700000000);
    // The second record copies the first, then gets its own volume and a mount point nested inside
    // the other one.
    ContainerMountRecord inner = outer;
    inner.mountPointPath += "/Data";
    inner.volumeUUID = "66666666-7777-4888-8999-AAAAAAAAAAAA";
    journal.mounts = {outer, inner};
    f.writeJournal(journal);
    {
        DataDirScanner scanner(f.options());
        const auto result = scanner.scanLibraryDirsWithDiagnostics(writer, std::nullopt);
        SCOPED_TRACE(describe(result.items));
        // Both records name another application, yet the rows of Writer's container are marked. A
        // journal that cannot be read rules out a move for container rows in general, not just for
        // the paths it mentions.
        for (const auto& item : result.items) {
            if (item.type == DataDirType::containers) {
                EXPECT_EQ(reasonOf(&item), Reason::runtimeConflict) << item.path;
                EXPECT_FALSE(item.isMigratable) << item.path;
            } else {
                EXPECT_TRUE(item.isMigratable) << item.path << ": only container rows are marked";
            }
        }
    }

    // A volume of this application waiting to be mounted: its paused mount
    // point marks nothing; a remount that
    // needs the user first makes it a conflict with the journal's own words.
    journal.schemaVersion = 3;
    // The copy keeps the volume identifier of the outer record. The intervention below is keyed by
    // that same identifier and would not reach this mount point otherwise.
    ContainerMountRecord drafts = outer;
    drafts.appName = "Writer";
    drafts.bundleIdentifier = "com.example.Writer";
    drafts.mountPointPath = c + "/Data/Documents/Drafts";
    journal.mounts = {drafts};
    auto options = f.options();
    // The volume has to count as present: a recorded volume that is absent gives the status
    // volumeMissing instead of awaitingMount.
    options.isVolumeOnline = [](const std::string&) { return true; };
    for (bool intervention : {false, true}) {
        SCOPED_TRACE(intervention ? "with an intervention" : "paused only");
        // Both passes share one journal document, so the interventions are reset before each one
        // is written.
        journal.remountInterventions.clear();
        if (intervention)
            journal.remountInterventions = {{"11111111-2222-4333-8444-555555555555", "请先连接外置盘再继续。"}};
        f.writeJournal(journal);
        // Built after the journal is written, so that each pass starts from the journal of its own
        // case.
        DataDirScanner scanner(options);
        const auto result = scanner.scanLibraryDirsWithDiagnostics(writer, std::nullopt);
        SCOPED_TRACE(describe(result.items));
        EXPECT_EQ(result.pausedMountDirectories.count(c + "/Data/Documents/Drafts"), 1u);
        // Read issues are allowed here as long as each one is the expected pause of a mount. A
        // list without issues passes as well.
        for (const auto& issue : result.readIssues) EXPECT_TRUE(issue.isExpectedMountPause()) << issue.url();
        const DataDirItem* volume = row(result.items, c + "/Data/Documents/Drafts");
        ASSERT_TRUE(volume);
        EXPECT_EQ(volume->status, DataDirStatus::awaitingMount);
        // The status is the same in both passes. What the intervention changes is the reason, the
        // permission to move, and the text shown to the user.
        EXPECT_EQ(reasonOf(volume), intervention ? std::optional<Reason>(Reason::runtimeConflict) : std::nullopt);
        EXPECT_EQ(volume->isMigratable, !intervention);
        if (intervention) EXPECT_EQ(volume->nonMigratableReason, "请先连接外置盘再继续。");
        EXPECT_FALSE(volume->sizeIsIncomplete);
        // Notes lies beside the waiting mount point and stays movable in both passes, so the
        // conflict does not spread to sibling folders.
        EXPECT_TRUE(row(result.items, c + "/Data/Documents/Notes")->isMigratable);
    }
}

// The installation can be found in two ways here: by its usual name in the home folder and through
// the link to the bundle inside it. It must still be offered as one row.
TEST(SpecialFolders, ACondaDistributionOffersItsInstallationRootOnce) {
    ScannerFixture f;
    const std::string conda = f.home + "/anaconda3";
    makeBundle(conda + "/Anaconda-Navigator.app", BundleSpec{"com.anaconda.io"});
    makeFolder(f.home + "/Applications");
    // The application is listed under Applications but really lives in the installation folder,
    // and that is how the scanner learns of the folder.
    makeSymlink(f.home + "/Applications/Anaconda-Navigator.app", conda + "/Anaconda-Navigator.app");
    makeBundle(f.home + "/Applications/Writer.app", BundleSpec{"com.example.Writer"});
    DataDirScanner scanner(f.options());

    const AppItem navigator = appAt(f.home + "/Applications/Anaconda-Navigator.app", "Anaconda-Navigator");
    const auto candidates = scanner.condaInstallRootCandidates(navigator);
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front(), conda) << "the folder the real bundle lives in comes first";
    // The folder moves to the front and must not remain a second time at its usual place in the
    // list.
    EXPECT_EQ(std::count(candidates.begin(), candidates.end(), conda), 1);
    // An application that names no installation of its own gets six candidates, as the next test
    // shows. The folder found through the link is already one of them, so the count stays at six
    // and does not become seven.
    EXPECT_EQ(candidates.size(), 6u);

    // Keeps custom rows below the fixture's home, because a row elsewhere would depend on the
    // machine the test runs on. Searching with rfind from position 0 is a plain test for a prefix.
    auto inHome = [&](const std::vector<DataDirItem>& items) {
        std::vector<DataDirItem> out;
        for (const auto& item : items)
            if (item.type == DataDirType::custom && item.path.rfind(f.home, 0) == 0) out.push_back(item);
        return out;
    };
    // Asks the special step alone first, so that a failure shows whether that step or the whole
    // scan around it lost the row.
    const auto special = inHome(scanner.scanSpecialAssociatedDirs(navigator, std::string("com.anaconda.io"),
                                                                  "Anaconda-Navigator", std::nullopt));
    ASSERT_EQ(special.size(), 1u);
    EXPECT_EQ(special[0].path, conda);
    EXPECT_EQ(special[0].priority, DataDirPriority::critical);
    EXPECT_EQ(special[0].status, DataDirStatus::local);
    EXPECT_TRUE(special[0].isMigratable);
    EXPECT_FALSE(special[0].pathPolicy);
    EXPECT_NE(special[0].name.find("anaconda3"), std::string::npos);

    const auto scanned = inHome(scanner.scanLibraryDirsWithDiagnostics(navigator, std::nullopt).items);
    ASSERT_EQ(scanned.size(), 1u) << "the whole scan carries it too";
    EXPECT_EQ(scanned[0].associatedBundleIdentifier, "com.anaconda.io");

    // The same scanner and the same home folder are used again, so the application alone makes the
    // difference.
    const AppItem writer = appAt(f.home + "/Applications/Writer.app", "Writer");
    EXPECT_TRUE(scanner.scanSpecialAssociatedDirs(writer, std::string("com.example.Writer"), "Writer", std::nullopt)
                    .empty())
        << "not a Conda application, although ~/anaconda3 exists";
}

// Compares what a listed path resolves to with how many candidates follow from it. A resolved
// bundle adds one only if it lives in another folder than the listed link.
TEST(SpecialFolders, OnlyALinkToABundleInAnotherFolderNamesAnInstallation) {
    ScannerFixture f;
    const std::string apps = f.home + "/Applications";
    makeFolder(f.dir / "elsewhere/Tool");
    makeBundle(apps + "/Real.app", BundleSpec{"com.example.real"});
    // The link is named like a bundle but its target is not, so it resolves to nothing.
    makeSymlink(apps + "/ToFolder.app", f.dir / "elsewhere/Tool");
    makeSymlink(apps + "/Beside.app", "Real.app");
    // No bundle is made at this target, yet the link is expected to resolve. The relative target
    // is read from the link's own folder: Applications/../Tools becomes Tools in the home folder.
    makeSymlink(apps + "/Relative.app", "../Tools/Navigator.app");
    struct Case {
        const char* listed;
        std::optional<std::string> real;
    } cases[] = {
        {"/ToFolder.app", std::nullopt},
        {"/Beside.app", apps + "/Real.app"},
        {"/Relative.app", f.home + "/Tools/Navigator.app"},
        {"/Real.app", std::nullopt},
        {"/Missing.app", std::nullopt},
    };
    DataDirScanner scanner(f.options());
    for (const auto& c : cases) {
        EXPECT_EQ(DataDirScanner::resolveRealAppBundlePath(apps + c.listed), c.real) << c.listed;
        const auto candidates = scanner.condaInstallRootCandidates(appAt(apps + c.listed, "Navigator"));
        // Beside.app resolves to Real.app in the same Applications folder and adds nothing, so six
        // candidates remain. Relative.app leads into Tools, which makes seven.
        const bool fromLink = c.real && path_components::parent(*c.real) != apps;
        EXPECT_EQ(candidates.size(), fromLink ? 7u : 6u) << c.listed;
    }
}

// The same two links are examined as the world around them changes: first without a marker, then
// with one, then for another drive, and last with a target that is gone.
TEST(SpecialFolders, AnInstallationRootThatIsALinkShowsWhatKindOfLink) {
    ScannerFixture f;
    const std::string drive = f.dir / "Drive";
    makeFolder(drive + "/Moorwick_Custom/miniconda3");
    makeSymlink(f.home + "/miniconda3", drive + "/Moorwick_Custom/miniconda3");
    makeFolder(f.dir / "foreign");
    makeSymlink(f.home + "/anaconda3", f.dir / "foreign");
    DataDirScanner scanner(f.options());
    // No bundle is made at this path, and the scans below pass no identifier either, so the name
    // has to be enough to recognize the application.
    const AppItem app = appAt(f.home + "/Applications/Miniconda.app", "Miniconda");
    // Gives a missing row its own text, so that one comparison covers both "no row" and "wrong
    // status".
    auto statusOf = [&](const std::vector<DataDirItem>& items, const std::string& path) {
        const DataDirItem* found = row(items, path);
        return found ? found->status : std::string("(none)");
    };

    auto items = scanner.scanSpecialAssociatedDirs(app, std::nullopt, "Miniconda", drive);
    EXPECT_EQ(statusOf(items, f.home + "/miniconda3"), DataDirStatus::existingSymlink) << "no marker yet";
    EXPECT_EQ(statusOf(items, f.home + "/anaconda3"), DataDirStatus::existingSymlink);

    // The marker goes into the link's target and names both ends of the link and its type. That
    // turns the same link from an existing one into a linked one.
    writeMarker(drive + "/Moorwick_Custom/miniconda3/" + DataDirScanner::managedLinkMarkerFileName,
                markerFor(f.home + "/miniconda3", drive + "/Moorwick_Custom/miniconda3", DataDirType::custom));
    items = scanner.scanSpecialAssociatedDirs(app, std::nullopt, "Miniconda", drive);
    EXPECT_EQ(statusOf(items, f.home + "/miniconda3"), DataDirStatus::linked);
    // The link and its marker are unchanged. Only the chosen drive differs, so the link is still
    // managed but no longer in place.
    items = scanner.scanSpecialAssociatedDirs(app, std::nullopt, "Miniconda", f.dir / "OtherDrive");
    EXPECT_EQ(statusOf(items, f.home + "/miniconda3"), DataDirStatus::needsNormalization)
        << "not in a category folder of the chosen drive";

    // Removes the link itself and leaves its target alone, which frees the name for a link whose
    // target was not created.
    std::filesystem::remove(f.home + "/anaconda3");
    makeSymlink(f.home + "/anaconda3", f.dir / "gone");
    items = scanner.scanSpecialAssociatedDirs(app, std::nullopt, "Miniconda", drive);
    EXPECT_EQ(statusOf(items, f.home + "/anaconda3"), "(none)") << "a dangling link leads to no installation";
}

}  // namespace moorwick::test
