// The models behind the application lists, without widgets: what each list
// shows and in which order, which bulk action a selection allows and what
// its button says, which items a row's menu offers, and how the list model
// passes a change of its rows on to the view.
#include "apps/model/AppStatus.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "tasks/MigrationJob.hpp"
#include "ui/app-list/AppListFiltering.hpp"
#include "ui/app-list/AppRowMenu.hpp"
#include "ui/app-list/MoveActions.hpp"
#include "ui/app-list/AppRowView.hpp"

#include <QItemSelectionModel>

#include <gtest/gtest.h>

#include <map>

using namespace moorwick;

namespace {

// Builds a row that is neither running nor a system application. The bundle path equals the path,
// and displayName follows the bundle: app("Mail") lies at /Applications/Mail.app and is shown as
// Mail.app.
AppItem app(const std::string& name, const std::string& status = app_status::local, int64_t size = 0,
            const std::string& folder = "/Applications") {
    AppItem a;
    a.name = name;
    a.path = folder + "/" + name + ".app";
    a.bundlePath = a.path;
    a.status = status;
    a.sizeBytes = size;
    a.size = std::to_string(size) + " B";
    return a;
}

// Keeps the order of the rows, so comparing the result checks the sorting as well as the content.
std::vector<std::string> names(const std::vector<AppItem>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.displayName());
    return out;
}

// Tells apart rows whose shown names are equal, which names() cannot do.
std::vector<std::string> paths(const std::vector<AppItem>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.path);
    return out;
}

}  // namespace

TEST(AppListFiltering, OrderIsStableByNameNumbersAndPaths) {
    using V = std::vector<std::string>;
    // Digits compare as numbers and case is ignored, giving 1, 2, 10. A plain character comparison
    // would give "App 1", "App 10", "app 2", as '1' comes before '2' and capitals before small
    // letters.
    std::vector<AppItem> rows{app("App 10"), app("app 2"), app("App 1")};
    EXPECT_EQ(names(sortApps(rows, AppListSort::nameAscending)), (V{"App 1.app", "app 2.app", "App 10.app"}));
    EXPECT_EQ(names(sortApps(rows, AppListSort::nameDescending)), (V{"App 10.app", "app 2.app", "App 1.app"}));

    // Equal sizes fall back to the name ascending even under a descending sort.
    std::vector<AppItem> sized{app("b", app_status::local, 100), app("Big", app_status::local, 300),
                               app("a", app_status::local, 100)};
    // 300 comes first, then the two rows of 100. They were given as b, a, so merely keeping the
    // input order of equal rows would fail here.
    EXPECT_EQ(names(sortApps(sized, AppListSort::sizeDescending)), (V{"Big.app", "a.app", "b.app"}));
    EXPECT_EQ(names(sortApps(sized, AppListSort::sizeAscending)), (V{"a.app", "b.app", "Big.app"}));

    // The same bundle name in two folders: ascending paths, whatever the sort.
    std::vector<AppItem> twins{app("Same", app_status::local, 5, "/Users/me/Apps"), app("Same", app_status::local, 5)};
    // The row under /Users is given first and both sizes are 5, so the path alone decides.
    // Reversing a finished ascending list for the descending sorts would turn the twins round too;
    // the direction may only affect the main key.
    for (auto sort : {AppListSort::nameAscending, AppListSort::nameDescending, AppListSort::sizeDescending})
        EXPECT_EQ(paths(sortApps(twins, sort)), (V{"/Applications/Same.app", "/Users/me/Apps/Same.app"}));
}

