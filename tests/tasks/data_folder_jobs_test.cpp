// The data screen's jobs without the screen: each kind of job on one data
// folder (by link: moved out, brought back, linked again, unbound,
// normalized; on a volume of its own on a real drive of the world: moved
// onto it, unmounted, mounted, brought back; a WeChat account split onto
// volumes member by member) handed to a task center of the test's own with
// the body every folder job shares, and the settings' job that gathers
// folders left under earlier category names. Each kind is refused once
// first, with nothing of the folder or the journal changed, and then runs
// to its end.
#include "apps/model/AppItem.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "tasks/DataFolderJobs.hpp"
#include "tasks/DirectoryConsolidationJobs.hpp"
#include "tasks/DataLinkJobs.hpp"
#include "tasks/DataVolumeJobs.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tasks/OwnTaskCenter.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>

using namespace moorwick;
using namespace moorwick::test;
namespace fs = std::filesystem;
using Mode = WeChatAccountMigrationService::Mode;

namespace {

// The volume jobs and the test's own migrator get weChat as their container identifier even for
// Quill's folders. bundleID has to be the same in item(), in run() and in the arrangements, since
// run() checks that the job asks about exactly this identifier.
constexpr const char* weChat = "com.tencent.xinWeChat";
constexpr const char* bundleID = "com.example.quill";

// How one job ended.
struct Outcome {
    // A run that times out returns this default. No test expects a queued job, so the timeout also
    // shows up in the status checks.
    MigrationJob::Status status = MigrationJob::Status::queued;
    std::string message;
    // The failure as the screen's recovery receives it.
    std::string failure;
    // Set from the arguments of the running check, not from its answer: true means the job last
    // asked about the expected bundle path and identifier, even when it was told that nothing
    // runs.
    bool applicationRan = false;
};

// The fixture gives each test a temporary home, a numbered drive, a journal and a task center.
// Jobs go through run() or straight to the center, while arrangements call the mover or the
// migrator directly. Both sides work on the same journal, so a job finds what the arrangement
// recorded.
class DataFolderJobs : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, leaving diskName empty and the services unset.
        // The test body is then not run, but TearDown still is.
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Folder Jobs Disk", "384M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        volumes.store = &store;
        volumes.homeDirectory = home;
        // The configuration is built anew at each call and refers to this fixture's disk and
        // journal, so the fixture has to outlive any job that holds these services.
        volumes.migratorConfiguration = [this] { return worldMigratorConfiguration(disk, store, dir.path()); };
        makeMover = [this] {
            DataDirMover::Configuration c;
            c.homeDir = home;
            c.store = &store;
            return std::make_unique<DataDirMover>(c);
        };
        fs::create_directories(external());
    }
    void TearDown() override {
        // A skipped SetUp has submitted no job, so there is nothing to wait for.
        if (IsSkipped()) return;
        // After a timeout in run() a worker may still be busy with the journal and the services.
        // Waiting here keeps the fixture's members alive until it has finished.
        tasks.center.waitForWorkers();
    }

    std::string external() const { return "/Volumes/" + diskName + "/Moorwick"; }
    std::string folder(const std::string& name) const { return home + "/Library/Application Support/" + name; }
    // Describes a folder from its path alone, so the folder need not exist yet. The type is fixed
    // to application support; a test that needs another type changes the returned row.
    DataDirItem item(const std::string& path) const {
        DataDirItem row;
        row.name = fs::path(path).filename().string();
        row.path = path;
        row.type = DataDirType::applicationSupport;
        row.associatedAppName = "Quill";
        row.associatedBundleIdentifier = bundleID;
        return row;
    }
    // Whatever is written here has to be listed in filled() as well, because the tests compare
    // filesOf() with that map.
    static void fill(const std::string& path) {
        fs::create_directories(path + "/drafts");
        writeFile(path + "/notes.txt", std::string(6000, 'n'));
        writeFile(path + "/drafts/chapter.md", "chapter one\n", 0600);
    }
    // For arrangements: it does the volume work directly, without a job, on the same journal and
    // configuration as the jobs under test.
    std::unique_ptr<ContainerVolumeMigrator> migrator() const { return volumes.migrator(std::nullopt, false, weChat); }

    // The folder's job as the screen submits it, the application running or not.
    Outcome run(const DataDirItem& row, bool mount, bool applicationRuns, data_folder_jobs::Operation operation,
                std::vector<std::string> destinations = {}) {
        // Submits the job, blocks until it ends and only then reads its status, message and
        // failure. The caller therefore gets a finished result and can look at the folder straight
        // away.
        data_folder_jobs::Submission s;
        s.item = row;
        s.title = DisplayText("Job");
        s.destinations = std::move(destinations);
        s.appPath = "/Applications/Quill.app";
        s.appBundlePath = "/Applications/Quill.app";
        s.bundleIdentifier = bundleID;
        s.mount = mount;
        s.lockFolder = data_folder_jobs::launchLockFolder(store);
        // Shared rather than local: the check may be called from a worker, and after a timeout it
        // may be called when this function has already returned. The promise and the failure text
        // below are shared for the same reason.
        auto asked = std::make_shared<std::atomic<bool>>(false);
        s.isApplicationRunning = [applicationRuns, asked](const std::optional<std::string>& url,
                                                          const std::optional<std::string>& id) {
            *asked = url == std::optional<std::string>("/Applications/Quill.app") && id == std::optional<std::string>(bundleID);
            // The answer is the one the test chose, whatever was asked; whether the question was
            // right is kept apart in asked.
            return applicationRuns;
        };
        auto ended = std::make_shared<std::promise<void>>();
        auto failure = std::make_shared<std::string>();
        const std::string id = data_folder_jobs::submit(
            tasks.center, std::move(s), std::nullopt,
            [failure](const Error& error, const MigrationJob::RetryToken&) {
                *failure = localizedDescription(error);
                // The prefix records the type of the error, not just its text. A different error
                // with the same wording would therefore not pass as the refusal for a running
                // application.
                if (dynamic_cast<const BrackwellError*>(&error)) *failure = "application runs: " + *failure;
            },
            std::move(operation), [ended] { ended->set_value(); });
        Outcome outcome;
        // ADD_FAILURE is used because the ASSERT macros return void and cannot stand in a function
        // that returns an Outcome.
        if (ended->get_future().wait_for(std::chrono::minutes(4)) != std::future_status::ready) {
            ADD_FAILURE() << "the job did not end within four minutes";
            return outcome;
        }
        const auto job = tasks.center.job(id);
        outcome.status = job->status();
        outcome.message = job->message();
        // The recovery action is run before the failure text is copied, so whatever the handler
        // above writes during it is in the outcome. A job without such an action leaves the text
        // as it is, empty if the handler never ran.
        if (auto recover = job->recoveryAction()) recover();
        outcome.failure = *failure;
        outcome.applicationRan = *asked;
        return outcome;
    }

    // A file's bytes in a line a failure can print.
    static std::string digest(const std::string& bytes) {
        // "chapter one\n" becomes "12 bytes #" and its hash, which keeps a failed comparison of
        // the 6000 byte file readable. The hash is compared only with others made in the same run,
        // as std::hash promises no stable value between runs.
        return std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
    }
    // What `fill` puts in a folder.
    static std::map<std::string, std::string> filled() {
        return {{"notes.txt", digest(std::string(6000, 'n'))}, {"drafts", "<folder>"},
                {"drafts/chapter.md", digest("chapter one\n")}};
    }
    // Every entry below the folder (through a link at it) with a file's
    // bytes; the volume's and the link's own entries at the top left out.
    static std::map<std::string, std::string> filesOf(const std::string& path) {
        // With an error code the walk ends quietly instead of throwing. A folder that does not
        // exist gives an empty map, which stateOf() relies on for a folder that is yet to be
        // linked.
        std::error_code error;
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            const std::string relative = it->path().lexically_relative(path).string();
            // Depth 0 means the folder's direct children. Names with a leading dot are left out at
            // this level as well, while a dot name deeper down is still listed.
            if (it.depth() == 0 && (ContainerVolumeMigrator::volumeSystemArtifacts().count(relative) ||
                                    relative == DataDirMover::managedLinkMarkerFileName || relative.front() == '.')) {
                // Without this the walk would go on into a skipped folder and list its children,
                // which are at depth 1 and so no longer match the test above.
                it.disable_recursion_pending();
                continue;
            }
            // Anything that is not a regular file is written as "<folder>", which is enough for
            // the plain files and folders the tests create.
            files[relative] = it->is_regular_file() ? digest(readFile(it->path().string())) : "<folder>";
        }
        return files;
    }
    // What a refusal must leave as it was: the folder (a link and its
    // target, a mount point, every file's bytes) and the journal.
    std::string stateOf(const std::string& path) const {
        // Builds one text that can be compared before and after a job. The map gives its names in
        // sorted order, so the order in which the file system lists them makes no difference.
        std::string text;
        if (fs::is_symlink(path)) text += "link to " + fs::read_symlink(path).string() + "\n";
        if (DataOperationSafety::isMountPoint(path)) text += "mount point\n";
        for (const auto& [name, bytes] : filesOf(path)) text += name + ": " + bytes + "\n";
        // Only the number of transfers and volumes is taken, and it covers the whole journal,
        // including what earlier kinds left there. A snapshot is therefore good only for comparing
        // the moments just before and after one job.
        text += std::to_string(store.transfers().size()) + " transfers, " + std::to_string(store.records().size()) +
                " volumes\n";
        return text;
    }

    // Members are built in this order and destroyed in reverse. The folder comes first because
    // home, store and tasks take their paths from it, and the task center goes before the journal
    // its jobs use.
    TempDir dir;
    std::string home = dir / "home";
    std::string diskName;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    OwnTaskCenter tasks{dir.path(), dir / "support/operation.lock"};
    data_volume_jobs::Services volumes;
    data_link_jobs::MakeMover makeMover;
};

