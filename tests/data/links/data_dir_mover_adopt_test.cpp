// Linking a folder to a folder already on the drive: adopted only when it is
// safe, recorded and marked without changing the folder, and a link that
// already leads there is kept as it is.
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/links/LinkMetadataMarker.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/data/links/FailureText.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;

// Lets createLink run on the real mover code while the one overridden step moves nothing and hands
// back no value. The inherited constructors take the same configuration as the base.
class AdoptMover : public DataDirMover {
public:
    using DataDirMover::DataDirMover;
    std::optional<std::string> normalizeRetainingOriginal(const std::string&, const std::string&, const std::string&,
                                                          const std::string&, std::optional<DataDirType>,
                                                          const ProgressHandler&,
                                                          const std::optional<std::string>&) override {
        return std::nullopt;
    }
};

// Members are built in the order written, after the JournalFixture base that supplies dir and
// store: local is made from home, and the mover comes last because it keeps a pointer to store, so
// it is also destroyed first.
struct AdoptFixture : JournalFixture {
    std::string home = dir / "home";
    std::string local = home + "/Library/Containers/com.example.app/Data/Library/Application Support/Notes";
    std::string external = dir / "Ext/Notes";
    std::unique_ptr<AdoptMover> mover;

    AdoptFixture() {
        // Only the parent of local is made. The place of the link itself stays free, and a test
        // that needs something there puts it there.
        fs::create_directories(fs::path(local).parent_path());
        fs::create_directories(external);
        writeFile(external + "/note.txt", "keep");
        ::chmod(external.c_str(), 0750);
        fs::create_directories(dir / "Moorwick");
        DataDirMover::Configuration c;
        c.homeDir = home;
        c.store = &store;
        mover = std::make_unique<AdoptMover>(c);
    }
    // The three optional arguments stay empty, so the app details in the record can only come from
    // the paths: com.example.app, Notes and Containers are all parts of local.
    void adopt() { mover->createLink(local, external, std::nullopt, std::nullopt, std::nullopt); }
    // Looks for both traces an adoption leaves, the journal's record and the marker file in the
    // external folder.
    bool nothingWritten() const {
        return !store.managedLink(local) && !fs::exists(external + "/.moorwick-link-metadata.plist");
    }
};

// Uses lstat, so for a link it describes the link itself and not the folder behind it. The inode
// comparison depends on that.
struct stat statOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

}  // namespace

TEST(DataDirMoverAdopt, AFolderOnTheDriveBecomesTheLinksTargetUnchanged) {
    AdoptFixture f;
    const auto before = statOf(f.external);
    f.adopt();
    EXPECT_EQ(fs::read_symlink(f.local), f.external);
    const auto link = f.store.managedLink(f.local);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->bundleIdentifier, std::optional<std::string>("com.example.app"));
    EXPECT_EQ(link->appName, "Notes");
    EXPECT_EQ(link->dataDirType, "Containers");
    EXPECT_NO_THROW(f.mover->requireMarker(f.external, f.local, DataDirType::containers, true));
    const auto after = statOf(f.external);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Creating a file in a folder moves the folder's modification time on, so the time has to be
    // put back once the marker is written.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the marker leaves the folder's own times";
    EXPECT_EQ(readFile(f.external + "/note.txt"), "keep");

    // Adopting again over the link it made: nothing new, the link stays.
    const auto linkInode = statOf(f.local).st_ino;
    // Reading the link would give the same target even if it had been removed and made again; the
    // inode is compared to notice that.
    f.adopt();
    EXPECT_EQ(statOf(f.local).st_ino, linkInode);
    EXPECT_EQ(f.store.managedLink(f.local), link);
}

