// A store file far larger than the store could ever write (a damaged disk,
// a planted file) is refused by its size before a byte of it is read: a
// gigabyte read whole only to be refused costs seconds and its memory.
#include "apps/search/AppSearchRecordStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"
#include "tasks/MigrationTaskHistoryStore.hpp"
#include "tests/support/ForwardingFileSystem.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <atomic>
#include <functional>

using namespace moorwick;

namespace {

// Counts the bytes read from one file through the program's file calls;
// what else a store reads on the way (its settings, its log) is its own.
class CountingReads final : public test::ForwardingFileSystem {
public:
    explicit CountingReads(const std::string& file) : file_(resolved(file)) {}
    ssize_t read(int fd, void* b, size_t l) override { return counted(fd, s.read(fd, b, l)); }
    ssize_t pread(int fd, void* b, size_t l, off_t o) override { return counted(fd, s.pread(fd, b, l, o)); }
    int64_t bytes() const { return bytes_; }

private:
    static std::string resolved(const std::string& path) {
        char buffer[PATH_MAX];
        return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
    }
    ssize_t counted(int fd, ssize_t n) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && length > 0 && std::string(target, static_cast<size_t>(length)) == file_) bytes_ += n;
        return n;
    }
    const std::string file_;
    std::atomic<int64_t> bytes_{0};
};

// A sparse file of one gigabyte: it takes no space, and reading it would
// take the seconds the stores must not spend.
void makeGigabyteFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
}

}  // namespace

TEST(OversizedStores, AreRefusedByTheirSizeBeforeTheyAreRead) {
    struct Store {
        const char* name;
        const char* file;
        // Reads the store; true when it refused the file (an error, or no entries).
        std::function<bool(const std::string& path)> refuses;
    } stores[] = {
        {"the data volume journal", "container-mounts.plist",
         [](const std::string& path) {
             try {
                 ContainerMountStore(path).recordsStrict();
                 return false;
             } catch (const Error&) {
                 return true;
             }
         }},
        {"the task history", "migration-task-history.json",
         [](const std::string& path) { return MigrationTaskHistoryStore(path).load().empty(); }},
        {"the portal records", "app-search-records.json",
         [](const std::string& path) {
             try {
                 AppSearchRecordStore(path).loadRecords();
                 return false;
             } catch (const Error& e) {
                 return e.isPosix(EFBIG);
             }
         }},
        {"a portal's property list", "Info.plist",
         [](const std::string& path) {
             try {
                 plist::Value::readFile(path);
                 return false;
             } catch (const Error& e) {
                 return e.isPosix(EFBIG);
             }
         }},
    };
    for (const auto& store : stores) {
        test::TempDir dir;
        const std::string path = dir / store.file;
        makeGigabyteFile(path);
        CountingReads counting(path);
        bool refused = false;
        {
            files::ScopedFileSystem installed(counting);
            refused = store.refuses(path);
        }
        EXPECT_TRUE(refused) << store.name << " took a gigabyte for its content";
        EXPECT_EQ(counting.bytes(), 0) << store.name << " read " << counting.bytes() << " bytes before refusing the file";
    }
}
