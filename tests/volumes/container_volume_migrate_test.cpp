// A data folder moved onto a volume of its own, on real volumes of the world:
// the folder's tree (every kind of node and metadata) arrives whole, plain and
// encrypted, and the volume shows at the folder's path with its mount options
// and marker. A kill at every journaled step and a power cut of the drive
// leave the journal and the disk where the recovery expects them, the
// original never lost, and the folder holding it with its time. A cancel,
// also while the volume is made, leaves nothing on the drive.
#include "core/fs/HoldingFolderTime.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "records/MountMetadataMarker.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using MigrationError = Migrator::MigrationError;
using Flag = Migrator::Volumes::MountFlag;
using Phase = DataTransferRecord::Phase;

namespace {

// The copy a transfer made proven against its journaled baseline, which the
// original is proven against too: on a volume that ignores ownership, the
// owners are compared as the baseline projected them.
void expectFaithfulCopy(const std::string& at, const DataTransferRecord& transfer, const TreeCopySnapshot& before,
                        const std::string& original, const std::string& what) {
    ASSERT_TRUE(transfer.baseline) << what;
    const TreeCopySnapshot baseline = baseline_file::decode(*transfer.baseline);
    expectSameTree(original, before, what + ": the original as before");
    expectSameTree(original, baseline, what + ": the original as copied");
    EXPECT_NO_THROW(SnapshotComparison::verifyCopy(at, baseline, TreeCopyProfile::strictData,
                                                   DataTransferVerification::copyResult))
        << what;
}

// A time long past, told apart from any a step of the transfer leaves.
constexpr int64_t kHoldingFolderTime = 1'600'000'000'123'456'789;

class VolumeMigration : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Migration Disk", "256M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
    }
    void TearDown() override {
        if (IsSkipped()) return;
        host({"policy", "volume-deletion", "delete"});
    }

    std::unique_ptr<Migrator> makeMigrator(std::optional<APFSVolumeEncryption::Credentials> encryption = {}) {
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        c.encryption = std::move(encryption);
        return std::make_unique<Migrator>(c);
    }
    std::string folder(const std::string& name) { return dir / ("home/Library/Application Support/" + name); }
    DataDirItem itemAt(const std::string& path) {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        return item;
    }
    std::string externalRoot() const { return "/Volumes/" + diskName; }
    // The names of the program's volumes on the external disk's container;
    // "" alone when the container cannot be found.
    std::multiset<std::string> programVolumes() const {
        const std::string container = disk->volumeInfo(externalRoot()).apfsContainerReference.value_or("");
        if (container.empty()) return {""};
        std::multiset<std::string> names;
        for (const auto& volume : disk->creationContainer(container).volumes)
            if (volume.name.rfind("Moorwick-", 0) == 0) names.insert(volume.name);
        return names;
    }

    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
};

}  // namespace

