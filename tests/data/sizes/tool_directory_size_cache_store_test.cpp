// The persistent size caches: their file, the epoch rule that keeps a stale
// measurement from being written over a change (on merge and on save), and
// files that are damaged, foreign or planted in the cache's place.
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/log/AppLogger.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "tests/support/ShippedLanguages.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;
using Entry = ToolDirectorySizeCacheStore::Entry;
using Snapshot = ToolDirectorySizeCacheStore::Snapshot;

namespace {

// 978307200 is the Unix time at which 2001 begins, so this moment lies 700000000.25 seconds after
// it. A quarter of a second has an exact binary form, which lets the time pass through a JSON
// number unchanged.
const ToolDirectorySizeCacheStore::Date measuredAt =
    std::chrono::system_clock::time_point(std::chrono::seconds(978307200 + 700000000)) + std::chrono::milliseconds(250);

// An empty target means that the folder is no link, and the source then serves as both paths. The
// identity differs from the source on purpose, so a test can tell which of the two becomes a key.
Entry entry(const std::string& source, const std::string& target = {}, int64_t bytes = 1) {
    return Entry{"identity of " + source, source, target.empty() ? source : target, bytes, measuredAt};
}

std::set<std::string> keys(const Snapshot& snapshot) {
    std::set<std::string> out;
    for (const auto& [key, e] : snapshot.entries) out.insert(key);
    return out;
}

// The logger is drained first, so that lines still queued are in the file when it is read. A log
// file that does not exist yet counts as empty text.
std::string logText() {
    AppLogger::shared().drain();
    const std::string path = AppLogger::shared().logFilePath();
    return ::access(path.c_str(), F_OK) == 0 ? readFile(path) : std::string();
}

// Each search resumes after the whole previous match, so overlapping matches are not counted. The
// searched text must not be empty, or the position would never advance.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Uses lstat, so a symbolic link yields its own inode and not that of its target. The result is 0
// when the path cannot be examined.
ino_t inode(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(ToolDirectorySizeCacheStore, KeepsItsFileInTheCachesFolderInTheStoredForm) {
    // HOME has to be set, because a string cannot be built from the null that getenv otherwise
    // returns.
    EXPECT_EQ(ToolDirectorySizeCacheStore::shared().filePath(),
              std::string(std::getenv("HOME")) + "/Library/Caches/Moorwick/tool-directory-sizes.json");
    EXPECT_EQ(ToolDirectorySizeCacheStore::customDirectories().filePath(),
              std::string(std::getenv("HOME")) + "/Library/Caches/Moorwick/custom-directory-sizes.json");
    EXPECT_EQ(ToolDirectorySizeCacheStore::appDataDirectories().filePath(),
              std::string(std::getenv("HOME")) + "/Library/Caches/Moorwick/app-data-directory-sizes.json");

    TempDir dir;
    // Neither parent folder exists yet, so the later save has to create both before it can write.
    auto store = ToolDirectorySizeCacheStore::atPath(dir / "missing/folder/sizes.json");
    EXPECT_EQ(store->load(), Snapshot{}) << "no file, no entries";
    // The key "side-1" is neither the entry's identity nor its source: a saved snapshot keeps the
    // keys it was given.
    Snapshot snapshot{1, {{"side-1", entry("/Users/a/.npm", "/Volumes/X/.npm", 1234)}}};
    store->save(snapshot, store->currentEpoch());
    EXPECT_EQ(store->load(), snapshot);
    EXPECT_EQ(store->load().updatedAt(), measuredAt);
    EXPECT_EQ(Snapshot{}.updatedAt(), std::nullopt);

    // Parses the raw file instead of calling load, so a mistake made alike in writing and reading
    // would still show.
    auto written = nlohmann::json::parse(readFile(store->filePath()));
    EXPECT_EQ(written["version"], 1);
    const auto& e = written["entries"]["side-1"];
    // The five members are identity, sourcePath, targetPath, bytes and measuredAt; a sixth would
    // change the stored form.
    EXPECT_EQ(e.size(), 5u) << e.dump();
    EXPECT_EQ(e["sourcePath"], "/Users/a/.npm");
    EXPECT_EQ(e["targetPath"], "/Volumes/X/.npm");
    EXPECT_EQ(e["bytes"], 1234);
    EXPECT_DOUBLE_EQ(e["measuredAt"].get<double>(), 700000000.25) << "seconds since 2001";

    // What another writer may have written: other spacing, order, escaped
    // slashes and members of its own.
    writeFile(store->filePath(), R"( { "entries" : { "k" : { "bytes" : 5, "measuredAt" : 1.5, "extra" : [1],
        "targetPath" : "\/t", "sourcePath" : "\/s", "identity" : "i" } }, "version" : 1, "more" : {} } )");
    // Unknown members such as "extra" and "more" must be ignored, and "\/s" is the JSON escape for
    // "/s".
    Snapshot read = store->load();
    ASSERT_EQ(keys(read), (std::set<std::string>{"k"}));
    EXPECT_EQ(read.entries["k"].sourcePath, "/s");
    EXPECT_EQ(read.entries["k"].bytes, 5);
}

