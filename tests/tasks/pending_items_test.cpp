// What the list of pending items shows of the unsettled records: a folder
// moved by link whose old copy waits beside it and whose staging folder was
// left on the drive, and an application move stopped while its copy was
// being made on the drive. Each copy appears with its size, the data in use
// never; the old copy is removed only while it is still the recorded one.
#include "core/locks/WriterAdmission.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tasks/PendingItems.hpp"
#include "tests/data/links/RootOwnedRetainedCopy.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;
using Kind = PendingCopy::Kind;
using Action = PendingItem::Action;

// A folder of 4 + 1 bytes moved by link to the drive; its original waits
// aside as the old copy, and the staging folder of the copy is still there.
struct LinkedWithLeftovers : JournalFixture {
    std::string home = dir / "home";
    std::string original = home + "/Library/Application Support/App";
    std::string drive = dir / "Drive";
    std::string destination = drive + "/App";
    // Members are initialised in the order they are declared, so this must stand above backup and
    // staging, which build their names from it. The same ID goes into the journal record, tying
    // both leftovers on disk to that one transfer.
    std::string operationID = uuid_text::random();
    std::string backup = home + "/Library/Application Support/" + R::migrationBackupName("App", operationID);
    std::string staging = drive + "/" + DataDirMover::copyStagingPrefix + operationID;
    R record;

    // The steps follow the move itself and can't be reordered: the snapshot and the copy need the
    // folder at its first path, and the rename must free that path before the link can take it.
    LinkedWithLeftovers() {
        fs::create_directories(original + "/Cache");
        writeFile(original + "/Cache/state.db", "data");
        writeFile(original + "/settings.plist", "x");
        fs::create_directories(drive);
        // Taken before the rename, while the path is still a real folder. Afterwards the same path
        // leads through the link to the copy on the drive, and the snapshot would no longer
        // describe the old copy.
        const auto snapshot = TreeCopySession::scanContents(original, {}, TreeCopyProfile::strictData, false, false, 0);
        fs::copy(original, destination, fs::copy_options::recursive);
        fs::rename(original, backup);
        fs::create_directory_symlink(destination, original);
        fs::create_directories(staging);
        // Six bytes here against five in the old copy, so a size check can't pass with the two
        // folders mixed up.
        writeFile(staging + "/partial", "123456");

        Document d = linkedAwaitingVerification(original, destination, backup, operationID, snapshot);
        // Set before the record is copied out and the document is written, so that the record in
        // memory and the one in the store both name the staging folder.
        d.transfers.front().stagingPath = staging;
        record = d.transfers.front();
        writeDocument(d);
    }

    // The services borrow the fixture's store, and the mover factory captures the fixture itself,
    // so they must not be used after the fixture is gone.
    DataTransferMaintenance::Services services() {
        DataTransferMaintenance::Services s;
        s.store = &store;
        s.operationLockFile = dir / "operation.lock";
        // The admission check and the collection of volume states do nothing here; the pass works
        // on the fixture's folders and journal alone.
        s.writerAdmissionCheck = [] {};
        s.collectVolumeStates = [](ContainerMountStore&) {};
        // The caller decides whether an administrator prompt is allowed, and the flag is handed on
        // unchanged. Each call builds a new mover, owned by the caller, over the test's home and
        // not the user's.
        s.makeMover = [this](bool allowsAdministratorPrompt) {
            DataDirMover::Configuration c;
            c.homeDir = home;
            c.store = &store;
            c.allowsAdministratorPrompt = allowsAdministratorPrompt;
            return std::make_unique<DataDirMover>(c);
        };
        return s;
    }
};

