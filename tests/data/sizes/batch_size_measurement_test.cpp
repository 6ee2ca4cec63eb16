/*
 * Drives batch_size_measurement::run with walks that the tests end by hand and a clock they set,
 * and checks the summaries it sends, the sizes it stores and how many walks overlap. Fixture
 * builds the folders, the plan and the store; FakeWorld supplies the walk and the clock. A run
 * first answers from the memory cache and the store, then measures the rest and sends the changed
 * applications in batches. Tests that step through a run put it on its own thread, wait for a sign
 * that it has reached a point, and only then move the clock or release a walk.
 */
#include "data/sizes/BatchSizeMeasurement.hpp"

#include "apps/model/AppItem.hpp"
#include "core/jobs/TaskContext.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "records/DataPathTopology.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace moorwick;
using Plan = DataDirScanner::AppDataBatchPlan;
using Summaries = std::map<std::string, AppDataRowSizeSummary>;

namespace {

// Walks that finish when the test says so, and a clock the test moves.
class FakeWorld {
public:
    // Both functions capture this, so the FakeWorld has to outlive the run that uses them. The
    // walk records its arguments before it blocks, which lets a test see that a walk has started
    // while it is still going on.
    batch_size_measurement::Seams seams() {
        batch_size_measurement::Seams s;
        s.measure = [this](const DataDirItem& row, bool useCache, const std::set<std::string>&, bool allowWrite) {
            // Guards the records below and is given up while the walk waits to be released. If it
            // stayed held, a second walk could not get in, and maxRunning_ could not rise above 1.
            std::unique_lock lock(mutex_);
            started_.push_back(journal_path::standardized(row.path));
            useCache_.push_back(useCache);
            allowWrite_.push_back(allowWrite);
            ++running_;
            maxRunning_ = std::max(maxRunning_, running_);
            changed_.notify_all();
            EXPECT_TRUE(test::eventuallyUnder(changed_, lock, [&] {
                return autoFinish_ || released_.count(journal_path::standardized(row.path));
            })) << "the test never let the walk of " << row.path << " end";
            --running_;
            // A path without an answer ends with a default DirectorySizeResult, so a test sets
            // only the sizes it looks at.
            auto result = results_.find(journal_path::standardized(row.path));
            return result == results_.end() ? DirectorySizeResult{} : result->second;
        };
        // The run reads the clock as the phase begins and once per result it takes in.
        s.uptimeNanoseconds = [this] {
            ++clockReads_;
            return now_.load();
        };
        return s;
    }
    void answer(const std::string& path, DirectorySizeResult result) {
        std::lock_guard lock(mutex_);
        results_[journal_path::standardized(path)] = std::move(result);
    }
    // Ends the walks now waiting and lets later ones pass straight through. Call it before a run
    // that needs no stepping, or at the end so that the runner can be joined.
    void autoFinish() {
        std::lock_guard lock(mutex_);
        autoFinish_ = true;
        changed_.notify_all();
    }
    // The path is remembered, so a release that comes before its walk starts works too: the walk
    // finds it on its first check. It is standardized here as it is in the walk, otherwise another
    // spelling of the same folder would leave the walk waiting.
    void release(const std::string& path) {
        std::lock_guard lock(mutex_);
        released_.insert(journal_path::standardized(path));
        changed_.notify_all();
    }
    bool waitForStarted(size_t count) {
        std::unique_lock lock(mutex_);
        return test::eventuallyUnder(changed_, lock, [&] { return started_.size() >= count; });
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int maxRunning() {
        std::lock_guard lock(mutex_);
        return maxRunning_;
    }
    std::vector<bool> useCache() {
        std::lock_guard lock(mutex_);
        return useCache_;
    }
    // The start of the phase takes one read, so the count is one more than the results taken in: 2
    // means the first result has arrived. It is the sign to wait for when a result is held back
    // and no update tells of it.
    bool waitForClockReads(int count) {
        return test::eventually([&] { return clockReads_.load() >= count; });
    }
    // Nanoseconds, standing still until a test sets it: 300'000'000 is 300 ms after the start.
    std::atomic<uint64_t> now_{0};
    std::atomic<int> clockReads_{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::vector<bool> useCache_, allowWrite_;
    std::set<std::string> released_;
    std::map<std::string, DirectorySizeResult> results_;
    bool autoFinish_ = false;
    int running_ = 0, maxRunning_ = 0;
};

struct Fixture : ::testing::Test {
    test::TempDir dir;
    // Declared after dir because its path is built from it; members are made in this order and
    // destroyed in reverse.
    std::unique_ptr<ToolDirectorySizeCacheStore> store = ToolDirectorySizeCacheStore::atPath(dir / "sizes.json");
    FakeWorld world;
    std::mutex updatesMutex;
    std::condition_variable updated;
    std::vector<Summaries> updates;  // read by the test once the run ended, or under the mutex
    // Copies each batch under the mutex, so a test can wait for a number of updates while the run
    // goes on in another thread.
    DataDirScanner::BatchUpdate record = [this](const Summaries& batch) {
        std::lock_guard lock(updatesMutex);
        updates.push_back(batch);
        updated.notify_all();
    };
    bool waitForUpdates(size_t count) {
        std::unique_lock lock(updatesMutex);
        return test::eventuallyUnder(updated, lock, [&] { return updates.size() >= count; });
    }

    // The memory cache is shared by the whole process. A size left by an earlier test could answer
    // in place of a walk.
    void SetUp() override { MemoryDirectorySizeCache::shared().removeAll(); }

    AppItem app(const std::string& name) {
        AppItem a;
        a.name = name;
        a.path = "/Applications/" + name + ".app";
        a.bundlePath = a.path;
        return a;
    }
    // A folder of the fixture, made on disk so that its identity can be read.
    DataDirItem folder(const std::string& name, const std::string& status = DataDirStatus::local) {
        test::shell("mkdir -p '" + dir / name + "'");
        DataDirItem row;
        row.name = name;
        row.path = dir / name;
        row.status = status;
        row.isMigratable = true;
        return row;
    }
    // The form the memory cache uses for a folder that is not a volume's root, which is what run()
    // answers for every path. A size stored under this key is therefore one the plan's target can
    // find.
    static std::string keyOf(const DataDirItem& row) { return journal_path::standardized(row.path) + "|plain"; }
    // Adds the row as a target of each application.
    void claim(Plan& plan, const DataDirItem& row, const std::vector<std::string>& appKeys, bool migrated = false) {
        // emplace leaves an existing target alone, so a folder claimed by several applications is
        // one thing to measure with one reference for each of them.
        plan.uniqueTargets.emplace(keyOf(row), row);
        for (const auto& key : appKeys) plan.targetsByAppID[key].push_back({row, migrated, keyOf(row)});
    }
    void run(const Plan& plan, const std::vector<AppItem>& apps, const std::set<std::string>& priority = {},
             bool forceRefresh = false) {
        batch_size_measurement::run(plan, apps, priority, forceRefresh, *store, [](const std::string&) { return false; },
                                    record, world.seams());
    }
    static DirectorySizeResult bytes(int64_t n) { return DirectorySizeResult{n, {}}; }
};

AppDataRowSizeSummary summary(int64_t local, int64_t migrated, bool incomplete, bool calculating,
                              bool hasMigrated = false) {
    // The aggregate takes hasMigrated third, while this helper takes it last so that most calls
    // can leave it out. summary(5, 0, true, false, true) is thus 5 local bytes, incomplete, no
    // longer calculating, with a migrated folder.
    return {local, migrated, hasMigrated, incomplete, calculating};
}

}  // namespace

TEST_F(Fixture, WithoutFoldersToMeasureOneUpdateHoldsEveryListedApplication) {
    Plan plan;
    const AppItem a = app("A"), b = app("B");
    AppItem suite = app("Suite");
    suite.isFolder = true;
    // operator[] alone makes an empty list: the application is in the plan but has no folder to
    // measure.
    plan.targetsByAppID[a.id()];
    plan.targetsByAppID[b.id()];
    plan.readIssueAppIDs.insert(b.id());
    run(plan, {a, suite, b});
    ASSERT_EQ(updates.size(), 1u);
    // Suite is a folder and has no entry among the targets, so it gets no summary. B is incomplete
    // through its read issue alone.
    EXPECT_EQ(updates[0], (Summaries{{a.id(), summary(0, 0, false, false)}, {b.id(), summary(0, 0, true, false)}}));

    updates.clear();
    // The plan still names A and B, but with no application listed the one update sent is empty.
    run(plan, {});
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].empty());
}

