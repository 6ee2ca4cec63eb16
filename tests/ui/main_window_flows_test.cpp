// The main window's moves from the first click to the files on disk, in a
// populated world through the real relocation service and task center: an
// application moves out through its questions, opens from its portal and
// comes back byte for byte; an application already on the drive is linked
// in, its portal removed and its Dock tiles repaired; a move cut short by a
// killed program is finished or undone by the next start.
#include "apps/model/AppStatus.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppTransferVolumeLoss.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/Workspace.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/HeldFileWrites.hpp"
#include "tests/support/PhaseReads.hpp"
#include "tests/support/TransferPhaseName.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/UiTest.hpp"
#include "tests/ui/StallSampler.hpp"
#include "tests/support/WorldDisks.hpp"
#include "ui/kit/ProgressOverlay.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/app-list/AppRowMenu.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/AppListWatch.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"
#include "tasks/ApplicationTransferMaintenance.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/settings/AppStoreExternalInstallSection.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace moorwick;
using namespace moorwick::test;

namespace {

bool waitFor(const std::function<bool()>& condition, int seconds = 180) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QTest::qWait(10);
    }
    return true;
}

// Waits as the program's own event loop waits: asleep in the loop until an
// event or a timer is due. The wait above sleeps between its rounds, which
// holds every timer of the window back for that long (far longer on a busy
// machine), so a benchmark of the window's responsiveness waits this way.
bool waitInLoop(const std::function<bool()>& condition, int seconds = 180) {
    if (condition()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    deadline.start(std::chrono::seconds(seconds));
    loop.exec();
    return condition();
}

// Everything a person could notice of a tree: kind, mode, owner, size,
// times, extended attributes, link targets and contents.
std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                            const std::string& relative) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        std::ostringstream d;
        d << std::oct << st.st_mode << std::dec << " uid=" << st.st_uid << " size=" << st.st_size
          << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        char names[4096];
        ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
        std::set<std::string> sorted;
        for (ssize_t i = 0; i < length; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) sorted.insert(names + i);
        for (const auto& name : sorted) {
            char value[4096];
            ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
            d << " " << name << "=" << std::string(value, n > 0 ? static_cast<size_t>(n) : 0);
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            d << " -> " << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            d << " hash=" << std::hash<std::string>{}(content.str());
        }
        tree[relative] = d.str();
        if (!S_ISDIR(st.st_mode)) return;
        // A folder that cannot be listed would read as empty on both sides of a comparison.
        for (const auto& name : listedNames(path)) walk(path + "/" + name, relative + "/" + name);
    };
    walk(root, "");
    return tree;
}

std::string differences(const std::map<std::string, std::string>& expected,
                        const std::map<std::string, std::string>& actual) {
    std::string out;
    for (const auto& [path, d] : expected) {
        auto found = actual.find(path);
        if (found == actual.end()) out += "missing " + path + "\n";
        else if (found->second != d) out += "changed " + path + ": " + d + " / " + found->second + "\n";
    }
    for (const auto& [path, d] : actual)
        if (!expected.count(path)) out += "added " + path + "\n";
    return out;
}

const AppListEntry* entryNamed(AppListPane* pane, const std::string& displayName) {
    for (const auto& e : pane->model()->entries())
        if (e.app.displayName() == displayName) return &e;
    return nullptr;
}

const char* const sampleApp = "Sparkly Notes.app";

class MainWindowFlowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        moorwick::test::uiApplication();
        // A child run (the program that is killed) shares its parent's folder.
        if (const char* shared = std::getenv("MOORWICK_FLOWS_DIR")) base = shared;
        else base = dir.path();
        defaults = std::make_unique<UserDefaults>(base + "/defaults.plist");
        listCache = std::make_unique<AppListCacheStore>(base + "/lists");
        sizeCache = std::make_unique<AppSizeCacheStore>(base + "/sizes.json");
        journal = std::make_unique<AppTransferStore>(base + "/journal");
        center = makeCenter();
        ApplicationTransferMaintenance::install([this] { return AppMigrationService(relocationOptions()); },
                                                center.get());
        // Portals get the program's own launcher.
        const std::string exe = currentExecutablePath();
        const std::string resources = exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources";
        ::setenv("MOORWICK_RESOURCES_DIR", resources.c_str(), 1);
        apps = base + "/Apps";
    }
    void TearDown() override {
        OperationMaintenance::installStages({});
        if (center) center->waitForWorkers();
        EXPECT_TRUE(waitFor([&] { return !maintenance.isRunning(); })) << "the maintenance pass never ended";
        if (!diskName.empty()) detachWorldDisk(diskName);
    }

    std::unique_ptr<MigrationTaskCenter> makeCenter() {
        return std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(base + "/history.json"), &operations,
            [lock = base + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
    }

    AppMigrationService::Options relocationOptions() {
        AppMigrationService::Options o;
        o.transferStore = journal.get();
        o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
        o.dockShortcutUpdater = [this](const std::string& from, const std::string& to) {
            std::lock_guard lock(dockMutex);
            dockMoves.push_back(from + " -> " + to);
            return int64_t{dockTiles};
        };
        o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
        o.writerAdmissionCheck = [] {};
        return o;
    }

    // A world with a drive, its library chosen, and the sample application
    // in a local folder the user owns.
    void prepareWorld(const std::string& size = "256M") {
        if (const char* shared = std::getenv("MOORWICK_FLOWS_VOLUME")) {
            volume = shared;
            return;
        }
        // Each test has a drive of its own: they share one world.
        static int disks = 0;
        diskName = "Flow Disk " + std::to_string(++disks);
        volume = attachWorldDisk(diskName, size);
        worldHost({"populate", "--external", volume});
        defaults->set(main_window_keys::externalDrivePath, volume + "/Moorwick Library");
        ASSERT_EQ(shell("mkdir -p '" + apps + "' && cp -a '/Applications/" + sampleApp + "' '" + apps + "/'"), 0);
    }

    ContentViewServices services() {
        ContentViewServices s;
        s.taskCenter = center.get();
        s.operationState = &operations;
        s.defaults = defaults.get();
        s.listCache = listCache.get();
        s.sizeCache = sizeCache.get();
        s.runningApplications = [] { return AppRunningState::workspaceApplications(); };
        s.alert = [this](const std::string& title, const std::string& message) { alerts.push_back(title + ": " + message); };
        s.confirm = [](const std::string&, const std::string&, const std::string&) { return true; };
        s.relocationOptions = [this] { return relocationOptions(); };
        s.maintenance = &maintenance;
        s.localAppsPath = apps;
        return s;
    }

    std::unique_ptr<ContentView> openWindow() {
        auto view = std::make_unique<ContentView>(services());
        view->resize(1100, 700);
        view->show();
        view->appear();
        EXPECT_TRUE(waitFor([&] {
            const auto& s = view->state();
            return !s.localScanState.isScanning && !s.externalScanState.isScanning && !s.localApps.empty();
        }));
        view->render();
        return view;
    }

    bool jobsFinished() {
        for (const auto& job : center->jobs())
            if (!MigrationJob::isFinished(job->status())) return false;
        return !center->jobs().empty();
    }

    // Presses the given answer (the start of its title) to each question
    // until `done`; returns the titles of the questions asked.
    std::vector<std::string> answer(ContentView& view, const std::map<std::string, std::string>& answers,
                                    const std::function<bool()>& done) {
        std::vector<std::string> asked;
        while (wait([&] { return done() || view.parts().questionSheet->sheetView(); }, 120) && !done()) {
            auto* sheet = view.parts().questionSheet->sheetView();
            const auto& request = sheet->model().request();
            asked.push_back(request.title);
            auto choice = answers.begin();
            while (choice != answers.end() && localized(choice->first) != request.title) ++choice;
            if (choice == answers.end()) {
                ADD_FAILURE() << "unexpected question " << request.title << ": " << request.intro.value_or("");
                sheet->model().cancel();
                break;
            }
            bool pressed = false;
            for (size_t i = 0; i < request.actions.size() && !pressed; ++i)
                if (request.actions[i].title.rfind(localized(choice->second), 0) == 0) {
                    QTest::mouseClick(sheet->actionButton(i), Qt::LeftButton);
                    pressed = true;
                }
            if (!pressed) {
                ADD_FAILURE() << "no action " << choice->second << " in " << request.title;
                break;
            }
        }
        return asked;
    }

    // The answers a person gives to move on.
    const std::map<std::string, std::string> goOn{{"迁移目标无法保存部分应用信息", "仍要迁移"},
                                                  {"自更新应用迁移", "Unlocked Move"},
                                                  {"应用本体迁移需要确认", "无视风险迁移"},
                                                  {"外部存储上的应用包可能已降级", "仍要还原"}};

    void startMoveOut(ContentView& view, const std::string& name = sampleApp) {
        const auto* row = entryNamed(view.parts().localPane, name);
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(view.parts().localPane->clickRow(row->id, false));
        view.render();
        ASSERT_TRUE(view.parts().localPane->footerButton(0)->isEnabled());
        QTest::mouseClick(view.parts().localPane->footerButton(0), Qt::LeftButton);
        answer(view, goOn, [&] { return !center->jobs().empty(); });
    }

    std::string statusOf(ContentView& view, AppListPane* pane, const std::string& name) {
        view.render();
        const auto* e = entryNamed(pane, name);
        return e ? e->app.status : std::string();
    }

    std::string jobsText() {
        std::string text;
        for (const auto& job : center->jobs())
            text += job->title() + " [" + MigrationJob::rawValue(job->status()) + "] " + job->message() + "\n";
        return text;
    }

    // How the questions are waited for.
    std::function<bool(const std::function<bool()>&, int)> wait = waitFor;
    TempDir dir;
    std::string base;
    std::string volume;
    std::string diskName;
    std::string apps;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppListCacheStore> listCache;
    std::unique_ptr<AppSizeCacheStore> sizeCache;
    std::unique_ptr<AppTransferStore> journal;
    AppOperationState operations;
    std::unique_ptr<MigrationTaskCenter> center;
    OperationMaintenance maintenance{{}, &operations};
    std::vector<std::string> alerts;
    std::mutex dockMutex;
    std::vector<std::string> dockMoves;
    int64_t dockTiles = 0;
};

}  // namespace

