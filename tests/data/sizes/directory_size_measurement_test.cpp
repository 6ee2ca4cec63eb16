// Measuring one folder with the memory cache: when a size is served, when it
// is kept, how an invalidation or an emptying racing with a measurement keeps
// its result out, paused mounts, volume roots, and rows made of members.
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;

namespace {

void sized(const std::string& path, size_t bytes) { writeFile(path, std::string(bytes, 'x')); }

// Answers the question whether a path is a volume's root with no, so that folders are measured and
// cached as plain ones.
bool never(const std::string&) { return false; }

// The walk the measurement would run, counted, with a hook in the middle.
struct CountingWalk {
    int walks = 0;
    std::vector<std::set<std::string>> skipped;
    // Runs after the walk is counted and before it returns, so a change made here falls inside the
    // measurement.
    std::function<void()> during;
    int64_t bytes = 0;

    DirectorySizeWalk walk() {
        // Captures this, so a later change to bytes or during reaches the next walk, and the
        // counter has to outlive the function it hands out.
        return [this](const std::string&, const std::set<std::string>& skipping) {
            ++walks;
            skipped.push_back(skipping);
            if (during) during();
            return DirectorySizeResult{bytes, {}};
        };
    }
};

class DirectorySizeMeasurement : public ::testing::Test {
protected:
    void SetUp() override { MemoryDirectorySizeCache::shared().removeAll(); }
    // The one cache that measureDirectorySize itself uses, so a test sees here what a measurement
    // kept. SetUp empties it because it outlives each test.
    MemoryDirectorySizeCache& cache = MemoryDirectorySizeCache::shared();
    TempDir dir;
};

}  // namespace

TEST_F(DirectorySizeMeasurement, ASecondMeasurementIsServedFromTheCacheUntilForced) {
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
    CountingWalk counter{.bytes = 70};
    // After the path come: whether a cached size may be served, the paused mounts, the volume root
    // question, whether the result may be kept, the epoch the measurement began in (none here),
    // and the walk.
    EXPECT_EQ(measureDirectorySize(dir / "a", true, {}, never, true, std::nullopt, counter.walk()).bytes, 70);
    counter.bytes = 71;
    // Another spelling of the same folder finds the same entry because the path is standardized
    // first. The 70 shows that the cache answered: a walk would now give 71.
    EXPECT_EQ(measureDirectorySize(dir.path() + "/./a/", true, {}, never, true, std::nullopt, counter.walk()).bytes, 70);
    EXPECT_EQ(counter.walks, 1) << "the second call needs no walk";
    EXPECT_TRUE(cache.hasEntry(dir / "a"));
    // The suffix belongs to the cache's key, not to a file name: the key is the folder's path
    // followed by "|plain".
    EXPECT_EQ(cache.lookup(dir / "a|plain"), 70);

    // Forced and without leave to keep its result. Leaving the old 70 in place would let a later
    // call be served a size already known to be out of date.
    EXPECT_EQ(measureDirectorySize(dir / "a", false, {}, never, false, std::nullopt, counter.walk()).bytes, 71);
    EXPECT_FALSE(cache.hasEntry(dir / "a")) << "a forced measurement drops the old size even when it keeps none";
}

