// The files a process maps shared and writable, read from its own table:
// only a mapping whose stores reach the file counts, now or once the process
// makes it writable.
#include "platform/processes/ProcessMappings.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace moorwick;

namespace {

// A mapping of one page of a file of its own, undone at the end.
struct Mapped {
    void* at = MAP_FAILED;
    ~Mapped() {
        if (at != MAP_FAILED) ::munmap(at, 4096);
    }
};

}  // namespace

TEST(ProcessMappings, OnlyMappingsWhoseStoresReachTheFileCount) {
    test::TempDir dir;
    const struct {
        const char* name;
        int openFlags;
        int protection;
        int sharing;
        bool writes;
    } cases[] = {
        {"shared-writable", O_RDWR, PROT_READ | PROT_WRITE, MAP_SHARED, true},
        // Its file was opened for writing: one mprotect makes it write.
        {"shared-read-only-of-a-writable-file", O_RDWR, PROT_READ, MAP_SHARED, true},
        {"shared-of-a-read-only-file", O_RDONLY, PROT_READ, MAP_SHARED, false},
        {"private-writable", O_RDWR, PROT_READ | PROT_WRITE, MAP_PRIVATE, false},
    };
    std::vector<Mapped> mappings(std::size(cases));
    std::vector<std::string> writing;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = dir / cases[i].name;
        ASSERT_EQ(test::shell("head -c 4096 /dev/zero > '" + path + "'"), 0);
        const int fd = ::open(path.c_str(), cases[i].openFlags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        mappings[i].at = ::mmap(nullptr, 4096, cases[i].protection, cases[i].sharing, fd, 0);
        ::close(fd);
        ASSERT_NE(mappings[i].at, MAP_FAILED) << path;
        if (cases[i].writes) writing.push_back(path);
    }
    const auto files = process_mappings::sharedWritableFiles(static_cast<int32_t>(::getpid()));
    ASSERT_TRUE(files) << "this process's own table could not be read";
    std::vector<std::string> found;
    for (const auto& file : *files)
        if (file.compare(0, dir.path().size() + 1, dir.path() + "/") == 0) found.push_back(file);
    std::sort(found.begin(), found.end());
    std::sort(writing.begin(), writing.end());
    EXPECT_EQ(found, writing);

    EXPECT_EQ(process_mappings::sharedWritableFiles(0x7ffffff0), std::vector<std::string>{})
        << "a process that is not there maps nothing";
}

// Names as the table writes them: a line break escaped, a removed file's
// mark kept (a file may have that very name); a table without flags is
// judged by its permissions.
TEST(ProcessMappings, NamesAreReadAsTheTableWritesThem) {
    const std::string table =
        "7f0000000000-7f0000001000 rw-s 00000000 08:01 12 /data/line\\012break.db\n"
        "VmFlags: rd wr sh mr mw me ms\n"
        "7f0000001000-7f0000002000 rw-s 00000000 08:01 13 /data/gone.db (deleted)\n"
        "7f0000002000-7f0000003000 r--s 00000000 08:01 14 /data/with space.db\n"
        "Size:                  4 kB\n"
        "VmFlags: rd sh mr mw me ms\n"
        "7f0000003000-7f0000004000 rw-s 00000000 00:01 15 /SYSV00000000 (deleted)\n"
        "7f0000004000-7f0000005000 rw-p 00000000 00:00 0 \n"
        "7f0000005000-7f0000006000 r--s 00000000 08:01 16 /data/read-only.db\n"
        "VmFlags: rd mr me ms\n";
    EXPECT_EQ(process_mappings::sharedWritableFilesIn(table),
              (std::vector<std::string>{"/data/line\nbreak.db", "/data/gone.db (deleted)", "/data/with space.db",
                                        "/SYSV00000000 (deleted)"}));
}
