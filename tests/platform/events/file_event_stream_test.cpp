// The event stream in the gaps a real writer can hit: a change made while a
// new folder's watch is not on yet, a watched folder that appears while its
// ancestor is being watched, two missing folders waited for at one ancestor,
// and a queue that overflowed while the folders changed.
#include "platform/events/FileEventStream.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Runs `change` on the stream's own thread just before the watch on `path`
// goes on, once; cleared when the fixture goes, after its stream stopped.
struct EventLog {
    SerialQueue queue{"test.fileEvents"};
    std::mutex mutex;
    std::vector<FileEventStream::Event> events;
    std::unique_ptr<FileEventStream> stream;

    void hookBeforeWatch(const std::string& path, std::function<void()> change) {
        auto pending = std::make_shared<std::function<void()>>(std::move(change));
        FileEventStream::setBeforeWatchHook([path, pending](const std::string& watched) {
            if (watched != path || !*pending) return;
            auto run = std::move(*pending);
            *pending = nullptr;
            run();
        });
    }
    bool start(const std::vector<std::string>& folders) {
        stream = FileEventStream::start(folders, 0.05, queue, [this](const FileEventStream::Batch& batch) {
            std::lock_guard lock(mutex);
            events.insert(events.end(), batch.begin(), batch.end());
        });
        return stream != nullptr;
    }
    // Whether `times` events for `path` with all of `flags` arrived.
    bool arrives(const std::string& path, uint32_t flags, int times = 1) {
        return eventually([&] {
            std::lock_guard lock(mutex);
            int seen = 0;
            for (const auto& e : events)
                if (e.path == path && (e.flags & flags) == flags) ++seen;
            return seen >= times;
        });
    }
    ~EventLog() {
        stream.reset();
        queue.sync([] {});
        FileEventStream::setBeforeWatchHook(nullptr);
    }
};

unsigned queuedEventLimit() {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    unsigned limit = 0;
    return (in >> limit) && limit > 0 ? limit : 16384;
}

}  // namespace

TEST(FileEventStream, WhatIsMadeInANewFolderBeforeItsWatchIsOnStillArrives) {
    TempDir dir;
    EventLog log;
    log.hookBeforeWatch(dir / "inner", [&] {
        writeFile(dir / "inner/early", "x");
        makeDirectories(dir / "inner/sub");
    });
    ASSERT_TRUE(log.start({dir.path()}));
    makeDirectories(dir / "inner");
    EXPECT_TRUE(log.arrives(dir / "inner/early", FileEventStream::itemCreated | FileEventStream::itemIsFile));
    EXPECT_TRUE(log.arrives(dir / "inner/sub", FileEventStream::itemCreated | FileEventStream::itemIsDir));
    writeFile(dir / "inner/late", "x");
    EXPECT_TRUE(log.arrives(dir / "inner/late", FileEventStream::itemModified)) << "the folder is watched";
}

TEST(FileEventStream, AMissingFolderThatAppearsWhileItsAncestorIsBeingWatchedIsFollowed) {
    TempDir dir;
    EventLog log;
    // The root appears in the gap between finding its nearest existing
    // ancestor and watching that ancestor.
    log.hookBeforeWatch(dir / "a", [&] { makeDirectories(dir / "a/b"); });
    ASSERT_TRUE(log.start({dir / "a/b"}));
    makeDirectories(dir / "a");
    EXPECT_TRUE(log.arrives(dir / "a/b", FileEventStream::rootChanged));
    writeFile(dir / "a/b/file", "x");
    EXPECT_TRUE(log.arrives(dir / "a/b/file", FileEventStream::itemModified)) << "the root is watched";
}

TEST(FileEventStream, TwoMissingFoldersWaitedForAtOneAncestorAreBothFollowed) {
    TempDir dir;
    EventLog log;
    ASSERT_TRUE(log.start({dir / "x", dir / "y"}));
    for (const char* name : {"y", "x"}) {
        makeDirectories(dir / name);
        EXPECT_TRUE(log.arrives(dir / name, FileEventStream::rootChanged)) << name;
        writeFile(dir / (std::string(name) + "/file"), "x");
        EXPECT_TRUE(log.arrives(dir / (std::string(name) + "/file"), FileEventStream::itemModified)) << name;
    }
}

TEST(FileEventStream, AfterAnOverflowTheReaderRescansAndFoldersMadeMeanwhileAreWatched) {
    TempDir dir;
    writeFile(dir / "a", "x");
    writeFile(dir / "b", "x");
    EventLog log;
    // The stream's thread is held while the queue fills past its limit, and
    // a folder is made once nothing more fits, so its creation is lost.
    log.hookBeforeWatch(dir / "hold", [&] {
        const std::string a = dir / "a", b = dir / "b";
        for (unsigned i = 0; i < queuedEventLimit() + 16; ++i) {
            // Alternating names, so that the kernel cannot merge repeats.
            ::chmod(a.c_str(), i % 2 ? 0644 : 0600);
            ::chmod(b.c_str(), i % 2 ? 0644 : 0600);
        }
        makeDirectories(dir / "late");
    });
    ASSERT_TRUE(log.start({dir.path()}));
    makeDirectories(dir / "hold");
    EXPECT_TRUE(log.arrives(dir.path(), FileEventStream::mustScanSubDirs));
    writeFile(dir / "late/file", "x");
    EXPECT_TRUE(log.arrives(dir / "late/file", FileEventStream::itemModified)) << "the folder is watched";
}

TEST(FileEventStream, MovedFoldersAreReportedWhereTheyAreNow) {
    TempDir dir;
    const std::string root = dir / "root";
    makeDirectories(root + "/inner");
    makeDirectories(dir / "outside");
    EventLog log;
    ASSERT_TRUE(log.start({root}));
    // A folder moved out of the root is not reported under its old name.
    std::filesystem::rename(root + "/inner", dir / "outside/inner");
    writeFile(dir / "outside/inner/file", "x");
    writeFile(root + "/marker", "x");
    ASSERT_TRUE(log.arrives(root + "/marker", FileEventStream::itemModified));
    {
        std::lock_guard lock(log.mutex);
        for (const auto& e : log.events) EXPECT_NE(e.path, root + "/inner/file");
    }
    // The root moved away and back is followed at its name both ways. What
    // is made in it before the stream saw it come back is the reader's to
    // find on the rescan the second root change asks for.
    std::filesystem::rename(root, dir / "away");
    ASSERT_TRUE(log.arrives(root, FileEventStream::rootChanged));
    std::filesystem::rename(dir / "away", root);
    ASSERT_TRUE(log.arrives(root, FileEventStream::rootChanged, 2));
    writeFile(root + "/back", "x");
    EXPECT_TRUE(log.arrives(root + "/back", FileEventStream::itemModified)) << "watched again once back";
}
