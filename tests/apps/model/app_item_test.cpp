/*
 * Checks what a list row derives from its fields, together with the size summary, status texts,
 * migration policy and error messages. A row's id is its path in tidied form, and both equality
 * and the size summary rest on that id. Whether an optional field is set matters as much as its
 * value: an unknown lock state or a missing size changes the result.
 */
#include "apps/model/AppItem.hpp"
#include "apps/model/AppStatus.hpp"
#include "core/l10n/Localization.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

AppItem row(const std::string& path, const std::string& status = app_status::local) {
    AppItem item;
    item.name = path.substr(path.rfind('/') + 1);
    item.path = path;
    item.bundlePath = path;
    item.status = status;
    return item;
}

}  // namespace

TEST(AppItem, RowsForOnePlaceShareTheirIdAndCompareByEveryOtherField) {
    AppItem a = row("/Applications/A.app");
    AppItem b = a;
    // Dropping the dot, the Sub/.. pair and the trailing slash gives /Applications/A.app. The
    // bundle path was copied unchanged, so the two rows differ only in how the path is spelled.
    b.path = "/Applications/./Sub/../A.app/";
    EXPECT_EQ(a.id(), "/Applications/A.app");
    EXPECT_EQ(b.id(), a.id());
    EXPECT_EQ(a, b) << "the path takes part only through the id";

    b.bundleIsLocked = false;
    EXPECT_NE(a, b) << "an unknown lock state differs from a known one";
    b = a;
    b.updateRoute = AppUpdateRoute::appStore("/Applications");
    EXPECT_NE(a, b);
    AppItem c = a;
    c.updateRoute = AppUpdateRoute::appStore("/Volumes/X/Applications");
    EXPECT_NE(b, c) << "App Store routes compare their folders";
}

TEST(AppItem, DerivedProperties) {
    AppItem app = row("/Applications/Store.app");
    app.isAppStoreApp = true;
    EXPECT_TRUE(app.willMigrateToStoreDirectory());
    app.containerKind = AppContainerKind::singleAppContainer;
    EXPECT_FALSE(app.willMigrateToStoreDirectory()) << "a store application inside a container folder stays";

    app.updateInspection = AppUpdateInspection{};
    EXPECT_FALSE(app.hasVerifiedUpdateInspection()) << "no verified inspection while the lock state is unknown";
    app.bundleIsLocked = false;
    EXPECT_TRUE(app.hasVerifiedUpdateInspection());

    AppItem suite = row("/Applications/Orbit");
    // With no bundle of its own, the row shows its folder name and the number of applications. The
    // container row below has a bundle and shows that bundle's file name instead of Tools.
    suite.bundlePath.reset();
    suite.isFolder = true;
    suite.appCount = 2;
    EXPECT_EQ(suite.displayName(), "Orbit (2 个应用)");
    AppItem container = row("/Applications/Tools");
    container.bundlePath = "/Applications/Tools/Real Name.app";
    EXPECT_EQ(container.displayName(), "Real Name.app");
}

TEST(AppItem, StatusTextsAndBodyPolicy) {
    EXPECT_EQ(app_status::localized("随便"), "随便") << "an unknown status stays untranslated";
    EXPECT_EQ(appBodyMigrationPolicy("com.quorlen.Moorwick"), AppBodyMigrationPolicy::localOnly);
    EXPECT_EQ(appBodyMigrationPolicy("com.apple.dt.Xcode"), AppBodyMigrationPolicy::requiresConfirmation);
    EXPECT_EQ(appBodyMigrationPolicy("com.apple.dt.xcode"), AppBodyMigrationPolicy::standard) << "letter case matters";
    EXPECT_EQ(appBodyMigrationPolicy("com.quorlen.moorwick"), AppBodyMigrationPolicy::standard);
}

TEST(AppItem, SizeSummaryCountsEachPlaceOnceAndSaysWhenStillCounting) {
    EXPECT_FALSE(AppListDisplaySizeSummary::make({}).headerText());

    AppItem first = row("/Applications/A.app");
    first.size = "2 KB";
    first.sizeBytes = 2000;
    // The trailing /. disappears in the id, so this is the first row's place again and is not
    // counted: one application and 2000 bytes, not 7000.
    AppItem twin = row("/Applications/A.app/.");
    twin.size = "5 KB";
    twin.sizeBytes = 5000;
    auto s = AppListDisplaySizeSummary::make({first, twin});
    EXPECT_EQ(s.appCount, 1);
    EXPECT_EQ(s.totalBytes, 2000);

    AppItem unmeasured = row("/Applications/B.app");
    EXPECT_EQ(AppListDisplaySizeSummary::make({unmeasured}).headerText(), "计算中...");
    AppItem negative = row("/Applications/C.app");
    negative.size = "?";
    negative.sizeBytes = -50;
    // Adding the negative row would pull the sum down to 1950. The unmeasured row adds nothing
    // either, and the header has to say that the total is not final.
    s = AppListDisplaySizeSummary::make({first, unmeasured, negative});
    EXPECT_EQ(s.totalBytes, 2000) << "a negative size adds nothing";
    ASSERT_TRUE(s.headerText());
    EXPECT_NE(s.headerText()->find("（统计中）"), std::string::npos) << *s.headerText();
}

TEST(AppItem, BrackwellErrorNeverShowsTheWrappedPermissionError) {
    Error underlying("NSPOSIXErrorDomain", 13, "Permission denied");
    auto denied = BrackwellError::permissionDenied(underlying);
    EXPECT_EQ(denied.errorDescription().find("Permission denied"), std::string::npos);
    EXPECT_NE(denied.errorDescription().find("完全磁盘访问权限"), std::string::npos);
    // POSIX code 13 is EACCES. Such an error gets the application's own wording even when it
    // arrives as a general error and not as permissionDenied.
    EXPECT_EQ(BrackwellError::generalError(underlying).errorDescription(),
              localized("Moorwick 无法读取或更改所需的文件：它的权限不允许。请在「显示简介」中检查它的权限，然后重试。"))
        << "the system's words never reach the person, wrapped or not";
    EXPECT_EQ(BrackwellError::appIsRunning().errorDescription(), "该应用正在运行。请先退出应用，然后再试。");
}