TEST_F(VolumeMigration, MovesAHostileTreeOntoItsOwnVolumePlainAndEncrypted) {
    struct Case {
        const char* what;
        std::optional<APFSVolumeEncryption::Credentials> encryption;
    };
    const std::string passphrase = "correct horse battery staple";
    const std::vector<Case> cases = {
        {"plain", std::nullopt},
        {"encrypted", APFSVolumeEncryption::Credentials{passphrase, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder(std::string("Notes-") + c.what);
        TreeCopyFixture::build(path);
        const TreeCopySnapshot before = scan(path);
        auto migrator = makeMigrator(c.encryption);

        // Once switched, the transfer's cleanup begins: the kept original and
        // the volume are both the recorded tree at that moment.
        std::optional<DataTransferRecord> switched;
        auto handler = [&](const FileCopyProgress& progress) {
            if (switched || progress.stage != DataTransferStage::cleaning) return;
            const auto transfers = store.transfers();
            if (transfers.empty() || !transfers.back().isDataSwitchComplete()) return;
            switched = transfers.back();
            ASSERT_TRUE(switched->backupPath);
            expectFaithfulCopy(path, *switched, before, *switched->backupPath, "the volume at the folder");
        };
        const Migrator::MigrationResult result =
            migrator->migrateAndComplete(itemAt(path), externalRoot(), "Notes", "com.example.notes", handler);

        // The volume is at the folder's path, out of sight and ignoring ownership.
        const std::string uuid = result.record.volumeUUID;
        EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), uuid);
        const uint32_t flags = DiskUtility::mountFlags(path).value_or(0);
        EXPECT_TRUE(flags & Flag::dontBrowse);
        EXPECT_TRUE(flags & Flag::ignoreOwnership);
        EXPECT_NO_THROW(migrator->volumes().requireVolumeMarker(path, result.record));
        const auto marker = MountMetadataMarker::decode(
            *plist::Value::tryReadFile(path + "/" + MountMetadataMarker::fileName));
        EXPECT_EQ(marker.mountPointPath, path);
        EXPECT_EQ(ascii_case::uppercased(marker.volumeUUID), ascii_case::uppercased(uuid));

        // The journal has it for remounting; the original, kept aside until
        // the volume was proven in place, is gone and its transfer closed.
        EXPECT_EQ(store.record(path), result.record);
        ASSERT_TRUE(switched) << "the cleanup began after the switch";
        EXPECT_EQ(switched->operationID, result.operationID);
        EXPECT_FALSE(result.cleanupWarning) << result.cleanupWarning->message();
        EXPECT_FALSE(exists(*switched->backupPath));
        const auto closed = store.transfer(result.operationID);
        EXPECT_TRUE(!closed || closed->retainedCopyRemovedAt);
        EXPECT_NO_THROW(SnapshotComparison::verifyCopy(
            path, baseline_file::decode(*switched->baseline),
            TreeCopyProfile::strictData, DataTransferVerification::copyResult))
            << "the live data is untouched by the cleanup";
        EXPECT_TRUE(listedNames(dir / "support/mounts").empty()) << "no staging folder is left";

        const DiskUtility::VolumeInfo info = disk->volumeInfo(uuid);
        EXPECT_EQ(info.isEncrypted, c.encryption.has_value());
        EXPECT_EQ(result.record.isEncrypted, c.encryption ? std::optional<bool>(true) : std::nullopt);
        if (c.encryption) {
            EXPECT_EQ(APFSVolumeEncryption::savedPassphrase(uuid).value_or(""), passphrase)
                << "the passphrase lives in the keychain store";
            EXPECT_EQ(readFile(store.filePath()).find(passphrase), std::string::npos) << "never in the journal";
            const std::string log = AppLogger::shared().logFilePath();
            if (exists(log)) EXPECT_EQ(readFile(log).find(passphrase), std::string::npos) << "never in the log";
        }
    }
}

TEST_F(VolumeMigration, RefusesBeforeAnythingIsCreated) {
    auto migrator = makeMigrator();
    const std::string artifacts = folder("Artifacts");
    ASSERT_EQ(::mkdir(artifacts.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((artifacts + "/.fseventsd").c_str(), 0755), 0);
    const std::string plainFile = folder("File");
    writeFile(plainFile, "not a folder");
    const std::string outer = folder("Outer");
    ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
    const std::string inner = outer + "/external";
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);

    struct Case {
        const char* what;
        std::string path;
        std::function<void()> call;
        std::string expected;  // the refusal's text
    };
    auto call = [&](const std::string& path, const std::string& root) {
        return [&, path, root] { migrator->migrate(itemAt(path), root, "Notes", "com.example.notes", {}, std::nullopt); };
    };
    const std::vector<Case> cases = {
        {"a folder holding a volume's own entries", artifacts, call(artifacts, externalRoot()),
         localizedDescription(DataOperationSafetyFailure::conflict(artifacts))},
        {"a file instead of a folder", plainFile, call(plainFile, externalRoot()),
         localizedDescription(MigrationError::sourceNotDirectory(plainFile))},
        {"a destination inside the folder's tree", outer, call(outer, inner),
         localizedDescription(DataOperationSafetyFailure::conflict(inner))},
    };
    for (const auto& c : cases) {
        std::string text;
        try {
            c.call();
        } catch (const Error& e) {
            text = localizedDescription(e);
        }
        EXPECT_EQ(text, c.expected) << c.what;
    }
    EXPECT_TRUE(store.transfers().empty()) << "nothing is journaled";
    EXPECT_FALSE(exists(dir / "support/mounts")) << "no staging folder is made";
}

