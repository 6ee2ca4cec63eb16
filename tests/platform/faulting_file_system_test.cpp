// The test file system that fails a chosen call: it counts only the calls on
// its folder, fails the Nth with the chosen error or shortens it, and after a
// power cut keeps exactly what was forced to the device. The durable writer
// and the store reader meet it as they would meet a failing disk.
#include "platform/files/DurableFile.hpp"
#include "platform/files/FaultingFileSystem.hpp"
#include "platform/portable/StoreFile.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace moorwick;
using moorwick::test::readFile;
using moorwick::test::TempDir;
using moorwick::test::writeFile;
using Fault = files::FaultingFileSystem::Fault;

TEST(FaultingFileSystem, FailsTheNthCallInItsFolderOnly) {
    TempDir inside, outside;
    writeFile(inside / "a", "old");
    writeFile(outside / "b", "other");
    files::FaultingFileSystem faulting(inside.path());
    files::ScopedFileSystem installed(faulting);

    faulting.arm({Fault::error, ENOSPC, 1, {}});
    EXPECT_EQ(store_file::read(outside / "b"), "other") << "a call outside the folder is not counted";
    EXPECT_EQ(store_file::read(inside / "a"), "old") << "reading needs no space: ENOSPC never meets it";
    EXPECT_FALSE(faulting.injected());
    int fd = files::open((inside / "a").c_str(), O_WRONLY | O_TRUNC);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(faulting.injected());
    EXPECT_NE(faulting.injectedCall().find(inside / "a"), std::string::npos) << faulting.injectedCall();

    // Only the named call is counted; a short write writes half and says so.
    faulting.arm({Fault::shortWrite, 0, 1, "pwrite"});
    fd = files::open((inside / "a").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(files::pwrite(fd, "abcd", 4, 0), 2);
    EXPECT_EQ(files::pwrite(fd, "cd", 2, 2), 2);
    ::close(fd);
    EXPECT_EQ(readFile(inside / "a"), "abcd");
}

TEST(FaultingFileSystem, APowerCutKeepsOnlyWhatWasForced) {
    TempDir dir;
    writeFile(dir / "forced", "old");
    writeFile(dir / "unforced", "old");
    files::FaultingFileSystem faulting(dir.path());
    files::ScopedFileSystem installed(faulting);
    faulting.arm({Fault::powerCut, EIO, 7, {}});
    int forced = files::open((dir / "forced").c_str(), O_WRONLY | O_TRUNC);  // 1
    int unforced = files::open((dir / "unforced").c_str(), O_WRONLY);        // 2
    ASSERT_GE(forced, 0);
    ASSERT_GE(unforced, 0);
    EXPECT_EQ(files::pwrite(forced, "new", 3, 0), 3);                        // 3
    EXPECT_EQ(files::fsync(forced), 0);                                      // 4
    EXPECT_EQ(files::pwrite(unforced, "NEW!", 4, 0), 4);                     // 5
    EXPECT_EQ(files::pwrite(forced, "er", 2, 3), 2);                         // 6
    EXPECT_LT(files::fsync(unforced), 0) << "the power is gone";             // 7
    EXPECT_LT(files::pwrite(forced, "x", 1, 0), 0) << "and stays gone";
    EXPECT_EQ(errno, EIO);
    ::close(forced);
    ::close(unforced);
    faulting.restorePower();
    EXPECT_EQ(readFile(dir / "forced"), "new") << "forced data stays, the write after the sync goes";
    EXPECT_EQ(readFile(dir / "unforced"), "old");
}

// The durable writer over every call of a write: each failure names the file,
// an interrupted or shortened call is carried on, and after a power cut at
// any call the file holds the old content or the new, whole.
TEST(FaultingFileSystem, TheDurableWriterLosesNothingAtAnyFailedCall) {
    struct Kind {
        const char* name;
        Fault fault;
        int error;
    };
    for (const Kind& kind : {Kind{"EIO", Fault::error, EIO}, Kind{"ENOSPC", Fault::error, ENOSPC},
                             Kind{"EINTR", Fault::error, EINTR}, Kind{"short write", Fault::shortWrite, 0},
                             Kind{"power cut", Fault::powerCut, EIO}}) {
        TempDir dir;
        const std::string path = dir / "store.plist";
        DurableFile::write("old content", path);
        files::FaultingFileSystem faulting(dir.path());
        files::ScopedFileSystem installed(faulting);
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(n));
            ASSERT_LT(n, 200u) << "the write never completes";
            faulting.arm({kind.fault, kind.error, n, {}});
            std::optional<Error> failure;
            try {
                DurableFile::write("new content", path);
            } catch (const Error& e) {
                failure = e;
            }
            const bool injected = faulting.injected();
            if (kind.fault == Fault::powerCut) faulting.restorePower();
            faulting.arm({});
            std::string now = readFile(path);
            if (failure) {
                EXPECT_TRUE(kind.fault == Fault::powerCut || kind.error != EINTR) << "carried on: " << failure->what();
                EXPECT_NE(kind.fault, Fault::shortWrite) << failure->what();
                EXPECT_NE(std::string(failure->what()).find(dir.path()), std::string::npos) << failure->what();
            }
            if (failure || kind.fault == Fault::powerCut)
                EXPECT_TRUE(now == "old content" || now == "new content") << faulting.injectedCall() << ": " << now;
            else
                EXPECT_EQ(now, "new content") << faulting.injectedCall();
            if (!injected) break;
            DurableFile::write("old content", path);
        }
    }
}

