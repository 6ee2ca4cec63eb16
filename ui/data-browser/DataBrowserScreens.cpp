// Sample screens of the data folder views: the browser with its expanded
// and compact information panel, the classic folder rows, the display
// options with the split button's card, and the WeChat account sheet (the
// data screen's own samples show the progress card). All show real runs in
// the sandbox world: the data folders of one of the world's applications as
// the scanner finds them, one of them moved by link onto a drive plugged in
// through the world's bench by the real mover, their sizes measured; the
// tool folders of the world's home as the tool tab scans them, one moved by
// link the same way; an account of the world's WeChat measured by the
// service.
#include "apps/scanner/AppScanner.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "data/outline/DataDirTree.hpp"
#include "ui/data-browser/AppDataDirectoryBrowser.hpp"
#include "ui/data-browser/DataDirBadges.hpp"
#include "ui/data-browser/DataDirOperationButtons.hpp"
#include "ui/data-browser/DataDirProgressContent.hpp"
#include "ui/data-browser/DataDirRowView.hpp"
#include "ui/data-browser/DirectoryVisibility.hpp"
#include "ui/data-browser/WeChatAccountMigrationSheet.hpp"
#include "ui/data-directories/DataDirsListing.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/AppTypography.hpp"

#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>

#include <functional>
#include <map>
#include <stdexcept>

namespace moorwick {
namespace {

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

// The drive the browser's runs move folders onto and the journal of their
// moves, made once per process.
struct BrowserRunWorld {
    std::string base, drive, destination;
    std::unique_ptr<ContainerMountStore> journal;