TEST_F(VolumeMigration, TheEntryRunsUnderTheLaunchLockAndSessionAndKeepsASecondCompletionAway) {
    auto migrator = makeMigrator();
    const std::string path = folder("Calendar");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writeFile(path + "/events.txt", "events");
    const std::string bundle = "com.example.calendar";
    bool checked = false;
    std::string second;
    auto handler = [&](const FileCopyProgress&) {
        if (checked) return;
        checked = true;
        EXPECT_TRUE(ApplicationLaunchProtection::contains(bundle, dir / "support/launch-locks"));
        EXPECT_TRUE(DataTransferSession::current());
        EXPECT_EQ(migrator->volumes().completingPaths(), std::set<std::string>{path});
        try {
            migrator->migrateAndComplete(itemAt(path), externalRoot(), "Calendar", bundle, {});
        } catch (const DataOperationSafetyFailure& e) {
            second = localizedDescription(e);
        }
    };
    const auto result = migrator->migrateAndComplete(itemAt(path), externalRoot(), "Calendar", bundle, handler);
    EXPECT_TRUE(checked);
    EXPECT_EQ(second, localizedDescription(DataOperationSafetyFailure::occupied(path)));
    EXPECT_EQ(readFile(path + "/events.txt"), "events");
    EXPECT_LE(store.transfers().size(), 1u) << "the second call began nothing";
    const auto closed = store.transfer(result.operationID);
    EXPECT_TRUE(!closed || closed->retainedCopyRemovedAt) << "the kept original went once proven";
    EXPECT_TRUE(migrator->volumes().completingPaths().empty());
    EXPECT_FALSE(ApplicationLaunchProtection::contains(bundle, dir / "support/launch-locks"));
}

TEST_F(VolumeMigration, AProcessWritingIntoTheFolderStopsItBeforeAVolumeIsCreated) {
    auto migrator = makeMigrator();
    const std::string path = folder("Writer");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writeFile(path + "/open.txt", "held");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = ::open((path + "/open.txt").c_str(), O_WRONLY | O_APPEND);
        (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    std::optional<DataOperationSafetyFailure::Case> refused;
    try {
        migrator->migrate(itemAt(path), externalRoot(), "Writer", "com.example.writer", {}, std::nullopt);
    } catch (const DataOperationSafetyFailure& e) {
        refused = e.failureCase();
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(refused, DataOperationSafetyFailure::Case::writers);
    EXPECT_TRUE(store.transfers().empty());
    EXPECT_FALSE(exists(dir / "support/mounts"));
}

TEST_F(VolumeMigration, AFailedMigrationIsRecordedForRecoveryWithTheOriginalInPlace) {
    // A staging folder left by an earlier attempt of the same operation: the
    // volume is created and recorded, then the staging folder is refused.
    auto migrator = makeMigrator();
    const std::string path = folder("Mail");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writeFile(path + "/inbox.txt", "mail");
    const std::string operationID = "1B0E7C55-3D4A-4E59-9A10-2C4B1E3F5A01";
    ASSERT_EQ(::mkdir((dir / "support/mounts").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / ("support/mounts/" + operationID)).c_str(), 0700), 0);
    // A reused ID is a restart: the folder's existing migration policy applies.
    EXPECT_THROW(migrator->migrate(itemAt(path), externalRoot(), "Mail", "com.example.mail", {}, operationID), Error);
    const auto transfer = store.transfer(operationID);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->phase, Phase::needsRecovery);
    EXPECT_TRUE(transfer->createdVolumeUUID) << "the created volume is known to the recovery";
    EXPECT_TRUE(transfer->recoverableReason && !transfer->recoverableReason->empty());
    EXPECT_EQ(readFile(path + "/inbox.txt"), "mail");
    EXPECT_FALSE(isMountPoint(path));

    // The public entry settles it first (its volume removed), then moves the folder afresh.
    const auto result = migrator->migrateAndComplete(itemAt(path), externalRoot(), "Mail", "com.example.mail", {});
    EXPECT_NE(result.operationID, operationID);
    EXPECT_FALSE(store.transfer(operationID)) << "the failed transfer is retired";
    bool candidateRemains = true;
    try {
        candidateRemains = disk->volumeInfo(*transfer->createdVolumeUUID).volumeUUID.has_value();
    } catch (const std::exception&) {
        candidateRemains = false;
    }
    EXPECT_FALSE(candidateRemains) << "the failed transfer's volume is removed";
    EXPECT_TRUE(isMountPoint(path));
    EXPECT_EQ(readFile(path + "/inbox.txt"), "mail");
    EXPECT_TRUE(migrator->volumes().completingPaths().empty()) << "the folder is free again";
}

