// A scan seeded with the previous list's inspections, as the window runs it
// after the first: a bundle whose folder and Info.plist are as they were is
// listed without reading the file, and any change of either is read again.
#include "apps/model/AppStatus.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "platform/portable/OpenCount.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// A cold scan of three bundles fills coldRows and hands back its inspections, which pass through
// their JSON form and seed a second scanner. The tests compare that warm scanner's rows with
// coldRows, so coldScan() has to come first. Where opens of Info.plist are counted, the OpenCount
// is made after the cold scan, whose own reads would otherwise spoil the count.
class WarmScan : public ::testing::Test {
protected:
    // Feeds.app carries a feed key and Pad.app a device family, so a warm row that lost a fact
    // read from Info.plist differs visibly from the cold one; Notes.app is the plain bundle the
    // tests alter.
    void SetUp() override {
        folder = dir / "Applications";
        makeBundle(folder + "/Notes.app", {"com.example.notes", "1.1"});
        makeBundle(folder + "/Feeds.app", {"com.example.feeds", "3.0", "300", {{"SUFeedURL", "https://example.com/f"}}});
        makeBundle(folder + "/Pad.app", {"com.example.pad", "2.0", "20", {{"UIDeviceFamily", plist::Array{1, 2}}}});
    }

    // The callback answers a definite false for each path, so the inspections are the one argument
    // in which two scanners differ.
    static AppScanner scannerWith(AppScanner::UpdateInspections inspections) {
        return AppScanner(std::nullopt, std::move(inspections),
                          [](const std::string&) { return std::optional<bool>(false); });
    }
    std::vector<AppItem> scan(AppScanner& scanner) { return scanner.scanLocalApps(folder, {}, std::nullopt, {}); }

    // The inspections as the list cache gives them back to the next scan.
    static AppScanner::UpdateInspections throughTheCache(const AppScanner& scanner) {
        AppScanner::UpdateInspections out;
        // Kept in a named local: if the handle owns the map, dereferencing a temporary in the
        // range expression would leave the loop walking a destroyed map.
        const auto recorded = scanner.cachedUpdates();
        for (const auto& [row, inspection] : *recorded)
            out[row] = AppUpdateInspection::decode(nlohmann::json::parse(inspection.encoded().dump()));
        return out;
    }

    // The inspections of a first scan of the folder.
    AppScanner::UpdateInspections coldScan() {
        // With an empty seed there is nothing to reuse, so these rows come from the files. A later
        // call overwrites coldRows.
        auto cold = scannerWith({});
        coldRows = scan(cold);
        return throughTheCache(cold);
    }

    const AppItem& row(const std::vector<AppItem>& rows, const std::string& name) {
        for (const auto& r : rows)
            if (r.name == name) return r;
        // A missing name fails the test without stopping it; the caller gets an empty item, static
        // so that the reference stays valid.
        ADD_FAILURE() << "no row " << name;
        static const AppItem none;
        return none;
    }

    TempDir dir;
    std::string folder;
    std::vector<AppItem> coldRows;
};

// Writes `to` with the bytes of `path`, its first `from` replaced by `with`.
void copyReplacing(const std::string& path, const std::string& to, const std::string& from, const std::string& with) {
    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(in);
    std::string bytes;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, n);
    // The input is read whole and closed before the output is opened, so `path` and `to` may name
    // the same file, which opening with "wb" then truncates in place without changing its inode.
    std::fclose(in);
    const auto at = bytes.find(from);
    // The assertion leaves this helper only; the calling test runs on with the file unwritten.
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), with);
    FILE* out = std::fopen(to.c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

}  // namespace

TEST_F(WarmScan, UnchangedBundlesGiveTheSameRowsWithoutReadingTheirInfoPlist) {
    const auto inspections = coldScan();
    ASSERT_EQ(inspections.size(), 3u);
    // Without a recorded stamp a scan has nothing to compare, so this tells a record never made
    // from one that was not accepted.
    for (const auto& [path, inspection] : inspections) ASSERT_TRUE(inspection.infoPlist) << path;

    auto warm = scannerWith(inspections);
    OpenCount reads("Info.plist");
    const auto rows = scan(warm);
    EXPECT_EQ(reads.count(), 0u);
    EXPECT_EQ(rows, coldRows) << "the facts taken again are the facts read";
    EXPECT_TRUE(row(rows, "Feeds.app").isSparkleApp);
    EXPECT_TRUE(row(rows, "Pad.app").isIOSApp);
    EXPECT_EQ(row(rows, "Notes.app").version, "1.1");

    // The counter runs on from the second scan, so zero here covers both.
    const auto third = scan(warm);
    EXPECT_EQ(reads.count(), 0u) << "a scanner's own records serve its next scan";
    EXPECT_EQ(third, coldRows);
}

