/*
 * Checks how folders that lie inside one another are counted when directory sizes are summed, when
 * releasable space is worked out and when the folders to measure are chosen. Each case describes
 * its folders as short shapes, which row and rows turn into DataDirItem values; these go to a
 * summary constructor, to isMigratedItem or to deduplicate, and the result is compared with a
 * written expectation. The paths are only text, so no test here creates or measures a real folder.
 * The recurring rule is that a plain local folder covers what lies inside it, while a migrated
 * folder is counted on its own.
 */
#include "data/summary/DataDirSizeSummary.hpp"

#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

// Defined ahead of X and W because both are built from it, and namespace-scope objects in one
// source file are initialised from top to bottom.
const std::string H = "/Users/u/Library";

// The cases fill this with designated initialisers, which must follow the order of the fields
// below. Defaults describe a plain, migratable local folder without a size, so a case names only
// what differs from that.
struct RowShape {
    std::string path;
    std::string status = DataDirStatus::local;
    std::optional<int64_t> bytes;  // none: not measured yet
    std::optional<std::string> linked;
    std::vector<DataDirItem> members;
    bool incomplete = false;
    bool migratable = true;
    std::string name = "";
};

// An empty name falls back to the path, so only the tests that compare names have to give one.
DataDirItem row(const RowShape& shape) {
    DataDirItem item;
    item.name = shape.name.empty() ? shape.path : shape.name;
    item.path = shape.path;
    item.type = DataDirType::containers;
    item.status = shape.status;
    // The number and its text are set together or not at all. Without a size the item keeps its
    // own defaults, which is how a row that still has to be measured is shown to the code under
    // test.
    if (shape.bytes) {
        item.sizeBytes = *shape.bytes;
        item.size = std::to_string(*shape.bytes) + " bytes";
    }
    item.linkedDestination = shape.linked;
    item.weChatSplitMembers = shape.members;
    item.sizeIsIncomplete = shape.incomplete;
    item.isMigratable = shape.migratable;
    return item;
}

// Keeps the order of the shapes, which matters where the first of two spellings wins and where a
// test picks a row by index.
std::vector<DataDirItem> rows(const std::vector<RowShape>& shapes) {
    std::vector<DataDirItem> out;
    for (const auto& shape : shapes) out.push_back(row(shape));
    return out;
}

// Order and duplicates are kept, so comparing the names also checks the order of the rows and that
// none came back twice.
std::vector<std::string> namesOf(const std::vector<DataDirItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.name);
    return out;
}

const std::string X = H + "/Containers/X";
const std::string W = H + "/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_a";

// One member already on a volume with 3 bytes and one still local with the given size. Passing
// nullopt leaves the local member unmeasured, which changes how the whole account is counted.
std::vector<DataDirItem> pendingAccount(std::optional<int64_t> localMemberBytes) {
    return {row({.path = W + "/msg/file", .status = DataDirStatus::mounted, .bytes = 3}),
            row({.path = W + "/msg/video", .bytes = localMemberBytes})};
}

}  // namespace

