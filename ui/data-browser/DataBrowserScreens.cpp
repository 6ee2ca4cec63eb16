// Sample screens of the data folder views: the browser with its expanded
// and compact information panel, the classic folder rows, the display
// options with the split button's card, and the WeChat account sheet (the
// data screen's own samples show the progress card). The browser and the
// sheet show real runs in the sandbox world: the data folders of one of the
// world's applications as the scanner finds them, one of them moved by link
// onto a drive plugged in through the world's bench by the real mover, their
// sizes measured; an account of the world's WeChat measured by the service.
// The classic rows are rows as the scanner makes them.
#include "apps/scanner/AppScanner.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/system/UserPaths.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "core/l10n/Localization.hpp"
#include "data/outline/DataDirTree.hpp"
#include "ui/data-browser/AppDataDirectoryBrowser.hpp"
#include "ui/data-browser/DataDirBadges.hpp"
#include "ui/data-browser/DataDirOperationButtons.hpp"
#include "ui/data-browser/DataDirProgressContent.hpp"
#include "ui/data-browser/DataDirRowView.hpp"
#include "ui/data-browser/DirectoryVisibility.hpp"
#include "ui/data-browser/WeChatAccountMigrationSheet.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/AppTypography.hpp"

#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>

#include <stdexcept>

