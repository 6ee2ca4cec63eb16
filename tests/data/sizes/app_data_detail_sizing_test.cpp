// Measuring the rows of one application's data screen: which rows share the
// walk of an enclosing row, which are answered by the memory cache or
// measured alone, and the cache entries a complete measurement yields.
#include "core/jobs/TaskContext.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/AppDataDetailSizing.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;

namespace {

void sized(const std::string& path, size_t bytes) { writeFile(path, std::string(bytes, 'x')); }

DataDirItem row(const std::string& path, const std::string& status = DataDirStatus::local) {
    DataDirItem item;
    item.path = path;
    item.status = status;
    return item;
}

class AppDataDetailSizingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The memory cache is shared by the whole process, while the folder tree is new for each
        // test. Sizes left by an earlier test would change the grouping, since a row the cache
        // knows leaves its group.
        MemoryDirectorySizeCache::shared().removeAll();
        ASSERT_EQ(shell("mkdir -p '" + lib + "/C/Data/Library' '" + lib + "/C/Other' '" + lib + "/a' '" + lib + "/a-b' '" +
                        dir.path() + "/ext/dest'"),
                  0);
        // The sizes are such that a sum tells which files were counted: 1111 is all of C, 110 is
        // C/Data, 111 is C without Other, and 5 is a and a-b together.
        sized(lib + "/C/top", 1);
        sized(lib + "/C/Data/d", 10);
        sized(lib + "/C/Data/Library/l", 100);
        sized(lib + "/C/Other/o", 1000);
        sized(lib + "/a/x", 2);
        sized(lib + "/a-b/y", 3);
        sized(dir / "ext/dest/z", 40);
    }

    // Builds a sizing that may cache: an empty inspection counts as a valid journal with no folder
    // to exclude, while std::nullopt in its place turns caching off.
    AppDataDetailSizing sizing(std::vector<DataDirItem> items) const {
        AppDataDetailSizing s;
        s.items = std::move(items);
        s.policy = AppDataSizeCachePolicy(ContainerMountInspection{}, {});
        return s;
    }

    static std::vector<size_t> all(const AppDataDetailSizing& s) {
        std::vector<size_t> indices(s.items.size());
        for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
        return indices;
    }

    // Must stay declared before lib, whose initializer uses it; members are initialized in
    // declaration order.
    TempDir dir;
    const std::string lib = dir / "L";
};

}  // namespace

TEST_F(AppDataDetailSizingTest, NestedRowsShareTheWalkOfTheOutermostRow) {
    DataDirItem linked = row(lib + "/Linked", DataDirStatus::linked);
    linked.linkedDestination = dir / "ext/dest";
    // Library at 0 comes before C at 2, which encloses it, so groups() has to find the outermost
    // row itself and list it first: C, Data, Library as {2, 5, 0}.
    const std::vector<DataDirItem> items{row(lib + "/C/Data/Library"), row(lib + "/a"),  row(lib + "/C"),
                                         linked,                        row(lib + "/a-b"), row(lib + "/C/Data")};
    struct Case {
        const char* what;
        std::function<void(AppDataDetailSizing&)> adjust;
        std::vector<std::vector<size_t>> groups;
    };
    // a-b is expected before a, which is the byte order of the two paths with a slash appended:
    // '-' is 0x2D and '/' is 0x2F. They stay in separate groups because neither folder encloses
    // the other.
    const std::vector<Case> cases{
        {"nothing cached: one group per outermost folder, siblings with a common prefix apart",
         [](AppDataDetailSizing&) {}, {{3}, {2, 5, 0}, {4}, {1}}},
        {"a row the memory cache knows is answered alone",
         [&](AppDataDetailSizing&) {
             // The entry is for Data's own path, so only row 5 leaves the group; Library, though
             // inside Data, still shares the walk of C as {2, 0}.
             auto& cache = MemoryDirectorySizeCache::shared();
             cache.store(110, MemoryDirectorySizeCache::key(lib + "/C/Data", false), lib + "/C/Data", lib + "/C/Data",
                         cache.currentEpoch());
         },
         {{3}, {5}, {2, 0}, {4}, {1}}},
        {"a forced refresh groups cached rows like the others",
         [](AppDataDetailSizing& s) { s.forceRefresh = true; }, {{3}, {2, 5, 0}, {4}, {1}}},
        {"without caching every row is measured alone",
         [](AppDataDetailSizing& s) { s.policy = AppDataSizeCachePolicy(std::nullopt, {}); },
         {{0}, {1}, {2}, {3}, {4}, {5}}},
    };
    for (const auto& c : cases) {
        // Has to come before adjust, which in the second case stores the entry that case depends
        // on.
        MemoryDirectorySizeCache::shared().removeAll();
        AppDataDetailSizing s = sizing(items);
        c.adjust(s);
        EXPECT_EQ(s.groups(all(s)), c.groups) << c.what;
    }
    EXPECT_TRUE(sizing(items).groups({}).empty());
    EXPECT_EQ(sizing(items).groups({2}), (std::vector<std::vector<size_t>>{{2}}));
}