// The original changes after it was set aside, before the volume is mounted
// in its place: the move refuses, the original comes back to its path with
// the change, the new volume goes, and the same move then works at once.
TEST_F(VolumeMigration, AnOriginalChangedAfterItWasSetAsideComesBackWithItsChange) {
    auto migrator = makeMigrator();
    int n = 0;
    for (const char* fault : {"volume-migrate.movedAside", "volume-migrate.activating"}) {
        SCOPED_TRACE(fault);
        const std::string path = folder("Changed-" + std::to_string(++n));
        const std::string bundle = "com.example.changed" + std::to_string(n);
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        const auto status = exitAfterPauseAt(
            fault,
            [&] {
                try {
                    migrator->migrateAndComplete(itemAt(path), externalRoot(), "App", bundle, {});
                } catch (const std::exception&) {
                    ::_exit(1);
                }
            },
            [&] {
                const auto aside = listedNamesStartingWith(std::filesystem::path(path).parent_path(), ".moorwick-migration-backup-");
                ASSERT_EQ(aside.size(), 1u) << "the original is set aside";
                std::ofstream(std::filesystem::path(path).parent_path() / aside.front() / "data.txt", std::ios::app) << "changed";
            });
        ASSERT_TRUE(status) << "the move never stopped there";
        EXPECT_EQ(*status, 1) << "the move refused";
        EXPECT_FALSE(isMountPoint(path)) << "no volume over the folder";
        EXPECT_EQ(readFile(path + "/data.txt"), std::string(4096, 'd') + "changed") << "the original, with its change";
        EXPECT_TRUE(listedNamesStartingWith(std::filesystem::path(path).parent_path(), ".moorwick-").empty()) << "nothing set aside";
        EXPECT_FALSE(store.record(path));
        for (const auto& transfer : store.transfers())
            EXPECT_NE(transfer.originalPath, path) << "the refused move left a record";

        EXPECT_NO_THROW(migrator->migrateAndComplete(itemAt(path), externalRoot(), "App", bundle, {}));
        EXPECT_TRUE(isMountPoint(path)) << "the same move works at once";
        EXPECT_EQ(readFile(path + "/data.txt"), std::string(4096, 'd') + "changed");
    }
}

// The person cancels the move while its copy runs: it is undone at once and
// ends as cancelled, not as a failure to retry; the same move then works.
TEST_F(VolumeMigration, ACancelWhileTheCopyRunsEndsAsACancelWithNothingLeft) {
    auto migrator = makeMigrator();
    const std::string path = folder("Cancelled");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    for (int i = 0; i < 8; ++i) writeFile(path + "/part-" + std::to_string(i) + ".bin", std::string(64 * 1024, 'c'));
    TaskContext context = TaskContext::capture();
    context.cancellation = TaskCancellation::make();
    const auto cancellation = context.cancellation;
    std::string ended = "no failure";
    bool cancelled = false;
    {
        TaskContextScope scope(std::move(context));
        try {
            migrator->migrateAndComplete(itemAt(path), externalRoot(), "App", "com.example.cancelled",
                                         [&](const FileCopyProgress& p) {
                                             if (p.stage == DataTransferStage::copying) cancellation->cancel();
                                         });
        } catch (const Error& error) {
            cancelled = CancellationError::matches(error);
            ended = localizedDescription(error);
        }
    }
    EXPECT_TRUE(cancelled) << "ended as: " << ended;
    EXPECT_FALSE(isMountPoint(path));
    EXPECT_EQ(readFile(path + "/part-0.bin"), std::string(64 * 1024, 'c'));
    EXPECT_TRUE(store.transfers().empty()) << "nothing left for a later pass to finish";
    EXPECT_TRUE(listedNamesStartingWith(std::filesystem::path(path).parent_path(), ".moorwick-").empty());

    EXPECT_NO_THROW(migrator->migrateAndComplete(itemAt(path), externalRoot(), "App", "com.example.cancelled", {}));
    EXPECT_TRUE(isMountPoint(path)) << "the same move works at once";
}

