// The public migrate and restore around the verified transfer: one
// completion of a folder at a time, and what an earlier restore left at the
// new copy's place decides whether the migration may start.
#include "core/treecopy/TreeCopySession.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/data/links/FailureText.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;

class CompletionMover : public DataDirMover {
public:
    using DataDirMover::DataDirMover;
    std::optional<std::string> normalizeRetainingOriginal(const std::string&, const std::string&, const std::string&,
                                                          const std::string&, std::optional<DataDirType>,
                                                          const ProgressHandler&,
                                                          const std::optional<std::string>&) override {
        return std::nullopt;
    }
};

// A folder brought back from the drive by a completed restore, whose
// external copy still waits at its old place.
struct RestoredFolder : JournalFixture {
    std::string home = dir / "home";
    std::string local = home + "/Library/Application Support/App";
    std::string base = dir / "Ext";
    std::string external = base + "/App";
    std::unique_ptr<CompletionMover> mover;
    DataDirItem item;

    RestoredFolder() {
        fs::create_directories(local);
        writeFile(local + "/data.bin", "data");
        fs::create_directories(dir / "Moorwick");
        fs::create_directories(base);
        fs::copy(local, external, fs::copy_options::recursive);
        const auto snapshot = TreeCopySession::scanContents(external, {}, TreeCopyProfile::strictData, false, false, 0);
        R r = symlinkMigration(local, local, uuid_text::random());
        r.direction = R::Direction::restore;
        r.dataDirType = "Application Support";
        r.activePath = local;
        r.destinationPath = local;
        r.backupPath = external;
        r.sourceIdentity = DataPathIdentity::capture(external);
        r.backupIdentity = r.sourceIdentity;
        r.destinationIdentity = DataPathIdentity::capture(local);
        r.phase = R::Phase::awaitingUserVerification;
        const std::string bytes = snapshot.binaryPropertyList();
        r.baseline = plist::Data(bytes.begin(), bytes.end());
        Document d;
        d.transfers = {r};
        writeDocument(d);
        DataDirMover::Configuration c;
        c.homeDir = home;
        c.store = &store;
        mover = std::make_unique<CompletionMover>(c);
        item.path = local;
        item.type = DataDirType::applicationSupport;
    }
};

}  // namespace

TEST(DataDirMoverCompletion, OneCompletionOfAFolderAtATime) {
    RestoredFolder f;
    {
        auto first = f.mover->claimCompleting(f.local);
        EXPECT_EQ(failureText([&] { f.mover->migrateAndComplete(f.item, f.base, std::nullopt, {}); }),
                  DataOperationSafetyFailure::occupied(f.local).description());
        EXPECT_EQ(f.mover->completingPaths(), (std::set<std::string>{f.local})) << "the first claim stays";
    }
    EXPECT_TRUE(f.mover->completingPaths().empty());
}

TEST(DataDirMoverCompletion, AnEarlierRestoresCopyAtTheNewPlaceIsRemovedFirstOrStopsTheMigration) {
    {
        // The recorded copy, unchanged: proven and removed before anything is copied.
        RestoredFolder f;
        ASSERT_NO_THROW(f.store.transfers()) << "the fixture's journal is valid";
        f.mover->completePreviousRestoreIfNeeded(f.item, f.base, {});
        EXPECT_FALSE(fs::exists(f.external));
        EXPECT_EQ(readFile(f.local + "/data.bin"), "data");
    }
    {
        // Something else at the new copy's place: not ours to remove.
        RestoredFolder f;
        fs::rename(f.external, f.base + "/App-kept");
        fs::create_directories(f.external);
        EXPECT_EQ(failureText([&] { f.mover->completePreviousRestoreIfNeeded(f.item, f.base, {}); }),
                  DataDirMover::CompletionError::previousRestoreNeedsCleanup(
                      localizedDescription(DataOperationSafetyFailure::conflict(f.external)))
                      .description());
        EXPECT_TRUE(fs::exists(f.external));
    }
    {
        // The recorded copy changed since the restore: its removal fails and,
        // as it still occupies the place, the migration must not start.
        RestoredFolder f;
        writeFile(f.external + "/added.txt", "new");
        const std::string text = failureText([&] { f.mover->completePreviousRestoreIfNeeded(f.item, f.base, {}); });
        EXPECT_NE(text, "no failure");
        EXPECT_EQ(readFile(f.external + "/added.txt"), "new");
        EXPECT_EQ(readFile(f.external + "/data.bin"), "data");
    }
}
