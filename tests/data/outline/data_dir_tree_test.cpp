/*
 * Checks how flat lists of data folder rows become an outline and how that outline is cut down for
 * display. The rows are made in memory by a shared helper, DataDirTree nests them under roots, and
 * its rows function flattens them again, so that one list of strings holds ids, depths and parents
 * for comparison. Separate tests cover nesting, pruning to search matches, the summary filters,
 * the visibility switches and the context path of a single row.
 */
#include "data/model/DataDirStatus.hpp"
#include "data/outline/DataDirTree.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

// Makes a local, movable row of 1000 bytes, so that neither the zero-size nor the non-migratable
// switch hides it unless a test changes those fields.
DataDirItem row(const std::string& path, DataDirType type = DataDirType::applicationSupport,
                const std::string& status = DataDirStatus::local) {
    DataDirItem item;
    // A path ending in a slash gets an empty name, as "/u/L/A/x/y/" does, while a path without any
    // slash would keep its full text because npos + 1 wraps to 0.
    item.name = path.substr(path.rfind('/') + 1);
    item.path = path;
    item.type = type;
    item.status = status;
    item.isMigratable = true;
    item.size = "1 KB";
    item.sizeBytes = 1000;
    return item;
}

// "id(level, parent)" per flattened row, for comparing whole outlines at once.
std::vector<std::string> shape(const std::vector<DataDirTree::Row>& rows) {
    std::vector<std::string> out;
    // A root has no parent id and prints "-" in its place, so /u/L/B reads "/u/L/B(0,-)".
    for (const auto& r : rows) out.push_back(r.id() + "(" + std::to_string(r.level) + "," + r.parentID.value_or("-") + ")");
    return out;
}

// Keeps the order of the items, so a comparison against the result also checks ordering.
std::vector<std::string> ids(const std::vector<DataDirItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id());
    return out;
}

}  // namespace

TEST(DataDirTree, BuildsUnderTheNearestFoundAncestor) {
    DataDirItem stale = row("/u/L/B");
    stale.children = {row("/elsewhere")};  // whatever a row carried before is replaced
    // Six rows go in and five come out, because "/u/L/A/x/y/" and "/u/L/A/./x/y" share one id. No
    // row stands for /u/L/A/x, so y hangs directly below A at level 1, not 2.
    const auto roots = DataDirTree::build({row("/u/L/A"), row("/u/L/A/x/y/"), stale, row("/u/L/A/./x/y"),
                                           row("/u/L/A/x/y/z"), row("/u/L/A/w")});
    EXPECT_EQ(shape(DataDirTree::rows(roots, {})),
              (std::vector<std::string>{"/u/L/A(0,-)", "/u/L/A/x/y(1,/u/L/A)", "/u/L/A/x/y/z(2,/u/L/A/x/y)",
                                        "/u/L/A/w(1,/u/L/A)", "/u/L/B(0,-)"}));
    // The id is normalised but the path is not, so the kept row still has its trailing slash here
    // while the outline above shows it without one.
    EXPECT_EQ(roots[0].children[0].path, "/u/L/A/x/y/") << "the first of two spellings stays";
    EXPECT_TRUE(roots[1].children.empty());

    // Collapsing hides the subtree, not the row; a row listed before its ancestor still nests.
    EXPECT_EQ(shape(DataDirTree::rows(roots, {"/u/L/A/x/y"})),
              (std::vector<std::string>{"/u/L/A(0,-)", "/u/L/A/x/y(1,/u/L/A)", "/u/L/A/w(1,/u/L/A)", "/u/L/B(0,-)"}));
    EXPECT_EQ(shape(DataDirTree::rows(DataDirTree::build({row("/a/b/c"), row("/a")}), {})),
              (std::vector<std::string>{"/a(0,-)", "/a/b/c(1,/a)"}));
    // "/" comes out as a root beside "/a" and not as its parent, although it contains it.
    EXPECT_EQ(shape(DataDirTree::rows(DataDirTree::build({row("/"), row("/a")}), {})),
              (std::vector<std::string>{"/(0,-)", "/a(0,-)"}))
        << "the walk stops at the root";
}

