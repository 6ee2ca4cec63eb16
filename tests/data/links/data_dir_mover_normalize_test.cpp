// Moving a link's external data to its normalized place: the old folder is
// copied, never moved, stays as the retained copy of a journaled transfer,
// and goes only through the proven cleanup, its marker checked first.
#include "data/journal/ContainerMountStore.hpp"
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

// A folder under the home directory that is already a link to external data, ready for one
// normalization. The mover gets the journal store by address; the store is inherited, so it is
// built before the mover and destroyed after it.
struct LinkedCustomFolder : JournalFixture {
    std::string home = dir / "home";
    std::string local = home + "/Projects/Notes";
    std::string current = dir / "Ext/Old/Notes";
    std::string normalized = dir / "Ext/Moorwick/Notes";
    std::unique_ptr<DataDirMover> mover;

    LinkedCustomFolder() {
        fs::create_directories(home + "/Projects");
        fs::create_directories(current + "/sub");
        writeFile(current + "/sub/note.txt", "keep");
        // Only the parent of the new place is created. The normalized folder itself must stay
        // absent, because an existing destination is refused, even an empty one.
        fs::create_directories(dir / "Ext/Moorwick");
        fs::create_directories(dir / "Moorwick");
        DataDirMover::Configuration c;
        c.homeDir = home;
        c.store = &store;
        mover = std::make_unique<DataDirMover>(c);
        mover->createLink(local, current, std::nullopt, std::nullopt, DataDirType::custom);
    }
    // The paths are read from the fixture at each call, so a test can change one of them first, as
    // the case with equal places does.
    std::optional<std::string> normalize() {
        return mover->normalizeRetainingOriginal(local, current, normalized, "", DataDirType::custom, {}, std::nullopt);
    }
};

}  // namespace

TEST(DataDirMoverNormalize, TheDataIsCopiedToItsPlaceAndTheOldFolderGoesOnlyThroughTheProvenCleanup) {
    LinkedCustomFolder f;
    // Read before the move: the transfer must name this link's operation as its prior one, and
    // afterwards the link's record leads to the new place.
    const auto firstLink = f.store.managedLink(f.local);
    ASSERT_TRUE(firstLink);
    const auto operationID = f.normalize();
    ASSERT_TRUE(operationID);
    EXPECT_EQ(fs::read_symlink(f.local), f.normalized);
    EXPECT_EQ(readFile(f.normalized + "/sub/note.txt"), "keep");
    EXPECT_EQ(readFile(f.current + "/sub/note.txt"), "keep") << "the old folder is the retained copy";
    EXPECT_NO_THROW(f.mover->requireMarker(f.normalized, f.local, DataDirType::custom, true));
    const auto record = f.store.transfer(*operationID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, R::Phase::awaitingUserVerification);
    EXPECT_EQ(record->priorOperationID, std::optional(firstLink->operationID));
    EXPECT_EQ(f.store.managedLink(f.local)->destinationPath, f.normalized);
    // rfind starting at 0 can match only at the beginning, so it gives 0 for a name that starts
    // with the prefix and npos for any other. No such entry may remain beside the link.
    for (const auto& entry : fs::directory_iterator(f.home + "/Projects"))
        EXPECT_EQ(entry.path().filename().string().rfind(".moorwick-", 0), std::string::npos) << entry.path();

    // The old folder carries the old link's marker: it is checked, taken
    // away, and the folder removed as the snapshot recorded it.
    const auto lineage = f.mover->retainedLineage(*operationID);
    // With false the check does not ask that the data in use be unchanged.
    EXPECT_NO_THROW(f.mover->verifyAutomaticCleanup(lineage, false));
    f.mover->cleanupRetainedLineage(*operationID);
    EXPECT_FALSE(fs::exists(f.current));
    EXPECT_EQ(readFile(f.normalized + "/sub/note.txt"), "keep");
}

TEST(DataDirMoverNormalize, WhatCannotBeNormalizedIsRefusedBeforeAnyRecord) {
    {
        LinkedCustomFolder f;
        fs::create_directories(f.normalized);
        EXPECT_EQ(failureText([&] { f.normalize(); }), DataDirError::destinationExists(f.normalized).description());
    }
    {
        LinkedCustomFolder f;
        // Removing a link leaves the external data alone. A real folder then takes its place, so
        // the mover meets a local path that is no link.
        fs::remove(f.local);
        fs::create_directories(f.local);
        EXPECT_EQ(failureText([&] { f.normalize(); }), DataDirError::invalidSymlink(f.local).description());
    }
    {
        // Already where it belongs: only re-adopted, no transfer.
        LinkedCustomFolder f;
        f.normalized = f.current;
        EXPECT_EQ(f.normalize(), std::nullopt);
        EXPECT_TRUE(f.store.transfers().empty());
    }
    EXPECT_FALSE(DataDirMover::canNormalizeExistingLinkTarget("/no/such/place"));
}

TEST(DataDirMoverNormalize, ACopyThatFailsSaysSoOnceAndKeepsTheDataWhereItWas) {
    LinkedCustomFolder f;
    const std::string unreadable = f.current + "/sub/locked.txt";
    writeFile(unreadable, "secret");
    ::chmod(unreadable.c_str(), 0);
    // Stays empty if normalize does not throw, and then the prefix assertion below fails, so a
    // missing failure cannot pass unnoticed.
    std::string text;
    try {
        f.normalize();
    } catch (const DataDirError& error) {
        EXPECT_EQ(error.failureCase(), DataDirError::Case::copyFailed);
        text = error.description();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not a copy failure: " << other.what();
    }
    ::chmod(unreadable.c_str(), 0600);
    const std::string prefix = "复制失败：";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The search starts right after the first prefix, so any hit is a second wrapping. Starting at
    // 0 would find the one that belongs there.
    EXPECT_EQ(text.find(prefix, prefix.size()), std::string::npos) << "the copy's failure is wrapped once: " << text;
    EXPECT_EQ(fs::read_symlink(f.local), f.current) << "the link still leads to the data in use";
    EXPECT_EQ(readFile(f.current + "/sub/note.txt"), "keep");
}