TEST(DataDirDisplaySizeSummary, TotalsCountNestedFoldersOnceAndSplitLocalFromMigrated) {
    struct Case {
        std::string what;
        std::vector<DataDirItem> items;
        bool readIssues;
        DataDirDisplaySizeSummary expected;  // total, incomplete, calculating, local, migrated, hasMigrated
    };
    // Derives the total and hasMigratedItems from the two byte counts: summary(10, 4) expects a
    // total of 14 and true. Taking the flag from the bytes works because every migrated folder
    // counted in these cases has a positive size.
    auto summary = [](int64_t local, int64_t migrated, bool incomplete = false, bool calculating = false) {
        DataDirDisplaySizeSummary s;
        s.localBytes = local;
        s.migratedBytes = migrated;
        s.totalBytes = local + migrated;
        s.hasMigratedItems = migrated > 0;
        s.isIncomplete = incomplete;
        s.isCalculating = calculating;
        return s;
    };
    // A plain outer folder of 10 with 4 inside gives 10, but a mounted one of 7 with 2 inside
    // gives 9. The pending account of 100 shows three outcomes. With measured members and a plain
    // folder of 5 inside, its own 100 is dropped: the mounted member gives 3 migrated and the
    // inner folder 5 local. With an unmeasured member, the 100 counts as migrated beside the 5.
    // With no plain folder inside, the 100 stands alone.
    const std::vector<Case> cases = {
        {"a plain folder covers the folder inside it",
         rows({{.path = X, .bytes = 10}, {.path = X + "/Data/Documents", .bytes = 4}}), false, summary(10, 0)},
        {"a linked folder inside keeps its own size",
         rows({{.path = X, .bytes = 10},
               {.path = X + "/Data/Documents", .status = DataDirStatus::linked, .bytes = 4,
                .linked = "/Volumes/Ext/Containers/X/Data/Documents"}}),
         false, summary(10, 4)},
        {"two spellings of one folder count once",
         rows({{.path = X, .bytes = 10}, {.path = X + "/", .bytes = 10}, {.path = X + "/Data/../", .bytes = 10}}),
         false, summary(10, 0)},
        {"a folder inside a mounted volume is not covered by it",
         rows({{.path = X, .status = DataDirStatus::mounted, .bytes = 7}, {.path = X + "/Data/tmp", .bytes = 2}}),
         false, summary(2, 7)},
        {"a negative size counts as nothing",
         rows({{.path = X, .bytes = -5}, {.path = H + "/Caches/X", .bytes = 1}}), false, summary(1, 0)},
        {"a covered row without size does not keep the total counting",
         rows({{.path = X, .bytes = 10}, {.path = X + "/Data"}}), false, summary(10, 0)},
        {"a root without size keeps it counting",
         rows({{.path = X, .bytes = 10}, {.path = H + "/Caches/X"}}), false, summary(10, 0, false, true)},
        {"read issues of the scan make it incomplete",
         rows({{.path = X, .bytes = 10}}), true, summary(10, 0, true)},
        {"an incomplete root makes it incomplete",
         rows({{.path = X, .bytes = 10, .incomplete = true}}), false, summary(10, 0, true)},
        {"an incomplete covered row does not",
         rows({{.path = X, .bytes = 10}, {.path = X + "/Data", .bytes = 3, .incomplete = true}}), false,
         summary(10, 0)},
        {"a pending account adds its moved members, the plain folder inside stays local",
         {row({.path = W, .status = DataDirStatus::pendingCompletion, .bytes = 100, .members = pendingAccount(5)}),
          row({.path = W + "/db", .bytes = 5})},
         false, summary(5, 3)},
        {"a pending account with a member not yet measured counts by its own size",
         {row({.path = W, .status = DataDirStatus::pendingCompletion, .bytes = 100,
               .members = pendingAccount(std::nullopt)}),
          row({.path = W + "/db", .bytes = 5})},
         false, summary(5, 100)},
        {"a pending account without a plain folder inside counts by its own size",
         {row({.path = W, .status = DataDirStatus::pendingCompletion, .bytes = 100, .members = pendingAccount(5)})},
         false, summary(0, 100)},
        {"a link into the user's own folders is never counted",
         rows({{.path = X + "/Data/Downloads", .status = DataDirStatus::existingSymlink, .bytes = 50,
                .linked = "/Users/u/Downloads"},
               {.path = X + "/Data/Library/Caches", .bytes = 1}}),
         false, summary(1, 0)},
    };
    // The whole summary is compared at once, so a case also fails when a flag it does not mention
    // is set.
    for (const auto& c : cases) {
        EXPECT_EQ(DataDirDisplaySizeSummary(c.items, c.readIssues), c.expected) << c.what;
    }
}

