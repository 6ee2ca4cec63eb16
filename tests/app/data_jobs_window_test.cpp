// The data page's volume jobs outlive the window content that asked for
// them. The task center keeps a job queued or running after its screen is
// gone; a language switch makes the window's content afresh and a closed
// window takes its content with it. Each kind of volume job (the move onto
// a volume, unmount, mount, the restore, and a WeChat account split by
// member and restored) waits behind another job on the volume layout, or
// runs beside it, while the screen that asked for it is deleted; the job is
// let go: it runs with what it took when it was submitted, finishes, and
// leaves the folder as it should be.
#include "app/BrackwellApp.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirStatus.hpp"
#include "tasks/MigrationResources.hpp"
#include "tests/ui/DataDirsWindowFixture.hpp"
#include "ui/data-browser/WeChatAccountMigrationSheet.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// How the screen that asked for a job goes away while the job waits.
enum class Ending { languageSwitch, windowClosed };

const std::string weChatFiles = worldHome + "/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";
const std::string splitAccount = weChatFiles + "/wxid_k3m9p2x7q1ab_5c1d";

// Every file below the folder (its path from there) with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.symlink_status().type() == std::filesystem::file_type::regular &&
            entry.path().filename().string().front() != '.')
            files[std::filesystem::relative(entry.path(), folder).string()] = readFile(entry.path().string());
    return files;
}

bool isMountPoint(const std::string& path) {
    struct stat self{}, parent{};
    return ::stat(path.c_str(), &self) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
}

class DataJobsOutliveTheirScreen : public DataDirsWindowFixture, public ::testing::WithParamInterface<Ending> {
protected:
    void TearDown() override {
        if (IsSkipped()) return;
        release();
        window = nullptr;  // the main window's own
        main.reset();
        DataDirsWindowFixture::TearDown();
    }

    // The main window on the data page, its content made of the test's services, the folder chosen and the application clicked.
    void openMainWindow() {
        page = nullptr;
        main = std::make_unique<MainWindow>([this] {
            ContentViewServices s;
            s.taskCenter = center.get();
            s.operationState = &operations;
            s.defaults = defaults.get();
            s.listCache = listCache.get();
            s.sizeCache = sizeCache.get();
            s.runningApplications = [] { return AppRunningState::workspaceApplications(); };
            s.storage.ejection = &ejection;
            s.alert = [](const std::string&, const std::string&) {};
            s.confirm = [](const std::string&, const std::string&, const std::string&) { return false; };
            s.pages[MainTab::dataDirs] = [this](ContentView& w, QWidget* parent) -> QWidget* {
                page = new DataDirsPage(w, services(), {}, parent);
                return page;
            };
            return new ContentView(s);
        });
        main->resize(1280, 800);
        main->show();
        main->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
        showDataPage();
    }
    // The window's (new) content on the data page of the application.
    void showDataPage() {
        window = main->content();
        ASSERT_TRUE(window);
        ASSERT_TRUE(waitUntil([&] { return !window->state().localScanState.isScanning && !window->state().localApps.empty(); },
                              longWait));
        window->selectDataDirsTab(DataDirsTab::appDirs);
        ASSERT_TRUE(page);
        window->lists().chooseExternalFolder(drive);
        clickApp(app);
    }

    // Another job on the volume layout, running until released: a volume job submitted meanwhile waits in the queue.
    void hold() {
        released = std::make_shared<std::atomic<bool>>(false);
        const MigrationResources resources({dir / "held"}, {"apfs-layout"});
        center->submit("held", MigrationCategory::appData, resources, false, std::nullopt, {},
                       [flag = released](DataTransferProgress&) -> std::optional<std::string> {
                           const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
                           while (!*flag && std::chrono::steady_clock::now() < until)
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                           return std::nullopt;
                       });
    }
    void release() {
        if (released) *released = true;
    }

