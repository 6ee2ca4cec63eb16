// Runs inside a world whose home folder is on a disk image (the file name
// holds "power_cut"): a power cut loses what was not flushed and keeps what
// was, on external disks of every kind and on the home folder.
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/host/HostTool.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/disks/FileSystemMount.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick::host;

namespace {

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this machine has no loop devices";
    }
};

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Writes `bytes` to a new file; with `flush`, the file and its folder reach
// the disk before this returns, as a durable store writes them.
void write(const std::string& path, const std::string& bytes, bool flush) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (flush) {
        ASSERT_EQ(::fsync(fd), 0) << path;
        int folder = ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        ASSERT_EQ(::fsync(folder), 0);
        ::close(folder);
    }
    ::close(fd);
}

// The same bytes in both files, large enough to sit in the cache for a while.
const std::string payload = [] {
    std::string text;
    for (int i = 0; text.size() < (256u << 10); ++i) text += "record " + std::to_string(i) + "\n";
    return text;
}();

// Whether the file holds exactly the payload; a failure shows sizes, not bytes.
::testing::AssertionResult holdsPayload(const std::string& path) {
    const std::string found = contents(path);
    if (found == payload) return ::testing::AssertionSuccess() << path << " holds all " << payload.size() << " bytes";
    return ::testing::AssertionFailure() << path << " holds " << found.size() << " bytes, not the "
                                         << payload.size() << " written";
}

struct Kind {
    std::string name;
    std::vector<std::string> attach;
    bool losesUnflushed;  // exFAT's driver writes straight to its device
    // A btrfs instance lives until its files close, and its disk cannot come
    // back before: a file held across the cut would keep it away.
    bool holdsAFile;
};

}  // namespace

TEST_F(PowerCut, ExternalDisksKeepWhatWasFlushedAndLoseTheRest) {
    const std::vector<Kind> kinds = {
        {"Cut ext4", {"--size", "128M"}, true, true},
        {"Cut btrfs", {"--size", "256M", "--backing", "btrfs"}, true, false},
        {"Cut exFAT", {"--size", "64M", "--format", "exfat"}, false, true},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string& name = kind.name;
        std::vector<std::string> attach{"disk", "attach"};
        attach.insert(attach.end(), kind.attach.begin(), kind.attach.end());
        attach.push_back(name);
        toolJson(attach);
        const std::string volume = "/Volumes/" + name;
        write(volume + "/kept", payload, true);

        // As for the home folder: the kernel may write an unflushed file back
        // early on a busy machine, so only a cut that never loses one fails.
        bool lostUnflushed = false;
        for (int attempt = 0; attempt < 3 && !lostUnflushed; ++attempt) {
            SCOPED_TRACE(attempt);
            const std::string unflushed = volume + "/unflushed-" + std::to_string(attempt);
            write(unflushed, payload, false);
            int open = kind.holdsAFile ? ::open((volume + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;

            ToolResult cut = tool({"disk", "power-cut", name});
            ASSERT_EQ(cut.status, 0) << cut.err;
            if (open >= 0) {
                EXPECT_LT(::write(open, "x", 1), 0) << "a file open across the power cut must fail";
                ::close(open);
            }

            ASSERT_TRUE(isMountPoint(volume)) << "the disk must come back after the power cut";
            EXPECT_TRUE(holdsPayload(volume + "/kept")) << "flushed data must survive a power cut";
            lostUnflushed = !holdsPayload(unflushed);
            if (!kind.losesUnflushed) break;
        }
        if (kind.losesUnflushed) EXPECT_TRUE(lostUnflushed) << "data never flushed survived every power cut";
        toolJson({"disk", "eject", name});
    }
}

TEST_F(PowerCut, TheHomeFolderLosesPowerToo) {
    const std::string home = std::getenv("HOME");
    ASSERT_TRUE(isMountPoint(home)) << "this test's world puts the home folder on an image";
    write(home + "/Documents/kept", payload, true);
    // Journals recognise the home's objects after a restart by the volume's
    // UUID: the remounted image's device number is the kernel's choice.
    const auto volumeUUID = moorwick::volume_facts::volumeUUID(home);
    ASSERT_TRUE(volumeUUID && !volumeUUID->empty()) << "the home folder's volume has a UUID";

    // The kernel may write dirty pages back on its own at any moment (it does
    // so early when other work on the machine dirties much memory), so one
    // surviving unflushed file proves nothing; a cut that never loses one does.
    bool lostUnflushed = false;
    for (int attempt = 0; attempt < 3 && !lostUnflushed; ++attempt) {
        const std::string unflushed = home + "/Documents/unflushed-" + std::to_string(attempt);
        write(unflushed, payload, false);
        ToolResult cut = tool({"disk", "power-cut", "Macintosh HD"});
        ASSERT_EQ(cut.status, 0) << cut.err;
        ASSERT_TRUE(isMountPoint(home));
        EXPECT_EQ(moorwick::volume_facts::volumeUUID(home), volumeUUID) << "the same volume comes back";
        EXPECT_TRUE(holdsPayload(home + "/Documents/kept"));
        lostUnflushed = !holdsPayload(unflushed);
    }
    EXPECT_TRUE(lostUnflushed) << "data never flushed survived every power cut";
    struct stat st{};
    ASSERT_EQ(::stat((home + "/Library/Preferences").c_str(), &st), 0) << "the home's layout is on the image";
    EXPECT_EQ(st.st_uid, 501u);
    EXPECT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(PowerCut, RefusesWhatItCannotCut) {
    EXPECT_NE(tool({"disk", "power-cut", "No Such Disk"}).status, 0);
    toolJson({"disk", "attach", "--size", "64M", "Gone"});
    toolJson({"disk", "detach", "Gone"});
    ToolResult detached = tool({"disk", "power-cut", "Gone"});
    EXPECT_NE(detached.status, 0);
    EXPECT_NE(detached.err.find("not attached"), std::string::npos) << detached.err;
}