// An application move stopped while its copy was made in the drive's stage.
AppTransferRecord stoppedApplicationMove(const std::string& drive) {
    AppTransferRecord t;
    t.operationID = uuid_text::random();
    t.appName = "Notes";
    // Only the stage is created on disk. The source and the destination are mere paths in the
    // record, so the stage is the one place where a copy can be found.
    t.sourcePath = drive + "/../Applications/Notes.app";
    t.destinationPath = drive + "/Applications/Notes.app";
    t.stagePath = drive + "/Applications/.moorwick-stage-" + t.operationID;
    t.phase = AppTransferRecord::Phase::copying;
    fs::create_directories(t.stagePath + "/Contents");
    writeFile(t.stagePath + "/Contents/Info.plist", "0123456789");
    return t;
}

// Compares paths as plain strings, so the path must be spelled as the record spells it. The result
// points into the item's own list and is valid only while that item lives; nullptr means no copy
// is listed there.
const PendingCopy* copyAt(const PendingItem& item, const std::string& path) {
    for (const auto& copy : item.copies)
        if (copy.path == path) return &copy;
    return nullptr;
}

TEST(PendingItems, EveryCopyOfAnUnsettledRecordIsListedWithItsSize) {
    LinkedWithLeftovers f;
    const AppTransferRecord app = stoppedApplicationMove(f.drive);
    R settled = symlinkMigration(f.dir / "gone", f.dir / "Drive/gone", uuid_text::random());
    // This date is what marks the record as settled: three records go into the list and two items
    // come out.
    settled.retainedCopyRemovedAt = at(50);

    const auto items = pending_items::list({f.record, settled}, {app});
    ASSERT_EQ(items.size(), 2u) << "a record whose old copy is removed is settled";

    const PendingItem& data = items[0];
    EXPECT_EQ(data.source, PendingItem::Source::dataFolder);
    EXPECT_EQ(data.operationID, f.operationID);
    ASSERT_EQ(data.copies.size(), 2u) << "the old copy and the staging folder; not the data in use";
    const auto* old = copyAt(data, f.backup);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->kind, Kind::oldCopy);
    // 4 bytes of Cache/state.db and 1 of settings.plist: the size is the sum over the whole tree,
    // subfolders included.
    EXPECT_EQ(old->size.bytes, 5);
    EXPECT_FALSE(old->description().empty());
    const auto* staging = copyAt(data, f.staging);
    ASSERT_TRUE(staging);
    EXPECT_EQ(staging->kind, Kind::stagingFolder);
    EXPECT_EQ(staging->size.bytes, 6);
    EXPECT_FALSE(copyAt(data, f.destination)) << "the data in use is no copy";
    // Vectors compare element by element, so the order of the actions is checked as well as their
    // presence.
    EXPECT_EQ(data.actions, (std::vector<Action>{Action::retry, Action::keep, Action::remove}));

    const PendingItem& application = items[1];
    EXPECT_EQ(application.source, PendingItem::Source::application);
    EXPECT_EQ(application.name, "Notes");
    ASSERT_EQ(application.copies.size(), 1u);
    EXPECT_EQ(application.copies[0].path, app.stagePath);
    EXPECT_EQ(application.copies[0].kind, Kind::unfinishedCopy);
    EXPECT_EQ(application.copies[0].size.bytes, 10);
    EXPECT_EQ(application.actions, std::vector<Action>{Action::retry});
}

