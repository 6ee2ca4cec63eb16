// ShipIt's log and the order of versions: the last install attempt, the
// start stamp of its line, whether it names the relocated copy, the bundles
// ShipIt moved through its temporary folders, and which version is newer.
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Recovery = ShipItUpdateRecovery;
constexpr const char* head = "2024-01-31 10:20:30.123 ShipIt[501:7] ";

}  // namespace

TEST(ShipItLog, TheLastInstallRequestRunsToTheEndOfTheLog) {
    TempDir dir;
    const std::string log = dir / "ShipIt_stderr.log";
    writeFile(log, std::string(head) + "Detected this as an install request\nfirst attempt\n"
                   "2024-02-01 08:00:00.500 ShipIt[501:9] Detected this as an install request\nInstallation error: x\n"
                   "ShipIt quitting\n");
    auto attempt = Recovery::latestInstallationAttempt(log);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->start, "2024-02-01 08:00:00.500");
    EXPECT_EQ(attempt->text, "\nInstallation error: x\nShipIt quitting\n");

    // Only the last 1 MiB is read: an older request beyond it is no attempt.
    writeFile(log, std::string(head) + "Detected this as an install request\n" + std::string(1048576, 'x'));
    EXPECT_FALSE(Recovery::latestInstallationAttempt(log));
    writeFile(log, std::string(head) + "Detected this as an install request\n\xff\xfe");
    EXPECT_FALSE(Recovery::latestInstallationAttempt(log)) << "text after the marker that is not UTF-8";
}

