// Sample screens of the data page: the app-data tab listing a folder moved by
// link, one on a data volume of its own, one waiting to be linked back and
// local ones; the same tab with nothing chosen, while scanning, lacking
// permission and unable to read; the tool tab listed and empty; the sheet of
// retained copies; the WeChat account sheet; the progress card of a running
// move; and the dialogs the page's own logic asks for (a move's confirmation,
// the volume guidance, a restore, a volume waiting for its password, a
// failed volume job). The screen model stays hidden throughout, so it starts no
// scan of its own: what it shows is the state given here.
#include "core/jobs/DataTransferProgress.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/data-browser/DataDirProgressContent.hpp"
#include "ui/data-browser/WeChatAccountMigrationSheet.hpp"
#include "ui/data-directories/AppDataPane.hpp"
#include "ui/data-directories/CleanupResolutionSheet.hpp"
#include "ui/data-directories/DataDirsScreen.hpp"
#include "ui/data-directories/ToolDirsPane.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"

#include <QApplication>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

namespace moorwick {
namespace {

const std::string dataSampleHome = "/Users/tester";
const std::string dataSampleLibrary = "/Volumes/Moorwick External/Moorwick Library";

// The page's model with settings in memory only; it lives as long as its
// holder and goes after the panes drawn over it.
class DataSamplePage : public QWidget {
public:
    DataSamplePage() : defaults_("/nonexistent/moorwick-data-screens.plist") {
        defaults_.keepInMemoryOnly();
        setObjectName("sampleDataPage");
        DataDirsScreen::Services services;
        services.defaults = &defaults_;
        services.homeDirectory = dataSampleHome;
        DataDirsScreen::Host host;
        // The signature actions are the main window's; here they only need to exist.
        host.onRepairSignature = [](const AppItem&) {};
        host.onRestoreSignature = [](const AppItem&) {};
        host.onResignApp = [](const AppItem&) {};
        screen_ = std::make_unique<DataDirsScreen>(std::move(host), std::move(services), false);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(10, 2, 10, 10);
        themed_style::apply(this, [](Appearance a) {
            return QStringLiteral("#sampleDataPage { background: %1; }")
                .arg(cssColor(AppSurfaceColors::canvas().resolve(a)));
        });
        setAttribute(Qt::WA_StyledBackground);
    }
    ~DataSamplePage() override {
        // The panes hold the screen by reference.
        qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
        screen_.reset();
    }
    DataDirsScreen& screen() { return *screen_; }
    DataDirsState& state() { return screen_->state(); }
    UserDefaults& defaults() { return defaults_; }
    void put(QWidget* pane) { layout()->addWidget(pane); }

private:
    UserDefaults defaults_;
    std::unique_ptr<DataDirsScreen> screen_;
};

std::string dataSampleSize(int64_t bytes) { return LocalizedByteCountFormatter::string(bytes); }

DataDirItem dataSampleFolder(const std::string& relative, DataDirType type, DataDirPriority priority, const char* description,
                   const std::string& status, int64_t bytes) {
    DataDirItem item;
    item.path = dataSampleHome + "/" + relative;
    item.name = item.path.substr(item.path.find_last_of('/') + 1);
    item.type = type;
    item.priority = priority;
    item.description = localized(description);
    item.status = status;
    item.isMigratable = true;
    item.sizeBytes = bytes;
    item.size = dataSampleSize(bytes);
    return item;
}

AppItem dataSampleApp(const std::string& name, const std::string& identifier) {
    AppItem app;
    app.name = name + ".app";
    app.path = "/Applications/" + name + ".app";
    // The icons come from sample bundles the renderer makes.
    app.bundleURL = ScreenCatalog::shared().sampleApplication(name + ".app", identifier, app.path);
    app.bundleIsLocked = false;
    return app;
}

// The application list and the folders of the chosen one, as a scan leaves them.
void fillDataSampleApps(DataDirsState& s) {
    const AppItem inkwell = dataSampleApp("Inkwell", "com.example.inkwell");
    const AppItem quest = dataSampleApp("Pocket Quest", "com.example.pocketquest");
    const AppItem notes = dataSampleApp("Sparkly Notes", "com.example.sparklynotes");
    const AppItem pad = dataSampleApp("TextPad", "com.example.textpad");
    s.localApps = {inkwell, quest, notes, pad};
    s.appDataSizeSummaries[inkwell.id()] = {640'000'000, 4'800'000'000, true, false, false};
    s.appDataSizeSummaries[quest.id()] = {2'300'000'000, 0, false, false, false};
    s.appDataSizeSummaries[notes.id()] = {185'000'000, 0, false, false, false};
    s.appDataSizeSummaries[pad.id()] = {12'400'000, 0, false, false, false};
    s.migratedAppDataIDs = {inkwell.id()};
    s.selectedApp = inkwell;
    s.externalDriveURL = dataSampleLibrary;

    using T = DataDirType;
    using P = DataDirPriority;
    auto support = dataSampleFolder("Library/Application Support/Inkwell", T::applicationSupport, P::critical, "应用核心数据（设置、数据库等）",
                          DataDirStatus::linked, 1'250'000'000);
    support.linkedDestination = dataSampleLibrary + "/Data/Application Support/Inkwell";
    support.hasManagedLinkRecord = true;
    auto container = dataSampleFolder("Library/Containers/com.example.inkwell", T::containers, P::critical, "沙盒容器数据（App Store 应用）",
                            DataDirStatus::mounted, 3'550'000'000);
    container.requiresMountMigration = true;
    container.hasMountTransferRecord = true;
    auto group = dataSampleFolder("Library/Group Containers/group.com.example.inkwell", T::groupContainers, P::recommended,
                        "应用组共享数据", DataDirStatus::awaitingReconnect, 96'000'000);
    group.linkedDestination = dataSampleLibrary + "/Data/Group Containers/group.com.example.inkwell";
    auto caches = dataSampleFolder("Library/Caches/com.example.inkwell", T::caches, P::optional, "应用缓存（可重建）",
                         DataDirStatus::local, 512'000'000);
    auto logs = dataSampleFolder("Library/Logs/Inkwell", T::logs, P::optional, "应用日志与诊断数据", DataDirStatus::local, 31'000'000);
    s.libraryItems = {support, container, group, caches, logs};
    s.appDataSizeSummaries[inkwell.id()].localBytes = caches.sizeBytes + logs.sizeBytes + group.sizeBytes;
}

QWidget* dataSampleAppPage(const std::function<void(DataDirsState&)>& change = {}) {
    auto* page = new DataSamplePage();
    auto& s = page->state();
    s.selectedTab = DataDirsTab::appDirs;
    s.hasOpenedAppDirs = true;
    fillDataSampleApps(s);
    if (change) change(s);
    auto* pane = new AppDataPane(page->screen(), &page->defaults(), page);
    page->put(pane);
    pane->refresh();
    page->resize(1000, 620);
    return page;
}

QWidget* dataSampleToolPage(bool empty, bool scanning = false) {
    auto* page = new DataSamplePage();
    auto& s = page->state();
    s.selectedTab = DataDirsTab::toolDirs;
    s.hasOpenedToolDirs = true;
    s.externalDriveURL = dataSampleLibrary;
    s.isScanning = scanning;
    if (!empty) {
        using P = DataDirPriority;
        auto npm = dataSampleFolder(".npm", DataDirType::dotFolder, P::recommended, "Node.js 包管理器本地缓存", DataDirStatus::local, 1'820'000'000);
        npm.name = localized("npm 缓存");
        auto cargo = dataSampleFolder(".cargo/registry", DataDirType::dotFolder, P::recommended, "Cargo 依赖包索引与源码缓存",
                            DataDirStatus::linked, 2'640'000'000);
        cargo.name = localized("Rust Cargo 缓存");
        cargo.linkedDestination = dataSampleLibrary + "/Data/Home/.cargo/registry";
        cargo.hasManagedLinkRecord = true;
        auto gradle = dataSampleFolder(".gradle", DataDirType::dotFolder, P::recommended, "Gradle 依赖与构建缓存", DataDirStatus::local,
                             780'000'000);
        gradle.name = localized("Gradle 缓存");
        auto docker = dataSampleFolder(".docker", DataDirType::dotFolder, P::optional, "Docker 命令行配置与插件",
                             DataDirStatus::existingSymlink, 0);
        docker.name = localized("Docker CLI 配置");
        docker.linkedDestination = "/Volumes/Scratch/docker";
        docker.size = dataSampleSize(0);
        s.dotFolderItems = {npm, cargo, gradle, docker};
        s.selectedItemID = npm.id();
    }
    auto* pane = new ToolDirsPane(page->screen(), page);
    page->put(pane);
    pane->refresh();
    page->resize(900, 520);
    return page;
}

DataTransferRecord dataSampleRetainedCopy(const std::string& id, const std::string& app, const std::string& relative,
                                std::optional<DataTransferRecord::CleanupDisposition> disposition) {
    DataTransferRecord r;
    r.operationID = id;
    r.appName = app;
    r.originalPath = dataSampleHome + "/" + relative;
    r.activePath = r.originalPath;
    r.destinationPath = dataSampleLibrary + "/Data/" + relative.substr(relative.find('/') + 1);
    r.backupPath = dataSampleLibrary + "/.moorwick-retained/" + relative.substr(relative.find_last_of('/') + 1);
    r.phase = DataTransferRecord::Phase::awaitingUserVerification;
    r.cleanupDisposition = disposition;
    return r;
}

QWidget* dataSampleCleanupSheet() {
    CleanupResolutionModel::Inputs in;
    in.title = localized("全部待处理项");
    in.transfers = {dataSampleRetainedCopy("6F1C2B3A-0000-4000-8000-000000000001", "Inkwell",
                                 "Library/Application Support/Inkwell", std::nullopt),
                    dataSampleRetainedCopy("6F1C2B3A-0000-4000-8000-000000000002", "Pocket Quest",
                                 "Library/Containers/com.example.pocketquest", DataTransferRecord::CleanupDisposition::keep)};
    for (const auto& t : in.transfers) in.currentDataPaths[t.operationID] = t.originalPath;
    in.onRetryAll = [] {};
    in.onRetry = [](const std::string&) {};
    CleanupResolutionModel::Services services;
    // Nothing here asks the journal or the file browser.
    services.requiresAdministrator = [](const DataTransferRecord&) { return false; };
    auto* sheet = new CleanupResolutionSheet(CleanupResolutionModel::make(std::move(in), std::move(services)), [] {});
    sheet->resize(620, 560);
    return sheet;
}

QWidget* dataSampleWeChatSheet() {
    DataDirItem account;
    account.path = dataSampleHome + "/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_sample";
    account.name = "wxid_sample";
    account.type = DataDirType::containers;
    account.requiresMountMigration = true;
    auto measured = [](const std::string&, const std::string&) {
        WeChatAccountMigrationModel::Sizing s;
        s.total.bytes = 18'400'000'000;
        s.media.bytes = 15'900'000'000;
        s.filesAndVideos.bytes = 9'700'000'000;
        s.filesAndVideosCount = 2;
        return s;
    };
    // Measured at once, so the picture shows the sizes rather than the wait.
    auto now = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    return new WeChatAccountMigrationSheet(account, weChatBundleIdentifier, {}, {}, measured, now);
}

// The card of a move copying its second folder, its state told through the
// progress object's own steps on a clock of its own.
QWidget* dataSampleProgressCard() {
    double t = 0;
    DataTransferProgress progress([&t] { return t; });
    progress.configureUnits({dataSampleHome + "/Library/Application Support/Inkwell",
                             dataSampleHome + "/Library/Containers/com.example.inkwell"});
    progress.begin(DataTransferStage::copying, "", "", localized("迁移数据目录"));
    FileCopyProgress copy;
    copy.totalBytes = 3'550'000'000;
    t = 40;
    copy.copiedBytes = 1'480'000'000;
    copy.currentFile = dataSampleHome + "/Library/Containers/com.example.inkwell/Data/Documents/Notebook 12.inkwell";
    progress.update(copy);
    t = 48;
    copy.copiedBytes = 1'860'000'000;
    progress.update(copy);
    auto* card = new QWidget();
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    const auto snapshot = progress.snapshot();
    column->addWidget(new DataDirProgressContent(QString::fromStdString(localized("迁移数据目录")), snapshot, snapshot.overallFraction(), nullptr, card));
    return card;
}

// A dialog of the page as its model asks for it: `ask` drives the model
// (with a sample row and application chosen) and `slot` picks the request it
// left. The model lives as long as the dialog, whose actions hold it.
class DataSampleModel : public QObject {
public:
    explicit DataSampleModel(QObject* parent) : QObject(parent), defaults_("/nonexistent/moorwick-data-dialogs.plist") {
        defaults_.keepInMemoryOnly();
        DataDirsScreen::Services services;
        services.defaults = &defaults_;
        services.homeDirectory = dataSampleHome;
        // Nothing of the samples runs.
        services.runningApplications = [] { return std::vector<workspace::RunningApplication>{}; };
        services.ownershipNote = [](const std::string&) { return std::string(); };
        screen_ = std::make_unique<DataDirsScreen>(DataDirsScreen::Host{}, std::move(services), false);
        fillDataSampleApps(screen_->state());
    }
    DataDirsScreen& screen() { return *screen_; }

private:
    UserDefaults defaults_;
    std::unique_ptr<DataDirsScreen> screen_;
};

QWidget* dataSampleDialog(const std::function<void(DataDirsScreen&)>& ask,
                const std::function<std::optional<WarningSheetRequest>&(DataDirsState&)>& slot) {
    auto* panel = new AppModalPanel::KeyableModalPanel(modal_response::cancel);
    panel->setModal(false);
    auto* model = new DataSampleModel(panel);
    ask(model->screen());
    auto& request = slot(model->screen().state());
    if (!request) throw std::runtime_error("the data page asked for no dataSampleDialog");
    auto* sheet = new WarningSheet(*request, [] {});
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sheet);
    sheet->setFixedWidth(WarningSheet::panelWidth);
    layout->activate();
    const int fitting = sheet->hasHeightForWidth() ? sheet->heightForWidth(WarningSheet::panelWidth) : sheet->sizeHint().height();
    panel->setFixedSize(WarningSheet::panelWidth, std::max(WarningSheet::panelMinimumHeight, fitting));
    return panel;
}

const DataDirItem& dataSampleRow(DataDirsScreen& screen, size_t index) { return screen.state().libraryItems.at(index); }

std::optional<WarningSheetRequest>& dataSampleConfirmSlot(DataDirsState& s) { return s.confirmRequest; }
std::optional<WarningSheetRequest>& dataSampleMountSlot(DataDirsState& s) { return s.mountMigrationRequest; }

void settleDataSampleIcons(QWidget*) {
    AppIconLoader::shared().drain();
    QApplication::processEvents();
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(DataDirsScreens) {
    catalog.add({"data-app-dirs", [] { return dataSampleAppPage(); }, true, settleDataSampleIcons, true});
    catalog.add({"data-app-dirs-no-app", [] { return dataSampleAppPage([](DataDirsState& s) {
                     s.selectedApp.reset();
                     s.libraryItems.clear();
                 }); },
                 true, settleDataSampleIcons, true});
    catalog.add({"data-app-dirs-scanning", [] { return dataSampleAppPage([](DataDirsState& s) {
                     s.libraryItems.clear();
                     s.isScanning = true;
                 }); },
                 true, settleDataSampleIcons, true});
    catalog.add({"data-app-dirs-permission", [] { return dataSampleAppPage([](DataDirsState& s) {
                     s.libraryItems.clear();
                     s.appDataPermissionIncomplete = true;
                 }); },
                 true, settleDataSampleIcons, true});
    catalog.add({"data-app-dirs-unreadable", [] { return dataSampleAppPage([](DataDirsState& s) {
                     s.libraryItems.clear();
                     s.libraryReadIssues = {DataDirReadIssue(dataSampleHome + "/Library/Containers/com.example.inkwell",
                                                             true, "Operation not permitted", false)};
                 }); },
                 true, settleDataSampleIcons, true});
    catalog.add({"data-app-dirs-no-match", [] { return dataSampleAppPage([](DataDirsState& s) {
                     s.selectedStatusFilters = {DataDirStatus::volumeMissing};
                 }); },
                 true, settleDataSampleIcons, true});
    catalog.add({"data-app-dirs-signature-replaced", [] { return dataSampleAppPage([](DataDirsState& s) {
                     s.selectedApp->isResigned = true;
                     s.selectedApp->signatureReplaced = true;
                     s.localApps.front() = *s.selectedApp;
                 }); },
                 true, settleDataSampleIcons, true});
    catalog.add({"data-app-dirs-identity", [] { return dataSampleAppPage([](DataDirsState& s) {
                     s.libraryItems.clear();
                     AppIdentityIssue issue;
                     issue.url = s.selectedApp->path + "/Contents/Info.plist";
                     issue.reason = AppIdentityIssue::Reason::missingInfoPlist;
                     s.libraryIdentityIssue = issue;
                 }); },
                 true, settleDataSampleIcons, true});
    catalog.add({"data-app-dirs-display-options", [] { return dataSampleAppPage([](DataDirsState& s) {
                     s.showZeroByteDirectories = true;
                     s.showNonMigratableDirectories = true;
                 }); },
                 true, settleDataSampleIcons, true});
    catalog.add({"data-tool-dirs", [] { return dataSampleToolPage(false); }, true, {}, true});
    catalog.add({"data-tool-dirs-scanning", [] { return dataSampleToolPage(true, true); }, true, {}, true});
    catalog.add({"data-tool-dirs-empty", [] { return dataSampleToolPage(true); }, true, {}, true});
    catalog.add({"data-cleanup-sheet", [] { return dataSampleCleanupSheet(); }, true, {}});
    catalog.add({"data-wechat-account-sheet", [] { return dataSampleWeChatSheet(); }, true, {}});
    catalog.add({"data-progress-card", [] { return dataSampleProgressCard(); }, true, {}});
    // The caches row moves by link; the container row lives on a volume of its own.
    catalog.add({"data-migrate-confirmation", [] { return dataSampleDialog([](DataDirsScreen& m) {
                     const auto& caches = dataSampleRow(m, 3);
                     m.presentMigrationConfirmation(caches, m.suggestedDestinationPath(caches, dataSampleLibrary),
                                                    m.state().selectedApp, "");
                 }, dataSampleConfirmSlot); },
                 true, {}});
    catalog.add({"data-mount-guidance", [] { return dataSampleDialog([](DataDirsScreen& m) {
                     auto container = dataSampleRow(m, 1);
                     container.status = DataDirStatus::local;
                     m.presentMountMigrationGuidance(container, dataSampleLibrary,
                                                     MountMigrationPreflight::Outcome::ready(412'000'000'000));
                 }, dataSampleMountSlot); },
                 true, {}});
    catalog.add({"data-mount-guidance-not-apfs", [] { return dataSampleDialog([](DataDirsScreen& m) {
                     auto container = dataSampleRow(m, 1);
                     container.status = DataDirStatus::local;
                     m.presentMountMigrationGuidance(container, dataSampleLibrary,
                                                     MountMigrationPreflight::Outcome::notAPFS("exfat"));
                 }, dataSampleMountSlot); },
                 true, {}});
    catalog.add({"data-restore-confirmation", [] { return dataSampleDialog([](DataDirsScreen& m) { m.askRestore(dataSampleRow(m, 0)); },
                                                               dataSampleConfirmSlot); },
                 true, {}});
    catalog.add({"data-volume-waiting-for-unlock", [] { return dataSampleDialog([](DataDirsScreen& m) {
                     m.presentAPFSFailure(APFSVolumeEncryptionFailure::waitingForUnlock("5D1E7A2C-0000-4000-8000-00000000A11C"),
                                          dataSampleRow(m, 1), std::nullopt, [] {});
                 }, dataSampleConfirmSlot); },
                 true, {}});
    catalog.add({"data-volume-job-failed", [] { return dataSampleDialog([](DataDirsScreen& m) {
                     m.presentAPFSFailure(APFSVolumeEncryptionFailure::commandFailed(), dataSampleRow(m, 1), std::nullopt, [] {});
                 }, dataSampleConfirmSlot); },
                 true, {}});
}
