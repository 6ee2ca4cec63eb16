// A store's whole-file read: only a regular file of its own, within the
// store's bound, and (where the store asks) the very file that was opened,
// unchanged, at the end of the read; every refusal names the path.
#include "platform/files/FileSystem.hpp"
#include "platform/portable/StoreFile.hpp"
#include "tests/support/ForwardingFileSystem.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The system's calls, with a step run after the first read of a file.
class ChangingOnRead final : public test::ForwardingFileSystem {
public:
    explicit ChangingOnRead(std::function<void()> change) : change_(std::move(change)) {}
    ssize_t read(int fd, void* b, size_t l) override {
        ssize_t n = s.read(fd, b, l);
        if (change_) std::exchange(change_, nullptr)();
        return n;
    }

private:
    std::function<void()> change_;
};

bool namesPath(const Error& e, const std::string& path) {
    auto named = e.userInfo().find(user_info_key::filePath);
    return std::string(e.what()).find(path) != std::string::npos || (named != e.userInfo().end() && named->second == path);
}

Error custom(const std::string& path) { return Error("Test", 7, "refused: %@", {path}); }

}  // namespace

TEST(StoreFile, ReadsOnlyARegularFileWithinItsBound) {
    TempDir dir;
    writeFile(dir / "store", "0123456789");
    writeFile(dir / "other", "elsewhere");
    ASSERT_EQ(::symlink((dir / "other").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    store_file::ReadOptions within{10}, below{9}, own{};
    own.notRegular = custom;
    struct Case {
        const char* name;
        const store_file::ReadOptions& options;
        std::optional<std::string> read;
        int posix = 0;           // the refusal's POSIX code
        const char* domain = ""; // or its domain
    };
    const Case cases[] = {
        {"store", within, "0123456789"},
        {"store", below, std::nullopt, EFBIG},
        {"absent", within, std::nullopt},
        {"link", within, std::nullopt, EINVAL},
        {"pipe", within, std::nullopt, EINVAL},
        {"pipe", own, std::nullopt, 0, "Test"},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        SCOPED_TRACE(c.name);
        try {
            EXPECT_EQ(store_file::read(path, c.options), c.read);
            EXPECT_TRUE(c.posix == 0 && !*c.domain) << "read instead of refused";
        } catch (const Error& e) {
            if (c.posix) EXPECT_TRUE(e.isPosix(c.posix)) << e.what();
            else EXPECT_EQ(e.domain(), c.domain) << e.what();
            EXPECT_TRUE(namesPath(e, path)) << e.what();
        }
    }
}

TEST(StoreFile, AFileReplacedOrWrittenWhileReadIsRefusedWhereTheStoreAsks) {
    TempDir dir;
    const std::string path = dir / "store";
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"replaced", [&] { writeFile(dir / "new", "fresh"), ::rename((dir / "new").c_str(), path.c_str()); }},
        {"grown", [&] { FILE* f = std::fopen(path.c_str(), "a"); std::fputs("more", f); std::fclose(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool asked : {false, true}) {
            writeFile(path, "0123456789");
            store_file::ReadOptions options;
            options.unchangedWhileRead = asked;
            ChangingOnRead changing(c.change);
            files::ScopedFileSystem installed(changing);
            if (!asked) {
                EXPECT_NO_THROW(store_file::read(path, options));
                continue;
            }
            try {
                store_file::read(path, options);
                ADD_FAILURE() << "a changed file was taken for the store";
            } catch (const Error& e) {
                EXPECT_TRUE(e.isCocoa(cocoa_code::fileReadCorruptFile)) << e.what();
                EXPECT_EQ(e.userInfo().at(user_info_key::filePath), path);
            }
        }
    }
}

// A holder that keeps a store's lock (a stopped or hung process) makes the
// next taker's wait an error after its limit, never a wait without end; a
// lock let go within the limit is taken.
TEST(StoreFile, AnExclusiveLockWaitsForAHolderOnlyUpToItsLimit) {
    test::TempDir dir;
    const std::string path = dir / ".store.lock";
    const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    try {
        store_file::ExclusiveLock lock(path, 0600, 0.3);
        ADD_FAILURE() << "a held lock was taken";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(EWOULDBLOCK)) << e.what();
        EXPECT_TRUE(namesPath(e, path)) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(held);
    });
    EXPECT_NO_THROW(store_file::ExclusiveLock(path, 0600, 10));
    release.join();
}
