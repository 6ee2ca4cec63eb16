// The library image from the main window, as a person uses it on a world
// whose external drive is a physical one: the image is made from the
// sidebar's menu and its sheet, an application is moved into it, the image
// goes away as the Finder ejects it, the application's stub brings it back
// and starts the application, the image is unmounted from the sidebar and
// mounted again, and at last the drive is ejected from the sidebar, paused
// until it is plugged in again.
#include "apps/model/AppStatus.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/ApplicationTransferMaintenance.hpp"
#include "tasks/EjectionBusyState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "tests/support/InstalledProgram.hpp"
#include "tests/support/ProcessActivity.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/ui/UiTest.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "platform/portable/PathEntry.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/MainSidebar.hpp"
#include "ui/sidebar/SidebarTargetSection.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <map>

#include <dirent.h>
#include <signal.h>

using namespace moorwick;
using namespace moorwick::test;
namespace recovery = moorwick::AppLibraryImageRecovery;
using Preparation = moorwick::library_image::PortalImageLaunchPreparation;

namespace {

// Polls the condition while running the Qt event loop, because work posted to the main thread
// arrives only when events are processed. The condition is tested before the deadline, so one that
// already holds returns true without processing anything. A timeout gives false and fails nothing
// by itself; the caller has to assert the result.
bool waitFor(const std::function<bool()>& condition, int seconds = 180) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QTest::qWait(10);
    }
    return true;
}

// Compares with the display name exactly and gives null when no row matches. The pointer refers to
// an entry of the pane's list, so the caller uses its id at once and doesn't keep it across a
// rebuild of the list.
const AppListEntry* entryNamed(AppListPane* pane, const std::string& displayName) {
    for (const auto& e : pane->model()->entries())
        if (e.app.displayName() == displayName) return &e;
    return nullptr;
}

// Clicks the menu's entry of that title; false when the menu has none enabled.
bool choose(QMenu* menu, const std::string& title) {
    // The menu is never popped up here, so the signal Qt sends before showing one is sent by hand.
    // Anything that fills or refreshes the entries on that signal has then run before they are
    // read.
    emit menu->aboutToShow();
    for (QAction* action : menu->actions())
        if (action->text().toStdString() == localized(title) && action->isEnabled()) {
            // Runs the entry's handler before returning. The loop ends right after it, so an
            // action that the handler has replaced is not touched again.
            action->trigger();
            return true;
        }
    return false;
}

// Each call sends the signal anew, so a caller that polls sees the entries for the current state.
// Unlike choose, it also lists disabled entries, which lets a test look for a line that only
// informs.
std::vector<std::string> menuTexts(QMenu* menu) {
    emit menu->aboutToShow();
    std::vector<std::string> out;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) out.push_back(action->text().toStdString());
    return out;
}

// The processes running an executable inside `bundle`.
std::vector<pid_t> processesIn(const std::string& bundle) {
    std::vector<pid_t> found;
    if (DIR* proc = ::opendir("/proc")) {
        while (auto* e = ::readdir(proc)) {
            char target[4096];
            const std::string link = std::string("/proc/") + e->d_name + "/exe";
            // readlink writes no terminating zero, so the string is built from the returned
            // length. Entries of /proc with no readable exe link give a value of zero or less and
            // are passed over.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            // The added slash keeps the match to whole folder names: "/Volumes/Flow Apps" matches
            // "/Volumes/Flow Apps/X.app/run" but not "/Volumes/Flow Apps 2/X.app/run".
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(bundle + "/", 0) == 0)
                found.push_back(std::atoi(e->d_name));
        }
        ::closedir(proc);
    }
    return found;
}

// Serves both as the bundle's file name and as the display name looked up in the list, so the
// ".app" ending has to stay.
const char* const sampleApp = "Sparkly Notes.app";