TEST(AppListFiltering, FiltersAndSearchFollowTheStatusKeyAndBothNames) {
    std::vector<AppItem> local{app("Mail", app_status::linked), app("MAILER", app_status::partiallyLinked),
                               app("Notes", app_status::orphanedLink), app("Has Blank", app_status::local)};
    // MAILER and Notes both pass the filter for replaced signatures, and Mail and MAILER both
    // match the search "mail". Only MAILER meets both conditions, so that case fails if either one
    // is skipped.
    local[1].signatureReplaced = true;
    local[2].signatureReplaced = true;
    AppItem renamed = app("Postbox");
    renamed.bundlePath = "/Applications/Letters.app";  // shown as Letters.app, named Postbox
    local.push_back(renamed);
    std::vector<AppItem> none;

    struct Case {
        AppConnectionFilter filter;
        LocalAppFilter localFilter;
        std::string search;
        std::vector<std::string> expected;
    };
    // Partially linked and orphaned rows count as unlinked; only the exact linked status passes
    // the linked filter. A search for one space is not trimmed away: it finds the single name that
    // contains a space. "postbox" finds a row by its name although the list shows Letters.app.
    std::vector<Case> cases{
        {AppConnectionFilter::linked, LocalAppFilter::all, "", {"Mail.app"}},
        {AppConnectionFilter::unlinked, LocalAppFilter::all, "", {"Has Blank.app", "Letters.app", "MAILER.app", "Notes.app"}},
        {AppConnectionFilter::all, LocalAppFilter::signatureReplaced, "mail", {"MAILER.app"}},
        {AppConnectionFilter::all, LocalAppFilter::all, " ", {"Has Blank.app"}},
        {AppConnectionFilter::all, LocalAppFilter::all, "postbox", {"Letters.app"}},
        {AppConnectionFilter::all, LocalAppFilter::all, "zzz", {}},
    };
    for (const auto& c : cases) {
        // The inputs point at the lists instead of owning them, so the vectors have to stay alive
        // while the filter runs.
        AppListFilterInputs in;
        in.localApps = &local;
        in.localPreview = &none;
        in.searchText = c.search;
        in.connectionFilter = c.filter;
        in.localFilter = c.localFilter;
        // No sort is set in the inputs, and the expected names are still ascending: that is the
        // default order, not the order in which the rows were added.
        EXPECT_EQ(names(filteredLocalApps(in)), c.expected) << "search '" << c.search << "'";
    }

    // The external list ignores the local filter; an empty scanned list shows the preview.
    std::vector<AppItem> preview{app("Zed", app_status::external, 0, "/Volumes/X"), app("Alpha", app_status::external, 0, "/Volumes/X")};
    AppListFilterInputs in;
    in.externalApps = &none;
    in.externalPreview = &preview;
    // Neither preview row has a replaced signature, so this filter would empty the external list
    // if it were applied there.
    in.localFilter = LocalAppFilter::signatureReplaced;
    EXPECT_EQ(names(filteredExternalApps(in)), (std::vector<std::string>{"Alpha.app", "Zed.app"}));
    in.localApps = &none;
    in.localPreview = &preview;
    in.localFilter = LocalAppFilter::all;
    EXPECT_EQ(filteredLocalApps(in).size(), 2u) << "the local pane shows a running scan's preview rows";
}

TEST(AppListFiltering, StoredSortTextsReadBackAndUnknownTextsAreNone) {
    for (auto s : {AppListSort::nameAscending, AppListSort::nameDescending, AppListSort::sizeAscending,
                   AppListSort::sizeDescending})
        EXPECT_EQ(app_list_sort::fromRawValue(app_list_sort::rawValue(s)), s);
    // An unknown text gives an empty optional rather than some default order, so the choice of a
    // fallback stays with the caller.
    EXPECT_FALSE(app_list_sort::fromRawValue("NameAscending"));
    EXPECT_FALSE(app_list_sort::fromRawValue(""));
}

namespace {

// Owns the rows and the chosen ids that the move actions look at. inputs() hands out pointers to
// these members and a callback capturing this, so a Selection must outlive its inputs and stay
// where it is while they are used.
struct Selection {
    std::vector<AppItem> local, external;
    std::set<std::string> selectedLocal, selectedExternal;
    std::optional<std::string> drive = std::string("/Volumes/Ext/Moorwick Library");
    std::set<std::string> claimed;  // names of claimed rows

    MoveSelectionInputs inputs() {
        MoveSelectionInputs in;
        in.localApps = &local;
        in.externalApps = &external;
        in.selectedLocalApps = &selectedLocal;
        in.selectedExternalApps = &selectedExternal;
        in.externalDrivePath = drive;
        // Looks a row up by name when it is called, so a later change of claimed is seen. Null
        // means that no job concerns the row; a claimed one gets a job made on the spot.
        in.claimingJob = [this](const AppItem& a) -> std::shared_ptr<MigrationJob> {
            if (!claimed.count(a.name)) return nullptr;
            return std::make_shared<MigrationJob>("job-" + a.name, "t", MigrationCategory::apps, MigrationResources{},
                                                  std::nullopt);
        };
        return in;
    }
};

// Takes the row by value and returns the changed copy, so it can be wrapped around app() inside a
// list of rows.
AppItem running(AppItem a) {
    a.isRunning = true;
    return a;
}
// Shares its name with the C library's system function; the AppItem argument selects this one.
AppItem system(AppItem a) {
    a.isSystemApp = true;
    return a;
}

}  // namespace

