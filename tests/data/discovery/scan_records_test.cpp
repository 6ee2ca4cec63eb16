// The data migration journal in a scan: which volume records belong to the
// application, which mount points are paused, a journal that cannot be read,
// and the managed links and transfers merged into the rows.
#include "data/model/DataDirStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/data/discovery/ScannerFixture.hpp"

#include <sys/stat.h>

namespace moorwick::test {
namespace {

using Document = ContainerMountStore::Document;
using R = DataTransferRecord;
using Reason = DataPathPolicy::Reason;

// Doubles as the name of the container folder in the paths below, which is how a record without an
// identifier can still be matched to its application.
const char* const notes = "com.example.notes";
// Each volume record carries this UUID, and a pause by hand is entered in the journal under it.
const char* const volume = "11111111-2222-4333-8444-555555555555";
const char* const opA = "AAAAAAAA-0000-4000-8000-00000000000A";
const char* const opB = "BBBBBBBB-0000-4000-8000-00000000000B";

// Without a bundle the record names no owner, and only its mount point can tell which application
// it belongs to.
ContainerMountRecord volumeRecord(const std::string& mountPoint, std::optional<std::string> bundle) {
    ContainerMountRecord record;
    record.appName = "Notes";
    record.bundleIdentifier = std::move(bundle);
    record.dataDirType = "Containers";
    record.mountPointPath = mountPoint;
    record.volumeUUID = volume;
    record.volumeName = "Moorwick-notes";
    record.externalRootPath = "/Volumes/External";
    record.createdAt = plist::dateFromSeconds(1700000000);
    return record;
}

// The destination's identity is captured during this call, so callers make that folder first.
// Whatever they replace at the same path afterwards then differs from the record.
ManagedDataLinkRecord linkRecord(const std::string& original, const std::string& destination,
                                 std::optional<std::string> bundle = std::string(notes),
                                 const std::string& type = "Application Support") {
    ManagedDataLinkRecord link;
    // The same for each link made here; a test that journals several links gives the later ones
    // their own identifiers.
    link.operationID = opA;
    link.originalPath = original;
    link.destinationPath = destination;
    link.destinationIdentity = DataPathIdentity::capture(destination);
    link.appName = "Notes";
    link.bundleIdentifier = std::move(bundle);
    link.dataDirType = type;
    link.createdAt = plist::dateFromSeconds(1700000000);
    return link;
}

// A starting point for callers to adjust: original, active and destination path are all the same
// folder, the mode is symlink, and no identity or baseline is filled in.
R transfer(const std::string& original, const std::string& op, R::Direction direction, R::Phase phase) {
    R t;
    t.operationID = op;
    t.mode = R::Mode::symlink;
    t.direction = direction;
    t.appName = "Notes";
    t.bundleIdentifier = notes;
    t.dataDirType = "Application Support";
    t.originalPath = original;
    t.activePath = original;
    t.destinationPath = original;
    t.phase = phase;
    t.createdAt = plist::dateFromSeconds(1700000000);
    return t;
}

// A row without any path policy counts as not having the reason.
bool hasReason(const DataDirItem& item, Reason reason) {
    return item.pathPolicy && item.pathPolicy->reason == reason;
}

// A recorded identifier decides by itself, even against the location: a mount inside this
// container but recorded for another application is not taken. Without one, the mount point must
// lie in the container named after the scanned application. The match is by whole folder name, so
// com.example.notesX does not belong to com.example.notes although the text begins alike. A scan
// without an identifier takes the unnamed record wherever it lies.
TEST(ScanRecords, AVolumeRecordIsTakenOnlyForTheApplicationItBelongsTo) {
    struct Case {
        const char* what;
        std::optional<std::string> recordedBundle;
        std::string mountPoint;  // below the Library folder
        std::optional<std::string> scannedBundle;
        bool taken;
    } cases[] = {
        {"its own identifier", std::string(notes), "Containers/com.example.notes", std::string(notes), true},
        {"another application's identifier inside this container", std::string("com.example.other"),
         "Containers/com.example.notes/Data/Documents", std::string(notes), false},
        {"no identifier, inside the container", std::nullopt, "Containers/com.example.notes/Data/Documents",
         std::string(notes), true},
        {"no identifier, a container whose name only begins alike", std::nullopt, "Containers/com.example.notesX",
         std::string(notes), false},
        {"no identifier, in a group container", std::nullopt, "Group Containers/group.notes", std::string(notes), false},
        {"no identifier, read for every application", std::nullopt, "Group Containers/group.notes", std::nullopt, true},
        {"an identifier that climbs out of the containers folder", std::nullopt, "Containers/com.example.notes",
         std::string(".."), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScannerFixture f;
        const std::string mountPoint = f.library + "/" + c.mountPoint;
        makeFolder(mountPoint);
        Document document;
        document.mounts = {volumeRecord(mountPoint, c.recordedBundle)};
        f.writeJournal(document);
        // Makes the fixture report the place as mounted. An unmounted one would add a read issue
        // in the scans for a single application, and the check for no issues would fail.
        f.mountPoints.insert(mountPoint);
        DataDirScanner scanner(f.options());
        scanner.refreshMountRecords(c.scannedBundle);
        EXPECT_EQ(scanner.mountRecord(mountPoint).has_value(), c.taken);
        EXPECT_TRUE(scanner.readIssues().empty());
    }
}

// The container is a link, so the mount point has two spellings: the one in the journal, through
// the link, and the real one. The map must hold both, since a walk may arrive by either.
TEST(ScanRecords, ARecordIsFoundUnderItsMountPointAndUnderTheResolvedPath) {
    ScannerFixture f;
    const std::string real = f.dir / "real-container";
    makeFolder(real + "/Data");
    makeSymlink(f.library + "/Containers/com.example.notes", real);
    const std::string mountPoint = f.library + "/Containers/com.example.notes/Data";
    Document document;
    document.mounts = {volumeRecord(mountPoint, std::string(notes))};
    f.writeJournal(document);
    f.mountPoints.insert(mountPoint);
    DataDirScanner scanner(f.options());
    scanner.refreshMountRecords(std::string(notes));
    // Computed rather than written out, because the temporary folder may itself lie behind a link.
    const std::string resolved = path_components::resolvingExistingSymlinks(real + "/Data");
    EXPECT_EQ(scanner.mountRecordsByPath().count(mountPoint), 1u);
    EXPECT_EQ(scanner.mountRecordsByPath().count(resolved), 1u);
    // Made after the records were loaded, so this spelling cannot be a key of the map. The lookup
    // has to resolve it: alias/Data becomes real-container/Data, which is one. The alias alone
    // resolves to the parent of the mount point and must find nothing.
    makeSymlink(f.dir / "alias", real);
    EXPECT_TRUE(scanner.mountRecord(f.dir / "alias/Data").has_value()) << "another spelling that resolves to it";
    EXPECT_FALSE(scanner.mountRecord(f.dir / "alias").has_value());
}

// Being paused and being a read issue are separate results. An unmounted volume is paused in both
// kinds of scan, but it is reported only in a scan for one application. A pause by hand holds even
// while the volume is mounted, and it is expected, so it gives no issue.
TEST(ScanRecords, AMountPointNotMountedOrPausedByHandIsPaused) {
    struct Case {
        const char* what;
        bool mounted;
        bool pausedByHand;
        std::optional<std::string> scannedBundle;
        bool paused;
        size_t issues;
    } cases[] = {
        {"mounted", true, false, std::string(notes), false, 0},
        {"mounted, but paused by hand", true, true, std::string(notes), true, 0},
        {"not mounted, for the application", false, false, std::string(notes), true, 1},
        {"not mounted, for every application", false, false, std::nullopt, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScannerFixture f;
        const std::string mountPoint = f.library + "/Containers/com.example.notes";
        makeFolder(mountPoint);
        ::chmod(mountPoint.c_str(), 0500);
        Document document;
        document.mounts = {volumeRecord(mountPoint, std::string(notes))};
        if (c.pausedByHand) {
            // The pause is keyed by the volume's UUID and holds the mount point. The schema
            // version is raised along with it; the other cases keep the document's default
            // version.
            document.schemaVersion = 13;
            document.manualMountPauses[volume] = mountPoint;
        }
        f.writeJournal(document);
        if (c.mounted) f.mountPoints.insert(mountPoint);
        DataDirScanner scanner(f.options());
        scanner.refreshMountRecords(c.scannedBundle);
        EXPECT_EQ(scanner.pausedMountDirectories().count(mountPoint), c.paused ? 1u : 0u);
        // Resolves the parent folder only and appends the last name as it stands, so the paused
        // set is also checked for a form that does not depend on resolving the mount point itself.
        const std::string secondForm = path_components::resolvingExistingSymlinks(f.library + "/Containers") + "/com.example.notes";
        EXPECT_EQ(scanner.pausedMountDirectories().count(secondForm), c.paused ? 1u : 0u);
        ASSERT_EQ(scanner.readIssues().size(), c.issues);
        // Read only where an issue is expected; the size assertion before it guarantees that index
        // 0 exists.
        if (c.issues) EXPECT_TRUE(scanner.readIssues()[0].isExpectedMountPause());
        ::chmod(mountPoint.c_str(), 0755);
    }
}

// A journal that cannot be read must never look like an empty one: every
// volume it records would show as a local folder and be offered for a move.
TEST(ScanRecords, AJournalThatCannotBeReadIsAReadIssueNeverNoRecords) {
    struct Case {
        const char* what;
        // Runs on the finished fixture before the scanner is built, so the scanner never sees an
        // intact journal.
        std::function<void(ScannerFixture&)> damage;
        // False in all four cases: the inspection must then list no mounts, and the lookup must
        // find no record.
        bool recordsUsed;
    } cases[] = {
        {"damaged bytes", [](ScannerFixture& f) { writeFile(f.journal, "bplist00 torn in the middle"); }, false},
        {"a folder in its place", [](ScannerFixture& f) { makeFolder(f.journal); }, false},
        {"its folder is a link to nowhere",
         [](ScannerFixture& f) {
             // The folder is removed with all it holds and replaced by a link whose target does
             // not exist. An entry still stands at that place, so this is not the plain case of a
             // journal that was never written.
             const std::string folder = f.library + "/Application Support/Moorwick";
             std::filesystem::remove_all(folder);
             makeSymlink(folder, f.dir / "gone");
         },
         false},
        {"a journal of a later version",
         [](ScannerFixture& f) {
             // The document is well formed and its record would fit the scanned application, so
             // only the version can be the cause of the refusal: 14, one above the 13 used for
             // pauses by hand.
             Document document;
             document.schemaVersion = 14;
             document.mounts = {volumeRecord(f.library + "/Containers/com.example.notes", std::string(notes))};
             f.writeJournal(document);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScannerFixture f;
        makeFolder(f.library + "/Containers/com.example.notes/Data");
        c.damage(f);
        DataDirScanner scanner(f.options());
        scanner.refreshMountRecords(std::string(notes));
        ASSERT_EQ(scanner.readIssues().size(), 1u);
        // The issue names the journal, not the container whose record could not be read.
        EXPECT_EQ(scanner.readIssues()[0].url(), scanner.journalFilePath());
        EXPECT_FALSE(scanner.readIssues()[0].isExpectedMountPause());
        // Must hold before the checks below dereference the inspection.
        ASSERT_TRUE(scanner.recoveryInspection().has_value());
        EXPECT_TRUE(scanner.recoveryInspection()->validationError.has_value())
            << "the failure stands as the journal's refusal, so later steps treat it as broken";
        EXPECT_EQ(scanner.recoveryInspection()->mounts.empty(), !c.recordsUsed);
        EXPECT_EQ(scanner.mountRecord(f.library + "/Containers/com.example.notes").has_value(), c.recordsUsed);
        EXPECT_TRUE(scanner.pausedMountDirectories().empty()) << "a broken journal is not asked about pauses";
    }
}

// The journal says where the folder was moved, the disk says what stands there now. The status
// follows the disk, while a conflict is raised when the two disagree. Nothing in its place is no
// conflict: the row is then only not found.
TEST(ScanRecords, AManagedLinkRecordIsMergedWithWhatTheFolderIsNow) {
    enum class Now { theLink, aPlainFolder, nothing, anotherLink, theLinkToAReplacedTarget };
    struct Case {
        const char* what;
        Now now;
        const char* status;
        bool conflict;
    } cases[] = {
        {"the link to the recorded place", Now::theLink, DataDirStatus::linked, false},
        {"a plain folder in its place", Now::aPlainFolder, DataDirStatus::local, true},
        {"nothing in its place", Now::nothing, DataDirStatus::notFound, false},
        {"a link to somewhere else", Now::anotherLink, DataDirStatus::existingSymlink, true},
        {"the link, but another folder at the recorded place", Now::theLinkToAReplacedTarget, DataDirStatus::linked,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScannerFixture f;
        const std::string folder = f.library + "/Application Support/Notes";
        const std::string destination = f.dir / "store/Application Support/Notes";
        makeFolder(destination);
        // The parent must exist for a link to be placed in it. Notes itself is left out, which is
        // all that the nothing case needs.
        makeFolder(f.library + "/Application Support");
        Document document;
        document.managedLinks = {linkRecord(folder, destination)};
        // Written before the disk is changed, so the record keeps the identity of the first
        // destination folder.
        f.writeJournal(document);
        switch (c.now) {
            case Now::theLink: makeSymlink(folder, destination); break;
            case Now::aPlainFolder: makeFolder(folder); break;
            case Now::nothing: break;
            case Now::anotherLink: makeFolder(f.dir / "other"); makeSymlink(folder, f.dir / "other"); break;
            case Now::theLinkToAReplacedTarget:
                // The recorded folder is moved aside, not deleted, so it goes on existing and the
                // file system cannot give its inode number to the replacement. The path then
                // matches the record and only the identity differs: the row is still linked, but
                // in conflict.
                std::filesystem::rename(destination, f.dir / "old-store");
                makeFolder(destination);
                makeSymlink(folder, destination);
                break;
        }
        DataDirScanner scanner(f.options());
        scanner.refreshMountRecords(std::string(notes));
        // The message indexes the first issue, which is evaluated only when the assertion fails,
        // and so only when there is one.
        ASSERT_TRUE(scanner.readIssues().empty()) << scanner.readIssues()[0].errorDescription();
        // Starts empty, so the row found below can come only from the journal record and not from
        // a walk of the folders.
        DataDirScanner::ItemMap items;
        scanner.mergeRecoveryRecords(items, std::string(notes), "Notes", std::nullopt);
        ASSERT_EQ(items.count(folder), 1u);
        const DataDirItem& row = items.at(folder);
        EXPECT_EQ(row.status, c.status);
        EXPECT_TRUE(row.hasManagedLinkRecord);
        // The recorded place, even where the link now leads elsewhere or is gone.
        EXPECT_EQ(row.linkedDestination, destination);
        EXPECT_EQ(hasReason(row, Reason::runtimeConflict), c.conflict);
        // Migratable exactly when there is no conflict, and so also in the case where nothing
        // stands at the path.
        EXPECT_EQ(row.isMigratable, !c.conflict);
        EXPECT_EQ(row.priority, DataDirPriority::critical);
        EXPECT_EQ(row.type, DataDirType::applicationSupport);
    }
}

// Each of the three links fails on a single point: the first belongs to another application, the
// second has a type that is not known, and the third lies outside the home folder. None of them
// may turn into a row.
TEST(ScanRecords, RecordsOfOtherApplicationsOrUnknownTypesAddNoRow) {
    ScannerFixture f;
    const std::string destination = f.dir / "store/x";
    makeFolder(destination);
    Document document;
    document.managedLinks = {linkRecord(f.library + "/Application Support/Other", destination, std::string("com.example.other")),
                             linkRecord(f.library + "/Application Support/Odd", destination, std::string(notes), "Odd Type"),
                             linkRecord(f.dir / "outside-home", destination, std::string(notes))};
    // The helper gives each link the same operation identifier; here they are made distinct so
    // that the journal holds three separate operations.
    document.managedLinks[1].operationID = opB;
    document.managedLinks[2].operationID = "CCCCCCCC-0000-4000-8000-00000000000C";
    f.writeJournal(document);
    DataDirScanner scanner(f.options());
    scanner.refreshMountRecords(std::string(notes));
    DataDirScanner::ItemMap items;
    scanner.mergeRecoveryRecords(items, std::string(notes), "Notes", std::nullopt);
    EXPECT_TRUE(items.empty());
    // Differs from reading volume records, where a scan without an identifier takes them for every
    // application: here it merges none.
    scanner.mergeRecoveryRecords(items, std::nullopt, "Notes", std::nullopt);
    EXPECT_TRUE(items.empty()) << "without an identity nothing is merged";
}

// The record names no owner, so it is matched through its container folder. An identifier put into
// that path unchecked would claim too much: \"..\" turns Containers/.. into the Library folder and
// an empty one leaves Containers itself, and both of these enclose the recorded path. Only the
// exact folder name com.example.other may claim it.
TEST(ScanRecords, AnIdentifierThatIsNoFolderNameClaimsNoUnnamedRecord) {
    ScannerFixture f;
    const std::string destination = f.dir / "store/x";
    makeFolder(destination);
    Document document;
    document.managedLinks = {linkRecord(f.library + "/Containers/com.example.other/Data/Library", destination, std::nullopt)};
    f.writeJournal(document);
    for (const char* identifier : {"..", "com.example.other/..", "", "com.example.other"}) {
        SCOPED_TRACE(identifier);
        DataDirScanner scanner(f.options());
        scanner.refreshMountRecords(std::string(identifier));
        DataDirScanner::ItemMap items;
        scanner.mergeRecoveryRecords(items, std::string(identifier), "Notes", std::nullopt);
        EXPECT_EQ(items.size(), std::string(identifier) == "com.example.other" ? 1u : 0u)
            << "only the container named exactly after the application holds its unnamed records";
    }
}

// Before the switch the row carries a runtime conflict; after it, the retained original is the
// reason. A row is blocked from migrating in both states, and the reason tells which one it is.
TEST(ScanRecords, ATransferMarksItsRowByWhetherItHasSwitched) {
    struct Case {
        const char* what;
        R::Phase phase;
        R::Mode mode;
        bool conflict;
    } cases[] = {
        {"still copying", R::Phase::copying, R::Mode::symlink, true},
        {"switched, waiting for the user", R::Phase::awaitingUserVerification, R::Mode::symlink, false},
        {"switched onto a volume, cleanup asked", R::Phase::cleanupRequested, R::Mode::mount, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScannerFixture f;
        const std::string folder = f.library + "/Application Support/Notes";
        makeFolder(folder);
        Document document;
        R t = transfer(folder, opA, R::Direction::migrate, c.phase);
        t.mode = c.mode;
        t.destinationPath = f.dir / "store/Notes";
        // The source identity is known from the start. The destination identity and the baseline
        // are filled in only for the phases past copying.
        t.sourceIdentity = DataPathIdentity::capture(folder);
        if (c.phase != R::Phase::copying) {
            t.destinationIdentity = DataPathIdentity::capture(folder);
            t.baseline = SharedSnapshotBytes(plist::Data{'b'});
        }
        document.transfers = {t};
        f.writeJournal(document);
        DataDirScanner scanner(f.options());
        scanner.refreshMountRecords(std::string(notes));
        DataDirScanner::ItemMap items;
        scanner.mergeRecoveryRecords(items, std::string(notes), "Notes", std::nullopt);
        ASSERT_EQ(items.count(folder), 1u);
        const DataDirItem& row = items.at(folder);
        EXPECT_EQ(row.recoveryOperationID, opA);
        // Follows the mode of the transfer, not its phase.
        EXPECT_EQ(row.hasMountTransferRecord, c.mode == R::Mode::mount);
        EXPECT_FALSE(row.hasCompletedRestore);
        EXPECT_EQ(hasReason(row, Reason::runtimeConflict), c.conflict);
        // The exact opposite of the check before it: a policy holds one reason, so each case must
        // show one of the two and not the other.
        EXPECT_EQ(hasReason(row, Reason::retainedOriginal), !c.conflict);
        EXPECT_FALSE(row.isMigratable) << "an unfinished or unconfirmed move cannot start another";
    }
}

// The inspection is built by hand and passed straight in, with no journal written or read, so each
// case can change one point of an otherwise complete restore. To count, it must be the one
// transfer not superseded, be switched, and have the recorded folder itself in place, with no
// managed link left for it.
TEST(ScanRecords, ARestoreBackInPlaceWithItsRetainedCopyIsACompletedRestore) {
    struct Case {
        const char* what;
        // Receives the inspection with the restore already in it as its only transfer, and the
        // folder on disk as that restore recorded it.
        std::function<void(ScannerFixture&, ContainerMountStore::Inspection&, const std::string& folder)> shape;
        bool completed;
    } cases[] = {
        {"one restore, switched, with the folder it recorded", [](auto&, auto&, const std::string&) {}, true},
        {"a migration superseded by the restore",
         [](auto&, ContainerMountStore::Inspection& i, const std::string& folder) {
             // The migration goes in front, so back() is still the restore. Naming opA as its
             // prior operation marks the migration as superseded, which leaves opB as the one that
             // counts.
             R first = transfer(folder, opA, R::Direction::migrate, R::Phase::cleanupRequested);
             i.transfers.insert(i.transfers.begin(), first);
             i.transfers.back().priorOperationID = opA;
         },
         true},
        {"two restores, neither superseded",
         [](auto&, ContainerMountStore::Inspection& i, const std::string&) {
             // A copy for the same folder that differs only in its identifier. Neither names the
             // other as prior, so nothing tells which one is valid and neither is taken.
             R second = i.transfers.front();
             second.operationID = opA;
             i.transfers.push_back(second);
         },
         false},
        {"not yet switched",
         [](auto&, ContainerMountStore::Inspection& i, const std::string&) { i.transfers[0].phase = R::Phase::copying; },
         false},
        {"a migration, not a restore",
         [](auto&, ContainerMountStore::Inspection& i, const std::string&) {
             i.transfers[0].direction = R::Direction::migrate;
         },
         false},
        {"another folder now in its place",
         [](ScannerFixture& f, auto&, const std::string& folder) {
             // The path is the same but the folder is new. The old one is kept under another name,
             // so its inode number stays in use and cannot pass to the replacement.
             std::filesystem::rename(folder, f.dir / "earlier");
             makeFolder(folder);
         },
         false},
        {"a link now in its place",
         [](ScannerFixture& f, auto&, const std::string& folder) {
             // The link leads to the very folder that was recorded, so following it would find the
             // right identity. The entry at the path itself has to be the folder.
             std::filesystem::rename(folder, f.dir / "moved");
             makeSymlink(folder, f.dir / "moved");
         },
         false},
        {"a managed link still recorded for it",
         [](ScannerFixture& f, ContainerMountStore::Inspection& i, const std::string& folder) {
             // Made first, because the link record captures the identity of its destination.
             makeFolder(f.dir / "store");
             i.managedLinks = {linkRecord(folder, f.dir / "store")};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScannerFixture f;
        const std::string folder = f.library + "/Application Support/Notes";
        makeFolder(folder);
        ContainerMountStore::Inspection inspection;
        R restore = transfer(folder, opB, R::Direction::restore, R::Phase::awaitingUserVerification);
        // For a restore the destination is the original place, so the identity is taken from the
        // folder there. This must come before the shape runs, since two of the cases replace that
        // folder.
        restore.destinationIdentity = DataPathIdentity::capture(folder);
        inspection.transfers = {restore};
        c.shape(f, inspection, folder);
        DataDirScanner scanner(f.options());
        auto restores = scanner.completedRestores(inspection);
        EXPECT_EQ(restores.count(folder), c.completed ? 1u : 0u);
        // In the superseded case this shows that the restore was chosen and not the earlier
        // migration.
        if (c.completed) EXPECT_EQ(restores.at(folder).operationID, opB);
    }
}

}  // namespace
}  // namespace moorwick::test