// A layer ends while another thread is still inside one of its calls (the
// log's writer was, as a tree copy's test took its layer down): the end waits
// for that call, so the caller may destroy the layer as soon as it returns.
TEST(ScopedFileSystem, EndsOnlyOnceNoCallIsInsideItsLayer) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false;
        bool released = false;
    } shared;
    class Lingering final : public files::FileSystem {
    public:
        explicit Lingering(Shared& shared) : shared_(shared) {}
        int open(const char*, int, mode_t) override { return -1; }
        int openat(int, const char*, int, mode_t) override { return -1; }
        ssize_t read(int, void*, size_t) override { return -1; }
        ssize_t pread(int, void*, size_t, off_t) override { return -1; }
        ssize_t write(int, const void*, size_t) override { return -1; }
        ssize_t pwrite(int, const void*, size_t, off_t) override { return -1; }
        // Stays inside until released or, as the scope's end waits for it,
        // for long enough that an end that does not wait is seen.
        int fsync(int) override {
            std::unique_lock lock(shared_.mutex);
            shared_.inside = true;
            shared_.changed.notify_all();
            shared_.changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return shared_.released; });
            shared_.inside = false;
            errno = EROFS;
            return -1;
        }
        int fullSync(int) override { return -1; }
        int syncFileSystem(int) override { return -1; }
        int fstat(int, struct stat*) override { return -1; }
        int fstatat(int, const char*, struct stat*, int) override { return -1; }
        int lstat(const char*, struct stat*) override { return -1; }
        int renameat(int, const char*, int, const char*) override { return -1; }
        int renameat2(int, const char*, int, const char*, unsigned) override { return -1; }
        int unlinkat(int, const char*, int) override { return -1; }
        int mkdirat(int, const char*, mode_t) override { return -1; }
        int fchmod(int, mode_t) override { return -1; }
        int ftruncate(int, off_t) override { return -1; }
        int flock(int, int) override { return -1; }
        int64_t copyDataRange(int, int, int64_t, int64_t) override { return -1; }

    private:
        Shared& shared_;
    };

    Lingering layer(shared);
    auto scope = std::make_unique<files::ScopedFileSystem>(layer);
    int result = 0, error = 0;
    std::thread caller([&] {
        result = files::fsync(0);
        error = errno;
    });
    {
        std::unique_lock lock(shared.mutex);
        ASSERT_TRUE(shared.changed.wait_for(lock, std::chrono::seconds(60), [&] { return shared.inside; }));
    }
    std::thread([&] { scope.reset(); }).join();
    {
        std::lock_guard lock(shared.mutex);
        EXPECT_FALSE(shared.inside) << "the scope ended while a call was still inside its layer";
        shared.released = true;
        shared.changed.notify_all();
    }
    caller.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EROFS) << "the call's errno survives leaving the layer";
    struct stat mine{}, system{};
    EXPECT_EQ(files::fstat(0, &mine), ::fstat(0, &system)) << "calls after the end go to the system again";
}