TEST(MoveActions, MoveOutCaptionAndAvailabilityFollowTheSelection) {
    struct Case {
        const char* what;
        std::vector<AppItem> rows;
        std::set<std::string> claimed;
        bool drive;
        bool enabled;
        ButtonCaption caption;
    };
    // A caption keeps its source text, with the %lld slot unfilled, apart from the count.
    // Comparing both needs no translated text.
    const auto plain = ButtonCaption{"迁移到外部", std::nullopt};
    AppItem localOnly = app("Keeper");
    // Such an application needs no external folder, so its button is enabled without a drive,
    // while an ordinary one waits for a drive under the same caption.
    localOnly.bodyMigrationPolicy = AppBodyMigrationPolicy::localOnly;
    // With at least one eligible row the button counts only those: A and B of three, as C is
    // running, give 2. With none, the caption names the obstacle, a claim before a system
    // application and that before a running one. The claimed J is listed after S and still wins,
    // so the position in the list does not decide.
    std::vector<Case> cases{
        {"nothing selected", {}, {}, true, false, plain},
        {"three, one running", {app("A"), app("B"), running(app("C"))}, {}, true, true, {"迁移 %lld 个应用", 2}},
        {"two running", {running(app("A")), running(app("B"))}, {}, true, false, {"含运行中应用", std::nullopt}},
        {"system before running", {system(app("S")), running(app("R"))}, {}, true, false, {"含系统应用", std::nullopt}},
        {"a claim before system", {system(app("S")), app("J")}, {"J"}, true, false, {"查看进度", std::nullopt}},
        {"already linked", {app("L", app_status::linked)}, {}, true, false, {app_status::linked, std::nullopt}},
        {"stays local, no drive", {localOnly}, {}, false, true, plain},
        {"one eligible, no drive", {app("A")}, {}, false, false, plain},
    };
    for (const auto& c : cases) {
        Selection s;
        s.local = c.rows;
        // The selection holds ids, which the actions match against the rows; names would match
        // nothing.
        for (const auto& r : c.rows) s.selectedLocal.insert(r.id());
        s.claimed = c.claimed;
        // Has to happen before inputs(), which passes on the drive as it is at that moment.
        if (!c.drive) s.drive.reset();
        auto in = s.inputs();
        EXPECT_EQ(move_actions::canMoveOut(in), c.enabled) << c.what;
        EXPECT_EQ(move_actions::moveButtonTitle(in), c.caption) << c.what;
    }

    // Selection entries of rows a rescan removed resolve to nothing.
    Selection stale;
    // The selection is not empty, but its only id belongs to no row. It has to act just like an
    // empty selection.
    stale.local = {app("A")};
    stale.selectedLocal = {"/Applications/Gone.app"};
    EXPECT_FALSE(move_actions::canMoveOut(stale.inputs()));
    EXPECT_EQ(move_actions::moveButtonTitle(stale.inputs()), plain);
}

TEST(MoveActions, MoveBackAndLinkBackOfTheExternalSelection) {
    Selection s;
    // B is running, which rules it out for moving back but not for linking. The same selection
    // therefore gives one eligible row and a caption without a number for the move, but a count of
    // 2 for the link.
    s.external = {app("A", app_status::unlinked, 0, "/Volumes/X"), running(app("B", app_status::unlinked, 0, "/Volumes/X"))};
    for (const auto& r : s.external) s.selectedExternal.insert(r.id());
    auto in = s.inputs();
    EXPECT_TRUE(move_actions::canMoveBack(in));
    EXPECT_EQ(move_actions::moveBackButtonTitle(in).source, "迁移回本地") << "one of two is eligible";
    EXPECT_TRUE(move_actions::canLinkIn(in)) << "running applications may be linked back";
    EXPECT_EQ(move_actions::linkButtonTitle(in), (ButtonCaption{"链接 %lld 个应用", 2}));

    s.external = {app("L1", app_status::linked, 0, "/Volumes/X"), app("L2", app_status::linked, 0, "/Volumes/X")};
    // The ids of the earlier rows are dropped first; otherwise the selection would still name A
    // and B, which have left the list.
    s.selectedExternal.clear();
    for (const auto& r : s.external) s.selectedExternal.insert(r.id());
    in = s.inputs();
    // Rows already linked cannot be linked again, so the plain caption stays without a count, yet
    // both can still be moved back.
    EXPECT_FALSE(move_actions::canLinkIn(in));
    EXPECT_EQ(move_actions::linkButtonTitle(in).source, "链接回本地");
    EXPECT_EQ(move_actions::moveBackButtonTitle(in), (ButtonCaption{"迁移 %lld 个应用", 2}));

    s.external = {running(app("R", app_status::unlinked, 0, "/Volumes/X"))};
    s.selectedExternal = {s.external[0].id()};
    // R is both claimed and running, and the claim decides the caption. Once it is cleared, the
    // same row reports that it is running.
    s.claimed = {"R"};
    in = s.inputs();
    EXPECT_FALSE(move_actions::canMoveBack(in));
    EXPECT_EQ(move_actions::moveBackButtonTitle(in).source, "查看进度");
    s.claimed.clear();
    EXPECT_EQ(move_actions::moveBackButtonTitle(s.inputs()).source, "含运行中应用");
}