TEST_F(Fixture, CachedSizesAnswerAtOnceAndOnlyTheRestIsMeasuredAndStored) {
    Plan plan;
    const AppItem a = app("A"), b = app("B");
    const DataDirItem cached = folder("cached"), remembered = folder("remembered"), fresh = folder("fresh");
    const DataDirItem waiting = folder("waiting", DataDirStatus::awaitingMount);
    claim(plan, cached, {a.id()});
    claim(plan, remembered, {a.id()});
    claim(plan, fresh, {b.id()});
    claim(plan, waiting, {b.id()}, true);

    // Made from the folder on disk and the fingerprint of the plan's own policy, so that the
    // stored entry fits the plan about to run.
    const auto identity = ToolDirectorySizeCacheStore::identity(cached, plan.sizeCachePolicy.topologyFingerprint(cached));
    ASSERT_TRUE(identity);
    store->merge({{*identity, journal_path::standardized(cached.path), journal_path::standardized(cached.path), 10,
                   std::chrono::system_clock::now()}},
                 store->currentEpoch());
    MemoryDirectorySizeCache::shared().store(20, keyOf(remembered), journal_path::standardized(remembered.path),
                                             journal_path::standardized(remembered.path),
                                             MemoryDirectorySizeCache::shared().currentEpoch());
    world.answer(fresh.path, bytes(5));
    world.autoFinish();

    run(plan, {a, b});
    ASSERT_EQ(updates.size(), 2u);
    // The volume waiting to mount is never measured and leaves its application incomplete.
    EXPECT_EQ(updates[0], (Summaries{{a.id(), summary(30, 0, false, false)},
                                     {b.id(), summary(0, 0, true, true, true)}}));
    // Only B has changed, so A is not sent again. The 5 bytes end the calculating but not the
    // incompleteness, which comes from the volume still waiting.
    EXPECT_EQ(updates[1], (Summaries{{b.id(), summary(5, 0, true, false, true)}}));
    EXPECT_EQ(world.started(), (std::vector<std::string>{journal_path::standardized(fresh.path)}));
    const auto stored = store->load().entries;
    ASSERT_TRUE(stored.count(journal_path::standardized(fresh.path)));
    EXPECT_EQ(stored.at(journal_path::standardized(fresh.path)).bytes, 5);

    // A second pass over unchanged folders touches no folder.
    updates.clear();
    run(plan, {a, b});
    // The size stored by the first run is now part of the first update, and with nothing left to
    // walk that is also the last.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].at(b.id()), summary(5, 0, true, false, true));
    EXPECT_EQ(world.started().size(), 1u);
}