TEST_F(MainWindowFlowsTest, AnApplicationMovesOutOpensFromItsPortalAndComesBackUnchanged) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    prepareWorld();
    const std::string local = apps + "/" + sampleApp;
    const auto original = treeOf(local);
    auto view = openWindow();
    ASSERT_TRUE(waitFor([&] {
        view->render();
        const auto* e = entryNamed(view->parts().localPane, sampleApp);
        return e && e->app.sizeBytes > 0;
    }));
    const int64_t sizeBefore = entryNamed(view->parts().localPane, sampleApp)->app.sizeBytes;

    startMoveOut(*view);
    ASSERT_TRUE(waitFor([&] {
        return jobsFinished() && statusOf(*view, view->parts().externalPane, sampleApp) == app_status::linked &&
               !view->state().localScanState.isScanning;
    })) << jobsText();
    for (const auto& job : center->jobs())
        EXPECT_EQ(job->status(), MigrationJob::Status::completed) << jobsText();
    EXPECT_EQ(statusOf(*view, view->parts().localPane, sampleApp), app_status::linked);
    const std::string external = volume + "/Moorwick Library/Moorwick.noindex/" + sampleApp;
    EXPECT_EQ(differences(original, treeOf(external)), "") << "the drive holds the application as it was";
    EXPECT_TRUE(view->state().selectedLocalApps.empty());

    // Sizes follow: the drive's row measures the application, the local row
    // only its portal.
    ASSERT_TRUE(waitFor([&] {
        view->render();
        const auto* out = entryNamed(view->parts().externalPane, sampleApp);
        const auto* in = entryNamed(view->parts().localPane, sampleApp);
        return out && in && out->app.sizeBytes > 0 && in->app.sizeBytes > 0;
    }));
    const auto* out = entryNamed(view->parts().externalPane, sampleApp);
    const auto* in = entryNamed(view->parts().localPane, sampleApp);
    EXPECT_EQ(out->app.sizeBytes, sizeBefore);
    EXPECT_NE(in->app.sizeBytes, sizeBefore);

    // The portal opens the application on the drive.
    ASSERT_EQ(shell("open '" + local + "'"), 0);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& running : AppRunningState::workspaceApplications())
            if (running.bundlePath && *running.bundlePath == external) return true;
        return false;
    }, 60)) << "the real application runs";
    // This test started it: end it by its process id.
    if (DIR* proc = ::opendir("/proc")) {
        while (auto* e = ::readdir(proc)) {
            char target[4096];
            const std::string link = std::string("/proc/") + e->d_name + "/exe";
            ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(external + "/", 0) == 0)
                ::kill(std::atoi(e->d_name), SIGKILL);
        }
        ::closedir(proc);
    }
    ASSERT_TRUE(waitFor([&] {
        for (const auto& running : AppRunningState::workspaceApplications())
            if (running.bundlePath && *running.bundlePath == external) return false;
        return true;
    }, 60));

    // Back, from the drive's list.
    view->lists().scan(true, true, false);
    ASSERT_TRUE(waitFor([&] { return !view->state().externalScanState.isScanning; }));
    view->render();
    const auto* moved = entryNamed(view->parts().externalPane, sampleApp);
    ASSERT_NE(moved, nullptr);
    ASSERT_TRUE(view->parts().externalPane->clickRow(moved->id, false));
    view->render();
    QTest::mouseClick(view->parts().externalPane->footerButton(0), Qt::LeftButton);
    answer(*view, goOn, [&] { return center->jobs().size() == 2; });
    ASSERT_TRUE(waitFor([&] {
        return jobsFinished() && statusOf(*view, view->parts().localPane, sampleApp) == app_status::local &&
               !view->state().externalScanState.isScanning;
    })) << jobsText();
    EXPECT_EQ(statusOf(*view, view->parts().externalPane, sampleApp), "") << "gone from the drive";
    EXPECT_EQ(differences(original, treeOf(local)), "") << "back as it was, metadata included";
    EXPECT_TRUE(alerts.empty()) << alerts.front();
}

TEST_F(MainWindowFlowsTest, AnApplicationOnTheDriveIsLinkedInItsDockTilesRepairedAndItsPortalRemoved) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    prepareWorld();
    const std::string name = "Unlinked Paint.app";
    const std::string external = volume + "/Moorwick Library/" + name;
    const std::string portal = apps + "/" + name;
    auto view = openWindow();
    ASSERT_EQ(statusOf(*view, view->parts().externalPane, name), app_status::unlinked);

    const auto* row = entryNamed(view->parts().externalPane, name);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(view->parts().externalPane->clickRow(row->id, false));
    view->render();
    ASSERT_TRUE(view->parts().externalPane->footerButton(1)->isEnabled());
    QTest::mouseClick(view->parts().externalPane->footerButton(1), Qt::LeftButton);
    answer(*view, goOn, [&] { return !center->jobs().empty(); });
    ASSERT_TRUE(waitFor([&] {
        return jobsFinished() && statusOf(*view, view->parts().localPane, name) == app_status::linked &&
               !view->state().localScanState.isScanning;
    })) << jobsText();
    EXPECT_EQ(center->jobs().front()->title(), localized("链接回本地") + " · " + name);
    EXPECT_TRUE(AppMigrationService::localPortalKind(portal).has_value());
    EXPECT_TRUE(view->state().selectedExternalApps.empty());
    // The link's result card is dismissed first, as a person would.
    auto shown = [&] { return view->parts().progressOverlay && view->parts().progressOverlay->isVisible(); };
    ASSERT_TRUE(waitFor([&] { return shown() && view->parts().progressCard->values().result; }));
    QTest::mouseClick(view->parts().progressCard->hideButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !shown(); }));

    // Dock tiles: the repair points them at the drive and says how many moved.
    dockTiles = 2;
    ASSERT_TRUE(waitFor([&] { return !operations.isBusy(); })) << "a repair waits for the program to be idle";
    const AppItem linked = *view->state().listedApp(true, entryNamed(view->parts().localPane, name)->id);
    view->rowActions().repairDockShortcuts(linked);
    ASSERT_TRUE(waitFor([&] { return !alerts.empty() && !operations.isBusy(); }));
    EXPECT_EQ(alerts.front().rfind(localized("Dock 图标已修复"), 0), 0u) << alerts.front();
    {
        std::lock_guard lock(dockMutex);
        ASSERT_FALSE(dockMoves.empty());
        EXPECT_NE(dockMoves.back().find(external), std::string::npos) << dockMoves.back();
    }
    EXPECT_FALSE(view->parts().progressOverlay->isVisible());

    // Removing the portal keeps the application on the drive.
    alerts.clear();
    struct stat st {};
    QMenu* menu = view->makeRowMenu(AppListScanPipeline::Side::local, linked.id(), view.get());
    ASSERT_NE(menu, nullptr);
    QAction* remove = nullptr;
    for (auto* action : menu->actions())
        if (action->data().toInt() == static_cast<int>(AppRowMenuItem::Action::deleteLink)) remove = action;
    ASSERT_NE(remove, nullptr);
    // The removal waits for the portals' lock, which another change holds:
    // the window is not held meanwhile, it only shows itself busy.
    auto held = std::make_unique<OperationLock>(journal->operationLockPath(), [] {});
    ASSERT_TRUE(held->tryAcquire());
    remove->trigger();
    delete menu;
    EXPECT_TRUE(operations.isBusy()) << "the removal waits for the lock on its own thread";
    EXPECT_EQ(::lstat(portal.c_str(), &st), 0) << "and touches nothing before it has it";
    held.reset();
    ASSERT_TRUE(waitFor([&] {
        return statusOf(*view, view->parts().externalPane, name) == app_status::unlinked &&
               !view->state().localScanState.isScanning;
    }));
    EXPECT_NE(::lstat(portal.c_str(), &st), 0) << "the portal is gone";
    EXPECT_EQ(::lstat((external + "/Contents/Info.plist").c_str(), &st), 0) << "the application stays";
    EXPECT_TRUE(alerts.empty()) << alerts.front();
}

