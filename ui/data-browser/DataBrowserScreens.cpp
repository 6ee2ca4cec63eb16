// Sample screens of the data folder views: the browser with its expanded
// and compact information panel, the classic folder rows, the display
// options, the progress card of a running job, the split button's card and
// the WeChat account sheet. The folders are rows as the scanner makes them;
// the progress is a job's own progress object driven through a copy.
#include "core/jobs/DataTransferProgress.hpp"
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

namespace moorwick {
namespace {

const std::string home = "/Users/tester";
const std::string library = home + "/Library";

DataDirItem row(const std::string& path, DataDirType type, const std::string& status, const char* size,
                DataDirPriority priority = DataDirPriority::recommended) {
    DataDirItem item;
    item.name = path.substr(path.find_last_of('/') + 1);
    item.path = path;
    item.type = type;
    item.priority = priority;
    item.status = status;
    item.isMigratable = status == "本地";
    if (size) item.size = size;
    item.description = localized("应用支持数据");
    return item;
}

// The folders of one application as the data screen groups them.
std::vector<DataDirGroup> sampleGroups() {
    auto support = row(library + "/Application Support/Sketchbook", DataDirType::applicationSupport, "本地", "2.4 GB",
                       DataDirPriority::critical);
    auto projects = row(support.path + "/Projects", DataDirType::applicationSupport, "已链接", "1.9 GB");
    projects.linkedDestination = "/Volumes/Moorwick External/Moorwick Data/Application Support/Projects";
    projects.hasManagedLinkRecord = true;
    auto cache = row(support.path + "/Render Cache", DataDirType::applicationSupport, "本地", nullptr);
    support.children = {projects, cache};
    auto container = row(library + "/Containers/com.example.sketchbook", DataDirType::containers, "已挂载", "812 MB");
    container.autoMountPaused = true;
    container.hasMountTransferRecord = true;
    auto locked = row(library + "/Containers/com.example.sketchbook/Data/Library/Preferences", DataDirType::containers,
                      "不可迁移", "4 KB", DataDirPriority::optional);
    locked.nonMigratableReason = localized("此目录不支持迁移");
    auto caches = row(library + "/Caches/com.example.sketchbook", DataDirType::caches, "本地", "356 MB",
                      DataDirPriority::optional);
    return {{DataDirType::applicationSupport, {support}},
            {DataDirType::containers, {container, locked}},
            {DataDirType::caches, {caches}}};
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

QWidget* browser(double panelHeight, const std::optional<std::string>& selected, bool filtering) {
    auto* b = new AppDataDirectoryBrowser(nullptr);
    const auto groups = sampleGroups();
    auto matches = everything(groups);
    // With a search, the parent of a match is shown as its context.
    if (filtering) matches.erase(library + "/Application Support/Sketchbook");
    b->setInputs({groups, matches, filtering, false, std::nullopt},
                 [](const DataDirItem& item) -> std::optional<std::string> {
                     if (item.path.find("Render Cache") != std::string::npos) return std::string("处理中");
                     return std::nullopt;
                 },
                 [](const DataDirItem& item) -> QWidget* {
                     return new DataDirOperationButtons(item, noOperations(), false, false, true,
                                                        item.path.find("Render Cache") != std::string::npos
                                                            ? std::function<void()>([] {})
                                                            : std::function<void()>());
                 });
    b->setStoredPanelHeight(panelHeight);
    if (selected) b->select(selected);
    b->resize(960, 620);
    return b;
}

QWidget* folderRows() {
    auto* holder = new QWidget();
    holder->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);
    auto gradle = row(home + "/.gradle", DataDirType::dotFolder, "本地", "3.1 GB");
    auto cargo = row(home + "/.cargo", DataDirType::dotFolder, "已链接", "1.2 GB", DataDirPriority::critical);
    cargo.linkedDestination = "/Volumes/Moorwick External/Moorwick Data/Tools/.cargo";
    cargo.hasManagedLinkRecord = true;
    auto docker = row(home + "/.docker", DataDirType::dotFolder, "已挂载", "9.8 GB");
    docker.autoMountPaused = true;
    auto vscode = row(home + "/.vscode", DataDirType::dotFolder, "本地", "540 MB", DataDirPriority::optional);
    auto ssh = row(home + "/.ssh", DataDirType::dotFolder, "不可迁移", "12 KB", DataDirPriority::critical);
    ssh.nonMigratableReason = localized("此目录不支持迁移");
    int index = 0;
    for (const auto& item : {gradle, cargo, docker, vscode, ssh}) {
        std::optional<std::string> active;
        std::function<void()> viewTask;
        if (item.name == ".vscode") {
            active = "等待中";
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

// A job's progress as its copy reports it, read through a snapshot.
QWidget* progressCard() {
    double clock = 100;
    DataTransferProgress progress([&clock] { return clock; });
    progress.configureUnits({home + "/.gradle", home + "/.cargo"});
    progress.setDirectory(home + "/.gradle", false);
    progress.begin(DataTransferStage::copying);
    progress.observeNewCopy(true);
    clock = 160;
    progress.update(FileCopyProgress{1'340'000'000, 3'100'000'000, "caches/modules-2/files-2.1/guava-33.jar", true,
                                     DataTransferStage::copying, ""});
    clock = 172;
    auto snapshot = progress.snapshot();
    snapshot.sampledAt = 172;
    auto* holder = new QWidget();
    holder->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(20, 20, 20, 20);
    column->addWidget(new DataDirProgressContent(QString::fromStdString(localizedFormat("迁移「%@」", {".gradle"})), snapshot,
                                                 snapshot.overallFraction(), nullptr, holder));
    holder->resize(500, 490);
    return holder;
}

QWidget* weChatSheet(bool failing) {
    DataDirItem account;
    account.path = library + "/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_sample";
    auto measure = [failing](const std::string&, const std::string&) -> WeChatAccountMigrationModel::Sizing {
        if (failing) throw WeChatAccountMigrationService::Failure::invalidAccount();
        WeChatAccountMigrationModel::Sizing s;
        s.total.bytes = 18'400'000'000;
        s.media.bytes = 15'100'000'000;
        s.filesAndVideos.bytes = 9'200'000'000;
        s.filesAndVideosCount = 2;
        return s;
    };
    // The measurement runs at once: the picture shows its result.
    auto* sheet = new WeChatAccountMigrationSheet(account, "com.tencent.xinWeChat", {}, {}, measure,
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
    catalog.add({"data-browser", [] {
                     return browser(180, library + "/Application Support/Sketchbook/Projects", false);
                 }});
    catalog.add({"data-browser-compact-panel", [] {
                     return browser(48, library + "/Containers/com.example.sketchbook", true);
                 }});
    catalog.add({"data-folder-rows", [] { return folderRows(); }});
    catalog.add({"data-visibility-options", [] { return visibility(); }});
    catalog.add({"data-progress-card", [] { return progressCard(); }});
    catalog.add({"data-wechat-account-sheet", [] { return weChatSheet(false); }});
    catalog.add({"data-wechat-account-sheet-failed", [] { return weChatSheet(true); }});
}
