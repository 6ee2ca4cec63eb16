// Sample screens of WeChat's accounts on the data page, from a real run in
// the sandbox world: the world's sample Library (WeChat's container with the
// accounts that logged in) laid out through its bench, a drive plugged in,
// the account split switched on and one account's msg and business moved onto
// volumes of their own through the page's model, the real task center,
// journal and volume migrator, as the account's row and sheet start it. The
// pictures are the app-data pane listing the accounts after that move, the
// account sheet measuring another account, and the restore confirmation of
// the moved one.
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/data-browser/WeChatAccountMigrationSheet.hpp"
#include "ui/data-directories/AppDataPane.hpp"
#include "ui/data-directories/DataDirsScreen.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

namespace moorwick {
namespace {

// The account the run splits (it has both media members), and one it leaves
// at home for the sheet.
const char* const weChatShotSplitAccount = "wxid_k3m9p2x7q1ab_5c1d";
const char* const weChatShotLocalAccount = "wxid_r8t2v6n4w0cd_9e3f";

class WeChatAccountsRun {
public:
    WeChatAccountsRun() {
        auto bench = screen_bench::installed();
        if (!bench || !bench->attach || !bench->populateSample)
            throw std::runtime_error("the WeChat screens need the sandbox world's bench");
        bench->populateSample();
        home_ = user_paths::home();
        files_ = home_ + "/Library/Containers/" + PartialWeChatMigrationPolicy::defaultContainerIdentifier +
                 "/Data/Documents/xwechat_files";
        base_ = user_paths::temporary() + "/moorwick-screens-wechat-" + uuid_text::random();
        user_paths::createDirectories(base_ + "/mounts");
        drive_ = bench->attach("WeChat Drive", "512M");
        defaults_ = std::make_unique<UserDefaults>(base_ + "/defaults.plist");
        store_ = std::make_unique<ContainerMountStore>(base_ + "/container-mounts.plist");
        toolSizes_ = ToolDirectorySizeCacheStore::atPath(base_ + "/tool-sizes.json");
        appDataSizes_ = ToolDirectorySizeCacheStore::atPath(base_ + "/app-data-sizes.json");
        center_ = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(base_ + "/history.json"), &operations_,
            [lock = base_ + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr,
            defaults_.get());
        screen_bench::atEnd([this] { center_->waitForWorkers(); });

        weChat_.name = "WeChat.app";
        weChat_.path = "/Applications/WeChat.app";
        weChat_.bundlePath = weChat_.path;
        // On screen, as the page is when a person uses it: it scans only then.
        screen_ = std::make_unique<DataDirsScreen>(DataDirsScreen::Host{}, services(), true);
        DataDirsScreen& s = *screen_;
        s.setSelectedTab(DataDirsTab::appDirs);
        s.setExternalDrivePath(drive_);
        s.setLocalApps({weChat_});
        s.selectApp(weChat_);
        s.appear();
        s.setPartialWeChatMigrationEnabled(true);
        rescan();

        // The account's row, its sheet's choice and the drive's guidance, as a person answers them.
        s.actions().askMountMigrate(row(weChatShotSplitAccount));
        settle("the account's sheet", [&] { return s.state().weChatMigrationItem.has_value(); });
        s.confirmWeChatMigration(WeChatAccountMigrationService::Mode::split, std::nullopt);
        settle("the drive's guidance", [&] { return s.state().mountMigrationRequest.has_value(); });
        const WarningSheetRequest guidance = *s.state().mountMigrationRequest;
        s.state().mountMigrationRequest.reset();
        bool started = false;
        for (const auto& action : guidance.actions)
            if (action.style == WarningActionStyle::preferred) {
                action.handler();
                started = true;
                break;
            }
        if (!started) throw std::runtime_error("the drive's guidance offers no move: " + guidance.title);
        settle("the split", [&] {
            const auto jobs = center_->jobs();
            return !jobs.empty() && MigrationJob::isFinished(jobs.back()->status());
        });
        for (const auto& job : center_->jobs())
            if (job->status() != MigrationJob::Status::completed)
                throw std::runtime_error("the WeChat run's job did not complete: " + job->title() + ": " + job->message());
        rescan();
        if (row(weChatShotSplitAccount).status != DataDirStatus::mounted)
            throw std::runtime_error("the split account is not listed as moved onto its volumes");
    }

    DataDirsScreen& screen() { return *screen_; }
    UserDefaults* defaults() { return defaults_.get(); }
    ContainerMountStore* store() { return store_.get(); }
    const std::string& home() const { return home_; }

