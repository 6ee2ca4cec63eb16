/*
 * Checks how resource forks are read, written and hashed, along with the file content hasher and
 * the deallocation of holes in a copied file. A Handle is given an open file, its folder and its
 * name, and reaches the fork through a ResourceForkAccess: the first test leaves that to the
 * default, the other fork tests pass one kept in memory. Expected digests come from hashing the
 * same bytes in one go, so a chunked result is held against an unchunked one. An OpenFile must
 * outlive the handles made from it, since they work on its descriptors.
 */
#include "core/fs/FileContentHasher.hpp"
#include "core/fs/FileDataCopyStream.hpp"
#include "core/fs/ResourceForkStream.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/Sha256.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

using namespace moorwick;
using Bytes = ResourceForkStream::Bytes;

namespace {

// A fork kept in memory, with a named-fork path that opens the file itself,
// so that forks beyond the 64 KiB attribute limit and offsets past 4 GiB can be
// exercised with the identity checks running for real.
class MemoryForkAccess : public ResourceForkAccess {
public:
    // Keyed by descriptor number and not by file, so a second descriptor on the same file would
    // have no fork here.
    std::map<int, std::vector<char>> forks;
    int namedOpens = 0;
    // Answers as an attribute read does: no fork is -1 with errno set, a null buffer asks for the
    // size only, and a position at or past the end reads 0 bytes. From an 8-byte fork, 16 bytes
    // asked for at position 5 give 3.
    ssize_t get(int fd, void* buffer, size_t size, uint32_t position) override {
        auto it = forks.find(fd);
        if (it == forks.end()) {
            errno = xattr::kNoAttribute;
            return -1;
        }
        if (!buffer) return static_cast<ssize_t>(it->second.size());
        if (position >= it->second.size()) return 0;
        // The check above keeps position below the size, so this unsigned subtraction cannot wrap.
        size_t n = std::min(size, it->second.size() - position);
        std::memcpy(buffer, it->second.data() + position, n);
        return static_cast<ssize_t>(n);
    }
    int set(int fd, const void* bytes, size_t size, uint32_t position) override {
        auto& f = forks[fd];
        // A fork only grows here, and resize fills a gap with zeros: 3 bytes at 0 and then 3 at 5
        // make 8 bytes, of which 3 and 4 are zero.
        if (f.size() < position + size) f.resize(position + size);
        std::memcpy(f.data() + position, bytes, size);
        return 0;
    }
    int remove(int fd) override {
        // erase returns how many entries it took out, so 0 means that there was no fork to remove.
        if (!forks.erase(fd)) {
            errno = xattr::kNoAttribute;
            return -1;
        }
        return 0;
    }
    // Counts the opens, so that a test can tell a reused descriptor from one opened again.
    int openNamedFork(int parent, const std::string& name, int flags) override {
        ++namedOpens;
        return ::openat(parent, name.c_str(), flags);
    }
};

// Owns both descriptors and closes them at the end of the test, so it must not be copied: each
// copy would close the same two numbers.
struct OpenFile {
    int dir = -1, fd = -1;
    OpenFile(const std::string& folder, const std::string& name) {
        dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT, 0644);
    }
    ~OpenFile() {
        ::close(fd);
        ::close(dir);
    }
};

Bytes sha(const std::string& s) {
    auto d = Sha256::digest(s);
    return Bytes(d.begin(), d.end());
}

}  // namespace