TEST(MoveActions, PruningNamesAndStatusSummaries) {
    std::vector<AppItem> visible{app("A")};
    // B has no visible row and is dropped. The ids come from separate app() calls, so this also
    // relies on equal rows having equal ids.
    auto kept = move_actions::prunedSelection({app("A").id(), app("B").id()}, visible);
    EXPECT_EQ(kept, (std::set<std::string>{app("A").id()}));

    EXPECT_EQ(move_actions::joinedAppNames({}), "(none)");
    EXPECT_EQ(move_actions::summarizeStatuses({}), "(none)");
    AppItem noBundle = app("Plain");
    noBundle.bundlePath.reset();
    // A row with a bundle is listed under the bundle's file name with its extension, one without a
    // bundle under its bare name.
    EXPECT_EQ(move_actions::joinedAppNames({app("A"), noBundle}), "A.app, Plain");
    // Equal statuses are counted together, and the groups do not follow the order of the rows: 未链接
    // appears first among them but last in the text.
    EXPECT_EQ(move_actions::summarizeStatuses({app("x", "未链接"), app("y", "已链接"), app("z", "未链接")}),
              "已链接=1, 未链接=2");
}

TEST(AppRowMenu, ItemsFollowTheRowsStateAndCallbacks) {
    using A = AppRowMenuItem::Action;
    // Reduces a menu to its actions in order, so titles and the enabled state need checks of their
    // own.
    auto actions = [](const std::vector<AppRowMenuItem>& items) {
        std::vector<A> out;
        for (const auto& i : items) out.push_back(i.action);
        return out;
    };
    // The flags go by position. The last one, the only one off, is onViewTask, which the copy
    // below switches on.
    AppRowCallbacks all{true, true, true, true, true, false};

    // A job concerns the row: reveal and progress only.
    AppRowCallbacks withTask = all;
    withTask.onViewTask = true;
    AppItem linked = app("L", app_status::linked);
    // The linked row would otherwise offer repair, re-signing and deletion. While a job holds it,
    // everything that would change the application is left out, even though the callbacks are
    // there.
    EXPECT_EQ(actions(appRowMenuItems(linked, withTask, true)), (std::vector<A>{A::revealInFinder, A::viewTask}));

    // A linked row: Dock repair, re-sign, delete only when the pane offers it.
    EXPECT_EQ(actions(appRowMenuItems(linked, all, true)),
              (std::vector<A>{A::revealInFinder, A::repairDock, A::resign, A::deleteLink}));
    EXPECT_EQ(actions(appRowMenuItems(linked, all, false)), (std::vector<A>{A::revealInFinder, A::repairDock, A::resign}));

    // An orphaned link always offers its deletion, under its own title.
    auto orphan = appRowMenuItems(app("O", app_status::orphanedLink), all, false);
    // The pane's flag is false, which removed the deletion from the linked row above; an orphaned
    // link keeps it regardless.
    ASSERT_EQ(orphan.back().action, A::deleteLink);
    EXPECT_EQ(orphan.back().title, "删除孤立链接");
    EXPECT_TRUE(orphan.back().destructive);

    // Running: re-sign disabled. Capital extension counts. System: no classic link, no re-sign.
    AppItem runningLocal = running(app("R"));
    // The extension is matched without regard to case; otherwise this row would lose its
    // moveOutWholeSymlink item.
    runningLocal.bundlePath = "/Applications/R.APP";
    auto items = appRowMenuItems(runningLocal, all, true);
    // Stops the test if the menu differs, so the index below surely refers to the re-sign item.
    ASSERT_EQ(actions(items), (std::vector<A>{A::revealInFinder, A::moveOutWholeSymlink, A::resign}));
    // A running application keeps the item but cannot use it, while a system application does not
    // get the item at all.
    EXPECT_FALSE(items[2].enabled);
    EXPECT_EQ(actions(appRowMenuItems(system(app("S")), all, true)), (std::vector<A>{A::revealInFinder}));

    // A signature that could not be checked: check and restore both offered.
    AppItem unchecked = app("U");
    unchecked.signatureCheckUnavailable = true;
    auto uncheckedItems = appRowMenuItems(unchecked, all, true);
    EXPECT_EQ(actions(uncheckedItems),
              (std::vector<A>{A::revealInFinder, A::moveOutWholeSymlink, A::repairSignature, A::resign,
                              A::restoreSignature}));
    // The action is still repairSignature; only its title says that the signature gets checked.
    EXPECT_EQ(uncheckedItems[2].title, "检查签名");
    EXPECT_EQ(appRowRepairButton(unchecked, all, true)->title, "检查签名");
    // The last argument means something else here than for the menu: there it tells whether the
    // pane offers to delete links, here false means that the rows come from the cache.
    EXPECT_FALSE(appRowRepairButton(unchecked, all, false)) << "no repair button while cached data is shown";
    EXPECT_FALSE(appRowRepairButton(unchecked, withTask, true)) << "the task button takes its place";
}

