// The test file system that fails a chosen call: it counts only the calls on
// its folder, fails the Nth with the chosen error or shortens it, and after a
// power cut keeps exactly what was forced to the device. The durable writer
// and the store reader meet it as they would meet a failing disk.
#include "platform/files/DurableFile.hpp"
#include "platform/files/FaultingFileSystem.hpp"
#include "platform/portable/StoreFile.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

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