class MainWindowLibraryImage : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
        const std::string exe = currentExecutablePath();
        // Goes one folder up from the test's own: for an executable /b/tests/ui the result is
        // /b/tests/../Moorwick.app/Contents/Resources.
        const std::string resources = exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources";
        ::setenv("MOORWICK_RESOURCES_DIR", resources.c_str(), 1);
        drive = attachPhysicalWorldDisk(driveName, "512M");
        worldHost({"populate"});
        // The program's support folder, as its first start leaves it.
        ASSERT_EQ(shell("mkdir -p '" + user_paths::applicationSupport() + "'"), 0);
        // The window lists this copy in the temporary folder, not /Applications, so the move later
        // in the test replaces the copy and leaves the source bundle in place.
        ASSERT_EQ(shell("mkdir -p '" + apps + "' && cp -a '/Applications/" + sampleApp + "' '" + apps + "/'"), 0);
        // The program as the user installs it: the stubs name it as their helper.
        helper = installedProgram(MOORWICK_PROGRAM, user_paths::home() + "/Applications");
        installed = bundleOf(helper);
        // The portal writer reads this window's settings and journal, as the program's do.
        PortalImageLaunchMetadata::install([this](const std::string& target, const std::string& identifier,
                                                     const plist::Value& previous) {
            // The record and the links are read at each call, not when the callback is installed.
            // A stub written after the image was made therefore names that image, although none
            // was selected during SetUp.
            return Preparation::metadata(target, identifier, previous, recovery::loadRecord(defaults), store.recordsStrict(),
                                         store.managedLinks(), helper, user_paths::home());
        });
        ApplicationTransferMaintenance::install([this] { return AppMigrationService(relocationOptions()); }, &center);
    }
    void TearDown() override {
        // The callback captured this fixture and is held outside it, so it is replaced with an
        // empty one before the members it reads are destroyed.
        PortalImageLaunchMetadata::install({});
        OperationMaintenance::installStages({});
        center.waitForWorkers();
        // The window holds raw pointers to the image and ejection controllers, so it goes first,
        // once the task center's workers have ended. The image controller is still alive after
        // that and can finish its own operation.
        if (view) view.reset();
        if (images) images->waitForOperation();
        for (pid_t pid : processesIn(drive)) ::kill(pid, SIGKILL);
        for (pid_t pid : processesIn("/Volumes/Flow Apps")) ::kill(pid, SIGKILL);
        // The test ejects the drive and plugs it in again, and may stop between the two. The path
        // check keeps a drive that is already away from being detached once more.
        if (!drive.empty() && ::access(drive.c_str(), F_OK) == 0) detachWorldDisk(driveName);
        shell("rm -rf '" + installed + "'");
    }

    // Used by both the window and the maintenance stage, so a move and its later upkeep work on
    // the same transfer journal.
    AppMigrationService::Options relocationOptions() {
        AppMigrationService::Options o;
        o.transferStore = &journal;
        o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
        // Reports zero and changes nothing, so a move in this test leaves the Dock alone. The
        // retry below gets the same function.
        o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
        o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
        o.writerAdmissionCheck = [] {};
        return o;
    }

    // Builds the two controllers before the window, which receives only raw pointers to them. It
    // returns once the first scan has ended with at least one application, so callers can look for
    // rows straight away.
    std::unique_ptr<ContentView> openWindow() {
        AppLibraryImageController::Services is;
        is.operations = &operations;
        is.defaults = &defaults;
        is.service = worldService(runner);
        is.isInstalled = [] { return true; };
        is.lockFile = lockFile;
        is.store = &store;
        is.synchronizeAgent = [] {};
        images = std::make_unique<AppLibraryImageController>(std::move(is));

        DiskEjectionService::Configuration es;
        es.store = &store;
        es.imageService = worldService(runner);
        es.selectedImage = [this] { return recovery::selectedRecord(defaults); };
        DiskEjectionService service(std::move(es));
        // Set before the service is moved into its controller. It names the same lock file as the
        // image controller and the task center, so the three contend for one lock.
        service.makeLock = [this] { return std::make_unique<OperationLock>(lockFile, [] {}); };
        DiskEjectionController::Environment environment;
        environment.busy = ejectionBusyState(operations);
        environment.post = runOnMainThread;
        ejection = std::make_unique<DiskEjectionController>(std::move(service), std::move(environment));

        ContentViewServices s;
        s.taskCenter = &center;
        s.operationState = &operations;
        s.defaults = &defaults;
        s.listCache = &listCache;
        s.sizeCache = &sizeCache;
        s.runningApplications = [] { return AppRunningState::workspaceApplications(); };
        // Messages are collected, not shown, so nothing blocks the test and an empty list later
        // proves that no step complained.
        s.alert = [this](const std::string& title, const std::string& message) { alerts.push_back(title + ": " + message); };
        s.confirm = [](const std::string&, const std::string&, const std::string&) { return true; };
        // Read at the time of the call: empty, as if the person had cancelled, until the test
        // stores a folder just before choosing the menu entry.
        s.chooseFolder = [this](const std::string&) -> std::optional<std::string> { return chosenFolder; };
        s.relocationOptions = [this] { return relocationOptions(); };
        s.maintenance = &maintenance;
        s.localAppsPath = apps;
        s.storage.ejection = ejection.get();
        s.libraryImages = images.get();
        s.libraryImageOptions.chooseFolder = [this](QWidget*) -> std::optional<std::optional<std::string>> {
            return std::optional<std::string>(drive);
        };
        s.libraryImageOptions.alert = [this](QWidget*, const QString& title, const QString& message,
                                             std::function<void()> dismissed) {
            alerts.push_back(title.toStdString() + ": " + message.toStdString());
            // Called at once, as if the person had closed the alert, so that whatever waits for
            // the dismissal goes on.
            dismissed();
        };
        s.ejectionOptions.alert = s.libraryImageOptions.alert;
        auto window = std::make_unique<ContentView>(std::move(s));
        window->resize(1100, 700);
        window->show();
        window->appear();
        // EXPECT is needed because this function returns a value, and the ASSERT macros compile
        // only in functions returning void.
        EXPECT_TRUE(waitFor([&] { return !window->state().localScanState.isScanning && !window->state().localApps.empty(); }));
        window->render();
        return window;
    }

    SidebarTargetSection* section() const { return view->parts().sidebar->targetSection(); }
    // Answers each question of the move as a person who goes on would, until `done`.
    void answerQuestions(const std::function<bool()>& done) {
        // Maps a question's title to the beginning of the button to press. Both sides go through
        // localized() before they are compared, so the table works in whichever language the
        // window uses.
        const std::map<std::string, std::string> goOn{{"迁移目标无法保存部分应用信息", "仍要迁移"},
                                                      {"自更新应用迁移", "Unlocked Move"},
                                                      {"应用本体迁移需要确认", "无视风险迁移"}};
        WarningSheetHost* sheets = view->parts().questionSheet;
        // When a sheet is up and the goal is already reached, the goal wins and the sheet is left
        // alone. Running out of the 120 seconds also ends the loop without a failure, so the
        // caller checks the outcome itself.
        while (waitFor([&] { return done() || sheets->sheetView() != nullptr; }, 120) && !done()) {
            auto* sheetView = sheets->sheetView();
            const auto& request = sheetView->model().request();
            auto choice = goOn.begin();
            while (choice != goOn.end() && localized(choice->first) != request.title) ++choice;
            // A title missing from the table fails here instead of getting a guessed answer, so a
            // new question in the move has to be added to the table on purpose.
            ASSERT_NE(choice, goOn.end()) << "unexpected question " << request.title;
            bool pressed = false;
            for (size_t i = 0; i < request.actions.size() && !pressed; ++i)
                if (request.actions[i].title.rfind(localized(choice->second), 0) == 0) {
                    QTest::mouseClick(sheetView->actionButton(i), Qt::LeftButton);
                    pressed = true;
                }
            ASSERT_TRUE(pressed) << "no action " << choice->second << " in " << request.title;
        }
    }
    bool idle() {
        // All three have to be quiet in the same pass, since one controller can be at work while
        // the shared state is not busy.
        return waitFor([&] { return !operations.isBusy() && !images->isWorking() && !ejection->state().isWorking; });
    }
    bool appRunsFrom(const std::string& bundle) {
        for (const auto& running : AppRunningState::workspaceApplications())
            if (running.bundlePath && *running.bundlePath == bundle) return true;
        return false;
    }

    std::string driveName = "Image Flow Drive";
    // Comes before the paths and stores built from it: members are initialized in order of
    // declaration and destroyed in reverse, so the folder outlives every store that uses it.
    TempDir dir;
    std::string drive, installed, helper;
    std::string apps = dir / "Apps";
    std::string lockFile = dir / "operation.lock";
    UserDefaults defaults{dir / "defaults.plist"};
    AppListCacheStore listCache{dir / "lists"};
    AppSizeCacheStore sizeCache{dir / "sizes.json"};
    AppTransferStore journal{dir / "journal"};
    // The program's own journal, beside which the stub's helper reads the pauses (the world is the test's).
    ContainerMountStore& store = ContainerMountStore::shared();
    // Shared by the task center, the maintenance, the image controller and the ejection's busy
    // check, which is how each learns that another is at work. It has to be declared before the
    // members that take its address.
    AppOperationState operations;
    MigrationTaskCenter center{MigrationTaskHistoryStore(dir / "history.json"), &operations,
                               [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                               nullptr};
    OperationMaintenance maintenance{{}, &operations};
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    std::unique_ptr<AppLibraryImageController> images;
    std::unique_ptr<DiskEjectionController> ejection;
    // Declared after both controllers, so it is destroyed before them even when TearDown has not
    // reset it.
    std::unique_ptr<ContentView> view;
    std::optional<std::string> chosenFolder;
    std::vector<std::string> alerts;
};

}  // namespace