    std::unique_ptr<DataDirScanner> scanner() const {
        DataDirScanner::Options options;
        options.homeDir = user_paths::home();
        options.mountStore = journal.get();
        return std::make_unique<DataDirScanner>(options);
    }
    std::unique_ptr<DataDirMover> mover() const {
        DataDirMover::Configuration c;
        c.homeDir = user_paths::home();
        c.store = journal.get();
        return std::make_unique<DataDirMover>(std::move(c));
    }
    // Moves `item` by link where the data screen would: the folder of its kind on the drive.
    void moveByLink(const DataDirItem& item) const {
        const std::string target = scanner()->suggestedDestinationPath(item, destination);
        user_paths::createDirectories(path_components::parent(target));
        mover()->migrateAndComplete(item, path_components::parent(target), drive, {});
    }
};

const BrowserRunWorld& browserRunWorld() {
    static const BrowserRunWorld world = [] {
        auto bench = screen_bench::installed();
        if (!bench) throw std::runtime_error("the browser's screens need the sandbox world's bench");
        BrowserRunWorld w;
        w.base = user_paths::temporary() + "/moorwick-screens-browser-" + uuid_text::random();
        user_paths::createDirectories(w.base + "/Moorwick");
        w.drive = bench->attach("Browser Drive", "256M");
        w.destination = w.drive + "/Moorwick Data";
        user_paths::createDirectories(w.destination);
        w.journal = std::make_unique<ContainerMountStore>(w.base + "/Moorwick/container-mounts.plist");
        return w;
    }();
    return world;
}

void measureScannedItems(std::vector<DataDirItem>& items) {
    for (auto& item : items) item.applySize(measureDirectorySize(item.linkedDestination.value_or(item.path), false));
}

// The scanner gives names, descriptions and sizes in the language of the
// scan: each language has a run of its own.
template <typename Rows>
const Rows& scannedInLanguage(std::map<std::string, Rows>& byLanguage, const std::function<Rows()>& scan) {
    const std::string language = LanguageManager::shared().language();
    auto found = byLanguage.find(language);
    if (found == byLanguage.end()) found = byLanguage.emplace(language, scan()).first;
    return found->second;
}

// What `scan` lists, measured, while the folder at `path` is moved by link;
// the folder is brought back afterwards (the world's sample data as it was,
// for the screens and runs after this one).
std::vector<DataDirItem> scannedWithFolderMoved(const BrowserRunWorld& world, const std::string& path,
                                                const std::function<std::vector<DataDirItem>()>& scan) {
    std::optional<DataDirItem> moving;
    for (const auto& item : scan())
        if (item.path == path) moving = item;
    if (!moving) throw std::runtime_error(path + " was not listed");
    world.moveByLink(*moving);
    auto items = scan();
    measureScannedItems(items);
    std::optional<DataDirItem> moved;
    for (const auto& item : items)
        if (item.path == path) moved = item;
    if (!moved || moved->status != DataDirStatus::linked)
        throw std::runtime_error(path + " shows as " + (moved ? moved->status : std::string("missing")) +
                                 " instead of linked");
    world.mover()->restoreAndComplete(*moved, {});
    return items;
}

// The world's chat application and its data folders, its logs moved by link
// onto a drive, scanned and measured.
std::vector<DataDirGroup> scannedGroups() {
    static const std::function<std::vector<DataDirItem>()> scanApp = [] {
        auto bench = screen_bench::installed();
        if (!bench) throw std::runtime_error("the browser's screens need the sandbox world's bench");
        const BrowserRunWorld& world = browserRunWorld();
        const std::string apps = world.base + "/Applications";
        user_paths::createDirectories(apps);
        // Laying out the application lays out its data in the world's home too.
        bench->copyApplication("Chatterbox.app", apps, 0);
        AppScanner apps_scanner;
        const auto found = apps_scanner.scanLocalApps(apps, {}, std::nullopt, {});
        if (found.empty()) throw std::runtime_error("the world's chat application was not found");
        return std::function<std::vector<DataDirItem>()>([&world, app = found.front()] {
            return world.scanner()->scanLibraryDirsWithDiagnostics(app, world.destination).items;
        });
    }();
    static std::map<std::string, std::vector<DataDirGroup>> byLanguage;
    return scannedInLanguage<std::vector<DataDirGroup>>(byLanguage, [] {
        const auto items =
            scannedWithFolderMoved(browserRunWorld(), user_paths::home() + "/Library/Logs/Chatterbox", scanApp);
        std::vector<DataDirGroup> out;
        for (DataDirType type : data_dir_type::allCases) {
            DataDirGroup group{type, {}};
            for (const auto& item : items)
                if (item.type == type) group.items.push_back(item);
            if (!group.items.empty()) out.push_back(std::move(group));
        }
        return out;
    });
}

// The tool folders of the world's home as the tool tab lists them, the
// Gradle folder moved by link onto the drive, scanned and measured.
std::vector<DataDirItem> scannedToolFolders() {
    static const bool laidOut = [] {
        auto bench = screen_bench::installed();
        if (!bench) throw std::runtime_error("the tool folders' screens need the sandbox world's bench");
        // The world's home gets its tool folders with its sample applications.
        bench->copyApplication("Chatterbox.app", browserRunWorld().base + "/Tool Applications", 0);
        return true;
    }();
    (void)laidOut;
    static std::map<std::string, std::vector<DataDirItem>> byLanguage;
    return scannedInLanguage<std::vector<DataDirItem>>(byLanguage, [] {
        const BrowserRunWorld& world = browserRunWorld();
        DataDirsState state;
        state.dotFolderItems = scannedWithFolderMoved(world, user_paths::home() + "/.gradle",
                                                      [&world] { return world.scanner()->scanKnownDotFolders(world.destination); });
        // As the tool tab shows them by default: without those that cannot move.
        return data_dirs_listing::filteredDotFolderItems(state);
    });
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
    // The first rows of the tab, the moved one among them.
    const auto rows = scannedToolFolders();
    int index = 0;
    for (const auto& item : rows) {
        if (index == 6) break;
        auto* r = new DataDirRowView(item, index++ == 0, 0, noOperations(), false, false, std::nullopt, {}, holder);
        column->addWidget(r);
    }
    column->addStretch(1);
    holder->resize(880, 80 + 74 * index);
    return holder;
}

// The display options as the data screen shows them over the chat
// application's scanned folders, with the zero-byte and unmovable folders
// switched on; the summary counts what the screen would list then.
QWidget* visibility() {
    auto* holder = new QWidget();
    holder->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    DataDirsState state;
    for (const auto& group : scannedGroups())
        state.libraryItems.insert(state.libraryItems.end(), group.items.begin(), group.items.end());
    state.showZeroByteDirectories = true;
    state.showNonMigratableDirectories = true;
    const AppDataVisibilityOptions on{state.showZeroByteDirectories, state.showLockedDirectoryStructure,
                                      state.showNonMigratableDirectories};
    const int listed = data_dirs_listing::visibleLibraryItemCount(state, {user_paths::home(), false});
    auto* summary = new ThemedLabel(QString::fromStdString(localizedFormat("%lld 个目录", {std::to_string(listed)})),
                                    systemFont(12), SystemColors::secondaryLabel(), holder);
    column->addWidget(new VisibilityStatsAccessoryRow(summary, new AppDataVisibilityActivePills(on, {}), holder));
    auto* buttonRow = new QHBoxLayout();
    buttonRow->addWidget(new AppDataVisibilityButton(on, {}, holder));
    buttonRow->addWidget(new ToolDirectoryVisibilityChips(state.showZeroByteDirectories,
                                                          state.showNonMigratableToolDirectories, {}, {}, holder));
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
    real("data-folder-rows", folderRows);
    real("data-visibility-options", visibility);
    real("data-wechat-account-sheet-measured", [] { return weChatSheet(false); });
    real("data-wechat-account-sheet-failed", [] { return weChatSheet(true); });
}
