// The owner's immutable flag: the owner sets and clears it on its own files
// and folders (through the sandbox's root service on Linux), never on
// another user's object, never through a symbolic link.
#include "platform/metadata/FileFlags.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using moorwick::test::TempDir;
using moorwick::test::writeFile;

namespace {

bool immutable(const std::string& path) {
    uint32_t flags = 0;
    EXPECT_EQ(file_flags::getAt(path, flags), 0) << path;
    return file_flags::isImmutable(flags);
}

}  // namespace

TEST(OwnerImmutableFlag, OwnerLocksAndUnlocksOwnObjectsOnly) {
    TempDir dir;
    std::string file = dir / "file";
    writeFile(file, "data");
    if (file_flags::setOwnerImmutable(file, true) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "this volume keeps no file flags";
        if (::geteuid() != 0 && !std::getenv("MOORWICK_SANDBOX")) GTEST_SKIP() << "outside a world only root may lock";
        FAIL() << "locking an own file failed: errno " << errno;
    }
    EXPECT_TRUE(immutable(file));
    EXPECT_LT(::open(file.c_str(), O_WRONLY), 0) << "a locked file refuses writes";
    EXPECT_EQ(file_flags::setOwnerImmutable(file, true), 0) << "locking twice changes nothing";
    EXPECT_EQ(file_flags::setOwnerImmutable(file, false), 0);
    EXPECT_FALSE(immutable(file));

    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    EXPECT_EQ(file_flags::setOwnerImmutable(dir / "folder", true), 0);
    EXPECT_TRUE(immutable(dir / "folder"));
    EXPECT_EQ(file_flags::setOwnerImmutable(dir / "folder", false), 0);

    // A link itself keeps no flag here; its target is never touched through it.
    ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(file_flags::setOwnerImmutable(dir / "link", true), 0);
    EXPECT_FALSE(immutable(file));
    // Nor through a linked folder on the way.
    ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "folder-link").c_str()), 0);
    writeFile(dir / "folder/inner", "x");
    if (::geteuid() != 0) {
        EXPECT_NE(file_flags::setOwnerImmutable(dir / "folder-link/inner", true), 0);
        EXPECT_FALSE(immutable(dir / "folder/inner"));
        struct stat applications {};
        if (::stat("/Applications", &applications) == 0 && applications.st_uid == 0) {
            EXPECT_NE(file_flags::setOwnerImmutable("/Applications", true), 0) << "another owner's folder";
            EXPECT_EQ(errno, EPERM);
            EXPECT_FALSE(immutable("/Applications"));
        }
    }
}

// Setting the flags of an open object: the lock goes through the object's
// own path, never to another object the path names, and an append-only
// flag stays root's.
TEST(OwnerImmutableFlag, AnOpenObjectIsLockedThroughItsOwnPathOnly) {
    if (::geteuid() == 0) GTEST_SKIP() << "root sets the flags directly";
    TempDir dir;
    const std::string file = dir / "file", other = dir / "other";
    writeFile(file, "data");
    writeFile(other, "other");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (file_flags::setWithOwnerLock(fd, file, file_flags::userImmutable) != 0) {
        ::close(fd);
        if (errno == ENOTSUP) GTEST_SKIP() << "this volume keeps no file flags";
        if (!std::getenv("MOORWICK_SANDBOX")) GTEST_SKIP() << "outside a world only root may lock";
        FAIL() << "locking an own open file failed: errno " << errno;
    }
    EXPECT_TRUE(immutable(file));
    EXPECT_EQ(file_flags::setWithOwnerLock(fd, file, 0), 0);
    EXPECT_FALSE(immutable(file));

    EXPECT_NE(file_flags::setWithOwnerLock(fd, other, file_flags::userImmutable), 0) << "another object's path";
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(immutable(file));
    EXPECT_FALSE(immutable(other));
    EXPECT_NE(file_flags::setWithOwnerLock(fd, file, file_flags::userAppend), 0) << "append-only is root's";
    EXPECT_EQ(errno, EPERM);
    ::close(fd);
}

// Whether an object is locked, told from its status where the file system
// reports the flag there: the same answer the object's inode flags give, for
// every kind of object, and the inode flags asked whenever the status cannot
// tell.
TEST(OwnerImmutableFlag, TheStatusTellsALockAsTheInodeFlagsDo) {
    TempDir dir;
    const std::string file = dir / "file", folder = dir / "folder", link = dir / "link", fifo = dir / "fifo";
    writeFile(file, "data");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    if (file_flags::setOwnerImmutable(file, true) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "this volume keeps no file flags";
        if (::geteuid() != 0 && !std::getenv("MOORWICK_SANDBOX")) GTEST_SKIP() << "outside a world only root may lock";
        FAIL() << "locking an own file failed: errno " << errno;
    }
    ASSERT_EQ(file_flags::setOwnerImmutable(folder, true), 0);
    const struct {
        std::string path;
        bool locked;
    } cases[] = {{file, true}, {folder, true}, {link, false}, {fifo, false}, {dir.path(), false}};
    for (const auto& c : cases) {
        NodeStatus status;
        ASSERT_EQ(NodeStatus::ofPath(c.path, status), 0) << c.path;
        bool locked = !c.locked;
        EXPECT_EQ(file_flags::immutableAt(c.path, status, locked), 0) << c.path;
        EXPECT_EQ(locked, c.locked) << c.path;
        // A status that does not report the flag leaves the answer to the inode flags.
        NodeStatus silent = status;
        silent.reportsImmutable = false;
        silent.flags = 0;
        locked = !c.locked;
        EXPECT_EQ(file_flags::immutableAt(c.path, silent, locked), 0) << c.path;
        EXPECT_EQ(locked, c.locked) << c.path;
    }
    file_flags::setOwnerImmutable(folder, false);
    file_flags::setOwnerImmutable(file, false);
}