TEST(ToolDirectorySizeCacheStore, AMeasurementOverlappingALaterInvalidationIsNeverStored) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string invalidated;
        // The keys left after the invalidation, out of the two entries each case offers.
        std::set<std::string> stored;
    };
    // The entry under test is /L/a with the target /Volumes/X/a. Paths overlap when one equals or
    // contains the other, in either direction and for source and target alike. Containment goes by
    // whole components: /L/a-b begins with the text /L/a but lies beside it, so that entry stays.
    const std::vector<Case> cases{
        {"the folder itself", "/L/a", {"/N/unrelated"}},
        {"a folder inside it", "/L/a/b/c", {"/N/unrelated"}},
        {"a folder containing it", "/L", {"/N/unrelated"}},
        {"its link's destination", "/Volumes/X/a", {"/N/unrelated"}},
        {"the root of everything", "/", {}},
        {"a sibling with a common prefix", "/L/a-b", {"/L/a", "/N/unrelated"}},
        {"an unrelated folder", "/M", {"/L/a", "/N/unrelated"}},
    };
    for (const auto& c : cases) {
        auto store = ToolDirectorySizeCacheStore::atPath(dir / "sizes.json");
        // Every case uses the same file, so it is emptied first. The epoch must be read after this
        // call, since emptying also outdates every epoch taken earlier.
        store->removeAll();
        const uint64_t started = store->currentEpoch();
        // The change falls between reading the epoch and merging, as it would while a folder is
        // still being measured.
        store->invalidate(c.invalidated);
        store->merge({entry("/L/a", "/Volumes/X/a"), entry("/N/unrelated")}, started);
        const std::set<std::string>& expected = c.stored;
        EXPECT_EQ(keys(store->load()), expected) << c.what;

        // The same rule on a whole snapshot saved after measuring.
        store->removeAll();
        // A new epoch is needed here: with the one in "started", the removeAll just above would
        // discard both entries and hide the effect of the path.
        const uint64_t saving = store->currentEpoch();
        store->invalidate(c.invalidated);
        // The rule works entry by entry: a snapshot with one outdated entry still stores the
        // others.
        store->save(Snapshot{1, {{"/L/a", entry("/L/a", "/Volumes/X/a")}, {"/N/unrelated", entry("/N/unrelated")}}},
                    saving);
        EXPECT_EQ(keys(store->load()), expected) << c.what << " (saved)";

        // An invalidation before the measurement began blocks nothing.
        store->merge({entry("/L/a", "/Volumes/X/a")}, store->currentEpoch());
        // Only /L/a is looked up, because /N/unrelated may still be there from the save above.
        EXPECT_EQ(keys(store->load()).count("/L/a"), 1u) << c.what;
    }
}

TEST(ToolDirectorySizeCacheStore, InvalidationDropsWhatTheChangeTouchesAndRewritesOnlyThen) {
    TempDir dir;
    auto store = ToolDirectorySizeCacheStore::atPath(dir / "sizes.json");
    // Merged entries are filed under their source path, not their identity, as the expected keys
    // below show.
    store->merge({entry("/L/a"), entry("/L/link", "/Volumes/X/data"), entry("/L/b/c"), entry("/M")},
                 store->currentEpoch());
    // A write that puts a new file in the old one's place changes the inode, so an equal number
    // shows that no such replacement took place.
    const ino_t before = inode(store->filePath());
    store->invalidate("/Elsewhere");
    EXPECT_EQ(inode(store->filePath()), before) << "nothing dropped, the file is not rewritten";

    // The path lies inside /Volumes/X/data, the target of /L/link, while no source path is related
    // to it.
    store->invalidate("/Volumes/X/data/sub");
    EXPECT_EQ(keys(store->load()), (std::set<std::string>{"/L/a", "/L/b/c", "/M"})) << "dropped by its target";
    // The path has to be normalised to /L/b before the comparison; only then does it contain
    // /L/b/c.
    store->invalidate("/L/b/./");
    EXPECT_EQ(keys(store->load()), (std::set<std::string>{"/L/a", "/M"}));
    store->invalidate("/");
    EXPECT_EQ(keys(store->load()), std::set<std::string>{});
}