TEST(ResourceForkStream, SmallForkThroughTheSystemAttribute) {
    test::TempDir dir;
    OpenFile f(dir.path(), "file");
    ResourceForkStream::Handle handle(f.fd, f.dir, "file", dir / "file", true);
    // A file without a fork has no size at all, which is not the same as a size of 0; clearing it
    // and hashing 0 bytes of it must still succeed.
    EXPECT_FALSE(handle.size());
    EXPECT_NO_THROW(handle.clear());
    EXPECT_EQ(ResourceForkStream::digest(handle, 0), sha(""));
    handle.write(reinterpret_cast<const uint8_t*>("abc"), 3, 0);
    // Starts beyond the 3 bytes already there, so the fork becomes 5 + 3 = 8 bytes long with a gap
    // of two zero bytes.
    handle.write(reinterpret_cast<const uint8_t*>("xyz"), 3, 5);
    ASSERT_EQ(handle.size(), 8);
    uint8_t buffer[16] = {};
    EXPECT_EQ(handle.read(buffer, sizeof buffer, 0), 8u);
    // The length is given because the text holds zero bytes; without it the string would end after
    // "abc".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), std::string("abc\0\0xyz", 8));
    EXPECT_EQ(ResourceForkStream::digest(handle, 8), sha(std::string("abc\0\0xyz", 8)));
    EXPECT_THROW(ResourceForkStream::digest(handle, 9), TreeCopyError) << "a fork shorter than recorded";
    handle.clear();
    EXPECT_FALSE(handle.size());
    // The descriptor is open for writing, so the refusals below come from the handle's last
    // argument. The fork is already gone, yet clear still throws here, unlike on the writable
    // handle above.
    ResourceForkStream::Handle readOnly(f.fd, f.dir, "file", dir / "file", false);
    EXPECT_THROW(readOnly.clear(), Error);
    EXPECT_THROW(readOnly.write(buffer, 1, 0), Error);
}

TEST(ResourceForkStream, LargeForkIsHashedInMebibyteChunksWithProgress) {
    test::TempDir dir;
    OpenFile f(dir.path(), "file");
    MemoryForkAccess access;
    ResourceForkStream::Handle handle(f.fd, f.dir, "file", dir / "file", true, access);
    std::string fork(3 * 1048576, 'r');
    handle.write(reinterpret_cast<const uint8_t*>(fork.data()), fork.size(), 0);
    DataTransferProgress progress;
    // The shared pointer has an empty owner and only points at the local object, so nothing tries
    // to delete it. The progress is declared before the binding and therefore outlives it.
    TaskBinding<std::shared_ptr<DataTransferProgress>> bound(&TaskContext::progress,
                                                             std::shared_ptr<DataTransferProgress>(std::shared_ptr<void>(), &progress));
    int chunks = 0;
    ResourceForkStream::forEachChunk(handle, 3 * 1048576, [&](const uint8_t*, size_t n) {
        EXPECT_EQ(n, 1048576u);
        ++chunks;
    });
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(ResourceForkStream::digest(handle, 3 * 1048576), sha(fork));
    // The fork has been gone through twice by now, by forEachChunk and by digest, but the count
    // must stand at a single pass.
    EXPECT_EQ(progress.snapshot().readBytes, 3 * 1048576);
    EXPECT_THROW(ResourceForkStream::forEachChunk(handle, -1, [](const uint8_t*, size_t) {}), TreeCopyError);
}

TEST(ResourceForkStream, OffsetsPastFourGiBUseTheNamedForkOnce) {
    test::TempDir dir;
    OpenFile f(dir.path(), "file");
    MemoryForkAccess access;
    ResourceForkStream::Handle handle(f.fd, f.dir, "file", dir / "file", true, access);
    // The get and set calls take a 32-bit position, which cannot express an offset from 4 GiB on;
    // such transfers need the named fork's descriptor.
    const int64_t far = ResourceForkStream::largeOffset;
    handle.write(reinterpret_cast<const uint8_t*>("far"), 3, far);
    uint8_t buffer[3] = {};
    EXPECT_EQ(handle.read(buffer, 3, far), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "far");
    EXPECT_EQ(access.namedOpens, 1) << "the named-fork descriptor is opened once and reused";

    // None of these is a plain name of an entry in the folder. Each gets a handle of its own, so
    // that no named fork opened earlier can be reused and hide the refusal.
    for (const char* bad : {"..", "a/b", ""}) {
        ResourceForkStream::Handle badName(f.fd, f.dir, bad, dir / "file", false, access);
        try {
            badName.read(buffer, 1, far);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_TRUE(e.isPosix(EINVAL)) << bad;
        }
    }
    // This file exists, so opening it by name succeeds; what must fail is the comparison with the
    // file behind f.fd, which is a different one.
    test::writeFile(dir / "other", "");
    ResourceForkStream::Handle swapped(f.fd, f.dir, "other", dir / "file", false, access);
    try {
        swapped.read(buffer, 1, far);
        ADD_FAILURE() << "a named fork of another file was accepted";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(ESTALE)) << e.what();
    }
}