TEST_F(DirectorySizeMeasurement, WhatIsKeptAndWhatIsNot) {
    sized(dir / "empty-file", 0);
    sized(dir / "file", 9);
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "full").c_str(), 0700), 0);
    sized(dir / "full/f", 12);
    ASSERT_EQ(::symlink("full", (dir / "link").c_str()), 0);
    struct Case {
        const char* what;
        std::string path;
        DirectorySizeResult result;
        bool kept;
    };
    // These calls pass no walk, so the real one runs over the files made above. Zero bytes alone
    // does not decide what is kept: an empty file's size is, an empty folder's or a link's is not.
    for (const auto& c : std::vector<Case>{{"a file of 0 bytes", dir / "empty-file", {0, {}}, true},
                                           {"a file", dir / "file", {9, {}}, true},
                                           {"an empty folder", dir / "empty", {0, {}}, false},
                                           {"a folder", dir / "full", {12, {}}, true},
                                           {"a link, never followed", dir / "link", {0, {}}, false},
                                           {"a link spelled as a folder", dir / "link/", {0, {}}, false}}) {
        EXPECT_EQ(measureDirectorySize(c.path, true, {}, never), c.result) << c.what;
        EXPECT_EQ(cache.hasEntry(c.path), c.kept) << c.what;
    }
    // Zero bytes with a read issue, unlike the empty folder's plain zero. A result with an issue
    // is not kept, so the folder is measured afresh once it exists.
    auto missing = measureDirectorySize(dir / "missing", true, {}, never);
    EXPECT_EQ(missing.bytes, 0);
    ASSERT_EQ(missing.readIssues.size(), 1u);
    EXPECT_FALSE(cache.hasEntry(dir / "missing"));
    // Leave to write covers only storing: the entry kept by the loop above still answers.
    EXPECT_EQ(measureDirectorySize(dir / "full", true, {}, never, false).bytes, 12) << "served, though not written";
    cache.removeAll();
    measureDirectorySize(dir / "full", true, {}, never, false);
    EXPECT_FALSE(cache.hasEntry(dir / "full")) << "nothing kept without leave to write";
}