// One kind of job: the folder as the job finds it, the job, its own refusal
// (none: the associated application runs) and where it leaves the folder.
struct Kind {
    // Serves as the trace text and as the name of the folder under Application Support, so names
    // have to differ or two kinds would share a folder.
    std::string name;
    bool mount;
    // Runs outside the task center and gets a path where nothing exists yet. It may leave the path
    // empty, as the relinking kind does.
    std::function<void(const std::string& path)> arrange;
    // Called after arrange, and again for each run, because some kinds look up the folder's volume
    // record while the job is being built.
    std::function<data_folder_jobs::Operation(const DataDirItem&)> operation;
    // Left empty, the normal operation is run with the application reported as running, and that
    // is the refusal.
    std::function<data_folder_jobs::Operation(const DataDirItem&)> refused;
    std::string refusal;  // the failure's text as the person reads it
    std::function<void(const std::string& path)> expectDone;
};

}  // namespace

// Each kind is arranged, snapshotted, refused, compared with the snapshot and then run for real on
// the same folder. The second run thus also shows that the refusal left the folder usable.
TEST_F(DataFolderJobs, EachKindIsRefusedWithNothingChangedAndThenRunsToItsEnd) {
    auto sameData = [](const std::string& path, const std::string& what) { EXPECT_EQ(filesOf(path), filled()) << what; };
    auto linkedTo = [](const std::string& path, const std::string& target) {
        EXPECT_TRUE(fs::is_symlink(path)) << path;
        // read_symlink throws when the path is no link, so it is read only after the check; a
        // missing link then gives a plain failure instead of ending the test with an exception.
        if (fs::is_symlink(path)) EXPECT_EQ(fs::read_symlink(path).string(), target);
    };
    // A ticket store with a clock the test moves by hand, so a password can run out without
    // waiting.
    auto expired = std::make_shared<data_volume_jobs::PasswordTickets>();
    double clock = 0;
    expired->now = [&clock] { return clock; };

    // The entries share one drive and one journal but use different folder names. Their lambdas
    // hold the helpers and the clock above by reference, so the list must not outlive this test.
    const std::vector<Kind> kinds = {
        {"move by link", false, [&](const std::string& path) { fill(path); },
         [&](const DataDirItem& row) {
             // The second argument is the category folder on the drive and the third its external
             // root. The data is expected in the category folder under its own name, here
             // Application Support/move by link.
             return data_link_jobs::migrate(row, external() + "/Application Support", external(), std::nullopt, {},
                                            makeMover);
         },
         {}, "",
         [&](const std::string& path) {
             linkedTo(path, external() + "/Application Support/" + fs::path(path).filename().string());
             sameData(path, "the moved data behind its link");
         }},
        {"restore by link", false,
         [&](const std::string& path) {
             fill(path);
             // A real, completed move rather than a hand-made link, so the restore finds the
             // folder and the journal as such a move leaves them.
             makeMover()->migrateAndComplete(item(path), external() + "/Application Support", std::nullopt, {});
         },
         [&](const DataDirItem& row) { return data_link_jobs::restore(row, makeMover); }, {}, "",
         [&](const std::string& path) {
             EXPECT_FALSE(fs::is_symlink(path));
             sameData(path, "the data back in place");
             EXPECT_FALSE(fs::exists(external() + "/Application Support/" + fs::path(path).filename().string()))
                 << "the external copy is cleaned up";
         }},
        {"link again", false, [&](const std::string&) { fill(external() + "/Relinked"); },
         [&](const DataDirItem& row) { return data_link_jobs::relink(row, external() + "/Relinked", makeMover); }, {}, "",
         [&](const std::string& path) {
             // The arrangement filled only the external folder and put nothing at the local path,
             // so a link found here was made by the job.
             linkedTo(path, external() + "/Relinked");
             sameData(path, "the external data through its new link");
         }},
        {"unbind a link", false,
         [&](const std::string& path) {
             fill(external() + "/Unbound");
             makeMover()->createLink(path, external() + "/Unbound", std::string(bundleID), std::string("Quill"),
                                     DataDirType::applicationSupport);
         },
         [&](const DataDirItem& row) {
             return data_link_jobs::resetExistingLink(row, external() + "/Unbound", makeMover);
         },
         {}, "",
         [&](const std::string& path) {
             // is_directory follows links, so a link still pointing to the external folder would
             // satisfy it; the second check rules that out.
             EXPECT_TRUE(fs::is_directory(path) && !fs::is_symlink(path));
             EXPECT_TRUE(fs::is_empty(path)) << "an empty folder starts again";
             sameData(external() + "/Unbound", "the external data is kept");
         }},
        {"normalize a link", false,
         [&](const std::string& path) {
             fill(external() + "/Earlier Place/Normalized");
             makeMover()->createLink(path, external() + "/Earlier Place/Normalized", std::string(bundleID),
                                     std::string("Quill"), DataDirType::applicationSupport);
         },
         [&](const DataDirItem& row) {
             return data_link_jobs::normalizeManagedLink(row, external() + "/Earlier Place/Normalized",
                                                         external() + "/Application Support/Normalized", external(),
                                                         makeMover);
         },
         {}, "",
         [&](const std::string& path) {
             linkedTo(path, external() + "/Application Support/Normalized");
             sameData(path, "the data at its normalized place");
             EXPECT_FALSE(fs::exists(external() + "/Earlier Place/Normalized")) << "the old copy is removed";
         }},
        {"move onto a volume", true, [&](const std::string& path) { fill(path); },
         [&](const DataDirItem& row) {
             data_volume_jobs::VolumeMove move;
             move.item = row;
             move.externalRoot = "/Volumes/" + diskName;
             move.appName = "Quill";
             return data_volume_jobs::moveOntoVolume(move, volumes, weChat);
         },
         // The password was set for a new encrypted volume, and its time has run out.
         [&](const DataDirItem& row) {
             data_volume_jobs::VolumeMove move;
             move.item = row;
             move.externalRoot = "/Volumes/" + diskName;
             move.appName = "Quill";
             move.password = {expired->keep({"correct horse", false}), expired};
             // The ticket was kept at the clock's earlier time, and the clock now moves one past
             // the lifetime. Starting from 0 it stands at the lifetime plus 1, so the password has
             // expired before the job is built.
             clock += APFSVolumeEncryption::recentLifetime + 1;
             return data_volume_jobs::moveOntoVolume(move, volumes, weChat);
         },
         "新数据卷的密码已过期，请重新设置后重试。",
         [&](const std::string& path) {
             EXPECT_TRUE(DataOperationSafety::isMountPoint(path));
             EXPECT_TRUE(store.record(path)) << "the volume is recorded";
             sameData(path, "the data on its volume");
         }},
        {"unmount", true,
         [&](const std::string& path) {
             fill(path);
             migrator()->migrateAndComplete(item(path), "/Volumes/" + diskName, "Quill", std::string(bundleID), {});
         },
         [&](const DataDirItem& row) { return data_volume_jobs::unmountJob(*store.record(row.path), volumes, weChat); },
         {}, "",
         [&](const std::string& path) {
             EXPECT_FALSE(DataOperationSafety::isMountPoint(path));
             // Unmounting keeps the volume known, unlike the restore further down, which must
             // leave no record for the path.
             EXPECT_TRUE(store.record(path)) << "the record stays for the next mount";
         }},
        {"mount", true,
         [&](const std::string& path) {
             fill(path);
             migrator()->migrateAndComplete(item(path), "/Volumes/" + diskName, "Quill", std::string(bundleID), {});
             const auto record = *store.record(path);
             migrator()->unmount(record, false);
             // Unmounting through the migrator alone is not relied on to set this mark. It is set
             // here so that the later check that the job clears it has something to prove.
             store.setManuallyUnmounted(true, record);
         },
         [&](const DataDirItem& row) { return data_volume_jobs::mountJob({*store.record(row.path)}, volumes, weChat); },
         {}, "",
         [&](const std::string& path) {
             EXPECT_TRUE(DataOperationSafety::isMountPoint(path));
             EXPECT_FALSE(store.isManuallyUnmounted(*store.record(path))) << "the pause is cleared";
             sameData(path, "the data on its volume again");
         }},
        {"restore from a volume", true,
         [&](const std::string& path) {
             fill(path);
             migrator()->migrateAndComplete(item(path), "/Volumes/" + diskName, "Quill", std::string(bundleID), {});
         },
         [&](const DataDirItem& row) {
             return data_volume_jobs::restoreJob(*store.record(row.path), 0, volumes, weChat);
         },
         {}, "",
         [&](const std::string& path) {
             EXPECT_FALSE(DataOperationSafety::isMountPoint(path));
             EXPECT_FALSE(store.record(path)) << "no volume is left recorded";
             sameData(path, "the data back in place");
         }},
    };

    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string path = folder(kind.name);
        ASSERT_NO_THROW(kind.arrange(path));
        const DataDirItem row = item(path);
        // Taken after the arrangement, whose own transfers and volumes are counted in it, so a
        // difference later can only come from the refused job.
        const std::string arranged = stateOf(path);

        // An empty refused function makes the third argument true: the normal job meets a running
        // application. Where a kind has its own refusal the application is reported as closed, so
        // the failure must come from the job itself.
        const Outcome refused = run(row, kind.mount, !kind.refused, kind.refused ? kind.refused(row) : kind.operation(row));
        EXPECT_EQ(refused.status, MigrationJob::Status::attention) << refused.message;
        if (kind.refused) EXPECT_EQ(refused.failure, kind.refusal);
        else EXPECT_EQ(refused.failure, "application runs: " + localizedDescription(BrackwellError::appIsRunning()));
        EXPECT_EQ(stateOf(path), arranged) << "a refused job changes nothing";

        // The operation is built again rather than reused, so it reads the volume record as it is
        // now.
        const Outcome done = run(row, kind.mount, false, kind.operation(row));
        EXPECT_EQ(done.status, MigrationJob::Status::completed) << done.message << "\n" << done.failure;
        // The application was reported as closed in this run; the flag only says that the question
        // was asked with the right path and identifier.
        EXPECT_TRUE(done.applicationRan) << "the application was looked for by its bundle and its identifier";
        kind.expectDone(path);
    }
}