TEST_F(MainWindowFlowsTest, AMoveShowsItsProgressCardWhichCancelsHidesReopensAndTellsTheResult) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    prepareWorld("768M");
    // Enough to copy that the card can be watched and used while the move is held part-way.
    const std::string local = apps + "/" + sampleApp;
    ASSERT_EQ(shell("mkdir -p '" + local + "/Contents/Resources/Packs' && for i in $(seq 1 8); do "
                    "head -c 1048576 /dev/urandom > '" + local + "/Contents/Resources/Packs/pack-'$i.bin; done"),
              0);
    static HeldFileWrites held("/Packs/pack-", 3 << 20);
    HeldFileWrites::Holding holding(held);
    auto view = openWindow();
    auto overlay = [&] { return view->parts().progressOverlay; };
    auto shown = [&] { return overlay() && overlay()->isVisible(); };

    startMoveOut(*view);
    ASSERT_EQ(center->jobs().size(), 1u);
    auto job = center->jobs().front();
    ASSERT_TRUE(waitFor([&] { return shown(); })) << "the card comes with the move";
    // Held while it copies, and paused, so that the card can be read and used.
    ASSERT_TRUE(waitFor([&] { return held.holding() || MigrationJob::isFinished(job->status()); }));
    center->pause({job->id});
    ASSERT_FALSE(MigrationJob::isFinished(job->status())) << "the move ended before its card could be read";
    ASSERT_TRUE(waitFor([&] { return view->parts().progressCard->values().copiedBytes > 0; }));
    {
        const auto& v = view->parts().progressCard->values();
        EXPECT_EQ(v.title, localized("迁移应用") + " · " + sampleApp);
        EXPECT_FALSE(v.phase.empty());
        EXPECT_GT(v.totalBytes, 0);
        EXPECT_TRUE(view->parts().progressCard->cancelButton()->isVisible());
    }

    // Hidden, the move goes on; its row's "View Progress" brings the card back.
    QTest::mouseClick(view->parts().progressCard->hideButton(), Qt::LeftButton);
    EXPECT_FALSE(shown());
    EXPECT_FALSE(MigrationJob::isFinished(job->status()));
    view->render();
    const auto* row = entryNamed(view->parts().localPane, sampleApp);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->activeJobID.has_value());
    emit view->parts().localPane->viewTaskRequested(QString::fromStdString(row->id));
    ASSERT_TRUE(waitFor([&] { return shown(); }));
    center->resume({job->id});
    held.release();

    // It ends: the card says how.
    ASSERT_TRUE(waitFor([&] { return jobsFinished() && shown() && view->parts().progressCard->values().result; }))
        << jobsText();
    EXPECT_EQ(view->parts().progressCard->values().title, localized("操作已完成"));
    EXPECT_NE(view->parts().progressCard->values().result->find(sampleApp), std::string::npos);
    EXPECT_FALSE(view->parts().progressCard->cancelButton()->isVisible());
    QTest::mouseClick(view->parts().progressCard->hideButton(), Qt::LeftButton);
    EXPECT_FALSE(shown());

    // Back, cancelled from the card: the application stays on the drive and the card says so.
    ASSERT_TRUE(waitFor([&] { return !operations.isBusy() && !view->state().externalScanState.isScanning; }));
    view->lists().scan(true, true, false);
    ASSERT_TRUE(waitFor([&] { return !view->state().externalScanState.isScanning; }));
    view->render();
    const auto* moved = entryNamed(view->parts().externalPane, sampleApp);
    ASSERT_NE(moved, nullptr);
    ASSERT_TRUE(view->parts().externalPane->clickRow(moved->id, false));
    view->render();
    QTest::mouseClick(view->parts().externalPane->footerButton(0), Qt::LeftButton);
    answer(*view, goOn, [&] { return center->jobs().size() == 2; });
    ASSERT_TRUE(waitFor([&] { return shown() && view->parts().progressCard->cancelButton()->isVisible(); }));
    QTest::mouseClick(view->parts().progressCard->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return jobsFinished() && shown() && view->parts().progressCard->values().result; }))
        << jobsText();
    EXPECT_EQ(view->parts().progressCard->values().title, localized("操作未完成")) << jobsText();
    const std::string external = volume + "/Moorwick Library/Moorwick.noindex/" + sampleApp;
    struct stat st {};
    EXPECT_EQ(::lstat((external + "/Contents/Info.plist").c_str(), &st), 0) << "still on the drive";
    EXPECT_TRUE(AppMigrationService::localPortalKind(local).has_value()) << "and reached through its portal";
}

// The program that is killed: it starts the move from its window and runs
// until the fault point named by its parent ends it.
TEST_F(MainWindowFlowsTest, DISABLED_MovesOutUntilKilled) {
    if (!std::getenv("MOORWICK_FLOWS_DIR")) GTEST_SKIP() << "run by the interruption test only";
    prepareWorld();
    auto view = openWindow();
    startMoveOut(*view);
    waitFor([] { return false; }, 300);
    ADD_FAILURE() << "the move ended without being cut short: " << jobsText();
}