TEST_F(AppDataDetailSizingTest, OneWalkMeasuresTheGroupAndYieldsAnEntryPerRow) {
    AppDataDetailSizing s = sizing({row(lib + "/C"), row(lib + "/C/Data"), row(lib + "/C/Data/Library")});
    const auto groups = s.groups(all(s));
    ASSERT_EQ(groups, (std::vector<std::vector<size_t>>{{0, 1, 2}}));
    const auto results = s.measure(groups[0]);
    ASSERT_EQ(results.size(), 3u);
    const std::vector<std::pair<std::string, int64_t>> expected{
        {lib + "/C", 1111}, {lib + "/C/Data", 110}, {lib + "/C/Data/Library", 100}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].index, i);
        EXPECT_EQ(results[i].result, (DirectorySizeResult{expected[i].second, {}})) << expected[i].first;
        ASSERT_TRUE(results[i].cacheEntry.has_value()) << expected[i].first;
        EXPECT_EQ(results[i].cacheEntry->sourcePath, expected[i].first);
        EXPECT_EQ(results[i].cacheEntry->targetPath, expected[i].first);
        EXPECT_EQ(results[i].cacheEntry->bytes, expected[i].second);
        // The policy yields a fingerprint even without mounts or links, and identity() appends it
        // as a topo line. With std::nullopt here that line would be absent and the identities
        // would differ.
        EXPECT_EQ(results[i].cacheEntry->identity, ToolDirectorySizeCacheStore::identity(s.items[i], std::string()));
        EXPECT_TRUE(MemoryDirectorySizeCache::shared().hasEntry(expected[i].first)) << expected[i].first;
    }

    // Answered from the memory cache the next time, still with entries.
    sized(lib + "/C/Data/more", 5);
    // Data now holds 115 bytes on disk, but the walk above also left an entry for row 1 in the
    // memory cache, and that entry answers.
    const auto again = s.measure({1});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].result.bytes, 110) << "the cached size, no walk";
    // A forced refresh passes over the stored 110 and counts 10 + 100 + 5.
    s.forceRefresh = true;
    EXPECT_EQ(s.measure({1})[0].result.bytes, 115);
}