namespace moorwick {
namespace {

const std::string browserSampleHome = "/Users/tester";

DataDirItem row(const std::string& path, DataDirType type, const std::string& status, const char* size,
                DataDirPriority priority = DataDirPriority::recommended) {
    DataDirItem item;
    item.name = path.substr(path.find_last_of('/') + 1);
    item.path = path;
    item.type = type;
    item.priority = priority;
    item.status = status;
    item.isMigratable = status == textKey("本地");
    if (size) item.size = size;
    item.description = localized("应用支持数据");
    return item;
}

std::set<std::string> everything(const std::vector<DataDirGroup>& groups) {
    std::set<std::string> ids;
    for (const auto& g : groups)
        for (const auto& r : DataDirTree::rows(g.items, {})) ids.insert(r.id());
    return ids;
}

DataDirOperationCallbacks noOperations() {
    DataDirOperationCallbacks c;
    c.onMigrate = c.onRestore = c.onManageExistingLink = c.onNormalizeManagedLink = c.onRelinkExternalData =
        [](const DataDirItem&) {};
    c.onMountMigrate = c.onMount = c.onUnmount = c.onMountRestore = [](const DataDirItem&) {};
    return c;
}

// --- A real run ---------------------------------------------------------------------

// The world's chat application and its data folders, its logs moved by link
// onto a drive, scanned and measured once per process.
std::vector<DataDirGroup> scannedGroups() {
    static const std::vector<DataDirGroup> groups = [] {
        auto bench = screen_bench::installed();
        if (!bench) throw std::runtime_error("the browser's screens need the sandbox world's bench");
        const std::string base = user_paths::temporary() + "/moorwick-screens-browser-" + uuid_text::random();
        const std::string apps = base + "/Applications";
        user_paths::createDirectories(apps);
        user_paths::createDirectories(base + "/Moorwick");
        // Laying out the application lays out its data in the world's home too.
        bench->copyApplication("Chatterbox.app", apps, 0);
        const std::string drive = bench->attach("Browser Drive", "256M");
        const std::string destination = drive + "/Moorwick Data";
        user_paths::createDirectories(destination);
        static ContainerMountStore journal(base + "/Moorwick/container-mounts.plist");
        const std::string home = user_paths::home();

        AppScanner apps_scanner;
        const auto found = apps_scanner.scanLocalApps(apps, {}, std::nullopt, {});
        if (found.empty()) throw std::runtime_error("the world's chat application was not found");
        const AppItem& app = found.front();
        auto scanner = [&] {
            DataDirScanner::Options options;
            options.homeDir = home;
            options.mountStore = &journal;
            return std::make_unique<DataDirScanner>(options);
        };
        auto scan = [&] { return scanner()->scanLibraryDirsWithDiagnostics(app, destination).items; };
        std::optional<DataDirItem> logs;
        for (const auto& item : scan())
            if (item.path == home + "/Library/Logs/Chatterbox") logs = item;
        if (!logs) throw std::runtime_error("the application's logs were not listed");
        auto mover = [&] {
            DataDirMover::Configuration c;
            c.homeDir = home;
            c.store = &journal;
            return std::make_unique<DataDirMover>(std::move(c));
        };
        // Where the data screen would move it: the folder of its kind on the drive.
        const std::string target = scanner()->suggestedDestinationPath(*logs, destination);
        user_paths::createDirectories(path_components::parent(target));
        mover()->migrateAndComplete(*logs, path_components::parent(target), drive, {});
        auto items = scan();
        for (auto& item : items) {
            item.applySize(measureDirectorySize(item.linkedDestination.value_or(item.path), false));
            if (item.path == logs->path) {
                if (item.status != DataDirStatus::linked)
                    throw std::runtime_error("the moved logs show as " + item.status + " instead of linked");
                logs = item;
            }
        }
        // The world's sample data as it was, for the runs after this one (they lay it out again).
        mover()->restoreAndComplete(*logs, {});
        std::vector<DataDirGroup> out;
        for (DataDirType type : data_dir_type::allCases) {
            DataDirGroup group{type, {}};
            for (const auto& item : items)
                if (item.type == type) group.items.push_back(item);
            if (!group.items.empty()) out.push_back(std::move(group));
        }
        return out;
    }();
    return groups;
}

QWidget* realBrowser(double panelHeight, const std::string& selectedLeaf, bool filtering) {
    auto* b = new AppDataDirectoryBrowser(nullptr);
    const auto groups = scannedGroups();
    auto matches = everything(groups);
    std::optional<std::string> selected;
    for (const auto& id : matches)
        if (id.size() >= selectedLeaf.size() && id.compare(id.size() - selectedLeaf.size(), selectedLeaf.size(), selectedLeaf) == 0)
            selected = id;
    // A search that matches the caches only.
    if (filtering)
        for (auto it = matches.begin(); it != matches.end();)
            it = it->find("/Caches/") == std::string::npos ? matches.erase(it) : std::next(it);
    b->setInputs({groups, matches, filtering, false, std::nullopt}, [](const DataDirItem&) { return std::nullopt; },
                 [](const DataDirItem& item) -> QWidget* {
                     return new DataDirOperationButtons(item, noOperations(), false, false, true, {});
                 });
    b->setStoredPanelHeight(panelHeight);
    if (selected) b->select(selected);
    b->resize(960, 760);
    return b;
}

QWidget* folderRows() {
    auto* holder = new QWidget();
    holder->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);
    auto gradle = row(browserSampleHome + "/.gradle", DataDirType::dotFolder, textKey("本地"), "3.1 GB");
    auto cargo = row(browserSampleHome + "/.cargo", DataDirType::dotFolder, textKey("已链接"), "1.2 GB", DataDirPriority::critical);
    cargo.linkedDestination = "/Volumes/Moorwick External/Moorwick Data/Tools/.cargo";
    cargo.hasManagedLinkRecord = true;
    auto docker = row(browserSampleHome + "/.docker", DataDirType::dotFolder, textKey("已挂载"), "9.8 GB");
    docker.autoMountPaused = true;
    auto vscode = row(browserSampleHome + "/.vscode", DataDirType::dotFolder, textKey("本地"), "540 MB", DataDirPriority::optional);
    auto ssh = row(browserSampleHome + "/.ssh", DataDirType::dotFolder, textKey("不可迁移"), "12 KB", DataDirPriority::critical);
    ssh.nonMigratableReason = localized("此目录不支持迁移");
    int index = 0;
    for (const auto& item : {gradle, cargo, docker, vscode, ssh}) {
        std::optional<std::string> active;
        std::function<void()> viewTask;
        if (item.name == ".vscode") {
            active = textKey("等待中");
            viewTask = [] {};
        }
        auto* r = new DataDirRowView(item, index++ == 0, 0, noOperations(), false, false, active, viewTask, holder);
        column->addWidget(r);
    }
    column->addStretch(1);
    holder->resize(880, 420);
    return holder;
}

QWidget* visibility() {
    auto* holder = new QWidget();
    holder->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    const AppDataVisibilityOptions on{true, false, true};
    auto* summary = new ThemedLabel(QString::fromStdString(localizedFormat("%lld 个目录", {"12"})), systemFont(12),
                                    SystemColors::secondaryLabel(), holder);
    column->addWidget(new VisibilityStatsAccessoryRow(summary, new AppDataVisibilityActivePills(on, {}), holder));
    auto* buttonRow = new QHBoxLayout();
    buttonRow->addWidget(new AppDataVisibilityButton(on, {}, holder));
    buttonRow->addWidget(new ToolDirectoryVisibilityChips(true, false, {}, {}, holder));
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    column->addWidget(new AppDataVisibilityPopover(on, {}, holder), 0, Qt::AlignLeft);
    column->addWidget(new MountMenuCard("link", QString::fromStdString(localized("符号链接迁移")),
                                        QString::fromStdString(localized(
                                            "不新建 APFS 卷，以符号链接指向外置存储；适合需与外盘项目同卷硬链接等场景")),
                                        {}, holder),
                      0, Qt::AlignLeft);
    column->addStretch(1);
    holder->resize(520, 560);
    return holder;
}

// The sheet over one of the world's WeChat accounts, measured by the service
// as the data screen has it measured; the failing one over a folder that is
// no account.
QWidget* weChatSheet(bool failing) {
    auto bench = screen_bench::installed();
    if (!bench) throw std::runtime_error("the WeChat sheet's screens need the sandbox world's bench");
    static const bool laidOut = [&] {
        // Laying out an application lays out the world's user data with it.
        const std::string apps = user_paths::temporary() + "/moorwick-screens-wechat-" + uuid_text::random();
        user_paths::createDirectories(apps);
        bench->copyApplication("TextPad.app", apps, 0);
        return true;
    }();
    (void)laidOut;
    DataDirItem account;
    const std::string files =
        user_paths::home() + "/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";
    account.path = files + (failing ? "/all_users" : "/wxid_k3m9p2x7q1ab_5c1d");
    // The measurement runs at once: the picture shows its result.
    auto* sheet = new WeChatAccountMigrationSheet(account, "com.tencent.xinWeChat", {}, {},
                                                  WeChatAccountMigrationSheet::serviceMeasure(),
                                                  [](std::function<void()> work, std::function<void()> then) {
                                                      work();
                                                      then();
                                                  });
    sheet->setAutoFillBackground(true);
    return sheet;
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(DataBrowserScreens) {
    auto real = [&](const char* name, std::function<QWidget*()> build) {
        ScreenEntry entry{name, std::move(build)};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    };
    real("data-browser", [] { return realBrowser(180, "/Library/Logs/Chatterbox", false); });
    real("data-browser-compact-panel", [] { return realBrowser(48, "/Library/Caches/com.example.chatterbox", true); });
    catalog.add({"data-folder-rows", [] { return folderRows(); }});
    catalog.add({"data-visibility-options", [] { return visibility(); }});
    real("data-wechat-account-sheet-measured", [] { return weChatSheet(false); });
    real("data-wechat-account-sheet-failed", [] { return weChatSheet(true); });
}