TEST(ResourceForkStream, CancelledTaskStopsEveryStep) {
    test::TempDir dir;
    OpenFile f(dir.path(), "file");
    MemoryForkAccess access;
    ResourceForkStream::Handle handle(f.fd, f.dir, "file", dir / "file", true, access);
    auto cancellation = TaskCancellation::make();
    // Cancelled before any call is made, so each call below has to notice it before its first
    // piece of work.
    cancellation->cancel();
    TaskBinding<std::shared_ptr<TaskCancellation>> bound(&TaskContext::cancellation, cancellation);
    uint8_t b = 0;
    EXPECT_THROW(handle.write(&b, 1, 0), CancellationError);
    EXPECT_THROW(handle.read(&b, 1, 0), CancellationError);
    EXPECT_THROW(ResourceForkStream::digest(Bytes(100, 1)), CancellationError);
    EXPECT_EQ(ResourceForkStream::digest(Bytes{}), sha("")) << "empty data is hashed without a check";
}

TEST(FileContentHasher, HashesInChunksAndRefusesShortReads) {
    test::TempDir dir;
    // Two full chunks and a rest of 10 bytes, so the loop's last, shorter read is covered too.
    std::string content(2 * 1048576 + 10, 'c');
    test::writeFile(dir / "f", content);
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    FileContentHasher hasher;
    EXPECT_EQ(hasher.digest(fd, static_cast<int64_t>(content.size()), "f"), sha(content));
    EXPECT_EQ(hasher.bufferSize(), 1048576u);
    EXPECT_THROW(hasher.digest(fd, static_cast<int64_t>(content.size()) + 1, "f"), TreeCopyError);
    EXPECT_THROW(hasher.digest(fd, -1, "f"), TreeCopyError);
    int calls = 0;
    // The first read fails with EINTR and the second goes through to the file, so the right digest
    // comes out only if the hasher tries again.
    FileContentHasher interrupted([&](int d, void* b, size_t n, int64_t o) -> ssize_t {
        if (calls++ == 0) {
            errno = EINTR;
            return -1;
        }
        return ::pread(d, b, n, o);
    });
    EXPECT_EQ(interrupted.digest(fd, 10, "f"), sha(content.substr(0, 10)));
    ::close(fd);
}

TEST(FileDataCopyStream, FinishDeallocatesWholeBlocksOfHoles) {
    test::TempDir dir;
    int fd = ::open((dir / "d").c_str(), O_RDWR | O_CREAT, 0644);
    std::string data(3 * 4096, 'x');
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // No data is copied in this test, so the source descriptor is -1; only the destination, the
    // holes and finish matter.
    auto stream = FileDataCopyStream::make(-1, fd, 3 * 4096, "d");
    // Start and end offsets. With 4096-byte blocks, 100 rounds up to 4096 and 9000 down to 8192,
    // which leaves one whole block to free; 9100 to 9200 lies inside the third block and frees
    // none.
    stream.holes = {{100, 9000}, {9100, 9200}};
    stream.finish();
    EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), 4096) << "the hole must start at the first whole block";
    EXPECT_EQ(::lseek(fd, 4096, SEEK_DATA), 8192) << "the hole must end at the last whole block";
    EXPECT_EQ(::lseek(fd, 8192, SEEK_HOLE), 3 * 4096) << "a hole shorter than a block deallocates nothing";
    ::close(fd);
}