// One split description goes through three runs: without an external folder it is refused, with
// one the members move onto volumes, and with restoring set they come back.
TEST_F(DataFolderJobs, AWeChatAccountIsSplitOntoVolumesAndBackOnlyWithAnExternalFolder) {
    const std::string account = home + "/Library/Containers/" + weChat +
                                "/Data/Documents/xwechat_files/wxid_q7c2m5x8k1zd_9e4a";
    for (const std::string relative : {"db_storage/message/message_0.db", "msg/attach/2026-11/Img/1000.dat",
                                       "msg/file/2026-11/report.pdf", "business/favorite/fav.db"}) {
        fs::create_directories(fs::path(account + "/" + relative).parent_path());
        // The size is 3000 plus the length of the relative path, so business/favorite/fav.db with
        // its 24 characters gets 3024 bytes.
        writeFile(account + "/" + relative, std::string(3000 + relative.size(), 'w'));
    }
    const std::string arranged = stateOf(account);
    // Kept apart from the state above, which also counts journal entries. The final comparison is
    // about the files alone, whatever the moves have added to the journal.
    const auto files = filesOf(account);
    const auto members = data_volume_jobs::plannedAccountMembers(account, Mode::split, true, weChat, volumes);
    // An empty list would let the loops over the members below pass without checking anything.
    ASSERT_FALSE(members.empty());
    // The added slash demands a folder inside the account; the account folder itself would not
    // pass.
    for (const auto& member : members) EXPECT_TRUE(member.starts_with(account + "/")) << member;

    data_volume_jobs::AccountSplit split;
    split.item = item(account);
    split.mode = Mode::split;
    split.members = members;
    split.appName = "WeChat";
    split.splitEnabled = true;
    split.containerIdentifier = weChat;
    // externalRoot has not been set yet and the application is reported as closed, so the missing
    // external folder is what has to stop this job.
    const Outcome refused = run(split.item, true, false, data_volume_jobs::splitAccount(split, volumes), members);
    EXPECT_EQ(refused.status, MigrationJob::Status::attention);
    EXPECT_EQ(refused.failure, localizedDescription(DataOperationSafetyFailure::inspection(localized("请先选择外部存储路径"))));
    EXPECT_EQ(stateOf(account), arranged) << "a refused split changes nothing";

    split.externalRoot = "/Volumes/" + diskName;
    const Outcome moved = run(split.item, true, false, data_volume_jobs::splitAccount(split, volumes), members);
    // Fatal on purpose: the way back below is meaningful only if the members really are on
    // volumes.
    ASSERT_EQ(moved.status, MigrationJob::Status::completed) << moved.message << "\n" << moved.failure;
    for (const auto& member : members) EXPECT_TRUE(DataOperationSafety::isMountPoint(member)) << member;
    EXPECT_FALSE(DataOperationSafety::isMountPoint(account)) << "the account's other folders stay local";

    split.restoring = true;
    const Outcome back = run(split.item, true, false, data_volume_jobs::splitAccount(split, volumes), members);
    ASSERT_EQ(back.status, MigrationJob::Status::completed) << back.message << "\n" << back.failure;
    for (const auto& member : members) EXPECT_FALSE(DataOperationSafety::isMountPoint(member)) << member;
    EXPECT_EQ(filesOf(account), files) << "the account is back as it was";
}