TEST(DataDirTree, SearchPruningAndReveal) {
    // Two roots: A with b (holding c and d) and e, and F with g. Just c and g have a type other
    // than applicationSupport, which the check of the plan's types depends on.
    const auto roots =
        DataDirTree::build({row("/u/A"), row("/u/A/b"), row("/u/A/b/c", DataDirType::caches), row("/u/A/b/d"),
                            row("/u/A/e"), row("/u/F"), row("/u/F/g", DataDirType::logs)});
    // The ancestors /u/A and /u/A/b stay although they do not match, because c could not be
    // reached without them. d, e and F go.
    const auto pruned = DataDirTree::retainingMatches(roots, {"/u/A/b/c"});
    EXPECT_EQ(shape(DataDirTree::rows(pruned, {})),
              (std::vector<std::string>{"/u/A(0,-)", "/u/A/b(1,/u/A)", "/u/A/b/c(2,/u/A/b)"}));
    EXPECT_EQ(shape(DataDirTree::rows(DataDirTree::retainingMatches(roots, {"/u/A/b", "/u/F/g"}), {})),
              (std::vector<std::string>{"/u/A(0,-)", "/u/A/b(1,/u/A)", "/u/F(0,-)", "/u/F/g(1,/u/F)"}))
        << "a matching row keeps only the children that match";
    EXPECT_TRUE(DataDirTree::retainingMatches(roots, {"/nothing"}).empty());

    // Without a match there is no plan at all, rather than a plan with empty sets.
    EXPECT_FALSE(DataDirTree::revealPlan(roots, {"/nothing"}));
    const auto plan = DataDirTree::revealPlan(roots, {"/u/F/g", "/u/A/b/c"});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->targetID, "/u/A/b/c") << "the first match in outline order, not in the set's order";
    // The matches and their ancestors are opened under both roots, even though the target is a
    // single row.
    EXPECT_EQ(plan->expandedIDs, (std::set<std::string>{"/u/A", "/u/A/b", "/u/A/b/c", "/u/F", "/u/F/g"}));
    // Types come from the matching rows alone: the ancestors are applicationSupport, which is
    // missing here.
    EXPECT_EQ(plan->expandedTypes, (std::set<DataDirType>{DataDirType::caches, DataDirType::logs}));
}

TEST(DataDirTree, SummaryFilters) {
    // shortcut and foreign carry the same status and differ in where they lead. The first is a
    // container's Downloads folder leading to /u/Downloads, and existingSymlink leaves it out.
    DataDirItem shortcut = row("/u/Library/Containers/c/Data/Downloads", DataDirType::containers, "现有软链");
    shortcut.linkedDestination = "/u/Downloads";
    DataDirItem foreign = row("/u/Library/Containers/c/Data/Library/Fonts/x", DataDirType::containers, "现有软链");
    foreign.linkedDestination = "/elsewhere";
    // The rows /u/D, /u/E and /u/L have statuses that none of the three filters below picks up.
    const std::vector<DataDirItem> items{row("/u/A", DataDirType::caches, "已链接"),
                                         row("/u/A/x", DataDirType::caches, "已挂载"),
                                         row("/u/B", DataDirType::caches, "待挂载"),
                                         row("/u/C", DataDirType::caches, "卷丢失"),
                                         row("/u/D", DataDirType::caches, "自动挂载已暂停"),
                                         row("/u/E", DataDirType::caches, "待规范"),
                                         shortcut,
                                         foreign,
                                         row("/u/L")};
    struct Case {
        DataDirTree::SummaryFilter filter;
        std::vector<std::string> shape;
    } cases[] = {
        {DataDirTree::SummaryFilter::linked, {"/u/A(0,-)"}},
        {DataDirTree::SummaryFilter::mounted, {"/u/A/x(0,-)", "/u/B(0,-)", "/u/C(0,-)"}},
        {DataDirTree::SummaryFilter::existingSymlink, {foreign.path + "(0,-)"}},
    };
    // The tree is built from the filtered rows alone. Under mounted, /u/A/x is therefore a root at
    // level 0: its parent /u/A has the linked status and is not in the result.
    for (const auto& c : cases)
        EXPECT_EQ(shape(DataDirTree::rows(DataDirTree::summaryTree(items, c.filter), {})), c.shape)
            << static_cast<int>(c.filter);
}

