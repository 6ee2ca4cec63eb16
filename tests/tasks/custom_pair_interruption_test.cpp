// A custom folder pair moved out and back by each of its carriers (a link to
// its external folder, a volume of its own on a real drive of the world),
// killed as the copy's root appears and before the journal knows it: the
// next start's data stage leaves the pair's data whole at its local path,
// no hidden folder beside it or on the drive, no record unsettled, and the
// interrupted operation then runs to its end.
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/custom/CustomDirEntry.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "tasks/CustomDirectoryJobs.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Carrier = CustomDirConfig::Carrier;
namespace jobs = custom_directory_jobs;

namespace {

class CustomPairInterrupted : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Pair Disk", "256M");
        base = "/Volumes/" + diskName + "/Pairs";
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        ASSERT_EQ(shell("mkdir -p '" + base + "' '" + local + "/Drafts'"), 0);
        writeFile(local + "/notes.txt", std::string(5000, 'n'));
        writeFile(local + "/Drafts/chapter.md", "chapter one\n", 0600);
        ASSERT_EQ(::symlink("Drafts/chapter.md", (local + "/latest").c_str()), 0);
        ASSERT_EQ(shell("find '" + local + "' -depth -exec touch -h -d '2026-10-01 09:00:00' {} +"), 0);
        before = contentOf(local);

        services.store = &store;
        services.operationLockFile = dir / "support/operation.lock";
        services.writerAdmissionCheck = [] {};
        services.collectVolumeStates = [](ContainerMountStore&) {};
        services.makeMigrator = [this](bool) { return migrator(); };
        services.makeMover = [this](bool) { return mover(); };
        pairServices.store = &store;
        pairServices.makeMover = [this] { return mover(); };
        pairServices.makeMigrator = [this] { return migrator(); };
        pairServices.listVolumes = [] { return std::vector<external_volume_catalog::Candidate>{}; };
        pairServices.selectedExternalFolder = [] { return std::nullopt; };
    }

    std::unique_ptr<DataDirMover> mover() {
        DataDirMover::Configuration c;
        c.homeDir = home;
        c.store = &store;
        return std::make_unique<DataDirMover>(c);
    }
    std::unique_ptr<ContainerVolumeMigrator> migrator() {
        return std::make_unique<ContainerVolumeMigrator>(worldMigratorConfiguration(disk, store, dir.path()));
    }
    CustomDirPair pair(Carrier carrier) const {
        return CustomDirPair::pendingMigration({"7D1B5C3A-2E4F-4A6B-9C8D-1E2F3A4B5C6D", local, base, 0, carrier});
    }

    void migrate(Carrier carrier) { jobs::migratePair(pair(carrier), carrier, base, {}, pairServices); }
    void restore(Carrier carrier) {
        if (carrier == Carrier::link) {
            CustomDirPair linked = pair(carrier);
            linked.local.status = CustomDirStatus::linked;
            linked.local.linkedDestination = linked.config.externalDestinationPath();
            jobs::restoreLinkedPair(linked, {}, pairServices);
            return;
        }
        const auto record = store.record(local);
        ASSERT_TRUE(record) << "the folder is on no recorded volume";
        jobs::restorePairVolume(*record, 0, {}, pairServices);
    }

    // Every name under the folder with its kind, mode and bytes, read through
    // a link at the folder; the volume's own entries at a volume's root left out.
    std::string contentOf(const std::string& folder) const {
        namespace fs = std::filesystem;
        std::vector<std::string> lines;
        std::error_code error;
        const fs::path root = fs::is_symlink(folder) ? fs::read_symlink(folder) : fs::path(folder);
        for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            const std::string relative = it->path().lexically_relative(root).string();
            if (it.depth() == 0 && (ContainerVolumeMigrator::volumeSystemArtifacts().count(relative) ||
                                    relative == DataDirMover::managedLinkMarkerFileName)) {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st{};
            if (::lstat(it->path().c_str(), &st) != 0) return "unreadable " + relative;
            std::string line = relative + " " + std::to_string(st.st_mode) + " ";
            if (S_ISREG(st.st_mode)) line += readFile(it->path());
            else if (S_ISLNK(st.st_mode)) line += fs::read_symlink(it->path()).string();
            lines.push_back(std::move(line));
        }
        if (error) return "unreadable " + folder;
        // Listed in name order: the drive's file system lists a folder in an order of its own.
        std::sort(lines.begin(), lines.end());
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        return all;
    }

    void expectSettled(const std::string& what) {
        for (const auto& t : store.transfers())
            EXPECT_TRUE(t.isDataSwitchComplete() || t.rollbackCompletedAt)
                << what << ": a record of " << t.originalPath << " is left unsettled";
        EXPECT_EQ(contentOf(local), before) << what << ": the pair's data at its local path";
        EXPECT_TRUE(listedNamesStartingWith(path_components::parent(local), ".moorwick-").empty()) << what;
        EXPECT_TRUE(listedNamesStartingWith(base, ".moorwick-").empty()) << what;
    }

    TempDir dir;
    std::string home = dir / "home";
    std::string local = home + "/Documents/Manuscripts";
    std::string diskName;
    std::string base;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    DataTransferMaintenance::Services services;
    jobs::Services pairServices;
    std::string before;
};

}  // namespace

TEST_F(CustomPairInterrupted, AKillAsTheCopysRootAppearsIsSettledByTheNextStart) {
    struct Case {
        Carrier carrier;
        bool restoring;
    };
    for (const Case c : {Case{Carrier::link, false}, Case{Carrier::link, true}, Case{Carrier::volume, false},
                         Case{Carrier::volume, true}}) {
        const std::string what = std::string(c.carrier == Carrier::link ? "link" : "volume") +
                                 (c.restoring ? " restore" : " migration");
        SCOPED_TRACE(what);
        if (c.restoring) ASSERT_NO_THROW(migrate(c.carrier));
        ASSERT_TRUE(killedAt("treecopy.root-created", [&] { c.restoring ? restore(c.carrier) : migrate(c.carrier); }))
            << "the copy's root never appeared";

        const auto warnings = DataTransferMaintenance::finishDataOperations(services, false, std::nullopt);
        std::string all;
        for (const auto& w : warnings) all += w + "\n";
        expectSettled("after the next start\n" + all);

        // The person runs the interrupted operation again; it ends where it
        // was meant to, and the pair comes back home once more for the next case.
        const bool away = std::filesystem::is_symlink(local) || DataOperationSafety::isMountPoint(local);
        if (away == c.restoring) {
            if (c.restoring) ASSERT_NO_THROW(restore(c.carrier)) << all;
            else ASSERT_NO_THROW(migrate(c.carrier)) << all;
        }
        if (!c.restoring) ASSERT_NO_THROW(restore(c.carrier));
        EXPECT_FALSE(std::filesystem::is_symlink(local) || DataOperationSafety::isMountPoint(local));
        DataTransferMaintenance::finishDataOperations(services, false, std::nullopt);
        expectSettled("at the end");
        EXPECT_TRUE(DataTransferMaintenance::finishDataOperations(services, false, std::nullopt).empty())
            << "a later start has nothing left to do";
    }
}