// The disk tool as the system runs it: a volume asked for is made even when
// the tool is ended before it answers. The person cancels as the tool is
// asked for the volume; the system makes it before the tool ends, or only
// once the program has given up on the call, or the cancel comes just after
// the tool answered.
class CreationCancellingRunner : public ShellCommandRunning {
public:
    enum class Moment { madeBeforeTheToolEnds, madeAfterTheCallGaveUp, justAfterTheAnswer };
    CreationCancellingRunner(Moment moment, std::shared_ptr<TaskCancellation> cancellation)
        : moment_(moment), cancellation_(std::move(cancellation)) {}

    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        if (fired_ || arguments.size() < 2 || arguments[0] != "apfs" || arguments[1] != "addVolume")
            return inner_.run(executable, arguments, timeout);
        fired_ = true;
        if (moment_ == Moment::justAfterTheAnswer) {
            ShellCommandResult answer = uncancelled([&] { return inner_.run(executable, arguments, timeout); });
            cancellation_->cancel();
            return answer;
        }
        cancellation_->cancel();
        // A call that still runs the tool waits for it, as with no cancel.
        if (!TaskContext::isTaskCancelled()) return inner_.run(executable, arguments, timeout);
        if (moment_ == Moment::madeAfterTheCallGaveUp) {
            pending_ = [this, executable, arguments, timeout] { return inner_.run(executable, arguments, timeout); };
        } else {
            uncancelled([&] { return inner_.run(executable, arguments, timeout); });
        }
        throw CancellationError();
    }
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override {
        return inner_.run(executable, arguments, standardInput, timeout);
    }
    // The system ends the creation the ended tool asked for.
    void finishEndedCreation() {
        if (pending_) uncancelled(pending_);
        pending_ = nullptr;
    }
    bool fired() const { return fired_; }

private:
    static ShellCommandResult uncancelled(const std::function<ShellCommandResult()>& body) {
        TaskContextScope none{TaskContext{}};
        return body();
    }
    Moment moment_;
    std::shared_ptr<TaskCancellation> cancellation_;
    ProcessCommandRunner inner_;
    bool fired_ = false;
    std::function<ShellCommandResult()> pending_;
};