TEST_F(AppDataDetailSizingTest, LinksPausedMountsAndSplitRowsAreMeasuredAlone) {
    if (::geteuid() == 0) GTEST_SKIP() << "a locked-down folder needs the world's user";
    const std::string paused = lib + "/C/Other";
    // Mode 0500 still lets the owner list the folder and read o, so a walk that ignored the pause
    // would arrive at 1111.
    ASSERT_EQ(::chmod(paused.c_str(), 0500), 0);
    DataDirItem linked = row(lib + "/Linked", DataDirStatus::linked);
    linked.linkedDestination = dir / "ext/dest";
    DataDirItem split = row(lib + "/acct");
    split.weChatSplitMembers = {row(lib + "/a"), row(lib + "/a-b")};
    AppDataDetailSizing s = sizing({row(lib + "/C"), linked, split, row(lib + "/C/Data")});
    s.paused = {paused};
    // sizing() built its policy without a pause, so it is replaced by one that knows the same list
    // as s.paused. C can then no longer be cached, and C/Data, which would otherwise share its
    // walk, becomes a group of its own.
    s.policy = AppDataSizeCachePolicy(ContainerMountInspection{}, s.paused);

    const auto groups = s.groups(all(s));
    EXPECT_EQ(groups, (std::vector<std::vector<size_t>>{{0}, {1}, {2}, {3}}));

    const auto container = s.measure({0});
    ASSERT_EQ(container.size(), 1u);
    EXPECT_EQ(container[0].result.bytes, 111) << "the paused folder is left out";
    ASSERT_EQ(container[0].result.readIssues.size(), 1u);
    EXPECT_TRUE(container[0].result.readIssues[0].isExpectedMountPause());
    // A size that lacks the paused folder must not be kept as the size of C, so the row yields no
    // entry.
    EXPECT_FALSE(container[0].cacheEntry.has_value());

    const auto link = s.measure({1});
    EXPECT_EQ(link[0].result, (DirectorySizeResult{40, {}})) << "measured at its destination";
    ASSERT_TRUE(link[0].cacheEntry.has_value());
    EXPECT_EQ(link[0].cacheEntry->sourcePath, lib + "/Linked");
    EXPECT_EQ(link[0].cacheEntry->targetPath, dir / "ext/dest");

    const auto members = s.measure({2});
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].result, (DirectorySizeResult{5, {}}));
    // The member sizes keep the order of the members, 2 for a and 3 for a-b, and the row's own
    // size is their sum. Nothing exists at the row's own path.
    EXPECT_EQ(members[0].memberResults, (std::vector<DirectorySizeResult>{{2, {}}, {3, {}}}));
    EXPECT_FALSE(members[0].cacheEntry.has_value()) << "members are cached in memory only";
    EXPECT_TRUE(MemoryDirectorySizeCache::shared().hasEntry(lib + "/a"));
    ::chmod(paused.c_str(), 0700);
}

TEST_F(AppDataDetailSizingTest, WithoutCachingNothingIsServedOrKept) {
    AppDataDetailSizing s = sizing({row(lib + "/C"), row(lib + "/C/Data")});
    s.policy = AppDataSizeCachePolicy(std::nullopt, {});
    auto& cache = MemoryDirectorySizeCache::shared();
    // The stored 7 differs from the real 110, so the result shows which source was used.
    cache.store(7, MemoryDirectorySizeCache::key(lib + "/C/Data", false), lib + "/C/Data", lib + "/C/Data",
                cache.currentEpoch());
    // Without this check the last expectation would also hold if the entry had never been stored.
    ASSERT_TRUE(cache.hasEntry(lib + "/C/Data"));
    const auto results = s.measure({1});
    EXPECT_EQ(results[0].result.bytes, 110) << "not the cached 7";
    EXPECT_FALSE(results[0].cacheEntry.has_value());
    // The old entry is not just passed over: after measure() it is gone, and the fresh 110 has not
    // taken its place.
    EXPECT_FALSE(MemoryDirectorySizeCache::shared().hasEntry(lib + "/C/Data"));
}

TEST_F(AppDataDetailSizingTest, ACancelledTaskStartsNoFurtherWalk) {
    AppDataDetailSizing s = sizing({row(lib + "/C"), row(lib + "/C/Data")});
    // The cancellation is triggered before the scope installs the context, so measure() finds it
    // cancelled from the start. The scope needs a name, since a temporary would end before
    // measure() runs.
    TaskContext context = TaskContext::capture();
    context.cancellation = TaskCancellation::make();
    context.cancellation->cancel();
    TaskContextScope scope(context);
    EXPECT_TRUE(s.measure({0, 1}).empty());
}