TEST(ShipItLog, TheStartIsTheStampOfAShipItLineHead) {
    struct Case {
        std::string head;
        std::optional<std::string> start;
    } cases[] = {
        {head, "2024-01-31 10:20:30.123"},
        {"2024-01-31 10:20:30.123 Squirrel[501:7] ", std::nullopt},
        {"2024-01-31 10:20:30 ShipIt[501:7] ", std::nullopt},
        {"2024-01-31 10:20:30.123 ShipIt[501:7]", std::nullopt},
        {"2024-01-31 10:20:30.123 ShipIt[" + std::string(54, '1') + ":7] ", std::nullopt},  // 81 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(Recovery::installationStart(c.head), c.start) << c.head;
}

TEST(ShipItLog, AnAttemptIsLaterThanAReceiptByItsHandledStartOrTheReceiptsDate) {
    TempDir dir;
    const std::string receiptFile = dir / "receipt.json";
    writeFile(receiptFile, "{}");
    Recovery::InstallationAttempt attempt{"", std::string("2024-01-31 10:20:30.123")};
    Recovery::Receipt receipt;
    receipt.handledInstallStart = "2024-01-31 10:20:30.123";
    EXPECT_FALSE(attempt.isLater(receipt, receiptFile)) << "the handled attempt itself";
    receipt.handledInstallStart = "2024-01-31 10:20:30.122";
    EXPECT_TRUE(attempt.isLater(receipt, receiptFile));
    receipt.handledInstallStart.reset();
    EXPECT_FALSE(attempt.isLater(receipt, receiptFile)) << "a receipt written now is later than 2024";
    utimbuf old{0, 946684800};  // 2000-01-01
    ASSERT_EQ(::utime(receiptFile.c_str(), &old), 0);
    EXPECT_TRUE(attempt.isLater(receipt, receiptFile));
    EXPECT_FALSE((Recovery::InstallationAttempt{"", std::nullopt}.isLater(receipt, receiptFile)));
}

TEST(ShipItLog, AnAttemptReferencesTheTargetOnlyAsAWholePath) {
    const std::string target = "/Volumes/Ext/Foo.app";
    struct Case {
        std::string text;
        bool references;
    } cases[] = {
        {"moving /Volumes/Ext/Foo.app/Contents/MacOS now", true},
        {"saw /Volumes/Ext/Foo.app.bak", false},
        {"saw /Volumes/Ext/Foo.apps", false},
        {"saw x/Volumes/Ext/Foo.app", false},
        {"error for file:///Volumes/Ext/Foo.app.", true},
        {"error for file:///Volumes/Ext/Foo.app/Contents/Info.plist, giving up", true},
        {"error for file:///Volumes/Ext/Foo%20Bar.app", false},
        {"nothing of it here", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Recovery::attemptReferencesTarget(c.text, target, "file:///Volumes/Ext/Foo.app/"), c.references)
            << c.text;
    // A target written decomposed in the log still names a composed target.
    EXPECT_TRUE(Recovery::attemptReferencesTarget("at /Volumes/Ext/Cafe\xcc\x81.app now", "/Volumes/Ext/Caf\xc3\xa9.app",
                                                  "file:///Volumes/Ext/Caf%C3%A9.app/"));
}

TEST(ShipItLog, VersionsCompareByNumbersThenBySuffix) {
    struct Case {
        std::string a, b;
        std::optional<int> order;
    } cases[] = {
        {"1.2", "1.2.0", 0},          {"1.2.0-beta", "1.2.0", -1},  {"1.10", "1.9", 1},
        {"1.2+7", "1.2", 0},          {"+1.2", "1.2", 0},           {"1.2.0-beta.10", "1.2.0-beta.9", 1},
        {"v1.2", "1.2", std::nullopt}, {"1.2-", "1.2", std::nullopt}, {"1..2", "1.2", std::nullopt},
        {"", "1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Recovery::compareVersion(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(ShipItLog, AnUpdateIsNewerByItsShortVersionOrElseByItsBuild) {
    auto v = [](std::optional<std::string> shortVersion, std::optional<std::string> build) {
        return SignatureAppVersion{"com.example.app", std::move(build), std::move(shortVersion)};
    };
    EXPECT_TRUE(Recovery::isNewer(v("2.0", "1"), v("1.0", "900")));
    EXPECT_TRUE(Recovery::isNewer(v("1.0", "100"), v("1.0", "99")));
    EXPECT_FALSE(Recovery::isNewer(v("1.0", std::nullopt), v("1.0", "99")));
    EXPECT_FALSE(Recovery::isNewer(v("1.0", "100"), v("1.0", "100")));
    EXPECT_FALSE(Recovery::isNewer(v("beta", "200"), v("1.0", "100"))) << "an incomparable version is never newer";
    EXPECT_FALSE(Recovery::isNewer(v(std::nullopt, "200"), v("1.0", "100")));
}

TEST(ShipItLog, TheBundlesShipItMovedAreFoundInItsTemporaryFolders) {
    TempDir dir;
    const std::string temporary = dir / "T";
    makeDirectories(temporary);
    makeDirectories(dir / "Caches/com.example.app.ShipIt");
    Recovery recovery(Recovery::Configuration{AppSearchRecordStore(dir / "r.json"), dir / "Caches", dir / "rec",
                                              dir / "locks", dir / "op.lock", [] {}, Recovery::Actions{}, temporary});
    Recovery::Candidate c;
    c.request = {"file:///x/u.app", "file:///Volumes/Ext/App.app/", "com.example.app", false};
    c.statePath = dir / "Caches/com.example.app.ShipIt/ShipItState.plist";
    const std::string out = temporary + "/com.example.app.ShipIt.abc/App.app";
    const std::string in = temporary + "/com.example.app.ShipIt.def/App.app";
    writeFile(dir / "Caches/com.example.app.ShipIt/ShipIt_stderr.log",
              std::string(head) + "Detected this as an install request\n" +
                  "Moving bundle from file:///Volumes/Ext/App.app/ to file://" + out + "/\n" +
                  "Moved bundle contents across volumes from file://" + in + " to file:///Volumes/Ext/App.app\n" +
                  "Moving bundle from file:///Volumes/Ext/App.app to file:///elsewhere/App.app\n");
    EXPECT_EQ(recovery.nativeTemporaryApplications(c, true), std::vector<std::string>{out})
        << "looking for the application moved out of the target, a bundle moved onto it is ignored";
    EXPECT_EQ(recovery.nativeTemporaryApplications(c, false), (std::vector<std::string>{out, in}));
    EXPECT_TRUE(recovery.isNativeTemporaryRoot(temporary + "/com.example.app.ShipIt.abc", "com.example.app"));
    EXPECT_FALSE(recovery.isNativeTemporaryRoot(temporary + "/com.example.other.ShipIt.abc", "com.example.app"));
    EXPECT_FALSE(recovery.isNativeTemporaryRoot(dir / "com.example.app.ShipIt.abc", "com.example.app"));
    writeFile(dir / "Caches/com.example.app.ShipIt/ShipIt_stderr.log", "no request here\n");
    EXPECT_THROW(recovery.nativeTemporaryApplications(c, false), Recovery::RollbackError);
}