// A cancel while the volume is made ends in the undo of the move, the
// volume it made included, however late the system ends the creation; the
// same move then works at once with one volume.
TEST_F(VolumeMigration, ACancelWhileTheVolumeIsMadeLeavesNoVolumeOnTheDrive) {
    using Moment = CreationCancellingRunner::Moment;
    const std::vector<std::pair<const char*, Moment>> moments = {
        {"made before the tool ends", Moment::madeBeforeTheToolEnds},
        {"made after the call gave up", Moment::madeAfterTheCallGaveUp},
        {"cancelled just after the answer", Moment::justAfterTheAnswer},
    };
    ASSERT_FALSE(programVolumes().count(""));
    int n = 0;
    for (const auto& [what, moment] : moments) {
        SCOPED_TRACE(what);
        const std::string path = folder("Made-" + std::to_string(++n));
        const std::string bundle = "com.example.made" + std::to_string(n);
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'm'));
        const std::multiset<std::string> before = programVolumes();
        TaskContext context = TaskContext::capture();
        context.cancellation = TaskCancellation::make();
        auto runner = std::make_shared<CreationCancellingRunner>(moment, context.cancellation);
        Migrator::Configuration c =
            worldMigratorConfiguration(std::make_shared<DiskUtility>(runner, 180), store, dir.path());
        Migrator migrator(c);
        std::string ended = "no failure";
        bool cancelled = false;
        {
            TaskContextScope scope(std::move(context));
            try {
                migrator.migrateAndComplete(itemAt(path), externalRoot(), "App", bundle, {});
            } catch (const Error& error) {
                cancelled = CancellationError::matches(error);
                ended = localizedDescription(error);
            }
        }
        runner->finishEndedCreation();
        ASSERT_TRUE(runner->fired()) << "the volume was asked for";
        EXPECT_TRUE(cancelled) << "ended as: " << ended;
        EXPECT_EQ(programVolumes(), before) << "the volume the move made is deleted";
        EXPECT_FALSE(isMountPoint(path));
        EXPECT_EQ(readFile(path + "/data.txt"), std::string(4096, 'm'));
        for (const auto& transfer : store.transfers())
            EXPECT_NE(transfer.originalPath, path) << "nothing left for a later pass to finish";
        EXPECT_TRUE(listedNamesStartingWith(dir / "support/mounts", "").empty()) << "no staging mount point is left";

        EXPECT_NO_THROW(makeMigrator()->migrateAndComplete(itemAt(path), externalRoot(), "App", bundle, {}));
        EXPECT_TRUE(isMountPoint(path)) << "the same move works at once";
        EXPECT_EQ(programVolumes().size(), before.size() + 1) << "with one volume";
    }
}

// The disk tool ended by the person's cancel while it mounts the new volume
// at its staging place.
class MountCancellingRunner : public ShellCommandRunning {
public:
    explicit MountCancellingRunner(std::shared_ptr<TaskCancellation> cancellation)
        : cancellation_(std::move(cancellation)) {}
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        if (fired_ || arguments.empty() || arguments[0] != "mount") return inner_.run(executable, arguments, timeout);
        fired_ = true;
        cancellation_->cancel();
        throw CancellationError();
    }
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override {
        return inner_.run(executable, arguments, standardInput, timeout);
    }
    bool fired() const { return fired_; }

private:
    std::shared_ptr<TaskCancellation> cancellation_;
    ProcessCommandRunner inner_;
    bool fired_ = false;
};

// A cancel that ends the staging mount is the person's cancel, not a failure
// of the move: it ends as a cancel, with the volume deleted and nothing left.
TEST_F(VolumeMigration, ACancelDuringTheStagingMountEndsAsACancel) {
    ASSERT_FALSE(programVolumes().count(""));
    const std::string path = folder("Mounting");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    writeFile(path + "/data.txt", std::string(4096, 'm'));
    const std::multiset<std::string> before = programVolumes();
    TaskContext context = TaskContext::capture();
    context.cancellation = TaskCancellation::make();
    auto runner = std::make_shared<MountCancellingRunner>(context.cancellation);
    Migrator migrator(worldMigratorConfiguration(std::make_shared<DiskUtility>(runner, 180), store, dir.path()));
    std::string ended = "no failure";
    bool cancelled = false;
    {
        TaskContextScope scope(std::move(context));
        try {
            migrator.migrateAndComplete(itemAt(path), externalRoot(), "App", "com.example.mounting", {});
        } catch (const Error& error) {
            cancelled = ContainerVolumeMigrator::Recovery::operationWasCancelled(error);
            ended = localizedDescription(error);
        }
    }
    ASSERT_TRUE(runner->fired()) << "the staging mount was asked for";
    EXPECT_TRUE(cancelled) << "ended as: " << ended;
    EXPECT_EQ(programVolumes(), before) << "the volume the move made is deleted";
    EXPECT_FALSE(isMountPoint(path));
    EXPECT_EQ(readFile(path + "/data.txt"), std::string(4096, 'm'));
    for (const auto& transfer : store.transfers())
        EXPECT_NE(transfer.originalPath, path) << "nothing left for a later pass to finish";
    EXPECT_NO_THROW(makeMigrator()->migrateAndComplete(itemAt(path), externalRoot(), "App", "com.example.mounting", {}));
    EXPECT_TRUE(isMountPoint(path)) << "the same move works at once";
}