TEST(DataDirTree, VisibleItemsKeepLockedStructureOnlyOnTheWayToListedRows) {
    // The locked rows keep their 1000 bytes, so the zero-size switch is not what hides them.
    DataDirItem container = row("/u/Library/Containers/c", DataDirType::containers);
    container.isMigratable = false;
    DataDirItem data = row("/u/Library/Containers/c/Data", DataDirType::containers);
    data.isMigratable = false;
    DataDirItem emptyCaches = row("/u/Library/Containers/c/Data/Library/Caches/e", DataDirType::containers);
    emptyCaches.sizeBytes = 0;
    emptyCaches.size = "Zero KB";
    const DataDirItem listed = row("/u/Library/Containers/c/Data/Library/Application Support/x", DataDirType::containers);
    DataDirItem otherContainer = row("/u/Library/Containers/d", DataDirType::containers);
    otherContainer.isMigratable = false;
    DataDirItem hiddenMovable = row("/u/Library/Containers/d/Data/Library/Caches/z", DataDirType::containers);
    hiddenMovable.sizeBytes = 0;
    hiddenMovable.size = "Zero KB";
    // This row is movable but empty and lies between container d and the listed row n. It shows
    // that structure is kept for non-migratable rows alone: with zero bytes hidden it stays away,
    // although a listed row is below it.
    DataDirItem movableParent = row("/u/Library/Containers/d/Data/Documents/m", DataDirType::containers);
    movableParent.sizeBytes = 0;
    movableParent.size = "Zero KB";
    const DataDirItem listedChild = row("/u/Library/Containers/d/Data/Documents/m/n", DataDirType::containers);
    const std::vector<DataDirItem> items{container,     data,          emptyCaches,   listed,
                                         otherContainer, hiddenMovable, movableParent, listedChild};
    struct Case {
        const char* what;
        // The flags go to visibleItems in this order, and expected follows the order of the input
        // list.
        bool zero, locked, nonMigratable;
        std::vector<std::string> expected;
    } cases[] = {
        {"all off", false, false, false, {listed.path, listedChild.path}},
        {"locked structure",
         false,
         true,
         false,
         {container.path, data.path, listed.path, otherContainer.path, listedChild.path}},
        {"locked structure and zero bytes",
         true,
         true,
         false,
         {container.path, data.path, emptyCaches.path, listed.path, otherContainer.path, hiddenMovable.path,
          movableParent.path, listedChild.path}},
        {"non-migratable shown: the switch for structure does nothing",
         false,
         true,
         true,
         {container.path, data.path, listed.path, otherContainer.path, listedChild.path}},
    };
    // With structure on and the other two off, c and c/Data are kept because x is listed below
    // them, and d because n is.
    for (const auto& c : cases)
        EXPECT_EQ(ids(DataDirTree::visibleItems(items, c.zero, c.locked, c.nonMigratable)), c.expected) << c.what;

    // A non-migratable folder holding only hidden rows stays hidden.
    EXPECT_EQ(ids(DataDirTree::visibleItems({otherContainer, hiddenMovable}, false, true, false)),
              std::vector<std::string>{});
}

TEST(DataDirTree, ContextPaths) {
    const std::string home = "/Users/u";
    // A root's context is its containing folder, shortened with "~" below the home folder, though
    // the home folder itself is spelled out. Under a parent row it is the stretch in between:
    // "Library/Application Support" for X below c/Data, and nothing for y directly in x. A
    // container's Data folder is the exception and names its container even when directly below
    // it.
    struct Case {
        const char* what;
        DataDirItem item;
        std::optional<std::string> parentID;
        std::optional<std::string> context;
    } cases[] = {
        {"top level in the home folder", row("/Users/u/Library/Caches/x"), std::nullopt, "~/Library/Caches"},
        {"top level outside the home folder", row("/Volumes/E/x"), std::nullopt, "/Volumes/E"},
        {"top level directly in the home folder", row("/Users/u/.npm"), std::nullopt, "/Users/u"},
        {"directly in its parent row", row("/Users/u/Library/Caches/x/y"), "/Users/u/Library/Caches/x", std::nullopt},
        {"deeper below its parent row",
         row("/Users/u/Library/Containers/c/Data/Library/Application Support/X", DataDirType::containers),
         "/Users/u/Library/Containers/c/Data", "Library/Application Support"},
        {"a container's data folder under its container row",
         row("/Users/u/Library/Containers/c/Data", DataDirType::containers), "/Users/u/Library/Containers/c",
         "~/Library/Containers/c"},
        {"a folder named Data of another type", row("/Users/u/Library/Containers/c/Data"),
         "/Users/u/Library/Containers/c", std::nullopt},
    };
    for (const auto& c : cases) {
        // The extra parentheses are needed because the macro would otherwise split its arguments
        // at the commas inside the braces.
        EXPECT_EQ((DataDirTree::Row{c.item, c.parentID ? 1 : 0, c.parentID}.contextPath(home)), c.context) << c.what;
        // Both spellings of the home folder are due the same answers, including /Users/u without
        // the slash for the row directly in it.
        EXPECT_EQ((DataDirTree::Row{c.item, c.parentID ? 1 : 0, c.parentID}.contextPath(home + "/")), c.context)
            << c.what << " (home spelled with a trailing slash)";
    }
}