// Checks the body first by calling it directly, then the job submitted around it, with and without
// an operation named.
TEST_F(DataFolderJobs, ThePendingOperationsJobClaimsEveryFileOperationAndReportsItsNotices) {
    struct Case {
        std::optional<std::string> operationID;
        std::vector<std::string> notices;
        std::optional<std::string> result;
    };
    for (const Case& c : {Case{std::nullopt, {}, std::nullopt},
                          Case{"6F1A2B3C-4D5E-4F60-8A9B-0C1D2E3F4A5B", {"first", "second"}, "first\n\nsecond"}}) {
        // A value neither case uses. It tells a body that never called the maintenance from one
        // that called it with no identifier.
        std::optional<std::string> asked = "never";
        auto body = data_folder_jobs::pendingOperationsBody(
            [&](const std::optional<std::string>& id) {
                asked = id;
                return c.notices;
            },
            c.operationID);
        DataTransferProgress progress;
        // Notices are joined with an empty line between them, so "first" and "second" give
        // "first\n\nsecond". No notices give no result at all rather than an empty text.
        EXPECT_EQ(body(progress), c.result);
        EXPECT_EQ(asked, c.operationID);

        auto ended = std::make_shared<std::promise<void>>();
        const std::string id = data_folder_jobs::submitPendingOperations(
            tasks.center, [&](const std::optional<std::string>&) { return c.notices; }, c.operationID,
            [ended] { ended->set_value(); });
        ASSERT_EQ(ended->get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready)
            << "the pending operations' job did not end within a minute";
        const auto job = tasks.center.job(id);
        EXPECT_TRUE(job->resources.keys.count(MigrationResources::allFileOperationsKey));
        EXPECT_EQ(job->resources.dataOperationIDs,
                  c.operationID ? std::set<std::string>{*c.operationID} : std::set<std::string>{});
        // A body that returns a text ends the job as needing attention, even though nothing was
        // thrown; without a text it is completed.
        EXPECT_EQ(job->status(), c.result ? MigrationJob::Status::attention : MigrationJob::Status::completed);
    }
}