TEST(AppListModel, KeptRowsAreUpdatedInPlaceAndOnlyReorderedListsAreReplaced) {
    // Makes one entry for each letter, with that letter as its id. Letters in changed get the
    // linked status, so their entries keep the id but differ in content: entries("abc", "b")
    // differs from entries("abc") in row 1 alone.
    auto entries = [](const std::string& ids, const std::string& changed = "") {
        std::vector<AppListEntry> out;
        for (char id : ids) {
            AppListEntry e;
            e.id = std::string(1, id);
            e.app = app(e.id, changed.find(id) == std::string::npos ? app_status::local : app_status::linked);
            out.push_back(std::move(e));
        }
        return out;
    };
    // Row numbers hold for the moment of each signal. From abcd to acde, b leaves row 1, which
    // gives acd, and e then enters at row 3: "-1+3". From ac to abc, the added b pushes c to row 2
    // before its change is reported: "+1~2". Emptying the list goes from the back, so the rows
    // still to be removed keep their numbers.
    struct Case {
        std::string before, after, changed;
        std::string expected;  // the signals, in order: r(eset), -row, +row, ~row
    } cases[] = {
        {"abc", "abc", "b", "~1"},           // a row's state changed: that row only
        {"abc", "abc", "", ""},              // nothing changed: nothing said
        {"abcd", "acde", "", "-1+3"},        // a row gone, another added: the others stay
        {"ac", "abc", "c", "+1~2"},          // a row added before a changed one
        {"", "ab", "", "+0+1"},
        {"abc", "", "", "-2-1-0"},
        {"abc", "cab", "", "r"},             // reordered: replaced whole
        {"aab", "ab", "", "r"},              // a repeated id: replaced whole
    };
    for (const auto& c : cases) {
        AppListModel model;
        // The starting rows are set before anything is connected, so their signals are not
        // recorded.
        model.setEntries(entries(c.before));
        std::string said;
        QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { said += "r"; });
        // Only the first row of a range is written down. Three rows removed by a single signal
        // would read "-0" and not match the expected "-2-1-0".
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [&](const QModelIndex&, int first, int) { said += "-" + std::to_string(first); });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [&](const QModelIndex&, int first, int) { said += "+" + std::to_string(first); });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex& from, const QModelIndex&) { said += "~" + std::to_string(from.row()); });
        auto wanted = entries(c.after, c.changed);
        model.setEntries(wanted);
        EXPECT_EQ(said, c.expected) << c.before << " -> " << c.after;
        // Correct signals alone do not prove that the rows are right, so the content is compared
        // as well.
        EXPECT_TRUE(model.entries() == wanted) << c.before << " -> " << c.after;
    }

    // The selection stays on its row while rows around it come and go.
    AppListModel model;
    model.setEntries(entries("abcd"));
    QItemSelectionModel selection(&model);
    selection.select(model.index(2), QItemSelectionModel::ClearAndSelect);
    // A row leaves above c, another enters there, and c itself changes, so all three kinds of
    // signal pass the selection. A reset would have cleared it.
    model.setEntries(entries("xbcde", "c"));
    // The size is asserted first because front() on an empty list is undefined.
    ASSERT_EQ(selection.selectedIndexes().size(), 1);
    EXPECT_EQ(model.entry(selection.selectedIndexes().front().row())->id, "c");
}
