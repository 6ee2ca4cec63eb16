// The mover's small file-system steps: nothing is ever replaced, a set-aside
// link comes back when its replacement cannot go in, identity drift stops a
// step before it changes anything, and the journal helpers follow chains
// without looping.
#include "data/links/DataDirMover.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/data/links/FailureText.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;

// The mover with its copy engine left out: these tests call its primitives.
class PrimitivesMover : public DataDirMover {
public:
    using DataDirMover::DataDirMover;
    // The four overrides do no work and answer empty, so what a test sees on disk comes from the
    // primitive it called.
    std::optional<std::string> normalizeRetainingOriginal(const std::string&, const std::string&, const std::string&,
                                                          const std::string&, std::optional<DataDirType>,
                                                          const ProgressHandler&,
                                                          const std::optional<std::string>&) override {
        return std::nullopt;
    }
    std::vector<DataTransferRecord> retainedLineage(const std::string&) override { return {}; }
    void verifyAutomaticCleanup(const std::vector<DataTransferRecord>&, bool) override {}
    void cleanupRetainedLineage(const std::string&) override {}
};

struct MoverFixture : JournalFixture {
    // Built from the base's `dir`, which exists by then because base members are constructed
    // before this one.
    std::string home = dir / "home";
    std::unique_ptr<PrimitivesMover> mover;
    MoverFixture() {
        fs::create_directories(home);
        fs::create_directories(dir / "Moorwick");
        DataDirMover::Configuration c;
        c.homeDir = home;
        // The mover is handed the address of the base's store. Being a member of the derived part,
        // the mover is destroyed before the store it points to.
        c.store = &store;
        mover = std::make_unique<PrimitivesMover>(c);
    }
};

// Reads the link itself and never follows it, so a dangling target is still answered. A folder, a
// file or nothing at the path gives "(no link)", which makes a failed comparison readable instead
// of throwing.
std::string linkTarget(const std::string& path) {
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    return ec ? "(no link)" : target.string();
}

}  // namespace

TEST(DataDirMoverPrimitives, SwitchEntryPutsTheReplacementInOrPutsTheOldLinkBack) {
    MoverFixture f;
    const std::string local = f.dir / "local";
    const std::string staging = f.dir / ".moorwick-restore-x";

    // Nothing may be at an empty place: a file there is kept and refused.
    writeFile(local, "keep");
    // The replacement is ready in staging, so the refusal below can only be about the occupied
    // place.
    fs::create_directories(staging + "/data");
    // No expected identity means the caller believes the place is empty; the file there
    // contradicts that.
    EXPECT_EQ(failureText([&] { f.mover->switchEntry(local, std::nullopt, staging + "/data", staging); }),
              DataDirError::destinationExists(local).description());
    EXPECT_EQ(readFile(local), "keep");
    fs::remove(local);

    // In the first two rows the switch succeeds and only the fate of the staging folder differs.
    // In the third, staging exists without its `data`, so the switch fails at a point where the
    // old link has to be at its place again.
    struct Case {
        const char* what;
        bool extraInStaging;
        bool replacementMissing;
    } cases[] = {{"link replaced by a folder", false, false},
                 {"staging keeps another entry", true, false},
                 {"the tree move fails", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // On a symlink this deletes the link and never what it points to, so a row can clear what
        // the one before left, link or folder.
        fs::remove_all(local);
        fs::remove_all(staging);
        fs::create_directories(staging);
        // The target need not exist: the link is only compared and moved, not followed.
        fs::create_directory_symlink("/Volumes/Ext/App", local);
        if (!c.replacementMissing) {
            fs::create_directories(staging + "/data");
            writeFile(staging + "/data/file", "data");
        }
        if (c.extraInStaging) writeFile(staging + "/other", "x");
        // Captured anew in each round, because every round makes a new link with an identity of
        // its own.
        const auto link = DataPathIdentity::capture(local);
        if (c.replacementMissing) {
            EXPECT_THROW(f.mover->switchEntry(local, link, staging + "/data", staging), std::exception);
            EXPECT_EQ(linkTarget(local), "/Volumes/Ext/App") << "the old link is back";
            // Asked through symlink_status because the set-aside entry is a dangling link: a plain
            // exists() follows it and would answer false even if it had been left behind.
            EXPECT_FALSE(fs::exists(fs::symlink_status(staging + "/previous-entry")));
            continue;
        }
        f.mover->switchEntry(local, link, staging + "/data", staging);
        // Without symlink_status a link to a folder would pass as well; the place must now hold a
        // real folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(local)));
        EXPECT_EQ(readFile(local + "/file"), "data");
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging + "/previous-entry")));
        // With nothing else in it the staging folder goes, so the first row expects false. In the
        // second row `other` is still inside, so the folder must stay.
        EXPECT_EQ(fs::exists(staging), c.extraInStaging);
    }

    // Another link than the expected one: refused before anything moves.
    fs::remove_all(local);
    fs::remove_all(staging);
    fs::create_directories(staging + "/data");
    fs::create_directory_symlink("/Volumes/Ext/App", local);
    const auto expected = DataPathIdentity::capture(local);
    fs::create_directory_symlink("/Volumes/Ext/Other", f.dir / "other");  // made while the first lives: a new inode
    // Renaming one link onto another replaces it in one step, so `local` now has the second link's
    // identity while `expected` still describes the first.
    fs::rename(f.dir / "other", local);
    EXPECT_EQ(failureText([&] { f.mover->switchEntry(local, expected, staging + "/data", staging); }),
              DataOperationSafetyFailure::conflict(local).description());
    EXPECT_EQ(linkTarget(local), "/Volumes/Ext/Other");
    EXPECT_TRUE(fs::exists(staging + "/data"));
}

