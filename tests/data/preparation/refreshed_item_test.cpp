// Finding the chosen data folder again in a fresh scan, and judging its
// fresh measurement, before a migration may start.
#include "data/preparation/AppDataMigrationPreparation.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "data/model/DataDirStatus.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace moorwick;
using Preparation = AppDataMigrationPreparation;

namespace {

// Nothing is created at this path. The sizes come from functions the tests pass in, so it serves
// as text for building and comparing paths.
const std::string base = "/Users/tester/Library/Containers/com.example.notes/Data/Documents";

// Builds a local, migratable row. Each member is built by the same function with its name joined
// to the parent's, so row("Notes", {"msg/file"}) gets a member named "Notes/msg/file" whose path
// is base + "/Notes/msg/file". Members get no members of their own, which ends the recursion.
DataDirItem row(const std::string& name, std::vector<std::string> members = {}) {
    DataDirItem item;
    item.name = name;
    item.path = base + "/" + name;
    item.type = DataDirType::containers;
    item.status = DataDirStatus::local;
    item.isMigratable = true;
    for (const auto& m : members) item.weChatSplitMembers.push_back(row(name + "/" + m));
    return item;
}

DataDirScanResult scan(std::vector<DataDirItem> items) {
    DataDirScanResult result;
    result.items = std::move(items);
    return result;
}

// "changed", "measured", or the error's type.
std::string outcome(const std::function<DataDirItem()>& step) {
    // Only Preparation::Failure becomes text. Another exception type leaves this function and
    // fails the test, so it cannot pass for "changed".
    try {
        step();
        return "measured";
    } catch (const Preparation::Failure& f) {
        return f.failureCase() == Preparation::Failure::Case::changed ? "changed" : "other failure";
    }
}

// The empty issue list is what makes this a complete measurement.
DirectorySizeResult bytes(int64_t n) { return DirectorySizeResult{n, {}}; }

}  // namespace

TEST(RefreshedItem, AnyChangeSinceTheChoiceRefusesTheMigration) {
    // Two members are the least that lets the cases reorder, repeat and drop one while another
    // stays.
    const DataDirItem chosen = row("Notes", {"msg/file", "msg/video"});
    struct Case {
        const char* what;
        std::function<void(DataDirScanResult&)> change;
        const char* expected;
    } cases[] = {
        {"unchanged", [](DataDirScanResult&) {}, "measured"},
        {"members in another order, one repeated",
         [](DataDirScanResult& r) {
             // Starting from file, video, the swap gives video, file, and repeating the first
             // gives video, file, video. The distinct members are still those of the choice, so
             // this counts as unchanged.
             auto& m = r.items[1].weChatSplitMembers;
             std::swap(m[0], m[1]);
             m.push_back(m[0]);
         },
         "measured"},
        {"the path spelled with a trailing slash", [](DataDirScanResult& r) { r.items[1].path += "/"; }, "measured"},
        {"identity no longer readable",
         [](DataDirScanResult& r) { r.identityIssue = AppIdentityIssue{"/Applications/Notes.app", {}}; }, "changed"},
        {"folder gone", [](DataDirScanResult& r) { r.items.erase(r.items.begin() + 1); }, "changed"},
        {"only nested in another row",
         [](DataDirScanResult& r) {
             // The copy has to come before the erase, which moves "Third" to index 1. The folder
             // is then still in the scan, but only as a child of "Other", and that is not accepted
             // as finding it.
             r.items[0].children.push_back(r.items[1]);
             r.items.erase(r.items.begin() + 1);
         },
         "changed"},
        {"turned into a link", [](DataDirScanResult& r) { r.items[1].status = DataDirStatus::linked; }, "changed"},
        {"mounted as a volume", [](DataDirScanResult& r) { r.items[1].status = DataDirStatus::mounted; }, "changed"},
        {"no longer movable", [](DataDirScanResult& r) { r.items[1].isMigratable = false; }, "changed"},
        {"one member less", [](DataDirScanResult& r) { r.items[1].weChatSplitMembers.pop_back(); }, "changed"},
        {"one member more",
         [](DataDirScanResult& r) { r.items[1].weChatSplitMembers.push_back(row("Notes/business")); }, "changed"},
    };
    for (const auto& c : cases) {
        // The chosen row sits between two others, so index 1 in the changes above means that row.
        // The scan is built anew for each case, which keeps one change from leaking into the next.
        DataDirScanResult result = scan({row("Other"), chosen, row("Third")});
        c.change(result);
        int measured = 0;
        EXPECT_EQ(outcome([&] {
                      return Preparation::refreshedItem(chosen, result, [&](const DataDirItem&) {
                          ++measured;
                          return bytes(1);
                      });
                  }),
                  c.expected)
            << c.what;
        // A refused case must leave the counter at 0, which shows that the row is checked before
        // the measuring function is called.
        EXPECT_EQ(measured, std::string(c.expected) == "measured" ? 1 : 0) << c.what << ": measured only when found";
    }
}

