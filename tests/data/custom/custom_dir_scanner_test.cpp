// The custom folder scanner: the state of both sides of every pair (folder,
// link, recorded data volume), the volume questions it asks, and the sizes it
// takes from its cache or measures.
#include "data/custom/CustomDirScanner.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using moorwick::test::TempDir;
using moorwick::test::writeFile;

namespace {

// An ASSERT inside a helper ends only the helper, so a failed mkdir is reported but the calling
// test runs on. The path goes to the shell in single quotes, so it may hold spaces but no single
// quote.
void makeFolder(const std::string& path) { ASSERT_EQ(test::shell("mkdir -p '" + path + "'"), 0) << path; }
void makeLink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// The home and external folders, the journal and the size cache all live under dir, so dir must
// stay the first member: the initializers after it build their paths from it. Scanners made here
// hold callbacks that point back to this object, so it must outlive them.
struct ScanWorld {
    TempDir dir;
    std::string home = dir / "home";
    std::string ext = dir / "ext";
    ContainerMountStore store{dir / "Moorwick/container-mounts.plist"};
    std::unique_ptr<ToolDirectorySizeCacheStore> cache = ToolDirectorySizeCacheStore::atPath(dir / "sizes.json");
    std::set<std::string> mountPoints;
    // The callback upper-cases the UUID before the lookup, so a key written here in lower case
    // would not be found. A volume that was not entered gets a default state from operator[],
    // which is also what an absent volume looks like.
    std::map<std::string, DiskUtility::VolumePresenceAndLockState> volumes;  // by upper-case UUID
    // Holds each UUID in the order and spelling the scanner used, one entry per question, so its
    // size counts the questions.
    std::vector<std::string> asked;
    int pairs = 0;

    ScanWorld() {
        makeFolder(home);
        makeFolder(ext);
    }

    // Builds a new scanner on each call. Answers about volumes live in the scanner and start
    // afresh, while the journal and the size cache are shared by all scanners of one world.
    CustomDirScanner scanner() {
        return CustomDirScanner(
            store, [this](const std::string& path) { return mountPoints.count(path) != 0; },
            [this](const std::string& uuid) {
                asked.push_back(uuid);
                return volumes[ascii_case::uppercased(uuid)];
            },
            cache.get());
    }
    // Each call makes a new id, even for a name used before, so a test that scans the same pair
    // twice must keep the config. The counter adds one digit to a last group of eleven, which fits
    // the twelve of a UUID for up to nine pairs.
    CustomDirConfig pair(const std::string& name) {
        ++pairs;
        return {"00000000-0000-4000-8000-00000000000" + std::to_string(pairs), home + "/" + name, ext, 0, std::nullopt};
    }
    // Writes the journal where the store looks for it, so it has to run before the scan that
    // should see the records.
    void recordVolumes(const std::vector<ContainerMountRecord>& mounts) {
        test::Document document;
        document.schemaVersion = 8;
        document.mounts = mounts;
        ::mkdir((dir / "Moorwick").c_str(), 0700);
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::binary), 0600);
    }
};

std::string sides(const CustomDirPair& p) { return p.local.status + " / " + p.external.status; }

}  // namespace

// Each row's name is the last part of both paths, home/name and ext/name, and what was made at
// those two places decides the pair of statuses.
TEST(CustomDirScanner, SidesOfFoldersAndLinks) {
    ScanWorld w;
    const std::string& h = w.home;
    const std::string& x = w.ext;
    makeFolder(h + "/Plain");
    makeFolder(x + "/Linked");
    makeLink(x + "/Linked", h + "/Linked");
    makeFolder(w.dir / "elsewhere");
    // The link leads to a real folder, just not to ext/Conflict, which also exists. That makes the
    // local side a conflict and leaves the external side waiting, as nothing links to it.
    makeLink(w.dir / "elsewhere", h + "/Conflict");
    makeFolder(x + "/Conflict");
    // The target is never created, so this link dangles and no folder stands at ext/Orphan either.
    makeLink(w.dir / "gone", h + "/Orphan");
    // A relative target counts from the folder that holds the link: home/../ext/Relative is
    // ext/Relative. The row expects that absolute path, not the text stored in the link.
    makeLink("../ext/Relative", h + "/Relative");
    makeFolder(x + "/Relative");
    makeFolder(x + "/Waiting");

    struct Row {
        std::string name;
        std::string statuses;
        std::optional<std::string> localLink, externalLink;
    } rows[] = {
        {"Plain", "本地 / 未找到", std::nullopt, std::nullopt},
        {"Linked", "已链接 / 已链接", x + "/Linked", h + "/Linked"},
        {"Conflict", "目标冲突 / 待接回", w.dir / "elsewhere", std::nullopt},
        {"Orphan", "孤立链接 / 未找到", w.dir / "gone", std::nullopt},
        {"Relative", "已链接 / 已链接", x + "/Relative", h + "/Relative"},
        {"Waiting", "未找到 / 待接回", std::nullopt, std::nullopt},
    };
    std::vector<CustomDirConfig> configs;
    for (const auto& r : rows) configs.push_back(w.pair(r.name));
    auto scanner = w.scanner();
    // The first flag asks for sizes and the second forces them to be measured again; both are off
    // here.
    const auto scanned = scanner.scan(configs, false, false);
    ASSERT_EQ(scanned.size(), std::size(rows));
    // Results are matched to rows by index, so this also checks that scan keeps the order of its
    // configs.
    for (size_t i = 0; i < scanned.size(); ++i) {
        const auto& p = scanned[i];
        EXPECT_EQ(sides(p), rows[i].statuses) << rows[i].name;
        EXPECT_EQ(p.local.linkedDestination, rows[i].localLink) << rows[i].name;
        EXPECT_EQ(p.external.linkedDestination, rows[i].externalLink) << rows[i].name;
        EXPECT_EQ(p.local.url, h + "/" + rows[i].name);
        EXPECT_EQ(p.external.url, x + "/" + rows[i].name);
        EXPECT_FALSE(p.local.size || p.external.size) << "no sizes were asked for";
    }
    EXPECT_TRUE(w.asked.empty()) << "no volume is recorded";
    // This world never wrote a journal, and a missing one counts as empty rather than as an error.
    EXPECT_FALSE(scanner.journalError());
}