class MoveCutShortTest : public MainWindowFlowsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MoveCutShortTest, TheNextStartFinishesOrUndoesItAndTheTaskTellsWhich) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    prepareWorld();
    const std::string local = apps + "/" + sampleApp;
    const auto original = treeOf(local);

    // The program, killed in the middle of the move.
    const std::string fault = std::string("MOORWICK_FAULT=") + GetParam();
    const std::string shared = "MOORWICK_FLOWS_DIR=" + base;
    const std::string drive = "MOORWICK_FLOWS_VOLUME=" + volume;
    std::vector<std::string> env{fault, shared, drive};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("MOORWICK_FAULT", 0) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = currentExecutablePath(), also = "--gtest_also_run_disabled_tests",
                filter = "--gtest_filter=MainWindowFlowsTest.DISABLED_MovesOutUntilKilled";
    char* argv[] = {exe.data(), also.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // The next start: the job that was cut short comes back from the
    // history, and the start-up pass settles its transfer.
    center = makeCenter();
    ApplicationTransferMaintenance::install([this] { return AppMigrationService(relocationOptions()); }, center.get());
    const auto restored = center->jobs();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]->status(), MigrationJob::Status::attention);
    auto view = openWindow();
    std::shared_ptr<MigrationJob> recovery;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& job : center->jobs())
            if (job->observedKey && job->status() == MigrationJob::Status::completed) recovery = job;
        return recovery && !maintenance.isRunning();
    })) << jobsText();
    // The task reads as a finished task, not as an update takeover's outcome.
    EXPECT_EQ(recovery->stateTitle(), localized("已完成")) << jobsText();
    const bool finished = recovery->message().rfind(localized("上次中断的操作已自动完成。"), 0) == 0;
    // The job that was cut short says as its status what its message says.
    EXPECT_EQ(restored[0]->status(), finished ? MigrationJob::Status::completed : MigrationJob::Status::incomplete)
        << jobsText();
    EXPECT_EQ(restored[0]->message(), recovery->message());
    const std::string external = volume + "/Moorwick Library/Moorwick.noindex/" + sampleApp;
    if (finished) {
        EXPECT_EQ(differences(original, treeOf(external)), "") << "finished: the drive holds it whole";
        EXPECT_TRUE(AppMigrationService::localPortalKind(local).has_value()) << "and a portal stands here";
    } else {
        EXPECT_EQ(differences(original, treeOf(local)), "") << "undone: it is here as it was";
        struct stat st {};
        EXPECT_NE(::lstat(external.c_str(), &st), 0) << "and no half copy is left on the drive";
    }
    EXPECT_TRUE(journal->inventory().records.empty()) << "nothing is left unfinished";
}

INSTANTIATE_TEST_SUITE_P(Phases, MoveCutShortTest,
                         ::testing::Values("treecopy.node-copied@20", "transfer.switchIntentSaved"),
                         [](const auto& info) { return info.index == 0 ? std::string("WhileCopying") : std::string("WhileSwitching"); });