TEST_F(WarmScan, AnyDifferenceOfARecordedStampReadsTheFileAgain) {
    using Stamp = BundleFileStamp;
    // Each case alters one field of the record, never the disk, so exactly that field must be
    // enough to refuse it. The mode case flips the owner's write bit, for example 0644 to 0444.
    struct Case {
        const char* what;
        bool ofTheFolder;
        std::function<void(Stamp&)> change;
    } cases[] = {
        {"file device", false, [](Stamp& s) { ++s.device; }},
        {"file inode", false, [](Stamp& s) { ++s.inode; }},
        {"file mode", false, [](Stamp& s) { s.mode ^= S_IWUSR; }},
        {"file size", false, [](Stamp& s) { ++s.size; }},
        {"file modification, a nanosecond", false, [](Stamp& s) { ++s.modifiedNanoseconds; }},
        {"file status change, a nanosecond", false, [](Stamp& s) { ++s.changedNanoseconds; }},
        {"folder inode", true, [](Stamp& s) { ++s.inode; }},
        {"folder modification, a nanosecond", true, [](Stamp& s) { --s.modifiedNanoseconds; }},
        {"folder status change, a nanosecond", true, [](Stamp& s) { --s.changedNanoseconds; }},
    };
    const auto inspections = coldScan();
    const std::string notes = folder + "/Notes.app";
    for (const auto& c : cases) {
        // A fresh copy for each case; otherwise the differences would add up and an earlier one
        // could hide a field that is not compared.
        auto seeded = inspections;
        auto& record = *seeded.at(notes).infoPlist;
        c.change(c.ofTheFolder ? record.bundle : record.infoPlist);
        // The facts of the altered record are not the bundle's: a scan that took them would show them.
        record.facts.shortVersion = "9.9";
        auto warm = scannerWith(seeded);
        OpenCount reads("Info.plist");
        const auto rows = scan(warm);
        // At least one, since how often a bundle read again opens the file is not fixed here.
        EXPECT_GE(reads.count(), 1u) << c.what;
        EXPECT_EQ(row(rows, "Notes.app").version, "1.1") << c.what;
        EXPECT_EQ(rows, coldRows) << c.what;
    }
}

TEST_F(WarmScan, AChangedInfoPlistIsReadAgain) {
    const std::string plistPath = folder + "/Notes.app/Contents/Info.plist";
    struct Case {
        const char* what;
        std::function<void()> change;
        // The version expected after the change. A mere touch keeps 1.1, so there only the count
        // of opens shows the new read.
        std::string version;
    } cases[] = {
        {"rewritten in place, same size, same second",
         [&] {
             struct stat before{};
             ASSERT_EQ(::stat(plistPath.c_str(), &before), 0);
             copyReplacing(plistPath, plistPath, "<string>1.1</string>", "<string>1.2</string>");
             // Back to the second it had, only the nanoseconds told apart.
             timespec times[2] = {before.st_atim, before.st_mtim};
             // The remainder keeps the value in the range utimensat takes: 999999999 becomes 0,
             // still within the same second. The status change time cannot be set this way and
             // moves by itself.
             times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
             ASSERT_EQ(::utimensat(AT_FDCWD, plistPath.c_str(), times, 0), 0);
         },
         "1.2"},
        {"replaced by a rename",
         [&] {
             const std::string beside = plistPath + ".new";
             copyReplacing(plistPath, beside, "<string>1.1</string>", "<string>1.3</string>");
             // The name now leads to another inode, while the entries of Notes.app itself stay as
             // they were.
             ASSERT_EQ(::rename(beside.c_str(), plistPath.c_str()), 0);
         },
         "1.3"},
        {"touched", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, plistPath.c_str(), nullptr, 0), 0); }, "1.1"},
    };
    for (const auto& c : cases) {
        // Puts 1.1 back before the cold scan, as the first case leaves 1.2 and the next one would
        // not find the text it replaces.
        makeBundle(folder + "/Notes.app", {"com.example.notes", "1.1"});
        const auto inspections = coldScan();
        c.change();
        auto warm = scannerWith(inspections);
        OpenCount reads("Info.plist");
        const auto rows = scan(warm);
        EXPECT_GE(reads.count(), 1u) << c.what;
        EXPECT_EQ(row(rows, "Notes.app").version, c.version) << c.what;
    }
}

TEST_F(WarmScan, ABundleTurnedIntoAPortalIsResolvedAgainThoughItsInfoPlistIsUnchanged) {
    makeBundle(dir / "Elsewhere/Notes.app", {"com.example.notes", "1.1"});
    const auto inspections = coldScan();
    const std::string notes = folder + "/Notes.app";
    // Before the change the bundle resolves to itself, so the last expectation can only hold
    // through a new resolution.
    ASSERT_EQ(inspections.at(notes).key.realPath, notes);

    // A target file inside Contents/Resources moves neither stamp.
    FILE* target = std::fopen((notes + "/Contents/Resources/real_app_path.txt").c_str(), "w");
    ASSERT_TRUE(target);
    std::fputs((dir / "Elsewhere/Notes.app").c_str(), target);
    std::fclose(target);

    auto warm = scannerWith(inspections);
    scan(warm);
    // Looks at the scanner's own record rather than at a row, since the resolved path is kept in
    // the inspection's key.
    EXPECT_EQ(warm.cachedUpdates()->at(notes).key.realPath, dir / "Elsewhere/Notes.app");
}