TEST_F(Fixture, ForcedRefreshMeasuresEverythingWithoutTheCachesAndIncompleteResultsAreNotStored) {
    Plan plan;
    const AppItem a = app("A");
    const DataDirItem one = folder("one"), two = folder("two");
    claim(plan, one, {a.id()});
    claim(plan, two, {a.id()});
    // A remembered size the forced run has to pass over: with it the total would be 20 + 3 = 23
    // instead of 7 + 3 = 10.
    MemoryDirectorySizeCache::shared().store(20, keyOf(one), journal_path::standardized(one.path),
                                             journal_path::standardized(one.path),
                                             MemoryDirectorySizeCache::shared().currentEpoch());
    world.answer(one.path, bytes(7));
    DirectorySizeResult partial = bytes(3);
    partial.readIssues.emplace_back(two.path, true, "denied", false);
    world.answer(two.path, partial);
    world.autoFinish();

    run(plan, {a}, {}, true);
    ASSERT_GE(updates.size(), 2u);
    EXPECT_TRUE(updates.front().at(a.id()).isCalculating);
    // The 3 bytes of the partial result count towards the total, but its read issue marks the
    // application incomplete and keeps the size out of the store, where it could later pass for
    // the whole folder.
    EXPECT_EQ(updates.back().at(a.id()), summary(10, 0, true, false));
    EXPECT_EQ(world.useCache(), (std::vector<bool>{false, false}));
    const auto stored = store->load().entries;
    EXPECT_TRUE(stored.count(journal_path::standardized(one.path)));
    EXPECT_FALSE(stored.count(journal_path::standardized(two.path)));
}