TEST_F(VolumeMigration, AKillAtEachJournaledStepThenAPowerCutLeaveTheRecordedStateAndLoseNothing) {
    struct Step {
        const char* fault;
        Phase phase;
        bool volumeRecorded;
        bool originalMovedAside;
    };
    const std::vector<Step> steps = {
        {"volume-migrate.begun", Phase::preparing, false, false},
        {"volume-migrate.created", Phase::preparing, false, false},
        {"volume-migrate.volumeRecorded", Phase::preparing, true, false},
        {"volume-migrate.stagingMade", Phase::preparing, true, false},
        {"volume-migrate.stagingRecorded", Phase::preparing, true, false},
        {"volume-migrate.stagingMounted", Phase::preparing, true, false},
        {"volume-migrate.copying", Phase::copying, true, false},
        {"volume-migrate.copied", Phase::copying, true, false},
        {"volume-migrate.verified", Phase::verified, true, false},
        {"volume-migrate.switching", Phase::switching, true, false},
        {"volume-migrate.movedAside", Phase::switching, true, true},
        {"volume-migrate.activating", Phase::switching, true, true},
        {"volume-migrate.mounted", Phase::switching, true, true},
        {"volume-migrate.committed", Phase::awaitingUserVerification, true, true},
    };
    auto migrator = makeMigrator();
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.fault);
        const std::string path = folder("App-" + std::to_string(++n));
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        ASSERT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
        const TreeCopySnapshot before = scan(path);

        ASSERT_TRUE(killedAt(step.fault, [&] {
            migrator->migrate(itemAt(path), externalRoot(), "App", "com.example.app" + std::to_string(n), {},
                              std::nullopt);
        }));
        std::optional<DataTransferRecord> transfer;
        for (const auto& t : store.transfers())
            if (t.originalPath == path) transfer = t;
        ASSERT_TRUE(transfer) << "the transfer is journaled from its first step";
        EXPECT_EQ(transfer->phase, step.phase);
        EXPECT_EQ(transfer->createdVolumeUUID.has_value(), step.volumeRecorded);
        EXPECT_TRUE(transfer->volumeCreationContainerUUID && transfer->volumeCreationName)
            << "the container and name reach the journal before the volume exists";

        host({"disk", "power-cut", diskName});
        // The original is whole at its path or, once moved aside, at the
        // journaled backup name, and nothing else holds the folder's name.
        const std::string original = step.originalMovedAside ? *transfer->backupPath : path;
        expectSameTree(original, before, "the original");
        if (step.originalMovedAside) {
            EXPECT_FALSE(isMountPoint(path)) << "the pulled drive took its volume with it";
        }
        if (step.phase == Phase::awaitingUserVerification) {
            // The committed volume comes back at its folder, its data whole.
            const auto outcomes = migrator->remountAvailableRecords();
            ASSERT_FALSE(outcomes.empty());
            EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), *transfer->createdVolumeUUID);
            expectFaithfulCopy(path, *transfer, before, *transfer->backupPath, "the committed volume after the power cut");
        }
    }
}