TEST_F(DirectorySizeMeasurement, AChangeDuringAMeasurementKeepsItsResultOut) {
    for (const char* folder : {"a", "a/b", "c"}) ASSERT_EQ(::mkdir((dir / folder).c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<void()> change;
        bool aKept;
        bool cKept;
    };
    const std::vector<Case> cases{
        {"an invalidation of a folder inside it", [&] { cache.invalidate(dir / "a/b"); }, false, true},
        {"an invalidation of a folder containing it", [&] { cache.invalidate(dir.path()); }, false, false},
        {"an invalidation elsewhere", [&] { cache.invalidate(dir / "elsewhere"); }, true, true},
        {"an emptying of the cache", [&] { cache.removeAll(); }, false, false},
    };
    for (const auto& c : cases) {
        // Comes before the epoch is read, because an emptying shuts out measurements begun
        // earlier. The other way round, this call would itself keep both results out, whatever the
        // case's change did.
        cache.removeAll();
        // Both measurements began before the change; /a's result is returned all the same.
        const uint64_t started = cache.currentEpoch();
        CountingWalk counter{.bytes = 5};
        counter.during = c.change;
        // The hook changes the cache in the middle of this walk. The caller still gets its 5
        // bytes; only the storing depends on the change.
        EXPECT_EQ(measureDirectorySize(dir / "a", true, {}, never, true, started, counter.walk()).bytes, 5) << c.what;
        // Cleared so that the change happens once. The measurement of c runs after it but passes
        // the earlier epoch, and so counts as begun before it.
        counter.during = nullptr;
        measureDirectorySize(dir / "c", true, {}, never, true, started, counter.walk());
        // Invalidating a/b shuts out a, which contains it, but not c. Invalidating the folder
        // above shuts out both, since a result under way may have been read before the change.
        EXPECT_EQ(cache.hasEntry(dir / "a"), c.aKept) << c.what;
        EXPECT_EQ(cache.hasEntry(dir / "c"), c.cKept) << c.what;
        // A measurement begun after the change is kept.
        measureDirectorySize(dir / "a", false, {}, never, true, std::nullopt, counter.walk());
        EXPECT_TRUE(cache.hasEntry(dir / "a")) << c.what;
    }
}

TEST_F(DirectorySizeMeasurement, AnInvalidationForgetsTheFolderAndItsAncestorsNotWhatLiesInside) {
    for (const std::string& path : {std::string("/"), dir.path(), dir / "a", dir / "a/b", dir / "a/b/c", dir / "a-b"}) {
        // Stored both as a plain folder and as a volume's root, as an invalidation has to cover
        // both keys of a path.
        cache.store(1, MemoryDirectorySizeCache::key(path, false), path, path, cache.currentEpoch());
        cache.store(2, MemoryDirectorySizeCache::key(path, true), path, path, cache.currentEpoch());
    }
    // Every total from a/b up to "/" includes the changed folder and has to go. The total of a/b/c
    // does not include it, and a-b only begins with the same letter, so both stay. The trailing
    // slash makes no difference.
    cache.invalidate(dir / "a/b/");
    for (const std::string& gone : {std::string("/"), dir.path(), dir / "a", dir / "a/b"})
        EXPECT_FALSE(cache.hasEntry(gone)) << gone;
    for (const std::string& kept : {dir / "a/b/c", dir / "a-b"}) EXPECT_TRUE(cache.hasEntry(kept)) << kept;
}

TEST_F(DirectorySizeMeasurement, TheCacheHoldsAThousandFolders) {
    for (int i = 0; i < 1500; ++i) {
        // Nothing exists at these paths: storing and looking up a size does not need the folder.
        std::string path = "/f/" + std::to_string(i);
        cache.store(i, MemoryDirectorySizeCache::key(path, false), path, path, cache.currentEpoch());
    }
    int kept = 0;
    for (int i = 0; i < 1500; ++i) kept += cache.hasEntry("/f/" + std::to_string(i));
    // Each path is stored once, so 1500 entries against room for 1000 means that 500 had to make
    // way.
    EXPECT_EQ(kept, 1000);
    EXPECT_TRUE(cache.hasEntry("/f/1499")) << "the latest stay";
}

TEST_F(DirectorySizeMeasurement, APausedMountIsLeftOutWithItsExpectedIssueAndNothingIsKept) {
    // Root is not held back by permission bits, so mode 0500 below would lock nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "a locked-down folder needs the world's user";
    const std::string container = dir / "Container";
    const std::string paused = container + "/Data";
    ASSERT_EQ(shell("mkdir -p '" + paused + "' '" + container + "/Other'"), 0);
    sized(container + "/Other/f", 30);
    ASSERT_EQ(::chmod(paused.c_str(), 0500), 0);
    const std::set<std::string> pausedSet{paused};

    CountingWalk counter{.bytes = 30};
    // The second round would be served from the cache if the first had been kept, which is why
    // useCache is true in both.
    for (int round = 0; round < 2; ++round) {
        auto result = measureDirectorySize(container, true, pausedSet, never, true, std::nullopt, counter.walk());
        EXPECT_EQ(result.bytes, 30);
        // The counting walk returns no issues, so this one is added by the measurement itself for
        // the folder it left out.
        ASSERT_EQ(result.readIssues.size(), 1u);
        EXPECT_EQ(result.readIssues[0].url(), paused);
        EXPECT_TRUE(result.readIssues[0].isExpectedMountPause());
    }
    EXPECT_EQ(counter.walks, 2) << "measured again each time, never served from the cache";
    EXPECT_EQ(counter.skipped.back(), pausedSet) << "the paused folder is left out of the walk";
    EXPECT_FALSE(cache.hasEntry(container));
    EXPECT_TRUE(directoryIncludesPausedMount(container, pausedSet));
    EXPECT_FALSE(directoryIncludesPausedMount(container + "/Other", pausedSet));

    auto itself = measureDirectorySize(paused, true, pausedSet, never, true, std::nullopt, counter.walk());
    EXPECT_EQ(itself.bytes, 0);
    ASSERT_EQ(itself.readIssues.size(), 1u);
    EXPECT_TRUE(itself.readIssues[0].isExpectedMountPause());
    // Shown as a dash, because "0 bytes" would pass for a folder that was read and found empty.
    EXPECT_EQ(itself.formattedSize(), "—");
    EXPECT_EQ(counter.walks, 2) << "a paused mount point itself is not walked";
    ::chmod(paused.c_str(), 0700);
}

TEST_F(DirectorySizeMeasurement, AVolumeRootLeavesOutTheVolumesOwnFolders) {
    const std::string root = dir / "Mounted";
    ASSERT_EQ(shell("mkdir -p '" + root + "/.Spotlight-V100' '" + root + "/.fseventsd' '" + root + "/Data'"), 0);
    // Each size is another power of ten, so a total shows which files went into it: 1 is Data
    // alone, 1111 is everything.
    sized(root + "/.Spotlight-V100/index", 1000);
    sized(root + "/.fseventsd/log", 100);
    sized(root + "/.moorwick-mount-metadata.plist", 10);
    sized(root + "/Data/f", 1);
    auto isRoot = [&](const std::string& path) { return path == root; };

    EXPECT_EQ(measureDirectorySize(root, true, {}, isRoot).bytes, 1);
    EXPECT_TRUE(cache.lookup(root + "|mount").has_value());
    EXPECT_FALSE(cache.lookup(root + "|plain").has_value());
    // Caching is on, yet the 1 just stored is not served: a volume's root and a plain folder have
    // separate keys, because the same path has a different total for each.
    EXPECT_EQ(measureDirectorySize(root, true, {}, never).bytes, 1111) << "not a volume's root: everything counts";
    EXPECT_EQ(cache.lookup(root + "|plain"), 1111);
}

TEST_F(DirectorySizeMeasurement, ARowOfMembersIsTheSumOfItsMembers) {
    ASSERT_EQ(shell("mkdir -p '" + dir.path() + "/acct/msg/file' '" + dir.path() + "/acct/msg/video' '" + dir.path() +
                    "/Users/u/Downloads' '" + dir.path() + "/ext/dest'"),
              0);
    sized(dir / "acct/msg/file/a", 3);
    sized(dir / "acct/msg/video/b", 4);
    sized(dir / "ext/dest/c", 50);
    DataDirItem row;
    row.path = dir / "acct";
    DataDirItem files;
    files.path = dir / "acct/msg/file";
    DataDirItem videos;
    videos.path = dir / "acct/msg/video";
    row.weChatSplitMembers = {files, videos};
    // The members are measured in place of the row's own path: 3 + 4 = 7.
    EXPECT_EQ(measureDataDirectorySize(row, false, {}, false), (DirectorySizeResult{7, {}}));

    DataDirItem linked;
    linked.path = dir / "acct/msg/video";
    linked.status = DataDirStatus::linked;
    linked.linkedDestination = dir / "ext/dest";
    row.weChatSplitMembers = {files, linked};
    // 3 from the files and 50 from the destination. The 4 bytes at the link's own path are not
    // counted.
    EXPECT_EQ(measureDataDirectorySize(row, false, {}, false).bytes, 53) << "a link is measured at its destination";

    const std::string home = dir / "Users/u";
    sized(home + "/Downloads/big", 1000);
    DataDirItem userLink;
    userLink.type = DataDirType::containers;
    userLink.status = DataDirStatus::existingSymlink;
    userLink.path = home + "/Library/Containers/com.example/Data/Downloads";
    userLink.linkedDestination = home + "/Downloads";
    // The case below means something only if the row counts as a link to the user's folder;
    // otherwise the destination's 1000 bytes would be expected.
    ASSERT_TRUE(userLink.isUserDirectoryLink());
    row.weChatSplitMembers = {files, userLink};
    EXPECT_EQ(measureDataDirectorySize(row, false, {}, false), (DirectorySizeResult{3, {}}))
        << "the user's own folder is not the application's";

    DataDirItem nothing = row;
    // Without members the row's own path is measured, and since it is missing the result carries
    // one read issue.
    nothing.weChatSplitMembers.clear();
    nothing.path = dir / "missing";
    EXPECT_EQ(measureDataDirectorySize(nothing, false, {}, false).readIssues.size(), 1u);
}

TEST_F(DirectorySizeMeasurement, InvalidatingASizeReachesTheMemoryAndBothFolderCaches) {
    const std::string folder = dir / "tool";
    cache.store(1, MemoryDirectorySizeCache::key(folder, false), folder, folder, cache.currentEpoch());
    auto& tools = ToolDirectorySizeCacheStore::shared();
    auto& appData = ToolDirectorySizeCacheStore::appDataDirectories();
    auto& custom = ToolDirectorySizeCacheStore::customDirectories();
    // The entry is for a folder inside the one invalidated. The two stores that are cleared drop
    // it, although the memory cache keeps what lies inside an invalidated folder.
    const ToolDirectorySizeCacheStore::Entry entry{"i", folder + "/inner", folder + "/inner", 1, {}};
    for (auto* store : {&tools, &appData, &custom}) store->merge({entry}, store->currentEpoch());

    invalidateSizeCache(folder);
    EXPECT_FALSE(cache.hasEntry(folder));
    EXPECT_TRUE(tools.load().entries.empty());
    EXPECT_TRUE(appData.load().entries.empty());
    EXPECT_EQ(custom.load().entries.size(), 1u) << "the custom pairs' cache keeps itself up to date";
}