TEST(CustomDirScanner, RecordedVolumesDecideBeforeWhatLiesAtThePath) {
    ScanWorld w;
    // The ids begin with letters because only letters change with case, which the lower-case
    // question further down depends on.
    const char* volumes[] = {"AAAAAAAA-0000-4000-8000-000000000001", "BBBBBBBB-0000-4000-8000-000000000002",
                             "CCCCCCCC-0000-4000-8000-000000000003", "DDDDDDDD-0000-4000-8000-000000000004",
                             "EEEEEEEE-0000-4000-8000-000000000005"};
    // The first value says whether the volume is present, the second whether it is locked.
    w.volumes[volumes[0]] = {true, false};
    w.volumes[volumes[1]] = {true, true};
    w.volumes[volumes[2]] = {true, false};
    w.volumes[volumes[3]] = {false, false};
    w.volumes[volumes[4]] = {true, true};
    struct Row {
        std::string name;
        std::string volume;
        bool encrypted, mounted;
        std::string local;
    } rows[] = {
        {"Mounted", volumes[0], false, true, "已挂载"},
        {"Locked", volumes[1], true, false, "等待解锁"},
        {"Unmounted", volumes[2], false, false, "待挂载"},
        {"Gone", volumes[3], false, false, "卷丢失"},
        {"LockedPlain", volumes[4], false, false, "待挂载"},  // a lock only counts on an encrypted volume
    };
    std::vector<ContainerMountRecord> mounts;
    std::vector<CustomDirConfig> configs;
    for (const auto& r : rows) {
        // A folder really exists in each row, so a scanner that looked at the path first would
        // call them all local.
        makeFolder(w.home + "/" + r.name);  // a mount point stays a folder
        auto m = test::mountRecord(w.home + "/" + r.name, r.volume);
        m.isEncrypted = r.encrypted;
        mounts.push_back(m);
        if (r.mounted) w.mountPoints.insert(w.home + "/" + r.name);
        configs.push_back(w.pair(r.name));
    }
    w.recordVolumes(mounts);
    auto scanner = w.scanner();
    const auto scanned = scanner.scan(configs, false, false);
    ASSERT_EQ(scanned.size(), std::size(rows));
    for (size_t i = 0; i < scanned.size(); ++i) {
        EXPECT_EQ(scanned[i].local.status, rows[i].local) << rows[i].name;
        EXPECT_FALSE(scanned[i].local.dataDirItem().isMigratable) << rows[i].name;
    }
    EXPECT_FALSE(scanner.journalError()) << scanner.journalError().value_or("");
    // Five records are scanned and one is mounted, which leaves four questions.
    EXPECT_EQ(w.asked.size(), 4u) << "once per volume; the mounted one is not asked";
    // Neither this second scan nor the lower-case lookup after it may add to the four questions
    // already counted.
    scanner.scan(configs, false, false);
    EXPECT_EQ(scanner.volumeState("dddddddd-0000-4000-8000-000000000004"), (DiskUtility::VolumePresenceAndLockState{}))
        << "the same volume in other letter case";
    EXPECT_EQ(w.asked.size(), 4u) << "a scanner keeps its answers";
    w.scanner().scan(configs, false, false);
    EXPECT_EQ(w.asked.size(), 8u) << "a new scanner asks again";
}

// The folder is there and would pass as an ordinary local one. With a damaged journal the scanner
// can't tell whether it is a mount point, so the row must be unreadable and not offered for
// migration.
TEST(CustomDirScanner, UnreadableJournalIsNeverReadAsNoVolumes) {
    ScanWorld w;
    makeFolder(w.home + "/Plain");
    ::mkdir((w.dir / "Moorwick").c_str(), 0700);
    writeFile(w.store.filePath(), "not a journal", 0600);
    auto scanner = w.scanner();
    const auto scanned = scanner.scan({w.pair("Plain")}, false, false);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].local.status, CustomDirStatus::unreadable);
    EXPECT_FALSE(scanned[0].local.dataDirItem().isMigratable);
    EXPECT_TRUE(scanner.journalError());
}

