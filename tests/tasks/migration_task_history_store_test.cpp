// The history file: its format, the entries of jobs, and what a damaged
// file costs.
#include "core/log/AppLogger.hpp"
#include "tasks/MigrationTaskHistoryStore.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Status = MigrationJob::Status;

namespace {

// An entry that load() accepts. It is a bare object, so the tests add the brackets that make a
// history file of it. It leaves out "startedAt" and names no subject paths, so both must stay
// optional when read.
const char* validEntry = R"({"id":"22222222-2222-2222-2222-222222222222","title":"t","category":"tools",
    "resources":{"paths":["/a"],"keys":[]},"status":"attention","message":"m","elapsed":3.5,"fraction":0.25,
    "paused":true})";

std::vector<std::string> asideFiles(const std::string& folder) {
    return listedNamesStartingWith(folder, MigrationTaskHistoryStore::asidePrefix);
}

// Draining first lets entries still queued in the logger reach the file before it is read.
std::string logText() {
    AppLogger::shared().drain();
    return readFile(AppLogger::shared().logFilePath());
}

}  // namespace

TEST(MigrationTaskHistoryStore, EntriesOfJobsRoundTrip) {
    TempDir dir;
    // Two folder levels are missing here: load() has to take that as an empty history, and save()
    // has to create both.
    MigrationTaskHistoryStore store(dir / "missing/folder/history.json");
    EXPECT_TRUE(store.load().empty()) << "no file, no history";
    store.save({});
    EXPECT_EQ(readFile(store.filePath()), "[]") << "the folder is made first";

    MigrationJob fresh("33333333-3333-3333-3333-333333333333", "fresh", MigrationCategory::appData,
                       MigrationResources({"/x"}), std::nullopt);
    MigrationTaskHistoryStore::Entry entry(fresh);
    auto written = entry.encoded();
    // A job that has neither started nor an observed key leaves these keys out altogether instead
    // of writing null, which is why contains() is the check.
    for (const char* key : {"startedAt", "rolledBackCleanly", "observedKey", "observedResult"})
        EXPECT_FALSE(written.contains(key)) << key;
    EXPECT_FALSE(entry.paused);

    MigrationJob running("44444444-4444-4444-4444-444444444444", "running", MigrationCategory::apps,
                         MigrationResources({"/y"}), std::string("observed"));
    running.markStarted();
    // No worker runs this job, so it never actually pauses. The entry has to take the flag from
    // the request alone.
    running.control->requestPause();
    MigrationTaskHistoryStore::Entry pausedEntry(running);
    EXPECT_TRUE(pausedEntry.paused) << "a pending pause request is kept";
    // Both outcomes are set on the entry by hand, so that the optional keys missing from the first
    // entry are written and read back here.
    pausedEntry.rolledBackCleanly = true;
    pausedEntry.observedResult = MigrationJob::ObservedResult::recovered;
    store.save({entry, pausedEntry});
    auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], entry);
    EXPECT_EQ(loaded[1].observedKey, "observed");
    EXPECT_EQ(loaded[1].observedResult, MigrationJob::ObservedResult::recovered);
    EXPECT_TRUE(loaded[1].rolledBackCleanly);
    ASSERT_TRUE(loaded[1].startedAt);
    // The start time passes through decimal text as a fraction of seconds, hence a tolerance here
    // where the fresh entry above is compared whole.
    EXPECT_NEAR(*loaded[1].startedAt, *pausedEntry.startedAt, 1e-6);
}

TEST(MigrationTaskHistoryStore, AnUnreadableEntryIsSkippedAndTheFileKeptAside) {
    TempDir dir;
    MigrationTaskHistoryStore store(dir / "history.json");
    // Four elements: a good one, one with nothing but an unusable id, the good one again, and one
    // complete except that its status "paused" is not accepted. Two survive, which also shows that
    // load() does not merge entries with the same id.
    writeFile(store.filePath(), std::string("[") + validEntry + R"(,{"id":"nope"},)" + validEntry +
                                   R"(,{"id":"55555555-5555-5555-5555-555555555555","title":"t","category":"tools",
        "resources":{"paths":["/a"],"keys":[]},"status":"paused","message":"","elapsed":0,"fraction":0,"paused":false}])");
    // Taken before load(), which moves the damaged file away from this path.
    const std::string damaged = readFile(store.filePath());
    auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 2u) << "the readable entries are kept";
    EXPECT_EQ(loaded[0].status, Status::attention);
    EXPECT_TRUE(loaded[0].paused);
    // The entry lists only "/a" under "paths"; the subject paths fall back to that list.
    EXPECT_EQ(loaded[0].resources.subjectPaths, loaded[0].resources.paths);
    auto aside = asideFiles(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(dir / aside[0]), damaged) << "the damaged file is kept as it was";
    EXPECT_NE(logText().find("读取任务历史失败"), std::string::npos);

    // This writes a new file under the old name. The count of one below is still the file put
    // aside by the first load.
    store.save(loaded);
    EXPECT_EQ(store.load().size(), 2u);
    EXPECT_EQ(asideFiles(dir.path()).size(), 1u) << "a healthy file is not put aside";
}

