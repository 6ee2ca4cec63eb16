// The refresh right before a data folder is migrated: where the program runs
// from, Full Disk Access, a fresh scan run apart from the caller, the job's
// pause and cancel at its checkpoints, and a fresh measurement of the folder.
#include "data/preparation/AppDataMigrationPreparation.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/shared/AppInstallationLocationFailure.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using Preparation = AppDataMigrationPreparation;
using moorwick::test::TempDir;
using moorwick::test::writeFile;

namespace {

// Moving this file aside is how one test takes Full Disk Access away from the refresh.
std::string privacyDatabase() { return user_paths::home() + "/Library/Application Support/com.apple.TCC/TCC.db"; }

// A folder with two files, the row the screen showed for it, and a scan that
// finds it again (or whatever `rows` says).
struct RefreshWorld {
    TempDir dir;
    DataDirItem chosen;
    // Counted up on the thread that runs the scan and read by the test's own thread, hence atomic.
    std::atomic<int> scans{0};
    // Runs inside the scan, after the count goes up and before the rows are made, so a test can
    // pause or cancel at exactly that moment.
    std::function<void()> duringScan;
    // Called anew for each scan, so a test can change what is found between the choice and the
    // refresh.
    std::function<std::vector<DataDirItem>()> rows;
    DataTransferProgress progress;
    Preparation preparation;
    // Where the program claims to run from. The default passes the location check, so that the
    // other tests reach the later steps.
    std::optional<std::string> bundle = std::string("/Applications/Moorwick.app");

    RefreshWorld() {
        const std::string folder = dir / "Notes";
        ::mkdir(folder.c_str(), 0755);
        // 1200 and 34 bytes make 1234. chosen gets no size here, so a result of 1234 has to come
        // from measuring the folder afresh.
        writeFile(folder + "/a", std::string(1200, 'a'));
        writeFile(folder + "/b", std::string(34, 'b'));
        chosen.name = "Notes";
        chosen.path = folder;
        chosen.type = DataDirType::applicationSupport;
        chosen.status = DataDirStatus::local;
        chosen.isMigratable = true;
        // Copies chosen when the scan runs, so later changes to it show up in the scan's answer.
        rows = [this] { return std::vector<DataDirItem>{chosen}; };
        preparation.app.name = "Notes";
        preparation.app.path = "/Applications/Notes.app";
    }

    // The lambdas refer back to this object, which has to outlive any refresh that uses them.
    Preparation::Environment environment() {
        Preparation::Environment e;
        e.bundlePath = [this] { return bundle; };
        e.scan = [this](const DataDirScanner::Options& options, const AppItem& app, const std::optional<std::string>&) {
            ++scans;
            // A test that reaches the scan thereby also checks that the refresh hands on the
            // user's home folder and the chosen application.
            EXPECT_EQ(options.homeDir, user_paths::home());
            EXPECT_EQ(app.name, "Notes");
            if (duringScan) duringScan();
            DataDirScanResult result;
            result.items = rows();
            return result;
        };
        return e;
    }
    DataDirItem refresh() { return preparation.refresh(chosen, progress, environment()); }
};

}  // namespace

TEST(MigrationPreparation, RunsOnlyFromAnApplicationsFolder) {
    const std::string home = user_paths::home();
    // The program has to sit inside an Applications folder given by an absolute path.
    // /Applications itself, a relative path and a missing bundle are refused.
    struct Case {
        std::optional<std::string> bundle;
        bool allowed;
    } cases[] = {
        {"/Applications/Moorwick.app", true},
        {home + "/Applications/Moorwick.app", true},
        {home + "/Downloads/Moorwick.app", false},
        {"/Applications", false},
        {"Applications/Moorwick.app", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A new world per case, so that the scan count and the stage checked below belong to this
        // case's refresh alone.
        RefreshWorld w;
        w.bundle = c.bundle;
        if (c.allowed) {
            EXPECT_EQ(w.refresh().sizeBytes, 1234) << *c.bundle;
        } else {
            EXPECT_THROW(w.refresh(), AppInstallationLocationFailure) << c.bundle.value_or("none");
            EXPECT_EQ(w.scans, 0);
            // The location check comes before the stage changes. A refusal for missing Full Disk
            // Access, tested next, comes later and leaves the stage at preparing.
            EXPECT_EQ(w.progress.snapshot().stage, DataTransferStage::waiting) << "nothing ran before the refusal";
        }
    }
}

TEST(MigrationPreparation, WithoutFullDiskAccessNothingIsScanned) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens the system's privacy database";
    RefreshWorld w;
    const std::string database = privacyDatabase();
    const std::string kept = database + ".kept";
    // The file has to exist beforehand, or the rename fails and the test stops with nothing moved.
    ASSERT_EQ(std::rename(database.c_str(), kept.c_str()), 0) << database;
    // A try block instead of EXPECT_THROW lets the failure's case and message be read. ADD_FAILURE
    // does not leave the test, so the file is still moved back afterwards.
    try {
        w.refresh();
        ADD_FAILURE() << "refreshed without Full Disk Access";
    } catch (const DataOperationSafetyFailure& failure) {
        EXPECT_EQ(failure.failureCase(), DataOperationSafetyFailure::Case::accessDenied);
        EXPECT_EQ(failure.message(), w.chosen.path);
    }
    ASSERT_EQ(std::rename(kept.c_str(), database.c_str()), 0);
    EXPECT_EQ(w.scans, 0);
    EXPECT_EQ(w.progress.snapshot().stage, DataTransferStage::preparing);
    // The same world is used again, which shows that the refusal leaves nothing behind that blocks
    // a later refresh.
    EXPECT_EQ(w.refresh().sizeBytes, 1234) << "granted again";
}