    // Starts a job whose title holds `subject` with `start` behind the held one, ends its screen as the
    // case says while it is queued, lets it run and returns it once finished.
    std::shared_ptr<MigrationJob> runWithoutItsScreen(const std::string& subject, const std::function<void()>& start) {
        // The center lists its jobs in an order of its own: the new one is the one not there before.
        std::set<const MigrationJob*> before;
        for (const auto& known : center->jobs()) before.insert(known.get());
        hold();
        start();
        if (HasFatalFailure()) return nullptr;
        std::shared_ptr<MigrationJob> job;
        EXPECT_TRUE(waitUntil([&] {
            for (const auto& candidate : center->jobs())
                if (!before.count(candidate.get()) && candidate->title() != "held" &&
                    candidate->title().find(subject) != std::string::npos)
                    job = candidate;
            return job != nullptr;
        }, longWait)) << "the job on " << subject << " is submitted";
        if (!job) return nullptr;
        // Queued behind the held job, or already running where the center lets it run beside it:
        // either way its body is still to come when the screen goes.
        EXPECT_FALSE(MigrationJob::isFinished(job->status())) << "the job is not done when its screen goes";
        if (GetParam() == Ending::languageSwitch) {
            page = nullptr;
            main->setLanguage("en");
            QApplication::processEvents();
            main->setLanguage("zh-Hans");
            QApplication::processEvents();
        } else {
            page = nullptr;
            window = nullptr;
            main.reset();
        }
        release();
        EXPECT_TRUE(waitUntil([&] { return MigrationJob::isFinished(job->status()); }, longWait))
            << "the job finishes without its screen";
        if (main) showDataPage();
        else openMainWindow();
        return job;
    }

    std::unique_ptr<MainWindow> main;
    std::shared_ptr<std::atomic<bool>> released;
    std::string drive;
    AppItem app;
};

}  // namespace