TEST_F(Fixture, TwoWalksAtMostPriorityFirstAndASharedFolderOnceForBoth) {
    Plan plan;
    const AppItem a = app("A"), b = app("B"), c = app("C");
    const DataDirItem x = folder("x"), y = folder("y"), z = folder("z");
    claim(plan, x, {a.id()});
    claim(plan, y, {a.id()});
    claim(plan, z, {b.id(), c.id()});
    world.answer(z.path, bytes(4));

    std::thread runner([&] { run(plan, {a, b, c}, {b.id()}); });
    ASSERT_TRUE(world.waitForStarted(2));
    // The priority folder and the smaller of the others in key order.
    const auto first = world.started();
    // Compared as a set because the two walks run side by side and may be recorded in either
    // order.
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()),
              (std::set<std::string>{journal_path::standardized(z.path), journal_path::standardized(x.path)}));
    // Set before the release, because the run reads the clock when it takes the result in. At 300
    // ms a batch is due, so z's size goes out without waiting for x or y.
    world.now_ = 300'000'000;
    world.release(z.path);
    ASSERT_TRUE(world.waitForStarted(3));
    // x still holds one of the two places, so y could start only once z's walk had ended.
    EXPECT_EQ(world.started().back(), journal_path::standardized(y.path));
    ASSERT_TRUE(waitForUpdates(2));
    world.autoFinish();
    runner.join();
    EXPECT_EQ(world.maxRunning(), 2);
    ASSERT_GE(updates.size(), 2u);
    // Both claimants of the shared folder changed in the same batch.
    EXPECT_EQ(updates[1], (Summaries{{b.id(), summary(4, 0, false, false)}, {c.id(), summary(4, 0, false, false)}}));
}

TEST_F(Fixture, EarlyResultsWaitForTheNextBatchOrTheLastUpdate) {
    Plan plan;
    const AppItem a = app("A"), b = app("B"), c = app("C");
    const DataDirItem x = folder("x"), y = folder("y"), z = folder("z");
    claim(plan, x, {a.id()});
    claim(plan, y, {b.id()});
    claim(plan, z, {c.id()});

    std::thread runner([&] { run(plan, {a, b, c}); });
    ASSERT_TRUE(world.waitForStarted(2));
    world.now_ = 100'000'000;
    world.release(x.path);  // too early: held back
    // The clock has to stay at 100 ms until x's result has been taken in. Moved on sooner, it
    // could make x due on its own, and the held result would go untested.
    ASSERT_TRUE(world.waitForClockReads(2));
    ASSERT_TRUE(world.waitForStarted(3));
    world.now_ = 260'000'000;
    world.release(y.path);  // late enough: sent with the held result
    // The batch has to be out before z is released, or z could end up in it.
    ASSERT_TRUE(waitForUpdates(2));
    world.now_ = 300'000'000;
    world.release(z.path);  // the last update
    runner.join();
    // The first comes from the caches, the second holds A and B, the third C. At 300 ms only 40 ms
    // have passed since the second, but no walk is left to wait for, so C is sent anyway.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[1].size(), 2u);
    EXPECT_TRUE(updates[1].count(a.id()) && updates[1].count(b.id()));
    EXPECT_EQ(updates[2].size(), 1u);
    EXPECT_TRUE(updates[2].count(c.id()));
}

TEST_F(Fixture, CancellationStopsTheUpdatesButKeepsTheSizesMeasured) {
    Plan plan;
    const AppItem a = app("A");
    const DataDirItem x = folder("x"), y = folder("y"), z = folder("z");
    claim(plan, x, {a.id()});
    claim(plan, y, {a.id()});
    claim(plan, z, {a.id()});
    world.answer(x.path, bytes(1));

    auto task = TaskCancellation::make();
    TaskContext context;
    context.cancellation = task;
    std::thread runner = startThread(context, [&] { run(plan, {a}); });
    ASSERT_TRUE(world.waitForStarted(2));
    world.release(x.path);
    // The clock still stands at 0, so x is held back and sends no update. Cancelling before this
    // read could end the run without x's result.
    ASSERT_TRUE(world.waitForClockReads(2));  // its result taken in
    task->cancel();
    // The fake walks do not look at the cancellation, so the ones still waiting have to be let go
    // before the runner can be joined.
    world.autoFinish();
    runner.join();
    EXPECT_EQ(updates.size(), 1u);  // only the first, from the caches
    EXPECT_TRUE(store->load().entries.count(journal_path::standardized(x.path)));
}