TEST(DataDirMoverPrimitives, RenamesNeverReplaceAndWritePreflightFindsTheNearestFolder) {
    MoverFixture f;
    writeFile(f.dir / "a", "a");
    writeFile(f.dir / "b", "b");
    // A plain POSIX rename would silently replace `b`. Both contents are read afterwards, since an
    // error alone would not prove that neither file was touched.
    EXPECT_EQ(failureText([&] { f.mover->renameWithoutReplacing(f.dir / "a", f.dir / "b"); }),
              posixError(EEXIST).description());
    EXPECT_EQ(readFile(f.dir / "a"), "a");
    EXPECT_EQ(readFile(f.dir / "b"), "b");

    const std::string writable = f.dir / "w";
    fs::create_directories(writable);
    // Of w/x/y/z only w exists, so the check has to climb three levels and answer for the volume
    // of w. Where that volume reports no UUID, both sides are empty and still equal.
    EXPECT_EQ(f.mover->preflightWritePermission(writable + "/x/y/z"), f.mover->volumeUUID(writable));
    EXPECT_FALSE(fs::exists(writable + "/x")) << "the preflight creates nothing";
    const std::string readOnly = f.dir / "r";
    fs::create_directories(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    // The error names the nearest existing folder, the one whose permissions matter, and not the
    // deep path that was asked for.
    EXPECT_EQ(failureText([&] { f.mover->preflightWritePermission(readOnly + "/x/y/z"); }),
              DataDirError::permissionDenied(readOnly).description());
    // Where drives are mounted, a path of which only that folder is left is on a drive not connected.
    DataDirMover::Configuration mounts;
    mounts.homeDir = f.home;
    mounts.store = &f.store;
    // The same read-only folder now counts as the place where drives appear, which changes the
    // answer for paths below it.
    mounts.automaticMountRoot = readOnly;
    PrimitivesMover onDrives(mounts);
    // Climbing from Gone/Data ends at the mount root itself, so the drive is what is absent. The
    // error carries the whole path asked for.
    EXPECT_EQ(failureText([&] { onDrives.preflightWritePermission(readOnly + "/Gone/Data"); }),
              DataDirError::externalStorageNotConnected(readOnly + "/Gone/Data").description());
    // The root itself asks for no drive, so it remains a plain permission error.
    EXPECT_EQ(failureText([&] { onDrives.preflightWritePermission(readOnly); }),
              DataDirError::permissionDenied(readOnly).description());
    ::chmod(readOnly.c_str(), 0755);

    // A volume may report no UUID; the comparison of letter case then has nothing to work on.
    if (auto uuid = f.mover->volumeUUID(writable)) {
        std::string lower = *uuid;
        // The cast matters: passing a negative char to tolower is undefined behaviour.
        for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        std::string upper = *uuid;
        for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        // One of the two spellings differs from what the system reports, whichever case it uses,
        // so the comparison must ignore case.
        EXPECT_NO_THROW(f.mover->requireDestinationVolume(writable, lower));
        EXPECT_NO_THROW(f.mover->requireDestinationVolume(writable, upper));
    }
    // This stands outside the `if`: the wrong volume must be refused even where the folder's own
    // volume reports no UUID.
    EXPECT_EQ(failureText([&] { f.mover->requireDestinationVolume(writable, volumeY); }),
              DataOperationSafetyFailure::inspection(writable).description());
}

TEST(DataDirMoverPrimitives, ChainsStopAtALoopAndALeafHasNoDescendants) {
    MoverFixture f;
    // The three records share their paths, so only the operation IDs and the prior links set below
    // can order them.
    auto a = symlinkMigration("/Users/t/A", "/Volumes/E/A", opA);
    auto b = symlinkMigration("/Users/t/A", "/Volumes/E/A", opB);
    auto c = symlinkMigration("/Users/t/A", "/Volumes/E/A", opC);
    b.priorOperationID = opA;
    c.priorOperationID = opB;
    a.priorOperationID = opC;  // a damaged journal: the chain loops
    // The walk goes from C to B to A and then meets C again, where it has to stop. The starting
    // operation belongs to the answer.
    EXPECT_EQ(f.mover->transferAncestors(opC, {a, b, c}), (std::set<std::string>{opA, opB, opC}));
    a.priorOperationID.reset();
    // With the loop cut, the chain is A, B, C from oldest to newest. Starting at B gives B and A;
    // C came later and is no ancestor.
    EXPECT_EQ(f.mover->transferAncestors(opB, {a, b, c}), (std::set<std::string>{opA, opB}));
    EXPECT_EQ(f.mover->transferDescendants(opC, {a, b, c}), (std::set<std::string>{opC}));
    // Listed as c, b, a, the first pass cannot take C because its predecessor B is not in the set
    // yet. It takes B, and the next pass then takes C.
    EXPECT_EQ(f.mover->transferDescendants(opA, {c, b, a}), (std::set<std::string>{opA, opB, opC}))
        << "successors listed before their predecessors are found by a further pass";
}

TEST(DataDirMoverPrimitives, AnUnstartedIntentOnTheOriginalsOwnVolumeIsNotProvable) {
    MoverFixture f;
    const std::string original = f.home + "/Library/Application Support/App";
    fs::create_directories(original);
    // Both folders lie in the same temporary directory, so the intended destination is on the
    // volume that holds the data folder.
    fs::create_directories(f.dir / "Ext");
    auto record = symlinkMigration(original, f.dir / "Ext/App", opA);
    // The identity of the real folder is recorded, so the source is not what makes the intent
    // unprovable.
    record.sourceIdentity = DataPathIdentity::capture(original);
    record.phase = R::Phase::preparing;
    // Checked first, so the refusal below is not merely that of a record of another kind.
    ASSERT_TRUE(record.isUnstartedSymlinkMigration());
    // The error names the folder that would have received the copy, not the copy's own path.
    EXPECT_EQ(failureText([&] { f.mover->requireUnstartedMigrationFilesystem(record); }),
              DataOperationSafetyFailure::inspection(f.dir / "Ext").description());
    // Asked to remove the same intent, the mover answers false where the check above throws.
    EXPECT_FALSE(f.mover->removeUnstartedIntentIfSafe(record));
}