    // The accounts scanned again (their sizes and texts in the language of
    // the picture) and the application list measured.
    void rescan() {
        DataDirsScreen& s = *screen_;
        s.scans().scanLibraryDirs(weChat_, false, false, {});
        settle("the accounts' scan", [&] { return !s.state().isScanning; });
        s.scans().scanAppListSizes(false);
        settle("the list's sizes", [&] { return !s.state().isBatchSizingApps; });
        s.waitForWorkers();
    }
    DataDirItem row(const std::string& account) const {
        const std::string path = files_ + "/" + account;
        for (const auto& item : screen_->state().libraryItems)
            if (item.path == path) return item;
        throw std::runtime_error("the WeChat account " + account + " is not listed");
    }

private:
    DataDirsScreen::Services services() {
        DataDirsScreen::Services s;
        s.taskCenter = center_.get();
        s.operationState = &operations_;
        s.ejection = &ejection_;
        s.defaults = defaults_.get();
        s.toolSizeCache = toolSizes_.get();
        s.appDataSizeCache = appDataSizes_.get();
        s.volumeNotifications = &volumes_;
        s.store = store_.get();
        s.homeDirectory = home_;
        ContainerMountStore* journal = store_.get();
        const std::string home = home_, staging = base_ + "/mounts";
        s.makeMover = [journal, home] {
            DataDirMover::Configuration c;
            c.homeDir = home;
            c.store = journal;
            return std::make_unique<DataDirMover>(std::move(c));
        };
        s.migratorConfiguration = [journal, home, staging] {
            ContainerVolumeMigrator::Configuration c;
            c.store = journal;
            c.stagingMountRootPath = staging;
            c.homeDirectory = home;
            return c;
        };
        // WeChat is not running in the world; the renderer is no installed program.
        s.runningApplications = [] { return std::vector<workspace::RunningApplication>{}; };
        s.isInstalled = [] { return true; };
        s.preparation.bundlePath = [] { return std::optional<std::string>("/Applications/Moorwick.app"); };
        // Nobody writes in the world's accounts: the panel would let the move go on.
        s.presentWriters = [](const std::string&, std::vector<WriterProcess>, std::function<void(bool)> done) { done(true); };
        return s;
    }
    void settle(const char* what, const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (screen_->state().showError)
                throw std::runtime_error(std::string("the WeChat run failed at ") + what + ": " + screen_->state().errorMessage);
            if (timer.elapsed() > 180'000) {
                std::string jobs;
                for (const auto& job : center_->jobs()) jobs += "; " + job->title() + ": " + job->message();
                throw std::runtime_error(std::string("the WeChat run waited too long for ") + what + jobs);
            }
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    }

    std::string home_, files_, base_, drive_;
    AppItem weChat_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<ContainerMountStore> store_;
    std::unique_ptr<ToolDirectorySizeCacheStore> toolSizes_;
    std::unique_ptr<ToolDirectorySizeCacheStore> appDataSizes_;
    AppOperationState operations_{NotificationCenter::defaultCenter()};
    DiskEjectionController ejection_;
    NotificationCenter volumes_;
    std::unique_ptr<MigrationTaskCenter> center_;
    std::unique_ptr<DataDirsScreen> screen_;
};

WeChatAccountsRun& weChatAccountsRun() {
    static WeChatAccountsRun* run = new WeChatAccountsRun();  // lives as long as the process, as its jobs do
    return *run;
}

// The app-data pane over the run's page model: WeChat chosen, its accounts listed.
QWidget* weChatAccountsPage() {
    WeChatAccountsRun& run = weChatAccountsRun();
    run.rescan();
    auto* page = new QWidget();
    page->setObjectName("weChatAccountsPage");
    themed_style::apply(page, [](Appearance a) {
        return QStringLiteral("#weChatAccountsPage { background: %1; }").arg(cssColor(AppSurfaceColors::canvas().resolve(a)));
    });
    page->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(10, 2, 10, 10);
    auto* pane = new AppDataPane(run.screen(), run.defaults(), page);
    column->addWidget(pane);
    pane->refresh();
    page->resize(1000, 620);
    return page;
}

void settleWeChatAccountIcons(QWidget*) {
    AppIconLoader::shared().drain();
    QApplication::processEvents();
}

// The sheet of an account still at home, measured for real before it is shown.
QWidget* weChatAccountSplitSheet() {
    WeChatAccountsRun& run = weChatAccountsRun();
    const DataDirItem account = run.row(weChatShotLocalAccount);
    const std::string home = run.home();
    ContainerMountStore* store = run.store();
    auto measure = [home, store](const std::string& path, const std::string& container) {
        WeChatAccountMigrationService service;
        service.policy = PartialWeChatMigrationPolicy(home, container);
        service.store = store;
        return service.measure(path);
    };
    auto now = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    return new WeChatAccountMigrationSheet(account, run.screen().state().weChatContainerIdentifier, {}, {}, measure, now);
}

// The page's confirmation before the split account comes back.
QWidget* weChatAccountRestoreConfirmation() {
    WeChatAccountsRun& run = weChatAccountsRun();
    DataDirsScreen& screen = run.screen();
    screen.state().confirmRequest.reset();
    screen.actions().askMountRestore(run.row(weChatShotSplitAccount));
    if (!screen.state().confirmRequest) throw std::runtime_error("the page asked for no restore of the account");
    const WarningSheetRequest request = *screen.state().confirmRequest;
    screen.state().confirmRequest.reset();
    // Shown only: its buttons start nothing.
    WarningSheetRequest shown = request;
    for (auto& action : shown.actions) action.handler = [] {};
    return WarningSheet::makePanel(shown);
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(WeChatAccountScreens) {
    auto real = [&](const char* name, std::function<QWidget*()> build, std::function<void(QWidget*)> after = {},
                    bool upWhileSwitching = false) {
        ScreenEntry entry{name, std::move(build), true, std::move(after), upWhileSwitching};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    };
    real("data-wechat-accounts", weChatAccountsPage, settleWeChatAccountIcons, true);
    real("data-wechat-split-sheet", weChatAccountSplitSheet);
    real("data-wechat-restore-confirmation", weChatAccountRestoreConfirmation);
}