TEST(DataDirDisplaySizeSummary, MigratedRowsAreRecognisedByStatusRecordOrMember) {
    struct Case {
        RowShape shape;
        bool hasRecord;
        bool migrated;
    };
    // Three things make a row migrated: its status, a link record on an otherwise local row, or a
    // mounted member of a pending account. The last two rows show the difference: pendingAccount
    // has msg/file mounted and counts, while two local members do not. A symlink with a
    // destination is not enough by itself.
    const std::vector<Case> cases = {
        {{.path = X, .status = DataDirStatus::mounted}, false, true},
        {{.path = X, .status = DataDirStatus::awaitingMount}, false, true},
        {{.path = X, .status = DataDirStatus::awaitingUnlock}, false, true},
        {{.path = X, .status = DataDirStatus::volumeMissing}, false, true},
        {{.path = X, .status = DataDirStatus::linked}, false, true},
        {{.path = X, .status = DataDirStatus::needsNormalization}, false, true},
        {{.path = X, .status = DataDirStatus::awaitingReconnect}, false, true},
        {{.path = X, .status = DataDirStatus::local}, true, true},
        {{.path = X, .status = DataDirStatus::local}, false, false},
        {{.path = X, .status = DataDirStatus::existingSymlink, .linked = "/elsewhere"}, false, false},
        {{.path = X, .status = DataDirStatus::autoMountPaused}, false, false},
        {{.path = W, .status = DataDirStatus::pendingCompletion, .members = pendingAccount(1)}, false, true},
        {{.path = W, .status = DataDirStatus::pendingCompletion,
          .members = {row({.path = W + "/msg"}), row({.path = W + "/business"})}},
         false, false},
    };
    for (const auto& c : cases) {
        DataDirItem item = row(c.shape);
        // Set after row because RowShape has no field for it. It is the only difference between
        // the two local cases.
        item.hasManagedLinkRecord = c.hasRecord;
        EXPECT_EQ(DataDirDisplaySizeSummary::isMigratedItem(item), c.migrated) << c.shape.status;
    }
}

TEST(DataDirDisplaySizeSummary, SizeTextMarksIncompleteBeforeCounting) {
    // Neither path contains the other, so both rows count: the first brings the incomplete flag
    // and the second, without a size, the calculating flag.
    DataDirDisplaySizeSummary both(rows({{.path = X, .bytes = 1, .incomplete = true}, {.path = H + "/Caches/X"}}),
                                   false);
    // Without this check the missing counting mark below would prove nothing, since it would also
    // be missing if the summary were not calculating at all.
    ASSERT_TRUE(both.isIncomplete && both.isCalculating);
    // Both marks go through localized, so the expected text follows the language in use.
    const std::string incomplete = localized("（统计不完整）"), counting = localized("（统计中）");
    EXPECT_TRUE(both.sizeText().ends_with(incomplete)) << both.sizeText();
    EXPECT_EQ(both.sizeText().find(counting), std::string::npos);

    DataDirDisplaySizeSummary calculating(rows({{.path = X}}), false);
    EXPECT_TRUE(calculating.sizeText().ends_with(counting)) << calculating.sizeText();
    DataDirDisplaySizeSummary done(rows({{.path = X, .bytes = 1}}), false);
    EXPECT_FALSE(done.sizeText().ends_with(counting) || done.sizeText().ends_with(incomplete)) << done.sizeText();
}

