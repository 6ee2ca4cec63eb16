// On a file system that can share extents between files (btrfs), the verified
// copy still writes every byte: a copy sharing its blocks with the original
// would not be the independent copy that removing the original relies on.
// Holes stay holes. Runs on the host as root, on a btrfs image of its own.
#include "core/treecopy/TreeCopyContext.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

using namespace moorwick;

namespace {

// Outside a world the copy's log would go to the host's own temporary folder
// and stay there; it gets a folder of its own that goes with the test.
class OwnTemporaryFolder : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::make_unique<test::TempDir>();
        ::setenv("TMPDIR", folder_->path().c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

private:
    std::unique_ptr<test::TempDir> folder_;
};
[[maybe_unused]] const auto* const ownTemporaryFolder = ::testing::AddGlobalTestEnvironment(new OwnTemporaryFolder);

// Whether any extent of the file is shared with another file.
bool anyExtentShared(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::vector<char> buffer(sizeof(fiemap) + 64 * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 64;
    bool shared = false;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0)
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
            shared = shared || (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
    ::close(fd);
    return shared;
}

class BtrfsVolume {
public:
    BtrfsVolume() {
        if (::geteuid() != 0) return;
        image_ = dir_ / "volume.img";
        mountPoint_ = dir_ / "mnt";
        mounted_ = test::shell("truncate -s 256M '" + image_ + "' && mkfs.btrfs -q '" + image_ + "' >/dev/null 2>&1 && mkdir '" +
                               mountPoint_ + "' && mount -o loop '" + image_ + "' '" + mountPoint_ + "'") == 0;
    }
    ~BtrfsVolume() {
        if (mounted_) test::shell("umount '" + mountPoint_ + "'");
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return mountPoint_; }

private:
    test::TempDir dir_;
    std::string image_, mountPoint_;
    bool mounted_ = false;
};

TEST(TreeCopyBtrfs, WritesAnIndependentCopyThatKeepsItsHolesAndVerifies) {
    BtrfsVolume volume;
    if (!volume.mounted()) GTEST_SKIP() << "needs root and a btrfs file system";
    const std::string source = volume.path() + "/source";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    std::string data(4 * 1048576, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    test::writeFile(source + "/large.bin", data);
    int sparse = ::open((source + "/sparse.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::pwrite(sparse, data.data(), 65536, 0), 65536);
    ASSERT_EQ(::pwrite(sparse, data.data(), 65536, 16 * 1048576), 65536);
    // Only this volume: a machine-wide sync waits for every other file system's dirty pages.
    ASSERT_EQ(::syncfs(sparse), 0);
    ::close(sparse);

    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = false;
    options.verifyDestinationAfterCopy = true;
    TreeCopySession(TreeCopyProfile::strictData).copy(source, volume.path() + "/copy", options);

    EXPECT_FALSE(anyExtentShared(volume.path() + "/copy/large.bin")) << "the copy shares blocks with the original";
    EXPECT_FALSE(anyExtentShared(volume.path() + "/copy/sparse.bin"));
    struct stat st {};
    ASSERT_EQ(::stat((volume.path() + "/copy/sparse.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16 * 1048576 + 65536);
    EXPECT_LT(st.st_blocks * 512, 1048576) << "the copy filled the hole";
    EXPECT_EQ(test::readFile(volume.path() + "/copy/large.bin"), data);
}

}  // namespace