TEST_F(MainWindowLibraryImage, AnImageMadeInTheSidebarHoldsAMovedApplicationItsStubBringsBackAndTheDriveIsEjected) {
    view = openWindow();
    ASSERT_FALSE(view->state().externalDrivePath);

    // The image: from the heading's menu, its sheet filled in as a person would.
    auto* controls = section()->headerImageControls();
    ASSERT_TRUE(controls->isVisible());
    ASSERT_TRUE(choose(controls->menu(), "创建 APFS 映像"));
    ASSERT_TRUE(waitFor([&] { return controls->creationSheet() != nullptr; }, 10));
    auto* sheet = controls->creationSheet();
    EXPECT_FALSE(sheet->createButton()->isEnabled()) << "no location yet";
    QTest::mouseClick(sheet->chooseButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->model().directory(), drive);
    // Selecting everything first makes the typed text replace whatever the field was filled with,
    // and the volume's path below depends on exactly this name.
    sheet->nameField()->selectAll();
    QTest::keyClicks(sheet->nameField(), "Flow Apps");
    sheet->capacityField()->selectAll();
    QTest::keyClicks(sheet->capacityField(), "1");
    ASSERT_TRUE(sheet->createButton()->isEnabled());
    // What the window's start runs holds the operations for a while on a busy
    // machine, and an image is made only once nothing else runs.
    ASSERT_TRUE(idle()) << "the window's start never settled";
    QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return view->state().externalDrivePath == std::string("/Volumes/Flow Apps"); }))
        << (alerts.empty() ? "" : alerts.front()) << "\nthe world meanwhile:\n" << processActivity();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(alerts.empty()) << alerts.front();
    view->render();
    EXPECT_EQ(section()->titleLabel()->property("fullText").toString().toStdString(), "Flow Apps");
    // One control serves both kinds of target: it offers to unmount while the target is an image,
    // and to eject the drive once the target is a folder on it.
    EXPECT_EQ(section()->ejectControls()->accessibleName().toStdString(), localized("卸载映像"));
    const LibraryImageRecord record = *images->record();

    // An application moves into it; its stub names the image and this program.
    const std::string external = "/Volumes/Flow Apps/Moorwick.noindex/" + std::string(sampleApp);
    // The stub takes the application's old place, while the real bundle lies at the external path.
    // Opening the old path therefore goes through the stub.
    const std::string stub = apps + "/" + sampleApp;
    const auto* row = entryNamed(view->parts().localPane, sampleApp);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(view->parts().localPane->clickRow(row->id, false));
    view->render();
    QTest::mouseClick(view->parts().localPane->footerButton(0), Qt::LeftButton);
    // Questions come before the job exists, so answering stops as soon as one is queued. The wait
    // below then follows the job to its end.
    answerQuestions([&] { return !center.jobs().empty(); });
    ASSERT_TRUE(waitFor([&] {
        for (const auto& job : center.jobs())
            if (!MigrationJob::isFinished(job->status())) return false;
        return true;
    }));
    // Finished covers more than success, so the status is checked separately and the job's message
    // explains a failure.
    ASSERT_EQ(center.jobs().front()->status(), MigrationJob::Status::completed) << center.jobs().front()->message();
    ASSERT_TRUE(path_entry::isFolder(external));
    const auto info = plist::Value::parse(readFile(stub + "/Contents/Info.plist"));
    EXPECT_EQ(info.string(Preparation::helperPathKey), helper);
    const auto named = Preparation::storedRecord(info);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->imagePath, record.imagePath);

    // The Finder ejects the image's volume; the stub brings it back and starts the application.
    ASSERT_EQ(shell("osascript -e 'tell application id \"com.apple.finder\" to eject (POSIX file \"/Volumes/Flow Apps\" as alias)'"), 0);
    // With the path gone before the stub is opened, an application running from it afterwards
    // proves that the image was mounted again.
    ASSERT_FALSE(path_entry::exists(external));
    ASSERT_EQ(shell("open '" + stub + "'"), 0);
    ASSERT_TRUE(waitFor([&] { return appRunsFrom(external); }, 90)) << "the application started from its image";
    // A process running from the volume would keep it busy and hinder the unmount that follows.
    for (pid_t pid : processesIn(external)) ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !appRunsFrom(external); }, 60));

    // Unmounted from the sidebar: paused, and the stub leaves it alone until it is mounted again.
    ASSERT_TRUE(choose(section()->ejectControls()->menu(), "卸载映像"));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(path_entry::exists(external));
    ASSERT_TRUE(waitFor([&] { return ejection->state().imagePauses.size() == 1; }, 30));
    EXPECT_EQ(section()->ejectControls()->accessibleName().toStdString(), localized("卸载映像"));
    ProcessCommandRunner role;
    // Started directly with the role switch, because the exit status tells the refusal, which
    // opening the stub would not pass on.
    EXPECT_EQ(role.run(helper, {Preparation::roleSwitch, stub}, 120).status, 1) << "a paused image is not brought back";
    ASSERT_TRUE(choose(section()->targetImageControls()->menu(), "重新挂载映像"));
    ASSERT_TRUE(waitFor([&] { return path_entry::isFolder(external); }, 60)) << (alerts.empty() ? "" : alerts.front());
    ASSERT_TRUE(idle());
    // The image controller did the mounting, so the ejection controller is asked to look again
    // before its pauses are checked.
    ejection->refresh();
    ASSERT_TRUE(waitFor([&] { return ejection->state().imagePauses.empty(); }, 30)) << "mounted again, its pause ends";

    // The drive itself: a folder on it as the target, then ejected from the sidebar.
    ASSERT_EQ(shell("mkdir -p '" + drive + "/Library'"), 0);
    chosenFolder = drive + "/Library";
    ASSERT_TRUE(choose(section()->targetImageControls()->menu(), "更换位置"));
    ASSERT_TRUE(waitFor([&] { return view->state().externalDrivePath == chosenFolder; }, 10));
    EXPECT_EQ(section()->ejectControls()->accessibleName().toStdString(), localized("弹出外置硬盘"));
    ASSERT_TRUE(choose(section()->ejectControls()->menu(), "弹出外置硬盘"));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(alerts.empty()) << alerts.front();
    EXPECT_FALSE(path_entry::exists(drive + "/Library")) << "the Finder ejected the drive";
    ASSERT_EQ(ejection->state().pauses.size(), 1u);
    ASSERT_TRUE(waitFor([&] {
        // The texts are read again on each pass, since the menu changes only after the drive's
        // absence has been noticed.
        const auto texts = menuTexts(section()->ejectControls()->menu());
        return std::find(texts.begin(), texts.end(), localized("磁盘已离线，请重新插入设备。")) != texts.end();
    }, 30)) << "the paused drive is shown away";

    // Plugged in again: a new connection, and the pause ends.
    attachPhysicalWorldDisk(driveName, "");
    // No refresh is requested here: the window has to notice the new connection by itself. The
    // next check reads the stored pauses, so the end of the pause is on disk as well as in the
    // controller's state.
    ASSERT_TRUE(waitFor([&] { return ejection->state().pauses.empty(); }, 60));
    EXPECT_TRUE(DiskEjectionPauseStore::besideJournal(store.filePath()).snapshot().pauses.empty());
}