TEST_F(MainWindowFlowsTest, ADrivePulledDuringAMoveStopsItWithAReasonAndItsReturnSettlesIt) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    prepareWorld("768M");
    // Files enough that the move is held part-way through its copy when the drive goes.
    const std::string local = apps + "/" + sampleApp;
    ASSERT_EQ(shell("mkdir -p '" + local + "/Contents/Resources/Packs' && for i in $(seq 1 8); do "
                    "head -c 1048576 /dev/urandom > '" + local + "/Contents/Resources/Packs/pack-'$i.bin; done"),
              0);
    static HeldFileWrites held("/Packs/pack-", 3 << 20);
    HeldFileWrites::Holding holding(held);
    const auto original = treeOf(local);
    // An application moved out earlier, reached through its portal here.
    const std::string relocated = "Relocated Notes.app";
    ASSERT_EQ(shell("ln -s '" + volume + "/Moorwick Library/" + relocated + "' '" + apps + "/'"), 0);
    auto s = services();
    s.watchesFolders = true;  // the window hears the drive come back
    auto view = std::make_unique<ContentView>(s);
    view->resize(1100, 700);
    view->show();
    view->appear();
    ASSERT_TRUE(waitFor([&] {
        return !view->state().localScanState.isScanning && !view->state().externalScanState.isScanning &&
               !view->state().localApps.empty();
    }));
    view->render();

    startMoveOut(*view);
    ASSERT_FALSE(center->jobs().empty());
    auto job = center->jobs().front();
    ASSERT_TRUE(waitFor([&] { return held.holding() || MigrationJob::isFinished(job->status()); }));
    ASSERT_FALSE(MigrationJob::isFinished(job->status())) << "the move ended before the drive could go";
    detachWorldDisk(diskName);
    held.release();
    ASSERT_TRUE(waitFor([&] { return MigrationJob::isFinished(job->status()) && !operations.isBusy(); })) << jobsText();
    EXPECT_EQ(job->status(), MigrationJob::Status::attention) << jobsText();
    EXPECT_NE(job->message().find(localized(app_transfer_volume_loss::disconnectedText)), std::string::npos)
        << "the task says in the user's words that the drive went away: " << job->message();

    // The window says what happened and what comes next.
    auto card = [&] { return view->parts().progressCard; };
    ASSERT_TRUE(waitFor([&] { return card() && card()->isVisible() && card()->values().result; }));
    EXPECT_EQ(card()->values().title, localized("操作未完成"));
    EXPECT_NE(card()->values().result->find(localized(app_transfer_volume_loss::disconnectedText)), std::string::npos)
        << *card()->values().result;
    QTest::mouseClick(card()->hideButton(), Qt::LeftButton);
    // The drive's applications are unavailable, not links to delete; its pane says why it is empty.
    ASSERT_TRUE(waitFor([&] {
        return statusOf(*view, view->parts().localPane, relocated) == app_status::unavailable &&
               view->parts().externalPane->body() == AppListPane::Body::emptyState;
    })) << statusOf(*view, view->parts().localPane, relocated);
    QMenu* menu = view->makeRowMenu(AppListScanPipeline::Side::local,
                                    entryNamed(view->parts().localPane, relocated)->id, view.get());
    ASSERT_NE(menu, nullptr);
    for (auto* action : menu->actions())
        EXPECT_NE(action->text().toStdString(), localized("删除孤立链接")) << "not an orphaned link to delete";
    delete menu;
    EXPECT_EQ(view->parts().externalPane->emptyStateText().toStdString(),
              localized("外部存储未连接。\n重新连接后，这里会再次列出其中的应用，中断的迁移也会自动完成或撤销，并在此告诉你结果。"));

    // The drive comes back: the window's pass resumes or undoes what is left.
    // Attaching waits until nothing holds the pulled drive's files any more.
    ASSERT_TRUE(waitFor([&] {
        try {
            attachWorldDisk(diskName, "");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    ASSERT_TRUE(waitFor([&] { return journal->inventory().records.empty() && !maintenance.isRunning(); }, 60))
        << jobsText() << [&] {
               std::string text;
               AppMigrationService service(relocationOptions());
               for (const auto& r : journal->inventory().records)
                   text += r.operationID + " phase " + std::to_string(static_cast<int>(r.phase)) + " retry " +
                           std::to_string(service.retryDisposition(r).retryable) + " " + service.retryDisposition(r).reason + "\n";
               return text + "maintenance ran: " + std::to_string(maintenance.lastFinishedAt().has_value());
           }();
    // What the return settled is reported.
    std::shared_ptr<MigrationJob> settled;
    for (const auto& j : center->jobs())
        if (j->observedKey) settled = j;
    ASSERT_NE(settled, nullptr) << jobsText();
    ASSERT_TRUE(waitFor([&] {
        return card()->isVisible() && card()->values().result &&
               card()->values().result->find(settled->title()) != std::string::npos;
    })) << jobsText();
    EXPECT_TRUE(waitFor([&] { return statusOf(*view, view->parts().localPane, relocated) == app_status::linked; }, 60))
        << "reachable again";
    const std::string external = volume + "/Moorwick Library/Moorwick.noindex/" + sampleApp;
    if (AppMigrationService::localPortalKind(local)) {
        EXPECT_EQ(differences(original, treeOf(external)), "") << "finished: the drive holds it whole";
    } else {
        EXPECT_EQ(differences(original, treeOf(local)), "") << "undone: it is here as it was";
    }
}

// The folder watches this process holds on the volume at `path` (the
// kernel lists each watch with the device of its folder).
static int watchesOn(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    const unsigned long device = (static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev);
    int count = 0;
    for (const auto& fd : listedNames("/proc/self/fdinfo")) {
        std::ifstream info("/proc/self/fdinfo/" + fd);
        for (std::string line; std::getline(info, line);) {
            const auto at = line.find("sdev:");
            if (line.rfind("inotify", 0) == 0 && at != std::string::npos &&
                std::stoul(line.substr(at + 5), nullptr, 16) == device)
                ++count;
        }
    }
    return count;
}

TEST_F(MainWindowFlowsTest, ADriveBeingEjectedIsLetGoOfAndNoMonitorReopensItWhileTheWindowShows) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    prepareWorld();
    DiskEjectionController ejection;
    auto s = services();
    s.watchesFolders = true;
    s.storage.ejection = &ejection;
    ContentView view(s);
    int externalScans = 0;
    QObject::connect(&view, &ContentView::scanFinished, [&](int side) {
        if (side == static_cast<int>(AppListScanPipeline::Side::external)) ++externalScans;
    });
    view.resize(1100, 700);
    view.show();
    view.appear();
    ASSERT_TRUE(waitFor([&] { return !view.state().externalScanState.isScanning && externalScans > 0; }));
    ASSERT_GT(watchesOn(volume), 0) << "the window watches the drive's library";

    // The user ejects the drive: the window lets go of it at once.
    DiskEjectionController::State ejecting;
    ejecting.activeEjectionPaths = {DiskEjectionController::normalizedPath(volume)};
    ejection.publish(ejecting);
    EXPECT_EQ(watchesOn(volume), 0) << "no watch holds the drive that is being ejected";

    // Changes here and on the drive while it goes: nothing opens it again.
    const int scans = externalScans;
    ASSERT_EQ(shell("mkdir '" + apps + "/New Folder' '" + volume + "/Moorwick Library/New Folder'"), 0);
    ASSERT_TRUE(waitFor([&] { return view.watch().listWatch().isRescanPending(); }, 60)) << "the local change is heard";
    ASSERT_TRUE(waitFor([&] { return !view.watch().listWatch().isRescanPending(); }, 60));
    QApplication::processEvents();
    EXPECT_EQ(watchesOn(volume), 0) << "no monitor re-opened the drive";
    EXPECT_EQ(externalScans, scans) << "and nothing read it";

    // The ejection ended without taking the drive: it is watched and read again.
    ejection.publish({});
    EXPECT_GT(watchesOn(volume), 0);
    ASSERT_TRUE(waitFor([&] { return externalScans > scans; }));
}

TEST_F(MainWindowFlowsTest, TheAppStoreGuidanceFollowsTheStoresSettingUntilItInstallsOntoTheDrive) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    prepareWorld();
    ApplicationPreferences store(AppStoreExternalInstallPreference::domain);
    auto pointStoreAt = [&](std::optional<std::string> uuid, const std::string& name) {
        std::optional<plist::Value> value;
        if (uuid) value = plist::Value(plist::Dictionary{{"volumeID", plist::Value(*uuid)}, {"name", plist::Value(name)}});
        store.setValue(AppStoreExternalInstallPreference::key, value);
    };
    pointStoreAt(std::nullopt, "");
    std::vector<std::string> opened;
    workspace::setURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    AppStoreExternalInstallSettings settings(*defaults, AppStoreExternalInstallSettings::Probe::live(), true);
    auto s = services();
    s.appStoreInstall = &settings;
    ContentView view(s);
    int externalScans = 0;
    QObject::connect(&view, &ContentView::scanFinished, [&](int side) {
        if (side == static_cast<int>(AppListScanPipeline::Side::external)) ++externalScans;
    });
    view.resize(1100, 700);
    view.show();
    view.appear();
    auto sheet = [&] { return view.parts().guidanceSheet->sheetView(); };
    auto press = [&](const char* title) {
        const auto& request = sheet()->model().request();
        for (size_t i = 0; i < request.actions.size(); ++i)
            if (request.actions[i].title == localized(title)) return QTest::mouseClick(sheet()->actionButton(i), Qt::LeftButton);
        ADD_FAILURE() << "no action " << title;
    };

    // The store installs nowhere yet: the window asks at once, and its button leads to the store's settings.
    ASSERT_TRUE(waitFor([&] { return sheet() != nullptr; })) << "the guidance comes with the window";
    EXPECT_EQ(sheet()->model().request().title, localized("App Store 应用外部安装"));
    press("打开 App Store 设置");
    EXPECT_EQ(opened, std::vector<std::string>{AppStoreExternalInstallSection::settingsAddress});
    workspace::setURLOpener({});

    // Back in the window with the store on another disk: asked again, naming that disk.
    pointStoreAt(uuid_text::random(), "Old Disk");
    view.prompts().refreshGuidance();
    ASSERT_NE(sheet(), nullptr) << "the activation asks again";
    EXPECT_NE(sheet()->model().request().detail.value_or("").find("Old Disk"), std::string::npos);
    // "Done" while it is still wrong: the question stays.
    press("我已设置");
    ASSERT_TRUE(waitFor([&] { return sheet() != nullptr; }, 30)) << "still not on the drive: asked again";

    // The store now installs onto the drive: "done" closes it and the drive's list is read again.
    const auto uuid = volume_facts::volumeUUID(volume);
    ASSERT_TRUE(uuid.has_value());
    pointStoreAt(*uuid, diskName);
    ASSERT_TRUE(waitFor([&] { return !view.state().externalScanState.isScanning; }));
    const int scansBefore = externalScans;
    press("我已设置");
    ASSERT_TRUE(waitFor([&] { return externalScans > scansBefore; })) << "the external list is read again";
    EXPECT_EQ(sheet(), nullptr);
    view.prompts().refreshGuidance();
    EXPECT_EQ(sheet(), nullptr) << "nothing left to guide";

    // Not configured again, and "don't remind me": it stays away.
    pointStoreAt(std::nullopt, "");
    view.prompts().refreshGuidance();
    ASSERT_NE(sheet(), nullptr);
    sheet()->model().cancel();
    view.prompts().refreshGuidance();
    EXPECT_EQ(sheet(), nullptr) << "the user asked not to be reminded";
    EXPECT_EQ(defaults->boolean(AppStoreExternalInstallSettings::dismissedKey), std::optional<bool>(true));
}

TEST_F(MainWindowFlowsTest, TheReadMeFilesOfTheExternalFolderAreKeptCurrentWhenItIsRestoredOrChosen) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    prepareWorld();
    const std::string restored = volume + "/Moorwick Library/Moorwick.noindex/README.md";
    ::unlink(restored.c_str());
    const std::string chosen = volume + "/Other Library";
    ASSERT_EQ(shell("mkdir -p '" + chosen + "/Moorwick.noindex'"), 0);
    auto s = services();
    s.readmeUpkeep = [this](const std::string& folder) {
        ExternalDirectoryReadmeService::ensureReadmesForExistingDirectories(folder, *defaults);
    };
    ContentView view(s);
    view.show();
    view.appear();
    auto exists = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    EXPECT_TRUE(waitFor([&] { return exists(restored); }, 60)) << "the saved folder's read-me is put back";
    view.lists().chooseExternalFolder(chosen);
    EXPECT_TRUE(waitFor([&] { return exists(chosen + "/Moorwick.noindex/README.md"); }, 60))
        << "the chosen folder's read-me is written";
    EXPECT_EQ(shell("test \"$(ls -A '" + chosen + "')\" = Moorwick.noindex"), 0) << "and no folder is made for it";
}