TEST(DataDirMoverAdopt, WhatCannotBeAdoptedIsRefusedWithNothingWritten) {
    // The expected text is a function of the fixture because its paths lie in that fixture's own
    // directory and are not known when the table is built.
    struct Case {
        const char* what;
        std::function<void(AdoptFixture&)> make;
        std::function<std::string(AdoptFixture&)> expected;
    } cases[] = {
        {"the external folder missing", [](AdoptFixture& f) { fs::remove_all(f.external); },
         [](AdoptFixture& f) { return DataDirError::externalNotFound(f.external).description(); }},
        {"the external folder a link",
         [](AdoptFixture& f) {
             // The path still resolves to a real folder with the same contents, yet it is refused
             // with the same error as a missing one.
             fs::rename(f.external, f.dir / "Ext/Real");
             fs::create_directory_symlink(f.dir / "Ext/Real", f.external);
         },
         [](AdoptFixture& f) { return DataDirError::externalNotFound(f.external).description(); }},
        {"a link to another folder", [](AdoptFixture& f) {
             fs::create_directories(f.dir / "Ext/Other");
             fs::create_directory_symlink(f.dir / "Ext/Other", f.local);
         },
         [](AdoptFixture& f) { return DataDirError::destinationExists(f.local).description(); }},
        {"another link's marker",
         [](AdoptFixture& f) {
             // The marker names a different original path, so the folder already belongs to
             // another link. The conflict arrives wrapped in the metadata error, which the
             // expected text reproduces.
             LinkMetadataMarker(f.home, f.dir / "Moorwick", [] {})
                 .write(f.home + "/Library/Containers/com.other/Data", f.external, DataDirType::containers);
         },
         [](AdoptFixture& f) {
             return DataDirError::metadataWriteFailed(
                        DataOperationSafetyFailure::conflict(f.external + "/.moorwick-link-metadata.plist"))
                 .description();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AdoptFixture f;
        c.make(f);
        EXPECT_EQ(failureText([&] { f.adopt(); }), c.expected(f));
        // Only the journal is checked here, since in the last case a marker is in the folder
        // before the adoption starts.
        EXPECT_FALSE(f.store.managedLink(f.local));
    }

    // The usual place inside the folder it would link to.
    AdoptFixture f;
    const std::string inside = f.external + "/Bar";
    // A link at this place would sit inside its own target, and a walk that follows links would go
    // round without end.
    EXPECT_EQ(failureText([&] { f.mover->createLink(inside, f.external, std::nullopt, std::nullopt, std::nullopt); }),
              DataOperationSafetyFailure::conflict(inside).description());
    EXPECT_TRUE(f.nothingWritten());
}

TEST(DataDirMoverAdopt, ARealFolderAtTheUsualPlaceIsKept) {
    AdoptFixture f;
    fs::create_directories(f.local);
    writeFile(f.local + "/own.txt", "local");
    // Any refusal will do here; what matters is that the folder's own file survives.
    EXPECT_NE(failureText([&] { f.adopt(); }), "no failure");
    EXPECT_EQ(readFile(f.local + "/own.txt"), "local");
    EXPECT_TRUE(f.nothingWritten());
}

TEST(DataDirMoverAdopt, TheBaselineScanShowsInTheTasksProgressAndTimesAsAScan) {
    AdoptFixture f;
    double tick = 0;
    // The clock moves on by one at each reading, so a phase that starts at 3 and ends at 4 lasts
    // 1. The measured time is above zero however fast the scan runs.
    auto session = std::make_shared<DataTransferSession>([&] { return tick += 1; });
    auto progress = std::make_shared<DataTransferProgress>();
    {
        // createLink is handed neither object and has to find them through the task context, where
        // they are bound only for this block. The shared pointers keep both readable afterwards.
        TaskBinding<std::shared_ptr<DataTransferSession>> timed(&TaskContext::session, session);
        TaskBinding<std::shared_ptr<DataTransferProgress>> shown(&TaskContext::progress, progress);
        f.adopt();
    }
    // The expected path is resolved first, because the progress shows the folder with any links in
    // its path followed.
    EXPECT_EQ(progress->snapshot().directoryPath, fs::canonical(f.external).string());
    EXPECT_GT(session->measurements()["scan"], 0.0) << "the scan of the adopted folder is its own phase";
}