TEST(PendingItems, WhatAStateAllowsAndWhatIsNoCopy) {
    LinkedWithLeftovers f;
    // Each row changes one field of the recorded transfer and leaves the disk as it is, so a
    // difference in the actions comes from that field. In the last row the staging folder still
    // exists, and the item stays listed with the retry alone.
    const struct {
        const char* name;
        std::function<void(R&)> change;
        std::vector<Action> actions;
    } cases[] = {
        {"an old copy already kept can still be removed",
         [](R& r) { r.cleanupDisposition = R::CleanupDisposition::keep; },
         {Action::retry, Action::remove}},
        {"before the switch a copy is finished or undone only by the retry",
         [](R& r) { r.phase = R::Phase::copying; },
         {Action::retry}},
        {"an old copy that is gone leaves nothing to keep or remove",
         [&f](R& r) { r.backupPath = f.dir / "nowhere"; },
         {Action::retry}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each row, so that one row's change doesn't carry over into the next.
        R record = f.record;
        c.change(record);
        const auto items = pending_items::list({record}, {});
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].actions, c.actions);
    }

    // A link where a copy is recorded holds none; a switched application's
    // place on the drive is the data in use.
    AppTransferRecord app = stoppedApplicationMove(f.drive);
    // The stage folder and its 10 bytes are still on disk. With the phase committed and the
    // destination naming the same path, the folder counts as the application in use, so an empty
    // result can't come from a missing folder.
    app.phase = AppTransferRecord::Phase::committed;
    app.destinationPath = app.stagePath;
    app.portalStagePath = f.dir / "portal-link";
    // The link leads to a real folder with files in it. The result stays empty only if the link
    // itself is examined and not followed.
    fs::create_directory_symlink(f.drive, *app.portalStagePath);
    EXPECT_TRUE(pending_items::copies(app).empty());
}

TEST(PendingItems, TheOldCopyIsRemovedWithProofAndAChangedOneIsKept) {
    const struct {
        const char* name;
        std::function<void(LinkedWithLeftovers&)> change;
        bool removed;
    } cases[] = {
        {"as recorded", [](LinkedWithLeftovers&) {}, true},
        {"a file rewritten since the move",
         [](LinkedWithLeftovers& f) { writeFile(f.backup + "/settings.plist", "changed by the user"); }, false},
        {"a file added since the move", [](LinkedWithLeftovers& f) { writeFile(f.backup + "/new.txt", "new"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because a successful pass deletes the old copy and settles the
        // record.
        LinkedWithLeftovers f;
        ASSERT_NO_THROW(WriterAdmission::prepareForWrite(f.dir / "Moorwick"));
        // Runs after the journal is written, so the disk departs from the recorded snapshot: in
        // one case settings.plist grows from 1 byte to 19, in the other an unrecorded entry
        // appears.
        c.change(f);
        const auto listed = pending_items::list(f.store.transfers(), {});
        ASSERT_EQ(listed.size(), 1u);
        // Holds for the changed copies too: the list offers the removal without proving the
        // contents, and the refusal comes only when the removal is tried.
        ASSERT_TRUE(listed[0].allows(Action::remove));

        // The removal is the data stage's retry of this one transfer.
        const auto warnings = DataTransferMaintenance::finishDataOperations(f.services(), true, f.operationID);
        // Checked for both outcomes, since neither a removal nor a refusal may touch the
        // destination or the link to it.
        EXPECT_EQ(readFile(f.destination + "/Cache/state.db"), "data") << "the data in use stays";
        EXPECT_EQ(fs::read_symlink(f.original), f.destination);
        const auto after = f.store.transfer(f.operationID);
        if (c.removed) {
            // The message is evaluated only when the expectation fails, which means the list has
            // an entry, so front() is never called on an empty one.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            EXPECT_FALSE(fs::exists(f.backup));
            // A settled transfer may have left the journal or may stay there with its removal
            // date; either is accepted.
            EXPECT_TRUE(!after || after->retainedCopyRemovedAt) << "the record is settled";
            EXPECT_TRUE(pending_items::list(f.store.transfers(), {}).empty());
        } else {
            EXPECT_FALSE(warnings.empty()) << "the refusal is told";
            ASSERT_TRUE(fs::exists(f.backup)) << "a changed copy is kept";
            // A refusal must leave the copy whole, so a file that no case altered is read back as
            // well.
            EXPECT_EQ(readFile(f.backup + "/Cache/state.db"), "data");
            ASSERT_TRUE(after);
            EXPECT_FALSE(after->retainedCopyRemovedAt);
            const auto still = pending_items::list(f.store.transfers(), {});
            ASSERT_EQ(still.size(), 1u) << "it stays listed";
            EXPECT_TRUE(copyAt(still[0], f.backup));
        }
    }
}

}  // namespace