TEST(DataDirSpaceSummary, FreesOnlyOutermostLocalMigratableFoldersOutsideMigratedOnes) {
    const std::string D = H + "/Application Support/D";
    // Every row but two is kept out for one reason: inside X, a second spelling of X, not
    // migratable, already linked, or inside the linked folder. The different sizes make a wrongly
    // counted row visible in the sum.
    const auto all = rows({
        {.path = X, .bytes = 10, .name = "X"},
        {.path = X + "/Data/Documents", .bytes = 4, .name = "X inner"},
        {.path = X + "/", .bytes = 10, .name = "X again"},
        {.path = H + "/Caches/N", .bytes = 99, .migratable = false, .name = "not migratable"},
        {.path = D, .status = DataDirStatus::linked, .bytes = 70, .linked = "/Volumes/E/D", .name = "linked"},
        {.path = D + "/inner", .bytes = 7, .name = "inside linked"},
        {.path = H + "/Logs/L", .bytes = 1, .incomplete = true, .name = "incomplete"},
    });
    DataDirSpaceSummary summary(all, all, false, false);
    // 10 for X plus 1 for the incomplete folder. An incomplete size still counts and only sets the
    // flag; no row lacks a size, so nothing is calculating.
    EXPECT_EQ(summary.releasableBytes, 11);
    EXPECT_FALSE(summary.isCalculating);
    EXPECT_TRUE(summary.isIncomplete);

    // Only the listed rows count, but every row of the application blocks.
    const std::vector<DataDirItem> listed = {all[5], row({.path = H + "/Caches/New"})};
    // Index 5 is the 7-byte folder inside the linked one. Its blocker is absent from listed and
    // present only in all, yet the result is 0. The new folder has no size, which makes the
    // summary calculating.
    DataDirSpaceSummary partial(listed, all, false, true);
    EXPECT_EQ(partial.releasableBytes, 0);
    EXPECT_TRUE(partial.isCalculating);
    EXPECT_TRUE(partial.isIncomplete);
}

TEST(DataDirMeasurementRoots, KeepFoldersThatAreMeasuredOnTheirOwn) {
    const std::string C = X + "/Data/Library/Caches";
    struct Case {
        std::string what;
        std::vector<RowShape> shapes;
        std::vector<std::string> kept;
    };
    // Several cases guard path comparison. X2 starts with the text of X but is a sibling, so a
    // bare prefix test would drop it. The root path already ends in a slash, so adding another
    // before comparing would match nothing. The deep folder comes first and X last, so covering
    // cannot depend on the outer folder being seen earlier.
    const std::vector<Case> cases = {
        {"a plain folder takes the folder inside it",
         {{.path = X, .name = "X"}, {.path = C, .name = "caches"}}, {"X"}},
        {"a linked folder inside stays",
         {{.path = X, .name = "X"}, {.path = C, .status = DataDirStatus::linked, .linked = "/Volumes/E/c", .name = "caches"}},
         {"X", "caches"}},
        {"a folder on a mounted volume keeps the folders inside it",
         {{.path = X, .status = DataDirStatus::mounted, .name = "X"}, {.path = C, .name = "caches"}}, {"X", "caches"}},
        {"a migrated folder inside stays even without a link",
         {{.path = X, .name = "X"}, {.path = C, .status = DataDirStatus::awaitingMount, .name = "caches"}},
         {"X", "caches"}},
        {"the first of two spellings stays",
         {{.path = X + "/", .name = "first"}, {.path = X, .name = "second"}}, {"first"}},
        {"a folder inside a covered folder is covered too, order kept",
         {{.path = C + "/deep", .name = "deep"}, {.path = X + "/Data", .name = "data"}, {.path = X, .name = "X"}},
         {"X"}},
        {"the plain outer folder covers across a linked middle one",
         {{.path = X, .name = "X"},
          {.path = X + "/Data", .status = DataDirStatus::linked, .linked = "/Volumes/E/d", .name = "data"},
          {.path = C, .name = "caches"}},
         {"X", "data"}},
        {"a sibling with a common prefix is not inside",
         {{.path = X, .name = "X"}, {.path = X + "2", .name = "X2"}}, {"X", "X2"}},
        {"the root folder covers every plain folder",
         {{.path = "/", .name = "root"}, {.path = X, .name = "X"}}, {"root"}},
        {"a link into the user's own folders is dropped",
         {{.path = X + "/Data/Downloads", .status = DataDirStatus::existingSymlink, .linked = "/Users/u/Downloads",
           .name = "downloads"},
          {.path = H + "/Caches/X", .name = "caches"}},
         {"caches"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(namesOf(data_dir_measurement_roots::deduplicate(rows(c.shapes))), c.kept) << c.what;
}