TEST(RefreshedItem, TheFreshRowComesBackWithItsFreshSize) {
    DataDirItem chosen = row("Notes");
    // The old size differs from the measured one, so a result that kept the chosen row's values
    // would be noticed.
    chosen.size = "1 KB";
    chosen.sizeBytes = 1000;
    DataDirItem fresh = row("Notes");
    fresh.description = "as the new scan describes it";
    // Set to true so that the false expected below can only come from the complete measurement.
    fresh.sizeIsIncomplete = true;
    std::string measuredPath;
    const DataDirItem refreshed =
        Preparation::refreshedItem(chosen, scan({fresh}), [&](const DataDirItem& found) {
            measuredPath = found.path;
            return bytes(123456);
        });
    EXPECT_EQ(measuredPath, fresh.path) << "the row of the scan is measured";
    EXPECT_EQ(refreshed.sizeBytes, 123456);
    EXPECT_EQ(refreshed.size, bytes(123456).formattedSize());
    EXPECT_FALSE(refreshed.sizeIsIncomplete);
    EXPECT_EQ(refreshed.description, "as the new scan describes it");
}

TEST(RefreshedItem, AnIncompleteMeasurementRefusesWithTheFirstDeniedPath) {
    const DataDirItem chosen = row("Notes");
    const auto issue = [](int i, bool denied) {
        return DataDirReadIssue(base + "/Notes/unread-" + std::to_string(i), denied, "cannot read " + std::to_string(i), false);
    };
    DirectorySizeResult seven{10, {}};
    // Issues 6 and 7 are the denied ones. The expected path is that of 6, so the search must pass
    // over 1 to 5, go beyond the logged lines and stop before 7.
    for (int i = 1; i <= 7; ++i) seven.readIssues.push_back(issue(i, i == 6 || i == 7));
    try {
        Preparation::refreshedItem(chosen, scan({chosen}), [&](const DataDirItem&) { return seven; });
        FAIL() << "an incomplete size let the migration start";
    } catch (const DataOperationSafetyFailure& failure) {
        EXPECT_EQ(failure.failureCase(), DataOperationSafetyFailure::Case::accessDenied);
        EXPECT_EQ(failure.message(), base + "/Notes/unread-6") << "found beyond the five logged";
    }
    // The log is read back from its file, so it is drained first.
    AppLogger::shared().drain();
    const std::string log = test::readFile(AppLogger::shared().logFilePath());
    EXPECT_NE(log.find("迁移前目录扫描不完整，已阻止迁移"), std::string::npos);
    // The count covers all seven issues although only five are written out.
    EXPECT_NE(log.find("issue_count: 7"), std::string::npos);
    // Issue 5 is followed directly by the health field, so no sixth entry stands between them.
    EXPECT_NE(log.find(base + "/Notes/unread-5 [permissionDenied=false]: cannot read 5 | health: "), std::string::npos);
    EXPECT_EQ(log.find("unread-6 [permissionDenied"), std::string::npos) << "five lines only";

    // With no denied path in the list, the failure falls back to the inspection case and names the
    // first issue, here 8.
    DirectorySizeResult notDenied{10, {issue(8, false), issue(9, false)}};
    try {
        Preparation::refreshedItem(chosen, scan({chosen}), [&](const DataDirItem&) { return notDenied; });
        FAIL() << "an incomplete size let the migration start";
    } catch (const DataOperationSafetyFailure& failure) {
        EXPECT_EQ(failure.failureCase(), DataOperationSafetyFailure::Case::inspection);
        EXPECT_EQ(failure.message(), base + "/Notes/unread-8");
    }
    // Issues of the scan itself do not block; only the fresh measurement's do.
    DataDirScanResult withIssues = scan({chosen});
    // The issue is a denied one, the kind that refuses when a measurement reports it, yet the
    // complete measurement of 5 bytes is returned.
    withIssues.readIssues.push_back(issue(10, true));
    EXPECT_EQ(Preparation::refreshedItem(chosen, withIssues, [](const DataDirItem&) { return bytes(5); }).sizeBytes, 5);
}