// A benchmark, disabled: run it by hand inside a world (docs/benchmarks.md,
// scripts/bench-window-move). The large sample application moved out and back
// from the window's buttons, beside a move by hand of the same bundle between
// the same volumes (`cp -a` of a spare copy, `sync -f` of both file systems,
// `rm -rf` of the spare), with the time and bytes read by each stage of the
// moves and the longest time the event loop was kept from running.
// MOORWICK_MOVE_BENCH_QUICK=1 moves a small sample application instead;
// MOORWICK_MOVE_BENCH_ORDER=hand-first times each move by hand first.
TEST_F(MainWindowFlowsTest, DISABLED_BenchmarkMovingTheLargeSampleOutAndBack) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const char* quickSetting = std::getenv("MOORWICK_MOVE_BENCH_QUICK");
    const char* orderSetting = std::getenv("MOORWICK_MOVE_BENCH_ORDER");
    const bool quick = quickSetting && std::string(quickSetting) == "1";
    const bool handFirst = orderSetting && std::string(orderSetting) == "hand-first";
    prepareWorld("3G");
    const std::string name = quick ? "TextPad.app" : "Big Studio.app";
    if (!quick) worldHost({"populate", "--large"});
    const std::string local = apps + "/" + name;
    const std::string external = volume + "/Moorwick Library/Moorwick.noindex/" + name;
    ASSERT_EQ(shell("cp -a '/Applications/" + name + "' '" + apps + "/' && sync -f '" + apps + "'"), 0);
    int64_t size = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(local))
        if (item.is_regular_file() && !item.is_symlink()) size += static_cast<int64_t>(item.file_size());
    auto view = openWindow();
    wait = waitInLoop;

    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    // A 5 ms timer runs throughout a move: the longest gap between two of its
    // ticks is the longest time no input or painting could happen. Each tick
    // also books the time and the bytes read since the last one to the stage
    // the move's job shows.
    double longestStallMs = 0;
    double longestStallAt = 0;  // seconds from the click to the end of that stall
    QElapsedTimer sinceTick;
    QElapsedTimer sinceClick;
    QTimer ticker;
    ticker.setInterval(5);
    PhaseReads* phases = nullptr;
    // Before the move's own job is in the task center the time goes to the
    // click and its questions; once the job has ended, to the window's
    // catching up until it shows the application where it went.
    size_t jobsBeforeClick = 0;
    auto stage = [&] {
        const auto jobs = center->jobs();
        if (jobs.size() <= jobsBeforeClick) return std::string("click and questions");
        const auto& job = jobs.back();
        if (MigrationJob::isFinished(job->status())) return std::string("ended, until the list shows it");
        return transferPhaseName(job->progress->snapshot());
    };
    // Where the interface thread was in each stall of MOORWICK_STALL_REPORT_MS
    // (100 by default) or more is printed at the end: it is sampled once a
    // tick is MOORWICK_STALL_SAMPLE_MS (20) late.
    auto setting = [](const char* name, double fallback) {
        const char* value = std::getenv(name);
        return value && *value ? std::atof(value) : fallback;
    };
    StallSampler sampler(static_cast<int>(setting("MOORWICK_STALL_SAMPLE_MS", 20)));
    const int64_t samplerOrigin = StallSampler::now();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        sampler.tick();
        const double gap = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6;
        if (gap > longestStallMs) {
            longestStallMs = gap;
            longestStallAt = static_cast<double>(sinceClick.nsecsElapsed()) / 1e9;
        }
        sinceTick.restart();
        if (phases) phases->sample(stage());
    });
    auto watch = [&](PhaseReads& reads) {
        longestStallMs = 0;
        jobsBeforeClick = center->jobs().size();
        phases = &reads;
        reads.start();
        sinceTick.start();
        sinceClick.start();
        ticker.start();
        sampler.arm(true);
        std::printf("move timed from %.3f s\n", static_cast<double>(StallSampler::now() - samplerOrigin) / 1e9);
    };
    // A move by hand between the same volumes; its result is removed after.
    const std::string syncBoth = "sync -f '" + apps + "' '" + volume + "'";
    auto byHand = [&](const std::string& from, const std::string& spare, const std::string& to) {
        EXPECT_EQ(shell("cp -a '" + from + "' '" + spare + "' && " + syncBoth), 0);
        const auto start = Clock::now();
        EXPECT_EQ(shell("cp -a '" + spare + "' '" + to + "' && " + syncBoth + " && rm -rf '" + spare + "'"), 0);
        const double took = seconds(start);
        EXPECT_EQ(shell("rm -rf '" + to + "'"), 0);
        return took;
    };
    double handOut = 0, handBack = 0;

    PhaseReads outPhases, backPhases;
    if (handFirst) handOut = byHand(local, apps + "/spare-bench.app", volume + "/cp-bench.app");
    auto readsBefore = PhaseReads::processReads();
    watch(outPhases);
    auto start = Clock::now();
    startMoveOut(*view, name);
    ASSERT_TRUE(waitInLoop([&] {
        return jobsFinished() && statusOf(*view, view->parts().externalPane, name) == app_status::linked;
    }, 1800)) << jobsText();
    const double outSeconds = seconds(start);
    const double outStall = longestStallMs;
    const double outStallAt = longestStallAt;
    ticker.stop();
    sampler.arm(false);
    phases->sample(stage());
    const int64_t outRead = PhaseReads::processReads().readBytes - readsBefore.readBytes;
    ASSERT_TRUE(waitInLoop([&] {
        return !operations.isBusy() && !view->state().localScanState.isScanning &&
               !view->state().externalScanState.isScanning;
    }));
    if (!handFirst) handOut = byHand(external, apps + "/spare-bench.app", volume + "/cp-bench.app");
    if (handFirst) handBack = byHand(external, volume + "/spare-bench.app", apps + "/cp-bench.app");

    view->render();
    const auto* moved = entryNamed(view->parts().externalPane, name);
    ASSERT_NE(moved, nullptr);
    ASSERT_TRUE(view->parts().externalPane->clickRow(moved->id, false));
    view->render();
    readsBefore = PhaseReads::processReads();
    watch(backPhases);
    start = Clock::now();
    QTest::mouseClick(view->parts().externalPane->footerButton(0), Qt::LeftButton);
    answer(*view, goOn, [&] { return center->jobs().size() == 2; });
    ASSERT_TRUE(waitInLoop([&] {
        return jobsFinished() && statusOf(*view, view->parts().localPane, name) == app_status::local;
    }, 1800)) << jobsText();
    const double backSeconds = seconds(start);
    const double backStall = longestStallMs;
    const double backStallAt = longestStallAt;
    ticker.stop();
    sampler.arm(false);
    sampler.report(setting("MOORWICK_STALL_REPORT_MS", 100), samplerOrigin);
    phases->sample(stage());
    phases = nullptr;
    const int64_t backRead = PhaseReads::processReads().readBytes - readsBefore.readBytes;
    for (const auto& job : center->jobs()) EXPECT_EQ(job->status(), MigrationJob::Status::completed) << jobsText();
    if (!handFirst) handBack = byHand(local, volume + "/spare-bench.app", apps + "/cp-bench.app");

    std::printf("sample: %s, %.1f MiB of files, order: %s first\n", name.c_str(), static_cast<double>(size) / 1048576.0,
                handFirst ? "by hand" : "window");
    std::printf("| Direction | Stage | Time | Read (x size) | From storage | Processor |\n|---|---|---:|---:|---:|---:|\n");
    outPhases.print("out", size);
    backPhases.print("back", size);
    std::printf("| Direction | From the window | By hand | Ratio | Read | Longest event-loop stall (at) |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    std::printf("| out | %.2f s | %.2f s | %.2f | %.2fx | %.1f ms (%.2f s) |\n", outSeconds, handOut, outSeconds / handOut,
                static_cast<double>(outRead) / static_cast<double>(size), outStall, outStallAt);
    std::printf("| back | %.2f s | %.2f s | %.2f | %.2fx | %.1f ms (%.2f s) |\n", backSeconds, handBack,
                backSeconds / handBack, static_cast<double>(backRead) / static_cast<double>(size), backStall, backStallAt);
    std::printf("out-ratio=%.2f back-ratio=%.2f read-x=%.2f\n", outSeconds / handOut, backSeconds / handBack,
                static_cast<double>(std::max(outRead, backRead)) / static_cast<double>(size));
    EXPECT_LT(std::max(outStall, backStall), 100.0) << "the window stays responsive while a move runs";
}