TEST(MigrationPreparation, FolderChangedOrUnreadableSinceTheChoice) {
    RefreshWorld w;
    // The scan finds the same path with its status changed from local to linked, and the refresh
    // refuses instead of going on with the newer row.
    w.rows = [&] {
        DataDirItem linked = w.chosen;
        linked.status = DataDirStatus::linked;
        return std::vector<DataDirItem>{linked};
    };
    EXPECT_THROW(w.refresh(), Preparation::Failure);

    if (::geteuid() == 0) return;  // root reads every folder
    // Here the scan still returns the chosen row unchanged. The refusal comes from reading the
    // folder itself, which contains a subfolder that cannot be opened.
    RefreshWorld unreadable;
    const std::string closed = unreadable.chosen.path + "/closed";
    ::mkdir(closed.c_str(), 0700);
    writeFile(closed + "/x", "x");
    // The file is written first because mode 0 shuts out the owner too. The mode is restored at
    // the end so that the temporary folder can be removed with its contents.
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    try {
        unreadable.refresh();
        ADD_FAILURE() << "an incompletely read folder was let through";
    } catch (const DataOperationSafetyFailure& failure) {
        EXPECT_EQ(failure.failureCase(), DataOperationSafetyFailure::Case::accessDenied);
        // The message names the subfolder that could not be read, not the chosen folder as when
        // Full Disk Access is missing.
        EXPECT_EQ(failure.message(), closed);
    }
    ::chmod(closed.c_str(), 0700);
}