// The folder holding a data folder keeps its time through a transfer killed
// between a step that changes its entries and the step that puts the time
// back: the time reaches the journal as the transfer begins, and the next
// start's pass, finishing or undoing the transfer, puts it back. The pass
// runs once every trial was killed; each folder has a holding folder of its
// own, so that one trial's steps never touch another's time.
TEST_F(VolumeMigration, AKillBeforeTheHoldingFolderTimeIsPutBackIsMadeGoodByTheNextPass) {
    struct Trial {
        const char* fault;
        bool restore;  // else the move onto the volume
        bool onVolume;  // where the pass leaves the data
        // The record as one stored before the journal kept the time: it is
        // still finished, its time then the one the pass finds.
        bool withoutJournaledTime = false;
        std::string path;
    };
    std::vector<Trial> trials = {
        // The original set aside beside the folder: the pass finishes the move.
        {"volume-migrate.movedAside", false, true, {}},
        // The staging copy made beside the folder: the pass undoes the restore.
        {"volume-restore.copied", true, true, {}},
        // The volume's mount point removed: the pass puts the volume back.
        {"volume-restore.placeCleared", true, true, {}},
        // The copy renamed into the folder's place.
        {"volume-restore.moved", true, false, {}},
        {"volume-restore.moved", true, false, true, {}},
    };
    auto migrator = makeMigrator();
    int n = 0;
    for (auto& trial : trials) {
        SCOPED_TRACE(trial.fault);
        const std::string holding = dir / ("home/Library/Application Support/Holder-" + std::to_string(++n));
        ASSERT_EQ(::mkdir(holding.c_str(), 0755), 0);
        trial.path = holding + "/Data";
        ASSERT_EQ(::mkdir(trial.path.c_str(), 0755), 0);
        writeFile(trial.path + "/data.txt", std::string(4096, 'h'));
        const std::string bundle = "com.example.holding" + std::to_string(n);
        if (trial.restore) {
            EXPECT_FALSE(killedAt("volume-cleanup.none", [&] {
                migrator->migrateAndComplete(itemAt(trial.path), externalRoot(), "App", bundle, {});
            }));
            ASSERT_TRUE(isMountPoint(trial.path));
        }
        holding_folder_time::putBack(holding, kHoldingFolderTime);
        ASSERT_TRUE(killedAt(trial.fault, [&] {
            if (!trial.restore) {
                migrator->migrateAndComplete(itemAt(trial.path), externalRoot(), "App", bundle, {});
                return;
            }
            const auto record = store.record(trial.path);
            if (record) migrator->restoreAndComplete(*record, 0, {});
        }));
        EXPECT_NE(holding_folder_time::read(holding), kHoldingFolderTime) << "the kill left the folder's time changed";
        for (auto transfer : store.transfers())
            if (transfer.originalPath == trial.path && !transfer.isDataSwitchComplete()) {
                EXPECT_EQ(transfer.holdingFolderModifiedAt, kHoldingFolderTime) << "journaled as the transfer began";
                if (!trial.withoutJournaledTime) continue;
                transfer.holdingFolderModifiedAt.reset();
                store.updateTransfer(transfer);
            }
    }

    const auto warnings = migrator->performAutomaticMaintenance(std::nullopt, true, {});
    EXPECT_EQ(warnings, std::vector<std::string>{});
    for (const auto& trial : trials) {
        SCOPED_TRACE(trial.fault);
        if (!trial.withoutJournaledTime)
            EXPECT_EQ(holding_folder_time::read(std::filesystem::path(trial.path).parent_path()), kHoldingFolderTime)
                << "the holding folder has the time it had before the transfer";
        EXPECT_EQ(isMountPoint(trial.path), trial.onVolume);
        EXPECT_EQ(readFile(trial.path + "/data.txt"), std::string(4096, 'h'));
        for (const auto& transfer : store.transfers())
            if (transfer.originalPath == trial.path) EXPECT_TRUE(transfer.isDataSwitchComplete()) << "settled";
    }
}

// Needs no volume: the name is made, nothing is created.
TEST(MigrationBackupName, EachKeptOriginalGetsANewHiddenNameBesideItsFolder) {
    TempDir dir;
    ContainerMountStore store{dir / "container-mounts.plist"};
    Migrator::Configuration configuration;
    configuration.store = &store;
    configuration.stagingMountRootPath = dir / "mounts";
    Migrator migrator(configuration);
    const Migrator::Migration migration(migrator.volumes());
    const std::string first = migration.makeMigrationBackupPath(dir / "Data");
    const std::string second = migration.makeMigrationBackupPath(dir / "Data/");
    EXPECT_NE(first, second);
    for (const auto& name : {first, second}) {
        EXPECT_EQ(name.rfind(dir / ".moorwick-migration-backup-Data-", 0), 0u) << name;
        EXPECT_EQ(name.size(), (dir / ".moorwick-migration-backup-Data-").size() + 36) << name;
        EXPECT_FALSE(Migrator::Volumes::verifiedResumeEntryExists(name)) << "nothing is created";
    }
}
