// The file events that start a check: ShipIt's folder of a watched
// application and its request and log, and the portal records, each batch
// calling the change action at most once; the filter, and the watched paths
// of files that do not exist yet.
#include "platform/events/FileEventStream.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "updates/shipit/ShipItUpdateEventMonitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Flags = FileEventStream;

struct Watch {
    TempDir dir;
    std::string caches = dir / "Caches";
    std::string data = dir / "Moorwick";
    std::atomic<int> changes{0};
    std::unique_ptr<ShipItUpdateEventMonitor> monitor;

    Watch() {
        makeDirectories(caches);
        makeDirectories(data);
        monitor = std::make_unique<ShipItUpdateEventMonitor>(caches, 0.2, std::vector<std::string>{data + "/records.json"},
                                                              [this] { ++changes; });
    }
    // A change that must call the action: the count grows past what it was.
    void expectChange(const std::function<void()>& change, const char* what) {
        const int before = changes.load();
        change();
        EXPECT_TRUE(eventually([&] { return changes.load() > before; })) << what;
    }
};

}  // namespace

TEST(ShipItEventMonitor, TheFilterAcceptsShipItsFolderItsTwoFilesAndTheWatchedFilesOnly) {
    Watch w;
    ASSERT_TRUE(w.monitor->start({"com.example.app"}));
    const std::string c = w.monitor->caches();
    struct Case {
        std::string path;
        uint32_t flags;
        bool accepted;
    } cases[] = {
        {w.data + "/records.json", Flags::itemModified, true},
        {c + "/com.example.app.ShipIt", Flags::itemCreated | Flags::itemIsDir, true},
        {c + "/com.example.app.ShipIt", Flags::itemRemoved | Flags::itemIsDir, true},
        {c + "/com.example.app.ShipIt", Flags::itemRenamed | Flags::itemIsDir, true},
        {c + "/com.example.app.ShipIt", Flags::itemInodeMetaMod | Flags::itemIsDir, false},
        {c + "/com.example.app.ShipIt/ShipItState.plist", Flags::itemModified, true},
        {c + "/com.example.app.ShipIt/ShipIt_stderr.log", Flags::itemModified, true},
        {c + "/com.example.app.ShipIt/update.x", Flags::itemCreated, false},
        {c + "/com.example.app.ShipIt/update.x/ShipItState.plist", Flags::itemCreated, false},
        {c + "/com.example.other.ShipIt/ShipItState.plist", Flags::itemModified, false},
        {"/elsewhere", Flags::mustScanSubDirs, true},
        {"/elsewhere", Flags::rootChanged, true},
        {w.data + "/other.json", Flags::itemModified, false},
    };
    for (const auto& k : cases) EXPECT_EQ(w.monitor->accepts(k.path, k.flags), k.accepted) << k.path;
}

TEST(ShipItEventMonitor, ChangesOnDiskCallTheActionAndFollowTheWatchedApplications) {
    Watch w;
    ASSERT_TRUE(w.monitor->start({"com.example.app"}));
    const std::string folder = w.caches + "/com.example.app.ShipIt";
    w.expectChange([&] { makeDirectories(folder); }, "the ShipIt folder appeared");
    w.expectChange([&] { writeFile(folder + "/ShipItState.plist", "{}"); }, "the request");
    w.expectChange([&] { writeFile(folder + "/ShipIt_stderr.log", "x"); }, "the log");
    w.expectChange([&] { writeFile(w.data + "/records.json", "[]"); }, "the portal records");
    makeDirectories(w.caches + "/com.example.new.ShipIt");
    EXPECT_TRUE(w.monitor->start({"com.example.app", "com.example.new"})) << "the running stream takes the new set";
    w.expectChange([&] { writeFile(w.caches + "/com.example.new.ShipIt/ShipItState.plist", "{}"); },
                   "the request of a newly watched application");
    w.expectChange([&] { std::filesystem::rename(folder, folder + ".moved"); }, "the folder moved away");
    w.monitor->stop();
    w.monitor->stop();
}

TEST(ShipItEventMonitor, EventsWithinTheLatencyArriveAsOneBatch) {
    using Clock = std::chrono::steady_clock;
    constexpr double latency = 0.5;
    TempDir dir;
    SerialQueue queue("test.events");
    std::mutex mutex;
    std::vector<FileEventStream::Batch> batches;
    Clock::time_point firstDelivery;
    auto stream = FileEventStream::start({dir.path()}, latency, queue, [&](const FileEventStream::Batch& batch) {
        std::lock_guard lock(mutex);
        if (batches.empty()) firstDelivery = Clock::now();
        batches.push_back(batch);
    });
    ASSERT_TRUE(stream);
    std::vector<std::string> made{dir / "inner"};
    for (int i = 0; i < 20; ++i) made.push_back(dir / ("f" + std::to_string(i)));
    const auto began = Clock::now();
    makeDirectories(made[0]);
    for (size_t i = 1; i < made.size(); ++i) writeFile(made[i], "x");
    const auto ended = Clock::now();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        std::set<std::string> seen;
        for (const auto& batch : batches)
            for (const auto& e : batch) seen.insert(e.path);
        return std::all_of(made.begin(), made.end(), [&](const std::string& p) { return seen.count(p) > 0; });
    }));
    stream.reset();
    queue.sync([] {});
    // A batch takes in everything that happens within the latency after its
    // first event, so the writes can only be cut where they lasted longer
    // than that: on a quiet machine they are one batch, on a loaded one at
    // most one more per latency they took.
    const double took = std::chrono::duration<double>(ended - began).count();
    const auto allowed = 1 + static_cast<size_t>(took / latency);
    std::lock_guard lock(mutex);
    EXPECT_LE(batches.size(), allowed) << "the writes took " << took << " s";
    EXPECT_GE(std::chrono::duration<double>(firstDelivery - began).count(), latency) << "no batch goes before its latency";
    EXPECT_EQ(batches[0][0].path, dir / "inner");
    EXPECT_TRUE(batches[0][0].flags & FileEventStream::itemCreated);
    EXPECT_TRUE(batches[0][0].flags & FileEventStream::itemIsDir);
}

TEST(ShipItEventMonitor, AWatchedFileIsKnownByItsResolvedPathBeforeItExists) {
    TempDir dir;
    makeDirectories(dir / "real");
    makeLink(dir / "link", dir / "real");
    EXPECT_EQ(ShipItUpdateEventMonitor::canonicalFilePath(dir / "link/Moorwick/app-search-records.json"),
              dir / "real/Moorwick/app-search-records.json");
    EXPECT_EQ(ShipItUpdateEventMonitor::canonicalFilePath(dir / "link/./x/../y"), dir / "real/y");
}

TEST(ShipItEventMonitor, AFolderThatAppearsLaterIsWatchedFromThen) {
    TempDir dir;
    std::atomic<int> changes{0};
    const std::string data = dir / "later/Moorwick";
    ShipItUpdateEventMonitor monitor(dir / "Caches-missing", 0.2, {data + "/records.json"}, [&] { ++changes; });
    ASSERT_TRUE(monitor.start({}));
    makeDirectories(data);
    EXPECT_TRUE(eventually([&] { return changes.load() >= 1; })) << "the folder appeared";
    const int seen = changes.load();
    writeFile(data + "/records.json", "[]");
    EXPECT_TRUE(eventually([&] { return changes.load() > seen; })) << "its file changed";
}