// The move onto a volume, unmounting, mounting and the restore, each run
// after the screen that asked for it is gone.
TEST_P(DataJobsOutliveTheirScreen, VolumeMoveUnmountMountAndRestore) {
    app = makeApp("Inkpot", "com.example.inkpot");
    drive = attachWorldDisk("Outlive", "1G");
    const std::string folder = worldHome + "/Library/Application Support/Inkpot";
    const std::string notes = readFile(folder + "/notes.txt");
    openMainWindow();
    if (HasFatalFailure()) return;

    auto moved = runWithoutItsScreen("Inkpot", [&] {
        auto* buttons = buttonsOf(folder, DataDirStatus::local);
        ASSERT_TRUE(buttons);
        QAbstractButton* mount = buttonNamed(buttons, "挂载迁移");
        ASSERT_TRUE(mount);
        QTest::mouseClick(mount, Qt::LeftButton);
        answer("迁移数据");
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->status(), MigrationJob::Status::completed) << moved->message();
    const auto record = store->record(folder);
    ASSERT_TRUE(record) << "the move is journaled";
    EXPECT_TRUE(isMountPoint(folder)) << "the folder is on its volume";
    EXPECT_EQ(readFile(folder + "/notes.txt"), notes);

    auto unmounted = runWithoutItsScreen("Inkpot", [&] {
        auto* buttons = buttonsOf(folder, DataDirStatus::mounted);
        ASSERT_TRUE(buttons);
        QTest::mouseClick(buttonNamed(buttons, "卸载"), Qt::LeftButton);
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(unmounted);
    ASSERT_EQ(unmounted->status(), MigrationJob::Status::completed) << unmounted->message();
    EXPECT_FALSE(isMountPoint(folder)) << "the volume is unmounted";
    ASSERT_TRUE(store->record(folder)) << "an unmounted volume keeps its record";
    EXPECT_TRUE(store->isManuallyUnmounted(*store->record(folder)));

    auto mounted = runWithoutItsScreen("Inkpot", [&] {
        model().scans().reloadCurrentTab(false, false);
        auto* buttons =
            buttonsOf(folder, std::vector<std::string>{DataDirStatus::autoMountPaused, DataDirStatus::awaitingMount});
        ASSERT_TRUE(buttons) << "the volume waits to be mounted";
        QAbstractButton* mount = buttonNamed(buttons, "挂载");
        ASSERT_TRUE(mount);
        QTest::mouseClick(mount, Qt::LeftButton);
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mounted);
    ASSERT_EQ(mounted->status(), MigrationJob::Status::completed) << mounted->message();
    EXPECT_TRUE(isMountPoint(folder)) << "the volume is mounted again";
    ASSERT_TRUE(store->record(folder));
    EXPECT_FALSE(store->isManuallyUnmounted(*store->record(folder))) << "mounting clears the manual unmount";
    EXPECT_EQ(readFile(folder + "/notes.txt"), notes);

    auto restored = runWithoutItsScreen("Inkpot", [&] {
        auto* buttons = buttonsOf(folder, DataDirStatus::mounted);
        ASSERT_TRUE(buttons);
        QTest::mouseClick(buttonNamed(buttons, "还原"), Qt::LeftButton);
        answer("继续");
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->status(), MigrationJob::Status::completed) << restored->message();
    EXPECT_FALSE(store->record(folder)) << "the restore ends the record";
    EXPECT_FALSE(isMountPoint(folder));
    EXPECT_EQ(readFile(folder + "/notes.txt"), notes) << "the data is back at home";
    EXPECT_EQ(readFile(folder + "/sub/deep.bin"), std::string(8192, 'd'));
}

// A WeChat account's members moved onto volumes of their own, and brought
// back, each run after the screen that asked for it is gone.
TEST_P(DataJobsOutliveTheirScreen, WeChatAccountSplitAndRestore) {
    if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
    worldHost({"populate"});
    app.name = "WeChat.app";
    app.path = "/Applications/WeChat.app";
    app.bundlePath = app.path;
    drive = attachWorldDisk("Outlive WeChat", "512M");
    const auto members = std::map<std::string, std::map<std::string, std::string>>{
        {"/msg", filesBelow(splitAccount + "/msg")}, {"/business", filesBelow(splitAccount + "/business")}};
    ASSERT_FALSE(members.at("/msg").empty()) << "the sample account has messages";
    openMainWindow();
    if (HasFatalFailure()) return;
    QCheckBox* split = pane().findChild<QCheckBox*>("weChatSplit");
    ASSERT_TRUE(split);
    ASSERT_TRUE(waitUntil([&] { return !model().state().isScanning && split->isVisible(); }, longWait));
    if (!split->isChecked()) QTest::mouseClick(split, Qt::LeftButton);
    ASSERT_TRUE(model().partialWeChatMigrationEnabled());

    auto moved = runWithoutItsScreen("微信账号数据", [&] {
        auto* buttons = buttonsOf(splitAccount, DataDirStatus::local);
        ASSERT_TRUE(buttons);
        QTest::mouseClick(buttonNamed(buttons, "迁移"), Qt::LeftButton);
        WeChatAccountMigrationSheet* sheet = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            QDialog* shown = page->view()->presentedSheet();
            sheet = shown ? shown->findChild<WeChatAccountMigrationSheet*>() : nullptr;
            return sheet != nullptr;
        })) << "the account's sheet";
        ASSERT_TRUE(waitUntil([&] { return sheet->startButton()->isEnabled(); }, longWait)) << "the account is measured";
        QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
        answerIn("迁移「" + model().state().selectedApp->displayName() + "」的数据", "迁移数据");
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->status(), MigrationJob::Status::completed) << moved->message();
    for (const char* member : {"/msg", "/business"}) {
        EXPECT_TRUE(store->record(splitAccount + member)) << member << " is journaled";
        EXPECT_TRUE(isMountPoint(splitAccount + member)) << member << " is on a volume of its own";
        EXPECT_EQ(filesBelow(splitAccount + member), members.at(member)) << member << " reads as before";
    }
    EXPECT_FALSE(isMountPoint(splitAccount + "/db_storage")) << "the rest of the account stays home";

    auto restored = runWithoutItsScreen("微信账号数据", [&] {
        auto* buttons = buttonsOf(splitAccount, DataDirStatus::mounted);
        ASSERT_TRUE(buttons);
        QTest::mouseClick(buttonNamed(buttons, "还原"), Qt::LeftButton);
        answerIn("还原微信账号数据", "还原");
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->status(), MigrationJob::Status::completed) << restored->message();
    for (const char* member : {"/msg", "/business"}) {
        EXPECT_FALSE(store->record(splitAccount + member)) << member;
        EXPECT_FALSE(isMountPoint(splitAccount + member)) << member;
        EXPECT_EQ(filesBelow(splitAccount + member), members.at(member)) << member << " is back whole";
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, DataJobsOutliveTheirScreen,
                         ::testing::Values(Ending::languageSwitch, Ending::windowClosed),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return std::string(info.param == Ending::languageSwitch ? "languageSwitch"
                                                                                     : "windowClosed");
                         });
