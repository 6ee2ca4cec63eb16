// What the data screen lists, without widgets: which app-data rows pass the
// filters, search and visibility settings, their order and grouping, the
// filter labels, the tool rows, the application list, and the figures of the
// statistics lines and of an application's entry in the list.
#include "core/l10n/LanguageManager.hpp"
#include "data/model/DataDirStatus.hpp"
#include "ui/data-directories/DataDirsListing.hpp"
#include "ui/data-directories/DataDirsStatistics.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
namespace listing = data_dirs_listing;
namespace stats = data_dirs_statistics;

namespace {

// The rows are built in memory from these path strings. The same home is handed to the listing
// through context(), so both sides agree on what lies below the home folder.
const std::string home = "/Users/tester";
const std::string library = home + "/Library";

// Builds a row whose fields agree with one another: a local row is migratable, a row of another
// status is not, and the size text follows the byte count. A test that needs a contradiction
// overwrites the field afterwards. For example, row(home + "/.npm") gives ".npm", local,
// migratable, 10 bytes, "10 B".
DataDirItem row(const std::string& path, const std::string& status = DataDirStatus::local, int64_t bytes = 10,
                DataDirType type = DataDirType::applicationSupport) {
    DataDirItem item;
    // A path without a slash keeps its whole text as the name, because npos + 1 wraps to 0.
    item.name = path.substr(path.find_last_of('/') + 1);
    item.path = path;
    item.type = type;
    item.status = status;
    item.isMigratable = status == DataDirStatus::local;
    item.sizeBytes = bytes;
    // The presence of this text is what makes a row count as measured. Tests reset it to get an
    // unmeasured row, which is treated differently from a row measured at 0 bytes.
    item.size = std::to_string(bytes) + " B";
    if (status == DataDirStatus::linked) item.linkedDestination = "/Volumes/X/" + item.name;
    return item;
}

// A link macOS itself keeps in a sandbox container, back to the home folder.
DataDirItem desktopLink() {
    // The status stays existingSymlink here; the listing derives the separate userDirectoryEntry
    // key from the row itself, as filterKey shows in the first test. row() fills in a destination
    // for linked rows only, so it is set by hand below.
    DataDirItem item = row(library + "/Containers/com.example.box/Data/Desktop", DataDirStatus::existingSymlink, 0,
                           DataDirType::containers);
    item.linkedDestination = home + "/Desktop";
    return item;
}

// Keeps order and duplicates, so one comparison of names checks which rows are listed and in which
// order.
std::vector<std::string> names(const std::vector<DataDirItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

// The second value is the account split flag; it is off unless a test asks for it.
listing::Context context(bool split = false) { return {home, split}; }

}  // namespace

TEST(DataDirsListing, RowsPassTheSearchTheFilterSetsAndTheVisibilitySettings) {
    DataDirsState s;
    // The accented letter is what the query " CAFE " has to match without its accent, in another
    // case and with blanks around it.
    DataDirItem cafe = row(library + "/Application Support/Café Notes");
    cafe.description = "Notes of the café";
    DataDirItem cache = row(library + "/Caches/com.example.notes", DataDirStatus::linked, 5, DataDirType::caches);
    cache.priority = DataDirPriority::optional;
    // Its size text is "0 B", so this row is known to be empty rather than not yet measured. That
    // is why it is hidden until zero-byte rows are shown.
    DataDirItem empty = row(library + "/Logs/Notes", DataDirStatus::local, 0, DataDirType::logs);
    const DataDirItem link = desktopLink();
    // The expected lists follow this order. Filtering alone does not sort: sorting by status would
    // put the linked cache row before the local one.
    s.libraryItems = {cafe, cache, empty, link};

    using V = std::vector<std::string>;
    // One change of the settings and the rows that remain; `what` names the case in a failure
    // message.
    struct Case {
        const char* what;
        std::function<void(DataDirsState&)> change;
        V expected;
    };
    const Case cases[] = {
        {"nothing set: the measured empty local folder and the user-directory link are hidden", [](DataDirsState&) {},
         V{"Café Notes", "com.example.notes"}},
        {"a search of blanks filters nothing", [](DataDirsState& s) { s.directorySearchText = "   "; },
         V{"Café Notes", "com.example.notes"}},
        {"the search ignores accents and case", [](DataDirsState& s) { s.directorySearchText = " CAFE "; }, V{"Café Notes"}},
        {"the search reads the path too", [](DataDirsState& s) { s.directorySearchText = "caches"; },
         V{"com.example.notes"}},
        {"a priority", [](DataDirsState& s) { s.selectedPriorityFilters = {DataDirPriority::optional}; },
         V{"com.example.notes"}},
        {"a type", [](DataDirsState& s) { s.selectedTypeFilters = {DataDirType::applicationSupport}; }, V{"Café Notes"}},
        {"a status no row has", [](DataDirsState& s) { s.selectedStatusFilters = {DataDirStatus::volumeMissing}; }, V{}},
        {"zero-byte rows shown", [](DataDirsState& s) { s.showZeroByteDirectories = true; },
         V{"Café Notes", "com.example.notes", "Notes"}},
        {"the user-directory link is filtered under its own key",
         [](DataDirsState& s) {
             // Both the row's own status and its derived key are selected, and non-migratable rows
             // are shown, yet the list stays empty. The other three rows are local or linked and
             // match neither key.
             s.selectedStatusFilters = {DataDirStatus::existingSymlink, DataDirStatus::userDirectoryEntry};
             s.showNonMigratableDirectories = true;
         },
         V{}},
    };
    for (const auto& c : cases) {
        // A change works on a fresh copy, so the settings of one case do not leak into the next.
        DataDirsState t = s;
        c.change(t);
        EXPECT_EQ(names(listing::filteredLibraryItems(t, context())), c.expected) << c.what;
    }
    // The key differs from the status stored in the row, existingSymlink, while for the linked row
    // below key and status are the same.
    EXPECT_EQ(listing::filterKey(link), DataDirStatus::userDirectoryEntry);
    EXPECT_EQ(listing::filterKey(cache), DataDirStatus::linked);
}

TEST(DataDirsListing, AWeChatAccountSplitShowsOnlyTheAccountFolders) {
    DataDirsState s;
    // Two rows lie side by side in this folder, one of an account and one shared by the accounts;
    // the third lies outside the container. The split has to drop both of the others.
    const std::string container = library + "/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";
    s.libraryItems = {row(container + "/wxid_one"), row(container + "/all_users"),
                      row(library + "/Application Support/WeChat")};
    s.selectedAppIsWeChat = true;
    AppItem weChat;
    weChat.path = "/Applications/WeChat.app";
    s.selectedApp = weChat;
    EXPECT_EQ(names(listing::filteredLibraryItems(s, context(true))), std::vector<std::string>{"wxid_one"});
    // The same state without the flag lists the three rows: selectedAppIsWeChat and the selected
    // application alone hide nothing.
    EXPECT_EQ(listing::filteredLibraryItems(s, context(false)).size(), 3u);
}

TEST(DataDirsListing, RowsSortByStatusSizeAndNameAndGroupByTypeInTypeOrder) {
    DataDirsState s;
    // The status is a literal instead of a DataDirStatus constant, and the row is the largest one.
    // It comes last by status and first by size, so the two modes cannot be confused.
    DataDirItem odd = row(library + "/Caches/odd", "某状态", 99, DataDirType::caches);
    odd.isMigratable = true;
    // a10 and a2 have the same size and are given in the wrong order, so the name has to decide
    // between them. Digits are compared as numbers: 2 comes before 10, where a comparison by
    // character would put a10 first.
    s.libraryItems = {row(library + "/Application Support/a10", DataDirStatus::local, 7),
                      row(library + "/Application Support/a2", DataDirStatus::local, 7),
                      odd,
                      row(library + "/Caches/big", DataDirStatus::local, 50, DataDirType::caches),
                      row(library + "/Application Support/linked", DataDirStatus::linked, 1),
                      row(library + "/Application Support/gone", DataDirStatus::notFound, 80)};
    using V = std::vector<std::string>;
    // The mode a new state starts with: linked, then the local rows by falling size (50, 7, 7),
    // then the one not found, then the unknown status in spite of its 99 bytes.
    EXPECT_EQ(names(listing::sortedLibraryItems(s)), (V{"linked", "big", "a2", "a10", "gone", "odd"}));
    s.selectedAppDataSortMode = AppDataSortMode::size;
    // Status plays no part here: 99, 80, 50, 7, 7, 1, with the name again deciding between the two
    // sevens.
    EXPECT_EQ(names(listing::sortedLibraryItems(s)), (V{"odd", "gone", "big", "a2", "a10", "linked"}));
    s.selectedAppDataSortMode = AppDataSortMode::alphabetical;
    EXPECT_EQ(names(listing::sortedLibraryItems(s)), (V{"a2", "a10", "big", "gone", "linked", "odd"}));

    // Groups come in type order whatever the sort; an emptied group goes.
    s.showNonMigratableDirectories = true;
    auto groups = listing::groupedLibraryItems(s, context());
    // Four rows are application support and two are caches, which makes two groups.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].type, DataDirType::applicationSupport);
    EXPECT_EQ(groups[1].type, DataDirType::caches);
    s.selectedTypeFilters = {DataDirType::caches};
    groups = listing::groupedLibraryItems(s, context());
    ASSERT_EQ(groups.size(), 1u);
    // The alphabetical mode set above still orders the rows inside a group; by size, odd with 99
    // bytes would come before big with 50.
    EXPECT_EQ(names(groups[0].items), (V{"big", "odd"}));
}

TEST(DataDirsListing, TheSummaryFilterNarrowsToItsRowsAndKeepsAncestorsOnlyWithoutIt) {
    DataDirsState s;
    // The inner row's path begins with this one. No field links the two rows, so the listing has
    // to find the parent from the paths.
    const std::string parent = library + "/Containers/com.example.box";
    DataDirItem outer = row(parent, DataDirStatus::local, 100, DataDirType::containers);
    DataDirItem inner = row(parent + "/Data/Library/Caches", DataDirStatus::linked, 5, DataDirType::containers);
    s.libraryItems = {outer, inner};
    // Matches the inner row only: the path of the outer row does not contain the word.
    s.directorySearchText = "Caches";
    // Without the summary filter the outer row leads to the match and is counted.
    auto groups = listing::groupedLibraryItems(s, context());
    ASSERT_EQ(groups.size(), 1u);
    // Only the outer row stands at the top level of the group; the match lies beneath it and is
    // counted in the 2 below.
    EXPECT_EQ(names(groups[0].items), std::vector<std::string>{"com.example.box"});
    EXPECT_EQ(listing::visibleLibraryItemCount(s, context()), 2);
    // With it, only the matching rows; the locked-structure setting changes nothing.
    s.directorySearchText.clear();
    // Only the inner row is linked. The outer row is local, so it drops out and the inner row
    // moves up to the top level.
    s.summaryFilter = DataDirTree::SummaryFilter::linked;
    for (bool locked : {false, true}) {
        s.showLockedDirectoryStructure = locked;
        groups = listing::groupedLibraryItems(s, context());
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(names(groups[0].items), std::vector<std::string>{"Caches"});
    }
}

TEST(DataDirsListing, ActiveFiltersAreCountedAndLabelledInTheirFixedOrders) {
    // The labels are compared as literal text, so a language override left by another test would
    // make them differ.
    LanguageManager::setSharedOverride(nullptr);
    DataDirsState s;
    EXPECT_FALSE(listing::hasActiveAppDataFilters(s));
    s.directorySearchText = "x";
    EXPECT_FALSE(listing::hasActiveAppDataFilters(s)) << "the search text is no filter";
    // The values of these three sets are written in the reverse of the order their labels are
    // expected in.
    s.selectedTypeFilters = {DataDirType::logs, DataDirType::containers};
    s.selectedStatusFilters = {DataDirStatus::pendingCompletion, DataDirStatus::local};
    s.selectedPriorityFilters = {DataDirPriority::optional, DataDirPriority::critical};
    s.summaryFilter = DataDirTree::SummaryFilter::mounted;
    EXPECT_TRUE(listing::hasActiveAppDataFilters(s));
    // One summary filter, two priorities, two statuses and two types make 7; the search text "x"
    // adds nothing.
    EXPECT_EQ(listing::activeAppDataFilterCount(s), 7);
    // The summary filter comes first, then priorities, statuses and types.
    EXPECT_EQ(listing::activeAppDataFilterLabels(s),
              (std::vector<std::string>{"挂载迁移", "重要", "可选", "本地", "待完成", "Containers", "Logs"}));
    EXPECT_EQ(listing::appDataFilterTypes().size(), 10u);
}

TEST(DataDirsListing, ToolRowsFollowTheirTwoSettingsAndTheSearch) {
    DataDirsState s;
    DataDirItem npm = row(home + "/.npm");
    npm.description = "Node package cache";
    // Listed under the default settings although it cannot be moved. The setting for
    // non-migratable tool folders hides the local row below, not this status.
    DataDirItem blocked = row(home + "/.docker", DataDirStatus::notMigratable);
    DataDirItem stuck = row(home + "/.gradle", DataDirStatus::local);
    stuck.isMigratable = false;
    // Differs from the hidden row in its path, its name and the recovery operation, and the
    // operation is enough to keep it listed.
    DataDirItem recovering = stuck;
    recovering.path = home + "/.m2";
    recovering.name = ".m2";
    recovering.recoveryOperationID = "OP";
    DataDirItem empty = row(home + "/.cargo", DataDirStatus::local, 0);
    // Differs from the hidden empty row in having no size text: an unmeasured folder is not taken
    // for an empty one.
    DataDirItem unmeasured = empty;
    unmeasured.path = home + "/.rustup";
    unmeasured.name = ".rustup";
    unmeasured.size.reset();
    s.dotFolderItems = {npm, blocked, stuck, recovering, empty, unmeasured};
    using V = std::vector<std::string>;
    // .gradle is dropped as local but not migratable, .cargo as measured at 0 bytes; the other
    // four keep their order.
    EXPECT_EQ(names(listing::filteredDotFolderItems(s)), (V{".npm", ".docker", ".m2", ".rustup"}));
    s.showNonMigratableToolDirectories = true;
    s.showZeroByteDirectories = true;
    EXPECT_EQ(listing::filteredDotFolderItems(s).size(), 6u);
    // The first query matches the description "Node package cache" once its blanks are trimmed,
    // the second the full path; case is ignored in both.
    for (const char* query : {"  NODE ", "/Users/tester/.NPM"}) {
        s.toolDirsSearchText = query;
        EXPECT_EQ(names(listing::filteredDotFolderItems(s)), V{".npm"}) << query;
    }
    s.toolDirsSearchText = "   ";
    EXPECT_EQ(listing::filteredDotFolderItems(s).size(), 6u);
}

TEST(DataDirsListing, TheApplicationListSearchesAsTypedAndOrdersByTheStoredMode) {
    DataDirsState s;
    auto app = [](const std::string& name) {
        AppItem a;
        a.name = name;
        a.path = "/Applications/" + name + ".app";
        return a;
    };
    // The order given is neither by size nor by name, so a list left unsorted fails both checks.
    s.localApps = {app("Zed"), app("Big Note"), app("Alpha")};
    // The first number is the local size, the second the moved one. Zed gets no summary and
    // therefore comes last by size, after 500 and 10.
    s.appDataSizeSummaries[s.localApps[1].id()] = {500, 0, false, false, false};
    s.appDataSizeSummaries[s.localApps[2].id()] = {10, 0, false, false, false};
    s.appListSortModeRaw = "不是一种排序";
    // Reads the state by reference and builds the list anew at each call, so a call sees the
    // settings changed just before it.
    auto displayed = [&] {
        std::vector<std::string> out;
        for (const auto& a : listing::orderedAppList(s)) out.push_back(a.name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(displayed(), (V{"Big Note", "Alpha", "Zed"})) << "an unknown stored mode orders by size";
    s.appListSortModeRaw = "按首字母";
    EXPECT_EQ(displayed(), (V{"Alpha", "Big Note", "Zed"}));
    // This is Zed, last by name; it moves to the front while the others stay in alphabetical
    // order.
    s.migratedAppDataIDs = {s.localApps[0].id()};
    EXPECT_EQ(displayed(), (V{"Zed", "Alpha", "Big Note"})) << "moved data first";
    // Only "Big Note" contains a blank. The two folder searches trim their text, so the same input
    // filters nothing there.
    s.appSearchText = " ";
    EXPECT_EQ(displayed(), V{"Big Note"}) << "blanks are searched as typed";
}

TEST(DataDirsStatistics, TheToolLineCountsFoldersSpaceAndStates) {
    LanguageManager::setSharedOverride(nullptr);
    // Sizes are written in decimal units: 2,000,000,000 bytes read "2 GB".
    DataDirItem local = row(home + "/.npm", DataDirStatus::local, 2'000'000'000);
    DataDirItem linked = row(home + "/.cargo", DataDirStatus::linked);
    // A volume waiting to be unlocked still counts as a mount migration.
    DataDirItem mounted = row(home + "/.conda", DataDirStatus::awaitingUnlock);
    const std::vector<DataDirItem> items{local, linked, mounted, desktopLink()};
    // Drops the separators from the texts. The indexes used on `parts` itself still count them, so
    // parts[2] is the second text.
    auto texts = [](const std::vector<StatsPart>& parts) {
        std::vector<std::string> out;
        for (const auto& p : parts)
            if (p.kind != StatsPart::Kind::separator) out.push_back(p.text);
        return out;
    };
    auto parts = stats::statsSummary(items, items, {}, false, nullptr, false, std::nullopt);
    EXPECT_EQ(texts(parts), (std::vector<std::string>{"4 个目录", "2 GB 可释放", "1 个已链接", "1 个挂载迁移"}))
        << "the user-directory link is no existing link";
    EXPECT_EQ(parts[2].tooltip, "原件仍保留，清理后才会释放空间。");

    // An unmeasured local folder; then a read problem that is only a pause.
    DataDirItem unmeasured = local;
    // sizeBytes still holds its 2,000,000,000; the missing text alone turns the figure into one
    // being calculated.
    unmeasured.size.reset();
    parts = stats::statsSummary({unmeasured}, {unmeasured}, {}, false, nullptr, false, std::nullopt);
    EXPECT_EQ(texts(parts), (std::vector<std::string>{"1 个目录", "计算中..."}));
    const DataDirReadIssue pause(home + "/.npm", false, "paused", true);
    parts = stats::statsSummary({local}, {local}, {pause}, false, nullptr, false, std::nullopt);
    EXPECT_EQ(texts(parts), (std::vector<std::string>{"1 个目录", "空间统计不完整"}));
    EXPECT_EQ(parts[2].color, "orange");
}

TEST(DataDirsStatistics, TheAppDataLineShowsItsSizesAndNavigatesFromItsLabels) {
    LanguageManager::setSharedOverride(nullptr);
    const DataDirItem a = row(library + "/Application Support/A", DataDirStatus::local, 1'000'000);
    const DataDirItem b = row(library + "/Application Support/B", DataDirStatus::linked, 2'000'000);
    const std::vector<DataDirItem> all{a, b};
    // Passing the same rows as listed and as shown leaves out the folder size; the last argument
    // is the summary filter now in force.
    auto parts = stats::statsSummary(all, all, {}, false, &all, true, DataDirTree::SummaryFilter::linked);
    // Stops the test here if parts are missing, before the indexes below would read past the end.
    ASSERT_GE(parts.size(), 5u);
    EXPECT_EQ(parts[0].text, "应用数据：3 MB");
    EXPECT_EQ(parts[0].color, "primary");
    EXPECT_EQ(parts[2].text, "2 个目录");
    EXPECT_EQ(parts.size(), 5u) << "no folder size while every row is shown";
    EXPECT_EQ(parts[4].kind, StatsPart::Kind::navigation);
    EXPECT_TRUE(parts[4].active);
    EXPECT_EQ(stats::revealedItemIDs(all, DataDirTree::SummaryFilter::linked), std::set<std::string>{b.id()});

    // With only b shown, the folder size is b's 2 MB while the application data still reads 1 + 2
    // = 3 MB. It takes index 4, where the navigation label stood before.
    const std::vector<DataDirItem> shown{b};
    parts = stats::statsSummary(all, all, {}, true, &shown, true, std::nullopt);
    EXPECT_EQ(parts[0].text, "应用数据：3 MB（统计不完整）");
    EXPECT_EQ(parts[0].color, "orange") << "an identity problem marks the size incomplete";
    EXPECT_EQ(parts[4].text, "目录大小：2 MB");
    EXPECT_EQ(parts[4].color, "accent");
}

TEST(AppListRowTexts, SizesBreakdownAndSpokenDescription) {
    LanguageManager::setSharedOverride(nullptr);
    using S = std::optional<AppDataRowSizeSummary>;
    // `total` is the figure in the row, absent when there is nothing to show; `spoken` is empty in
    // that case.
    struct Case {
        S summary;
        bool hasMigratedData, isSizing;
        std::optional<std::string> total;
        std::string spoken;
        bool breakdown;
    };
    // In a summary the numbers are local and moved bytes, and the last flag says that measuring
    // goes on. Zero bytes then read as being calculated, while 5 MB is shown at once. Moved data
    // asks for the breakdown even before a summary exists, as the second case shows.
    const Case cases[] = {
        {std::nullopt, false, true, "计算中...", "", false},
        {std::nullopt, true, true, "计算中...", "", true},
        {std::nullopt, false, false, std::nullopt, "", false},
        {AppDataRowSizeSummary{0, 0, false, false, true}, false, true, "计算中...", "计算中...", false},
        {AppDataRowSizeSummary{5'000'000, 0, false, false, true}, false, true, "5 MB", "5 MB（统计中）", false},
        {AppDataRowSizeSummary{1'000'000, 2'000'000, true, true, false}, false, false, "3 MB",
         "已迁移 2 MB · 本地 1 MB（统计不完整）", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_list_row::totalSizeText(c.summary, c.isSizing), c.total);
        // Takes no isSizing argument: progress is read from the summary itself. That is why the
        // first two cases show a text but speak none.
        EXPECT_EQ(app_list_row::accessibilitySizeDescription(c.summary, c.hasMigratedData), c.spoken);
        EXPECT_EQ(app_list_row::showsBreakdown(c.summary, c.hasMigratedData, c.isSizing), c.breakdown);
    }
    // A local size of 0 with measuring still going on is written as being calculated, not as zero.
    EXPECT_EQ(app_list_row::breakdownLabels(AppDataRowSizeSummary{0, 4'000'000, true, false, true}),
              (std::pair<std::string, std::string>{"已迁移 4 MB", "本地 计算中..."}));
}