// The same pause is requested in both rounds. With the holding flag the job must wait for a resume
// before it ends; without it the job must end by itself.
TEST_F(DataFolderJobs, APauseAsThePendingOperationsEndHoldsOnlyTheTaskViewsJob) {
    for (const bool holds : {false, true}) {
        SCOPED_TRACE(holds ? "the task views' job" : "the data screen's job");
        // The person pauses the job while the maintenance runs.
        auto body = data_folder_jobs::pendingOperationsBody(
            [](const std::optional<std::string>&) {
                // Requested from inside the maintenance, so the pause is already pending when the
                // work returns and the body has to decide whether to honour it.
                MigrationExecution::control()->requestPause();
                return std::vector<std::string>{"kept an old copy"};
            },
            std::nullopt, holds);
        auto ended = std::make_shared<std::promise<void>>();
        const std::string id = tasks.center.submit(DisplayText("继续处理"), MigrationCategory::appData,
                                                   MigrationResources({}, {MigrationResources::allFileOperationsKey}),
                                                   false, std::nullopt, {}, body, [ended] { ended->set_value(); });
        const auto job = tasks.center.job(id);
        const auto end = ended->get_future().share();
        if (holds) {
            ASSERT_TRUE(eventually([&] { return job->control->state().paused; })) << "the job never held";
            // A wait of zero seconds only polls: the job is paused and must not have reported its
            // end yet.
            EXPECT_NE(end.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            tasks.center.resume({id});
        }
        ASSERT_TRUE(eventuallyReady(end)) << "the job did not end";
        // Expected in both rounds: neither the pause nor the resume may lose the notice or change
        // how the job is rated.
        EXPECT_EQ(job->status(), MigrationJob::Status::attention);
        EXPECT_EQ(job->message(), "kept an old copy");
    }
}

TEST_F(DataFolderJobs, TheApplicationsIdentifierIsLookedUpAsTheVolumeMoveRunsAndOnlyACancelEndsIt) {
    struct Case {
        std::string name;
        std::function<std::optional<std::string>()> lookup;
        MigrationJob::Status status;
        // An empty text and no value mean different things here: the first expects a recorded
        // volume without an identifier, the second expects the folder to be untouched.
        std::optional<std::string> recorded;  // the volume's identifier; none: no volume at all
    };
    const std::vector<Case> cases = {
        {"the person cancels while it is looked up", []() -> std::optional<std::string> { throw CancellationError(); },
         MigrationJob::Status::cancelled, std::nullopt},
        // A cancellation copied into a plain error is still one.
        {"a cancellation carried as an error",
         []() -> std::optional<std::string> { throw Error(CancellationError()); }, MigrationJob::Status::cancelled,
         std::nullopt},
        {"the bundle cannot be read",
         []() -> std::optional<std::string> { throw std::runtime_error("Info.plist unreadable"); },
         MigrationJob::Status::completed, ""},
        {"the bundle names its identifier", [] { return std::optional<std::string>(bundleID); },
         MigrationJob::Status::completed, bundleID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's position in the list gives the names Identifier 0 to Identifier 3. This works
        // because c is a reference into the vector; a copy would make the subtraction meaningless.
        const std::string path = folder("Identifier " + std::to_string(&c - cases.data()));
        fill(path);
        const DataDirItem row = item(path);
        const std::string arranged = stateOf(path);

        data_volume_jobs::VolumeMove move;
        move.item = row;
        move.externalRoot = "/Volumes/" + diskName;
        move.appName = "Quill";
        AppItem app;
        app.name = "Quill";
        app.path = "/Applications/Quill.app";
        move.app = app;
        auto asked = std::make_shared<std::string>();
        // The lookup is copied into the closure, so the job does not depend on the loop's
        // variable. It also notes which bundle it was asked about, which is checked for the
        // cancelled cases too.
        move.bundleIdentifier = [asked, lookup = c.lookup](const std::string& bundle) {
            *asked = bundle;
            return lookup();
        };
        const Outcome outcome = run(row, true, false, data_volume_jobs::moveOntoVolume(move, volumes, weChat));
        EXPECT_EQ(outcome.status, c.status) << outcome.message << "\n" << outcome.failure;
        EXPECT_EQ(*asked, "/Applications/Quill.app") << "the bundle as listed, without a resolver";
        if (!c.recorded) {
            EXPECT_EQ(stateOf(path), arranged) << "a cancelled move changes nothing";
            continue;
        }
        const auto record = store.record(path);
        ASSERT_TRUE(record) << "the volume is recorded";
        // The row carries bundleID in each case, yet the unreadable bundle expects an empty
        // identifier. The record must therefore follow the lookup and not fall back on the row.
        EXPECT_EQ(record->bundleIdentifier.value_or(""), *c.recorded);
        EXPECT_EQ(filesOf(path), filled()) << "the data on its volume";
    }
}

// The settings' consolidation of a tool folder linked into the tools
// folder's earlier name, with the real mover on the world's drive.
TEST_F(DataFolderJobs, TheConsolidationSkipsARunningApplicationAndThenMovesTheLinkToTheNamesOfWhenItRuns) {
    using Service = ExternalDirectoryConsolidationService;
    const std::string root = external();
    const std::string local = home + "/.quill";
    fill(local);
    DataDirItem row = item(local);
    row.type = DataDirType::dotFolder;
    // The folder is moved under the name Moorwick_Tools first and the configured name is changed
    // afterwards. That order leaves a working link in a place that no longer matches the settings.
    ASSERT_NO_THROW(makeMover()->migrateAndComplete(row, root + "/Moorwick_Tools", root, {}));
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("DevTools", ExternalDirectorySlot::tools, tasks.defaults));

    // Read by the service when the job runs and changed by the test between jobs, hence shared and
    // atomic.
    auto runs = std::make_shared<std::atomic<bool>>(false);
    auto service = [this, runs] {
        return Service(
            home, store, std::shared_ptr<DataDirMover>(makeMover()),
            [runs] {
                // The running application is given by its identifier alone, without a path, so it
                // has to be matched to the folder through the identifier.
                return *runs ? std::vector<AppRunningState::RunningApplication>{{std::nullopt, std::string(bundleID)}}
                             : std::vector<AppRunningState::RunningApplication>{};
            },
            [] { return std::vector<CustomDirConfig>{}; }, [](const std::string&) { return std::vector<Service::ToolFolderItem>{}; });
    };
    const Service::ConsolidationPlan plan = service().inspect(root, tasks.defaults);
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(plan.readyLinks.size(), 1u);
    EXPECT_EQ(plan.readyLinks[0].targetExternalPath, root + "/DevTools/.quill");
    // Captured while the tools folder is called DevTools. Both jobs below are submitted with this
    // plan and token, so the second one starts from names that have changed since.
    const auto planned = Service::InspectionToken::capture(1, root, tasks.defaults);

    auto consolidate = [&](std::string* summary) {
        directory_consolidation_jobs::Consolidation c;
        c.plan = plan;
        c.planned = planned;
        c.defaults = &tasks.defaults;
        // Lets the job inspect again by itself. It reads the names at the time of the call, not
        // those held in the plan.
        c.inspect = [service, this](const std::string& folder) { return service().inspect(folder, tasks.defaults); };
        c.consolidate = [service, this](const Service::ConsolidationPlan& p, const Service::ProgressHandler& progress) {
            return service().consolidate(p, tasks.defaults, progress);
        };
        c.reported = [summary](const std::string& text) { *summary = text; };
        auto ended = std::make_shared<std::promise<void>>();
        const std::string id =
            directory_consolidation_jobs::submit(tasks.center, std::move(c), [ended] { ended->set_value(); });
        // EXPECT rather than ASSERT, since this lambda returns the job and a fatal check would
        // need a void return.
        EXPECT_EQ(ended->get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready)
            << "the consolidation did not end within two minutes";
        return tasks.center.job(id);
    };

    // The application started after the inspection.
    *runs = true;
    // The link still points into Moorwick_Tools here, and the skipped run has to leave exactly
    // that.
    const std::string arranged = stateOf(local);
    std::string skipped;
    const auto refused = consolidate(&skipped);
    EXPECT_EQ(refused->status(), MigrationJob::Status::attention) << refused->message();
    EXPECT_EQ(refused->message(), skipped) << "the skipped application is the job's result";
    EXPECT_NE(skipped.find("Quill"), std::string::npos) << skipped;
    EXPECT_EQ(stateOf(local), arranged) << "a skipped folder stays as it was";
    EXPECT_TRUE(refused->resources.keys.count(MigrationResources::allFileOperationsKey));

    // The names changed again after the inspection: the job plans again and follows them.
    *runs = false;
    // Three places are now in play: Moorwick_Tools holds the data, the old plan points to DevTools
    // and the settings say Kit. The checks below accept the data in Kit and nothing in the other
    // two.
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName("Kit", ExternalDirectorySlot::tools, tasks.defaults));
    std::string summary;
    const auto done = consolidate(&summary);
    EXPECT_EQ(done->status(), MigrationJob::Status::completed) << done->message();
    // A completed job still reports what it did; the summary is not reserved for skipped folders.
    EXPECT_FALSE(summary.empty());
    EXPECT_TRUE(fs::is_symlink(local));
    if (fs::is_symlink(local)) EXPECT_EQ(fs::read_symlink(local).string(), root + "/Kit/.quill");
    EXPECT_EQ(filesOf(local), filled()) << "the data behind its new link";
    EXPECT_FALSE(fs::exists(root + "/Moorwick_Tools/.quill")) << "the old copy is removed";
    EXPECT_FALSE(fs::exists(root + "/DevTools/.quill")) << "nothing went where the stale plan pointed";
}