TEST(ToolDirectorySizeCacheStore, EmptyingTheStoreDiscardsEveryMeasurementBegunBefore) {
    TempDir dir;
    auto store = ToolDirectorySizeCacheStore::atPath(dir / "sizes.json");
    const uint64_t started = store->currentEpoch();
    // No path is invalidated here; emptying alone must outdate the epoch, or a measurement still
    // running would refill the store.
    store->removeAll();
    store->merge({entry("/never/invalidated")}, started);
    EXPECT_EQ(store->load(), Snapshot{});
    store->save(Snapshot{1, {{"/never/invalidated", entry("/never/invalidated")}}}, started);
    EXPECT_EQ(store->load(), Snapshot{});

    // An epoch read after the emptying is accepted again, so the block does not outlast the old
    // measurements.
    store->merge({entry("/later")}, store->currentEpoch());
    EXPECT_EQ(keys(store->load()), (std::set<std::string>{"/later"}));
}

TEST(ToolDirectorySizeCacheStore, WhatIsNoCacheOfOursReadsAsEmptyAndIsReplacedByTheNextWrite) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> plant;
        // Whether load adds one read failure to the log. A file of another version is expected to
        // be passed over silently.
        bool logged;
        bool replaced;  // the next write takes its place
    };
    // Holds one entry, so following the link planted below would give a snapshot that is not
    // empty.
    const std::string valid = R"({"version":1,"entries":{"/x":{"identity":"i","sourcePath":"/x","targetPath":"/x","bytes":1,"measuredAt":0}}})";
    writeFile(dir / "valid.json", valid);
    const std::vector<Case> cases{
        {"not JSON", [](const std::string& p) { writeFile(p, "{\"version\":1,\"entries\":{"); }, true, true},
        {"another version", [](const std::string& p) { writeFile(p, R"({"version":2,"entries":[1,2]})"); }, false, true},
        {"an entry without its bytes",
         [](const std::string& p) {
             writeFile(p, R"({"version":1,"entries":{"/x":{"identity":"i","sourcePath":"/x","targetPath":"/x","measuredAt":0}}})");
         }, true, true},
        {"a text where bytes belong",
         [](const std::string& p) {
             writeFile(p, R"({"version":1,"entries":{"/x":{"identity":"i","sourcePath":"/x","targetPath":"/x","bytes":"1","measuredAt":0}}})");
         }, true, true},
        {"no version", [](const std::string& p) { writeFile(p, R"({"entries":{}})"); }, true, true},
        {"an array", [](const std::string& p) { writeFile(p, "[]"); }, true, true},
        {"nested a million levels deep",
         [](const std::string& p) { writeFile(p, "{\"version\":1,\"entries\":" + std::string(1000000, '[')); }, true, true},
        {"larger than any cache of ours",
         [](const std::string& p) {
             int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
             // Extends the file to 1073741824 bytes without writing any data. A failed ASSERT
             // leaves only this lambda, which must return void for the macro to compile.
             ASSERT_EQ(::ftruncate(fd, int64_t(1) << 30), 0);
             ::close(fd);
         }, true, true},
        // What the program did not make is never replaced: the cache stays empty.
        {"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true, false},
        {"a link to a valid cache",
         [&](const std::string& p) { ASSERT_EQ(::symlink((dir / "valid.json").c_str(), p.c_str()), 0); }, true, false},
        {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own path, because mkfifo, symlink and mkdir fail where something
        // already exists.
        const std::string path = dir / ("planted" + std::to_string(n++) + ".json");
        c.plant(path);
        auto store = ToolDirectorySizeCacheStore::atPath(path);
        // The log keeps growing from case to case, so only the difference between two counts
        // belongs to this load.
        const size_t logged = occurrences(logText(), "读取工具目录大小缓存失败，将重新统计");
        EXPECT_EQ(store->load(), Snapshot{}) << c.what;
        EXPECT_EQ(occurrences(logText(), "读取工具目录大小缓存失败，将重新统计") - logged, c.logged ? 1u : 0u) << c.what;

        // The epoch is current, so the epoch rule cannot reject this entry; only what was planted
        // can keep it out.
        store->merge({entry("/fresh")}, store->currentEpoch());
        EXPECT_EQ(keys(store->load()), c.replaced ? std::set<std::string>{"/fresh"} : std::set<std::string>{}) << c.what;
    }
    EXPECT_EQ(readFile(dir / "valid.json"), valid) << "a link's target is neither read nor written";
    EXPECT_NE(logText().find("保存工具目录大小缓存失败"), std::string::npos) << "the writes that were refused are logged";
}

TEST(ToolDirectorySizeCacheStore, ANameThatIsNotUTF8IsNotStoredAndBreaksNothing) {
    TempDir dir;
    auto store = ToolDirectorySizeCacheStore::atPath(dir / "sizes.json");
    // The byte E9 opens a multi-byte UTF-8 sequence that nothing completes, and JSON text must be
    // UTF-8. The valid entry of the same merge must still be stored.
    store->merge({entry("/L/caf\xe9"), entry("/L/ok")}, store->currentEpoch());
    EXPECT_EQ(keys(store->load()), (std::set<std::string>{"/L/ok"}));
}

// Why a file is damaged is logged in the interface's language, whole: the
// reason is part of the translated text, the member's name its argument.
TEST(ToolDirectorySizeCacheStore, TheReasonADamagedFileIsLoggedWithReadsWholeInEveryLanguage) {
    TempDir dir;
    ShippedLanguages languages(dir / "prefs.plist");
    // Wraps the JSON of one entry as the value of the key "/x", so a case spells out only the part
    // that is damaged.
    const auto file = [](const std::string& entry) {
        return R"({"version":1,"entries":{"/x":)" + entry + "}}";
    };
    struct Case {
        std::string json;
        std::string named;  // the member the reason names; empty: none
    };
    // Covers a missing member, wrong types, a number too large for a date, an entry that is no
    // object (named by its key "/x"), a wrong container and unclosed nesting.
    const std::vector<Case> cases{
        {file(R"({"identity":"i","sourcePath":"/x","targetPath":"/x","measuredAt":0})"), "bytes"},
        {file(R"({"identity":"i","sourcePath":"/x","targetPath":"/x","bytes":"1","measuredAt":0})"), "bytes"},
        {file(R"({"identity":7,"sourcePath":"/x","targetPath":"/x","bytes":1,"measuredAt":0})"), "identity"},
        {file(R"({"identity":"i","sourcePath":"/x","targetPath":"/x","bytes":1,"measuredAt":"now"})"), "measuredAt"},
        {file(R"({"identity":"i","sourcePath":"/x","targetPath":"/x","bytes":1,"measuredAt":1e300})"), "measuredAt"},
        {file("3"), "/x"},
        {R"({"version":1,"entries":[]})", "entries"},
        {"[]", ""},
        {"{\"version\":1,\"entries\":" + std::string(100, '['), ""},
    };
    const std::string path = dir / "sizes.json";
    // One store serves all cases, so load must read the file again each time; an answer from
    // memory would log nothing and fail the search below.
    auto store = ToolDirectorySizeCacheStore::atPath(path);
    size_t checked = 0;
    for (const auto& option : AppLanguageCatalog::selectableLanguages()) {
        // Codes beginning with "zh" are skipped, since their text rightly contains the Chinese
        // words searched for below.
        if (option.code.rfind("zh", 0) == 0) continue;
        languages.setLanguage(option.code);
        for (const auto& c : cases) {
            writeFile(path, c.json);
            // Marks where this load's output begins. The log must only grow in between, because
            // substr throws when its start lies past the end.
            const size_t before = logText().size();
            EXPECT_EQ(store->load(), Snapshot{});
            const std::string logged = logText().substr(before);
            // Takes the last reason logged and cuts it at the line's end. Without a newline the
            // length becomes huge, and substr then stops at the end of the text.
            const size_t at = logged.rfind("error_description: ");
            ASSERT_NE(at, std::string::npos) << option.code << ": " << c.json << "\n" << logged;
            const std::string reason = logged.substr(at, logged.find('\n', at) - at);
            for (const char* chinese : {"缓存", "损坏", "缺少", "不是", "嵌套", "超出", "对象"})
                EXPECT_EQ(reason.find(chinese), std::string::npos) << option.code << ": " << reason;
            if (!c.named.empty()) EXPECT_NE(reason.find(c.named), std::string::npos) << option.code << ": " << reason;
            // Counts the checks, as the loops would pass without testing anything if the catalog
            // offered no language besides Chinese.
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u) << "no language table was found beside the program";
}
