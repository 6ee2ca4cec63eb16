#include "platform/files/MappedReading.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;

namespace {

struct TempFile {
    std::string path;
    UniqueFd fd;
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/mapped-reading-XXXXXX";
        fd = UniqueFd(::mkstemp(name));
        path = name;
        EXPECT_EQ(::write(fd.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return bytes;
}

}  // namespace

// Windows of several pages each, an offset inside a page, and a range that
// ends before the file does: the hash is that of exactly the bytes asked for.
TEST(MappedReading, HashesExactlyTheRangeAcrossWindows) {
    const std::string bytes = patterned((20 << 20) + 12345);
    TempFile file(bytes);
    struct Case {
        int64_t offset, length;
    };
    for (const Case c : {Case{0, static_cast<int64_t>(bytes.size())}, Case{4097, (9 << 20) + 3}, Case{100, 0}}) {
        Sha256 mapped;
        ASSERT_TRUE(mapped_reading::hashRange(file.fd.fd, c.offset, c.length, mapped)) << c.offset;
        EXPECT_EQ(mapped.finish(), Sha256::digest(std::string_view(bytes).substr(c.offset, c.length))) << c.offset;
    }
}

// A page past the file's end (the file shortened under its reader) fails the
// reading instead of ending the process, and the thread reads on afterwards.
TEST(MappedReading, APageThatFaultsFailsTheReadingOnly) {
    const std::string bytes = patterned(3 * 4096 + 10);
    TempFile file(bytes);
    Sha256 past;
    errno = 0;
    EXPECT_FALSE(mapped_reading::hashRange(file.fd.fd, 0, 64 * 4096, past));
    EXPECT_EQ(errno, EIO);
    Sha256 again;
    ASSERT_TRUE(mapped_reading::hashRange(file.fd.fd, 0, static_cast<int64_t>(bytes.size()), again));
    EXPECT_EQ(again.finish(), Sha256::digest(bytes));
}

// Only a fault inside a window being hashed is caught: any other bus error
// still ends the process as it would have.
TEST(MappedReading, AFaultElsewhereStillEndsTheProcess) {
    TempFile file(patterned(4096));
    Sha256 hash;
    ASSERT_TRUE(mapped_reading::hashRange(file.fd.fd, 0, 4096, hash));  // the handler is in place
    const pid_t child = ::fork();
    if (child == 0) {
        void* at = ::mmap(nullptr, 8 * 4096, PROT_READ, MAP_SHARED, file.fd.fd, 0);
        if (at == MAP_FAILED) ::_exit(2);
        volatile char past = static_cast<const char*>(at)[5 * 4096];
        (void)past;
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
}
