/*
 * Checks the order in which applications are listed, by size, by name or as given, and the exact
 * texts that stand for these modes. The sorter receives the rows, a mode, a set of keys with
 * migrated data and a map of size summaries, and returns the rows in a new order. Migrated
 * applications form a leading group in every mode, and the mode decides the order inside each
 * group. A row's path is the key that links it to the set and the map; a row absent from the map
 * has an unknown size.
 */
#include "data/summary/AppDataAppListSorter.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

// Stands for the application list's row: a key and a shown name.
struct ListedApp {
    std::string path;
    std::string name;
    std::string id() const { return path; }
    std::string displayName() const { return name; }
};

// Keeps the order of the rows, since the order is what the tests compare.
std::vector<std::string> names(const std::vector<ListedApp>& apps) {
    std::vector<std::string> out;
    for (const auto& app : apps) out.push_back(app.name);
    return out;
}

// The flag hasMigrated is set apart from the migrated bytes: a non-zero second argument does not
// turn it on.
AppDataRowSizeSummary sized(int64_t local, int64_t migrated = 0, bool calculating = false, bool hasMigrated = false) {
    AppDataRowSizeSummary s;
    s.localBytes = local;
    s.migratedBytes = migrated;
    s.isCalculating = calculating;
    s.hasMigratedItems = hasMigrated;
    return s;
}

}  // namespace

TEST(AppDataAppListSorter, SizeModeRanksMeasuredThenUnknownThenEmptyAndNamesBreakTies) {
    const std::vector<ListedApp> apps = {
        {"/Applications/Empty.app", "Empty"},       {"/Applications/Small.app", "Small"},
        {"/Applications/Zeta.app", "Zeta"},         {"/Applications/Big.app", "Big"},
        {"/Applications/Counting.app", "Counting"}, {"/Applications/Alpha.app", "Alpha"},
        {"/Applications/Tie.app", "Tie"},           {"/Applications/Also.app", "Also"},
    };
    const std::map<std::string, AppDataRowSizeSummary> summaries = {
        {"/Applications/Empty.app", sized(0)},
        {"/Applications/Small.app", sized(10)},
        {"/Applications/Big.app", sized(40, 60)},
        // Nothing measured yet but still counting: as unknown as no summary.
        {"/Applications/Counting.app", sized(0, 0, true)},
        // A partial figure already above zero ranks by its bytes.
        {"/Applications/Tie.app", sized(10, 0, true)},
        // A negative figure is no size at all.
        {"/Applications/Also.app", sized(-5)},
    };
    // Big counts 40 + 60 = 100 bytes, and Small and Tie share 10, so their names decide. Alpha and
    // Zeta have no summary and join Counting as unknown. Also, at -5, ranks level with Empty at 0
    // and precedes it by name only.
    const auto ordered = AppDataAppListSorter::ordered(apps, AppDataAppListSortMode::size, {}, summaries);
    EXPECT_EQ(names(ordered),
              (std::vector<std::string>{"Big", "Small", "Tie", "Alpha", "Counting", "Zeta", "Also", "Empty"}));
}

TEST(AppDataAppListSorter, MigratedDataLeadsWhateverItsSize) {
    const std::vector<ListedApp> apps = {
        {"/Applications/Huge.app", "Huge"},
        {"/Applications/Listed.app", "Listed"},
        {"/Applications/Summary.app", "Summary"},
    };
    // The two ways to count as migrated are kept apart: Listed is only in the key set passed
    // below, and Summary has only the flag in its summary.
    const std::map<std::string, AppDataRowSizeSummary> summaries = {
        {"/Applications/Huge.app", sized(1'000'000)},
        {"/Applications/Listed.app", sized(0)},
        {"/Applications/Summary.app", sized(0, 3, false, true)},
    };
    for (auto mode : app_data_app_list_sort_mode::allCases) {
        const auto ordered =
            AppDataAppListSorter::ordered(apps, mode, {"/Applications/Listed.app"}, summaries);
        ASSERT_EQ(ordered.size(), 3u);
        // Only the last place is the same in all modes; the order of the two migrated rows depends
        // on the mode.
        EXPECT_EQ(ordered.back().name, "Huge") << app_data_app_list_sort_mode::rawValue(mode);
    }
    // Within the migrated group the mode still decides: by size the 3 bytes lead.
    EXPECT_EQ(names(AppDataAppListSorter::ordered(apps, AppDataAppListSortMode::size, {"/Applications/Listed.app"},
                                                  summaries)),
              (std::vector<std::string>{"Summary", "Listed", "Huge"}));
    // The default order keeps the input order within the group, so Listed stays ahead of Summary
    // despite its 0 bytes.
    EXPECT_EQ(names(AppDataAppListSorter::ordered(apps, AppDataAppListSortMode::defaultOrder,
                                                  {"/Applications/Listed.app"}, summaries)),
              (std::vector<std::string>{"Listed", "Summary", "Huge"}));
}

TEST(AppDataAppListSorter, AlphabeticalFoldsCaseReadsNumbersAndFallsBackToTheKey) {
    // The input has b/Same before a/Same, so a sort that merely kept equal names in place would
    // fail. Comparing character by character would put "App 10" before "app 9", and comparing case
    // would put "Same" before "beta".
    const std::vector<ListedApp> apps = {
        {"/Applications/b/Same.app", "Same"}, {"/Applications/App 10.app", "App 10"},
        {"/Applications/app 9.app", "app 9"}, {"/Applications/a/Same.app", "Same"},
        {"/Applications/beta.app", "beta"},
    };
    const auto ordered = AppDataAppListSorter::ordered(apps, AppDataAppListSortMode::alphabetical, {}, {});
    // Collects paths instead of names, because the two rows called Same differ only by path.
    std::vector<std::string> keys;
    for (const auto& app : ordered) keys.push_back(app.path);
    EXPECT_EQ(keys, (std::vector<std::string>{"/Applications/app 9.app", "/Applications/App 10.app",
                                              "/Applications/beta.app", "/Applications/a/Same.app",
                                              "/Applications/b/Same.app"}));
}

TEST(AppDataAppListSorter, SortModeRawValuesAreExact) {
    struct Case {
        std::string text;
        std::optional<AppDataAppListSortMode> mode;
    };
    // The match is exact: a trailing space, the enumerator's own name and an empty text give no
    // mode rather than a default one.
    const Case cases[] = {
        {"按大小", AppDataAppListSortMode::size},
        {"默认", AppDataAppListSortMode::defaultOrder},
        {"按首字母", AppDataAppListSortMode::alphabetical},
        {"按大小 ", std::nullopt},
        {"size", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_data_app_list_sort_mode::fromRawValue(c.text), c.mode) << c.text;
    // Goes through allCases, so a mode added there is also checked for a text that leads back to
    // it.
    for (auto mode : app_data_app_list_sort_mode::allCases)
        EXPECT_EQ(app_data_app_list_sort_mode::fromRawValue(app_data_app_list_sort_mode::rawValue(mode)), mode);
}