TEST(CustomDirScanner, SizesComeFromTheCacheWhileASideIsUnchanged) {
    ScanWorld w;
    makeFolder(w.home + "/Plain");
    writeFile(w.home + "/Plain/a", std::string(3000, 'a'));
    makeFolder(w.ext + "/Linked");
    writeFile(w.ext + "/Linked/b", std::string(5000, 'b'));
    makeLink(w.ext + "/Linked", w.home + "/Linked");
    std::vector<CustomDirConfig> configs{w.pair("Plain"), w.pair("Linked")};

    // Each scan in this test uses a new scanner, so a remembered size can only come from the cache
    // file.
    auto first = w.scanner().scan(configs, true, false);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].local.sizeBytes, 3000);
    EXPECT_EQ(first[0].local.size, LocalizedByteCountFormatter::string(3000));
    EXPECT_FALSE(first[0].external.size) << "nothing at the destination";
    EXPECT_EQ(first[1].local.sizeBytes, 0) << "a link is not followed";
    EXPECT_EQ(first[1].external.sizeBytes, 5000);
    auto entries = w.cache->load().entries;
    // Two pairs have four sides, but Plain has no external folder. The three entries are Plain's
    // local 3000 bytes, the link's 0 and the linked folder's 5000.
    EXPECT_EQ(entries.size(), 3u);
    ASSERT_TRUE(entries.count(configs[0].id + "-local"));
    EXPECT_EQ(entries[configs[0].id + "-local"].bytes, 3000);
    EXPECT_EQ(entries[configs[0].id + "-local"].sourcePath, w.home + "/Plain");

    // A file added inside keeps the folder's identity: the cached size is shown, nothing is written.
    writeFile(w.home + "/Plain/more", std::string(1000, 'm'));
    // Taken after the new file is written and before the second scan, so any difference comes from
    // that scan.
    struct stat before{};
    ASSERT_EQ(::stat(w.cache->filePath().c_str(), &before), 0);
    auto second = w.scanner().scan(configs, true, false);
    // The folder now holds 3000 + 1000 = 4000 bytes; seeing 3000 proves that the cached value was
    // used.
    EXPECT_EQ(second[0].local.sizeBytes, 3000);
    struct stat after{};
    ASSERT_EQ(::stat(w.cache->filePath().c_str(), &after), 0);
    // Replacing the file would change its inode and writing in place would change its modification
    // time, so both are compared.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

    // Forced: measured again and the entry replaced.
    auto forced = w.scanner().scan(configs, true, true);
    EXPECT_EQ(forced[0].local.sizeBytes, 4000);
    EXPECT_EQ(w.cache->load().entries[configs[0].id + "-local"].bytes, 4000);

    // A removed pair loses both of its entries at the next sizing scan.
    w.scanner().scan({configs[0]}, true, false);
    entries = w.cache->load().entries;
    // Of the three entries the two for Linked go and Plain's local one stays.
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.count(configs[0].id + "-local"));
}

TEST(CustomDirScanner, IncompleteSizeIsShownButNeverCached) {
    // Permission bits do not stop root, so the closed folder would be measured in full and the
    // test would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    ScanWorld w;
    makeFolder(w.home + "/Plain/closed");
    writeFile(w.home + "/Plain/a", std::string(2000, 'a'));
    writeFile(w.home + "/Plain/closed/hidden", std::string(100, 'h'));
    // Closed only after the hidden file is in place, since nothing can be created in it
    // afterwards.
    ASSERT_EQ(::chmod((w.home + "/Plain/closed").c_str(), 0), 0);
    const auto scanned = w.scanner().scan({w.pair("Plain")}, true, false);
    ::chmod((w.home + "/Plain/closed").c_str(), 0755);
    // The folder is opened again before this first fatal check, so an early return can't leave
    // behind a folder that can't be emptied.
    ASSERT_EQ(scanned.size(), 1u);
    ASSERT_TRUE(scanned[0].local.size);
    const std::string suffix = localized("（统计不完整）");
    EXPECT_TRUE(scanned[0].local.size->ends_with(suffix)) << *scanned[0].local.size;
    // A cached size is reused while the folder's identity is unchanged, so a partial sum stored
    // here would later be shown as a complete one.
    EXPECT_TRUE(w.cache->load().entries.empty());
}

TEST(CustomDirScanner, CancelledScanGivesNoRowsAndWritesNothing) {
    ScanWorld w;
    makeFolder(w.home + "/Plain");
    TaskContext context = TaskContext::capture();
    // scan takes no cancellation argument and finds it in the current task context. It is
    // cancelled before the scope opens, so the scan is already cancelled when it starts.
    context.cancellation = TaskCancellation::make();
    context.cancellation->cancel();
    TaskContextScope scope(context);
    EXPECT_TRUE(w.scanner().scan({w.pair("Plain")}, true, false).empty());
    struct stat st{};
    EXPECT_NE(::stat(w.cache->filePath().c_str(), &st), 0) << "no cache file was written";
}