TEST(MigrationPreparation, APausedJobIsHeldAfterTheScanAndACancelledOneEnds) {
    for (const bool cancel : {false, true}) {
        RefreshWorld w;
        auto control = std::make_shared<MigrationTaskControl>();
        // The request arrives in the middle of the scan, which still finishes and returns its
        // rows. The job is held after that.
        w.duringScan = [&] { control->requestPause(); };
        // The refresh blocks while paused, so it needs a second thread. The control is bound
        // inside that thread, and binding has to live until the refresh returns. refreshed is
        // declared last and so destroyed first, before the world and the control its thread uses.
        auto refreshed = std::async(std::launch::async, [&] {
            auto binding = MigrationExecution::bindControl(control);
            return w.refresh();
        });
        // Without this wait, the future could be unready below merely because the scan was still
        // running.
        ASSERT_TRUE(test::eventually([&] { return control->state().paused; }));
        EXPECT_EQ(w.scans, 1);
        EXPECT_EQ(refreshed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "held while paused";
        if (cancel) {
            control->cancel(0);
            // get() rethrows on this thread what the refresh threw on the other.
            EXPECT_THROW(refreshed.get(), CancellationError);
        } else {
            control->resume(0);
            // Checked before get(), which would otherwise hang the test if the job never resumed.
            ASSERT_TRUE(test::eventuallyReady(refreshed));
            EXPECT_EQ(refreshed.get().sizeBytes, 1234);
        }
    }
}

TEST(MigrationPreparation, CancellingTheCallerEndsTheWork) {
    RefreshWorld w;
    // This cancellation belongs to the calling task and is separate from the job's control. It is
    // set before the scope installs the context, so cancelling it from inside the scan reaches the
    // refresh called here.
    TaskContext caller = TaskContext::capture();
    caller.cancellation = TaskCancellation::make();
    TaskContextScope scope(caller);
    std::thread::id scanThread;
    w.duringScan = [&] {
        scanThread = std::this_thread::get_id();
        EXPECT_FALSE(MigrationExecution::control()) << "the caller's bindings stay behind";
        caller.cancellation->cancel();
    };
    // Bound on the calling thread so that the check inside the scan means something: without it
    // there would be no control to leave behind.
    auto control = std::make_shared<MigrationTaskControl>();
    auto binding = MigrationExecution::bindControl(control);
    EXPECT_THROW(w.refresh(), CancellationError);
    EXPECT_NE(scanThread, std::this_thread::get_id()) << "the work runs on a thread of its own";
}

TEST(MigrationPreparation, TheProgramsOwnScanFindsTheFolderAgainOrRefuses) {
    // An application of the user's with its folder in Application Support.
    const std::string home = user_paths::home();
    const std::string bundle = home + "/Applications/Quill.app";
    test::BundleSpec spec;
    spec.identifier = "com.example.quill";
    test::makeBundle(bundle, spec);
    const std::string folder = home + "/Library/Application Support/Quill";
    test::shell("mkdir -p '" + folder + "'");
    writeFile(folder + "/notes.db", std::string(4096, 'n'));
    Preparation preparation;
    preparation.app.name = "Quill";
    preparation.app.path = bundle;
    preparation.app.bundlePath = bundle;

    DataDirScanner shown;  // the data screen's earlier scan
    const auto rows = shown.scanLibraryDirsWithDiagnostics(preparation.app, std::nullopt).items;
    const auto chosen = std::find_if(rows.begin(), rows.end(), [&](const DataDirItem& r) { return r.path == folder; });
    // chosen is dereferenced from here on, so an end iterator has to stop the test.
    ASSERT_NE(chosen, rows.end());
    ASSERT_EQ(chosen->status, DataDirStatus::local);

    // The scan is not replaced, so the default one runs over the real files. bundlePath is
    // replaced because the test program itself need not sit in an Applications folder.
    Preparation::Environment installed;
    installed.bundlePath = [] { return std::optional<std::string>("/Applications/Moorwick.app"); };
    DataTransferProgress progress;
    const DataDirItem refreshed = preparation.refresh(*chosen, progress, installed);
    EXPECT_EQ(refreshed.path, folder);
    EXPECT_EQ(refreshed.sizeBytes, 4096);
    EXPECT_EQ(progress.snapshot().stage, DataTransferStage::preparing);

    // Since the screen scanned, the folder became a link to another place, then went away.
    TempDir elsewhere;
    // The folder is moved, so its contents can still be read through the link made next. The
    // refusal therefore concerns what stands at the path, while chosen still holds the row from
    // before.
    ASSERT_EQ(std::rename(folder.c_str(), (elsewhere / "Quill").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere / "Quill").c_str(), folder.c_str()), 0);
    EXPECT_THROW(preparation.refresh(*chosen, progress, installed), Preparation::Failure);
    ::unlink(folder.c_str());
    EXPECT_THROW(preparation.refresh(*chosen, progress, installed), Preparation::Failure);
}

// A split WeChat account is one row on the screen and its members' rows in a
// scan: the refresh folds the scan as the screen does and finds the account
// again, with its members, or refuses when one of them went away.
TEST(MigrationPreparation, ASplitWeChatAccountIsFoundAgainFromItsMembers) {
    RefreshWorld w;
    const std::string account =
        user_paths::home() + "/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_prepared";
    ASSERT_EQ(test::shell("mkdir -p '" + account + "/msg' '" + account + "/business'"), 0);
    writeFile(account + "/msg/attach.dat", std::string(700, 'm'));
    writeFile(account + "/business/fav.db", std::string(300, 'b'));
    // No sizes are set here, so the 1000 checked below has to come from measuring 700 bytes in msg
    // and 300 in business.
    const auto row = [](const std::string& path) {
        DataDirItem item;
        item.name = path.substr(path.rfind('/') + 1);
        item.path = path;
        item.type = DataDirType::containers;
        item.status = DataDirStatus::local;
        item.isMigratable = true;
        return item;
    };
    w.preparation.splitMode = true;
    w.chosen = row(account);
    w.chosen.weChatSplitMembers = {row(account + "/msg"), row(account + "/business")};
    bool businessListed = true;
    // The scan lists the account and its members side by side, whereas chosen carries them in
    // weChatSplitMembers. The flag is captured by reference, so switching it changes the next
    // scan.
    w.rows = [&] {
        std::vector<DataDirItem> items{row(account), row(account + "/msg")};
        if (businessListed) items.push_back(row(account + "/business"));
        return items;
    };
    const DataDirItem refreshed = w.refresh();
    EXPECT_EQ(refreshed.path, account);
    ASSERT_EQ(refreshed.weChatSplitMembers.size(), 2u);
    EXPECT_EQ(refreshed.sizeBytes, 1000) << "the members' sizes, not the account's";

    // The business folder stays on disk and just drops out of the scan, so the refusal rests on
    // the scan's rows.
    businessListed = false;
    EXPECT_THROW(w.refresh(), Preparation::Failure);
    // The account lies in the user's home and not in the world's temporary folder, so it has to be
    // removed by hand.
    test::shell("rm -rf '" + account + "'");
}