// A start date the clock cannot hold is damage: converting it would be
// undefined, and no job ever started then.
TEST(MigrationTaskHistoryStore, AStartDateBeyondTheClockIsADamagedEntry) {
    // The number is pasted in as text, so a value such as 1e300 reaches the parser exactly as the
    // case spells it.
    auto entryStartedAt = [](const std::string& seconds) {
        return R"({"id":"66666666-6666-6666-6666-666666666666","title":"t","category":"tools",
            "resources":{"paths":["/a"],"keys":[]},"status":"attention","message":"m","elapsed":1,"fraction":1,
            "paused":false,"startedAt":)" + seconds + "}";
    };
    struct Case {
        const char* seconds;
        bool kept;
    } cases[] = {{"7.5e8", true},   {"-9.7e8", true},  {"8.0e9", true},
                 {"9.3e9", false},  {"1e300", false},  {"-1e300", false}, {"-1.1e10", false}};
    for (const auto& c : cases) {
        TempDir dir;
        MigrationTaskHistoryStore store(dir / "history.json");
        // The good entry behind the tested one shows the price of a bad date: for "9.3e9" one
        // entry is left, not none.
        writeFile(store.filePath(), "[" + entryStartedAt(c.seconds) + "," + validEntry + "]");
        const auto loaded = store.load();
        EXPECT_EQ(loaded.size(), c.kept ? 2u : 1u) << c.seconds;
        EXPECT_EQ(asideFiles(dir.path()).size(), c.kept ? 0u : 1u) << c.seconds << ": a damaged file is kept aside";
        // The count alone would also pass if load() kept the entry but dropped its date.
        if (c.kept) {
            ASSERT_TRUE(loaded[0].startedAt) << c.seconds;
        }
    }
}

// Each case puts something at the history path that must be neither read as history nor left in
// the way. Opening a FIFO for reading normally blocks until a writer comes, so load() must not
// wait on it. The link is refused although its target holds a valid entry.
TEST(MigrationTaskHistoryStore, SomethingElseInPlaceOfTheFileIsNotTrusted) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"not JSON", [](const std::string& p) { writeFile(p, "[{"); }},
        {"not an array", [](const std::string& p) { writeFile(p, validEntry); }},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }},
        {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }},
        {"a link to a good file",
         [](const std::string& p) {
             writeFile(p + ".real", std::string("[") + validEntry + "]");
             ::symlink((p + ".real").c_str(), p.c_str());
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        MigrationTaskHistoryStore store(dir / "history.json");
        c.plant(store.filePath());
        EXPECT_TRUE(store.load().empty()) << c.name;
        // Whatever stood at the path is moved aside, a folder or a link included, which frees the
        // name for the save that follows.
        EXPECT_EQ(asideFiles(dir.path()).size(), 1u) << c.name;
        store.save({});
        EXPECT_EQ(readFile(store.filePath()), "[]") << c.name << ": the next save writes a fresh file";
    }
}

TEST(MigrationTaskHistoryStore, AFailedSaveKeepsTheOldFile) {
    TempDir dir;
    ::mkdir((dir / "locked").c_str(), 0755);
    MigrationTaskHistoryStore store(dir / "locked/history.json");
    // Puts "[]" on disk while the folder is still writable; it is the content that has to survive.
    store.save({});
    ::chmod((dir / "locked").c_str(), 0555);
    MigrationJob job("66666666-6666-6666-6666-666666666666", "t", MigrationCategory::apps, MigrationResources(), {});
    // Mode 0555 stops new names in the folder but not writing into the existing file, so the old
    // content survives only if save() builds a new file before replacing it. The failure is logged
    // and not thrown.
    store.save({MigrationTaskHistoryStore::Entry(job)});
    ::chmod((dir / "locked").c_str(), 0755);
    // The job's entry would have made the array non-empty, so "[]" shows that nothing of the
    // failed save arrived.
    EXPECT_EQ(readFile(store.filePath()), "[]");
    EXPECT_NE(logText().find("保存任务历史失败"), std::string::npos);
}
