// No writer of a data folder is ever moved from under: a process holding a
// file of the folder the ways programs do (through a bind mount of a mount
// namespace of its own, a file whose very name ends as a removed one's,
// mapped or open, a working folder or a folder descriptor inside) stops the
// move behind a link and onto a volume, named, on ext4 and on btrfs; a
// descriptor in flight between two processes, which no process table shows,
// keeps its file when the original goes, as the system's lease tells. Either
// way the holder's write after the move is kept.
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "data/links/DataDirMover.hpp"
#include "tests/support/FileHolder.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;
using Kind = FileHolder::Kind;

namespace {

namespace fs = std::filesystem;

// The processes a refusal names, found among the error's causes; nothing
// when no holder refused it.
std::optional<std::vector<WriterProcess>> refusingHolders(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        for (const Error* cause = &e; cause; cause = cause->underlying())
            if (const auto* refusal = dynamic_cast<const DataOperationSafetyFailure*>(cause);
                refusal && refusal->failureCase() == DataOperationSafetyFailure::Case::writers)
                return refusal->processes();
    } catch (...) {
    }
    return std::nullopt;
}


struct Trial {
    Kind kind;
    const char* held;  // below the folder
    bool seen;         // by the look; else only by the removal's lease
};

const Trial kTrials[] = {
    {Kind::boundDescriptor, "db/cache.db", true},
    {Kind::boundMapping, "db/cache.db", true},
    {Kind::descriptor, "session (deleted)", true},
    {Kind::mapping, "session (deleted)", true},
    {Kind::workingFolder, "db", true},
    {Kind::folderDescriptor, "db", true},
    {Kind::inFlight, "db/cache.db", false},
};

class HeldDataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        external = "/Volumes/" + attachNumberedWorldDisk("Holders Disk", "512M");
        static int attached = 0;
        const std::string btrfsDisk = "Holders Btrfs " + std::to_string(++attached);
        host({"disk", "attach", btrfsDisk, "--size", "512M", "--backing", "btrfs"});
        places = {{"ext4", dir.path()}, {"btrfs", "/Volumes/" + btrfsDisk}};
    }

    enum class Road { link, volume };

    // Each trial of both file systems moves a folder of its own, held.
    void moveEachHeld(Road road) {
        int n = 0;
        for (const auto& [fileSystem, place] : places) {
            for (const auto& trial : kTrials) {
                SCOPED_TRACE(fileSystem + ": " + FileHolder::name(trial.kind) + " on " + trial.held);
                const std::string root = place + "/trial " + std::to_string(++n);
                ASSERT_EQ(::mkdir(root.c_str(), 0755), 0) << root;
                ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(root));
                const std::string folder = root + "/home/Library/Application Support/App";
                ASSERT_EQ(shell("mkdir -p '" + folder + "/db' '" + root + "/bind' && head -c 8192 /dev/zero > '" + folder +
                                "/db/cache.db' && head -c 8192 /dev/zero > '" + folder + "/session (deleted)'"),
                          0);
                FileHolder holder(trial.kind, folder + "/" + trial.held, folder, root + "/bind");
                ASSERT_TRUE(holder.valid());

                std::exception_ptr failure;
                std::optional<std::string> cleanupWarning;
                try {
                    cleanupWarning = move(road, root, folder, n);
                } catch (...) {
                    failure = std::current_exception();
                }
                const std::string marker = "written after the move " + std::to_string(n) + "\n";
                if (trial.seen) {
                    ASSERT_TRUE(failure) << "the move went on";
                    const auto holders = refusingHolders(failure);
                    ASSERT_TRUE(holders) << describeError(failure);
                    ASSERT_EQ(holders->size(), 1u);
                    EXPECT_EQ(holders->front().pid, holder.pid()) << "the holder is named";
                    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)) && !isMountPoint(folder))
                        << "the folder stays where it was";
                    EXPECT_TRUE(holder.write(marker));
                    EXPECT_TRUE(fileBelowHolds(folder, marker)) << "the holder's write is in the folder";
                } else {
                    ASSERT_FALSE(failure) << describeError(failure);
                    ASSERT_TRUE(cleanupWarning) << "the kept file is told of";
                    EXPECT_NE(cleanupWarning->find(trial.held), std::string::npos) << *cleanupWarning;
                    EXPECT_TRUE(holder.write(marker));
                    EXPECT_TRUE(fileBelowHolds(root, marker)) << "the held file was removed with the write";
                    // The volume goes from over the folder with the test.
                    if (road == Road::volume) host({"volume", "unmount", folder, "--force"});
                }
                holder.release();
            }
        }
    }

    // Moves the folder; the cleanup's warning when the data moved.
    std::optional<std::string> move(Road road, const std::string& root, const std::string& folder, int n) {
        ContainerMountStore store(root + "/support/container-mounts.plist");
        DataDirItem item;
        item.name = "App";
        item.path = folder;
        item.type = DataDirType::applicationSupport;
        if (road == Road::link) {
            DataDirMover::Configuration c;
            c.homeDir = root + "/home";
            c.store = &store;
            DataDirMover mover(c);
            const std::string to = external + "/Link " + std::to_string(n) + "/Application Support";
            fs::create_directories(to);
            return mover.migrateAndComplete(item, to, std::nullopt, {}).cleanupWarning;
        }
        ContainerVolumeMigrator migrator(worldMigratorConfiguration(disk, store, root));
        const auto result = migrator.migrateAndComplete(item, external, "App", "com.example.held" + std::to_string(n), {});
        if (!result.cleanupWarning) return std::nullopt;
        return result.cleanupWarning->message() + "\n" + result.cleanupWarning->details;
    }

    static std::string describeError(const std::exception_ptr& error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const Error& e) {
            return localizedDescription(e);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }

    TempDir dir;
    std::string external;
    std::vector<std::pair<std::string, std::string>> places;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
};

}  // namespace

TEST_F(HeldDataFolder, ALinkMoveNeverGoesFromUnderAWriter) { moveEachHeld(Road::link); }

TEST_F(HeldDataFolder, AVolumeMoveNeverGoesFromUnderAWriter) { moveEachHeld(Road::volume); }
