#include "core/copier/FileCopier.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "tests/support/FileAttributes.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace moorwick;
using test::attribute;
using test::setAttribute;

namespace {

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A sparse file: 1 MiB of data, then a 64 MiB hole, then one more block of data.
void makeSparseFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(1 << 20, 'd');
    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size()));
    ASSERT_EQ(::pwrite(fd, "tail", 4, (65 << 20)), 4);
    ::close(fd);
}

struct Recorder {
    std::mutex m;
    std::vector<FileCopier::Progress> reports;
    FileCopier::ProgressHandler handler() {
        return [this](const FileCopier::Progress& p) {
            std::lock_guard lock(m);
            reports.push_back(p);
        };
    }
};

template <typename F>
void expectError(const char* domain, int code, F&& body) {
    try {
        body();
        ADD_FAILURE() << "expected " << domain << " " << code;
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), domain) << e.what();
        EXPECT_EQ(e.code(), code) << e.what();
    }
}

}  // namespace

TEST(FileCopier, TreeKeepsSparseFilesLinksAttributesACLsModesAndTimes) {
    test::TempDir dir;
    const auto src = dir / "src";
    ASSERT_EQ(test::shell("mkdir -p '" + src + "/sub/ro' '" + src + "/.hidden.moorwick-link-metadata.plist/x'"), 0);
    test::writeFile(src + "/sub/ro/inside.txt", "inside", 0640);
    test::writeFile(src + "/a.txt", "hello", 0640);
    test::writeFile(src + "/.moorwick-link-metadata.plist", "marker");
    test::writeFile(src + "/keep.moorwick-link-metadata.plist", "kept");
    makeSparseFile(src + "/sparse.bin");
    ASSERT_EQ(::link((src + "/a.txt").c_str(), (src + "/sub/a-link.txt").c_str()), 0);
    ASSERT_EQ(::symlink("../a.txt", (src + "/sub/rel").c_str()), 0);
    setAttribute(src + "/a.txt", "com.example.tag", "blue");
    setAttribute(src + "/sub", "com.example.folder", "green");
    ASSERT_EQ(acl::write(src + "/sub", std::string("access:\nu::rwx\nu:1234:r-x\ng::r-x\nm::r-x\no::---\n")), 0);
    ASSERT_EQ(::chmod((src + "/sub/ro").c_str(), 0555), 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/a.txt").c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/sub").c_str(), old, 0), 0);

    Recorder recorder;
    FileCopier copier;
    const auto dst = dir / "deep/new/dst";
    int64_t copied = copier.copyDirectory(src, dst, std::nullopt, false, recorder.handler());

    EXPECT_EQ(test::readFile(dst + "/sub/ro/inside.txt"), "inside") << "a read-only folder's contents are copied";
    EXPECT_EQ(statOf(dst + "/sub/ro").st_mode & 07777, 0555u);
    EXPECT_EQ(statOf(dst + "/a.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(dst + "/a.txt").st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(statOf(dst + "/sub").st_mtim.tv_sec, 1000000000) << "folder times are applied after its contents";
    EXPECT_EQ(statOf(dst + "/a.txt").st_ino, statOf(dst + "/sub/a-link.txt").st_ino) << "hard links must stay linked";
    EXPECT_EQ(attribute(dst + "/a.txt", "com.example.tag"), "blue");
    EXPECT_EQ(attribute(dst + "/sub", "com.example.folder"), "green");
    std::optional<std::string> sourceACL, copiedACL;
    ASSERT_EQ(acl::read(src + "/sub", sourceACL), 0);
    ASSERT_EQ(acl::read(dst + "/sub", copiedACL), 0);
    EXPECT_TRUE(copiedACL.has_value());
    EXPECT_EQ(copiedACL, sourceACL);
    char link[64] = {};
    ASSERT_GT(::readlink((dst + "/sub/rel").c_str(), link, sizeof link), 0);
    EXPECT_STREQ(link, "../a.txt");
    auto sparse = statOf(dst + "/sparse.bin");
    EXPECT_EQ(sparse.st_size, (65 << 20) + 4);
    EXPECT_LT(sparse.st_blocks * 512, 8 << 20) << "the hole was written out as data";
    EXPECT_NE(::access((dst + "/.moorwick-link-metadata.plist").c_str(), F_OK), 0);
    EXPECT_NE(::access((dst + "/.hidden.moorwick-link-metadata.plist").c_str(), F_OK), 0);
    EXPECT_EQ(test::readFile(dst + "/keep.moorwick-link-metadata.plist"), "kept");

    ASSERT_GE(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports.front().copiedBytes, 0);
    EXPECT_EQ(recorder.reports.front().currentFile, "src");
    EXPECT_EQ(recorder.reports.back().copiedBytes, copied);
    EXPECT_EQ(recorder.reports.back().totalBytes, copied);
    EXPECT_EQ(copied, 5 + 6 + 4 + (65 << 20) + 4) << "a hard link's data is counted once";
}

TEST(FileCopier, CancelledCopyStopsAtNextCheckpointAndReportsCancelled) {
    for (bool network : {false, true}) {
        test::TempDir dir;
        const auto src = dir / "src";
        ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
        for (int i = 0; i < 40; ++i) test::writeFile(src + "/f" + std::to_string(i), "x");
        auto control = std::make_shared<MigrationTaskControl>();
        auto binding = MigrationExecution::bindControl(control);
        std::atomic<int> copies{0};
        std::atomic<bool> workerSawControl{true};
        FileCopier copier([network](const std::string&) { return network; },
                          [&](const std::string& from, const std::string& to) {
                              if (MigrationExecution::control() != control) workerSawControl = false;
                              FileCopier::copyWithRetry(from, to);
                              if (++copies == 5) control->cancel(0);
                          });
        EXPECT_THROW(copier.copyDirectory(src, dir / "dst", std::nullopt, false), CancellationError)
            << "a cancelled copy must report cancellation, never failure";
        EXPECT_LE(copies.load(), 5 + 4) << "copies went on after the cancellation";
        EXPECT_TRUE(workerSawControl) << "a copy worker did not inherit the job's control";
        EXPECT_EQ(statOf(dir / "dst").st_mode & 0777, 0777u & ~static_cast<unsigned>(::umask(022)) & 0777u)
            << "folder metadata must not be applied after a cancelled walk";
        ::umask(022);
    }
}

TEST(FileCopier, ThrottleReportsEveryFiftyItemsWithStoppedClock) {
    test::TempDir dir;
    const auto src = dir / "src";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    for (int i = 0; i < 120; ++i) test::writeFile(src + "/e" + std::to_string(i), "");
    Recorder recorder;
    FileCopier copier({}, {}, [] { return 5.0; });
    copier.copyDirectory(src, dir / "dst", 10, false, recorder.handler());
    EXPECT_EQ(recorder.reports.size(), 4u) << "first report, after 50 and 100 items, and the final report";
    EXPECT_EQ(recorder.reports.front().totalBytes, 10);

    FileCopier::CopyState state;
    state.lastReportTime = 0;
    double now = 0;
    FileCopier ticking({}, {}, [&] { return now; });
    state.itemsSinceReport = 1;
    ticking.reportProgressIfNeeded("a", state, {});
    EXPECT_EQ(state.itemsSinceReport, 1);
    now = 0.2;
    ticking.reportProgressIfNeeded("b", state, {});
    EXPECT_EQ(state.itemsSinceReport, 0) << "without a handler the throttle still resets";
    EXPECT_EQ(state.lastReportTime, 0.2);
}

TEST(FileCopier, DriverRefusals) {
    test::TempDir dir;
    const auto src = dir / "src";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    test::writeFile(dir / "file", "data");
    test::writeFile(dir / "existing", "old");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink((src + "/inner").c_str(), (dir / "into-src").c_str()), 0);
    FileCopier copier;
    expectError(error_domain::cocoa, cocoa_code::fileWriteFileExists, [&] { copier.copyDirectory(src, src + "/.", 0, false); });
    expectError(error_domain::cocoa, 514, [&] { copier.copyDirectory(src, src + "/child", 0, false); });
    expectError(error_domain::cocoa, 514, [&] { copier.copyDirectory(src, dir / "into-src", 0, false); });
    expectError(error_domain::cocoa, cocoa_code::fileWriteFileExists, [&] { copier.copyDirectory(dir / "file", dir / "existing", 0, false); });
    expectError(error_domain::cocoa, cocoa_code::fileReadUnknown, [&] { copier.copyDirectory(dir / "pipe", dir / "p2", 0, false); });
    ASSERT_EQ(::mkfifo((src + "/inner-pipe").c_str(), 0644), 0);
    expectError(error_domain::cocoa, cocoa_code::fileReadUnknown, [&] { copier.copyDirectory(src, dir / "withpipe", 0, false); });
    Recorder recorder;
    EXPECT_EQ(copier.copyDirectory(dir / "file", dir / "new/place/file", -5, false, recorder.handler()), 4);
    EXPECT_EQ(test::readFile(dir / "new/place/file"), "data");
    ASSERT_EQ(recorder.reports.size(), 3u);
    EXPECT_EQ(recorder.reports[0].totalBytes, 0);
    EXPECT_EQ(recorder.reports[1].totalBytes, 4);
    EXPECT_EQ(recorder.reports[2].totalBytes, 4);
}

TEST(FileCopier, SocketSourceCopiesNothing) {
    test::TempDir dir;
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir / "s";
    if (path.size() >= sizeof addr.sun_path) GTEST_SKIP() << "temporary path too long for a socket";
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Recorder recorder;
    EXPECT_EQ(FileCopier().copyDirectory(path, dir / "t", std::nullopt, false, recorder.handler()), 0);
    EXPECT_EQ(recorder.reports.size(), 2u);
    EXPECT_NE(::access((dir / "t").c_str(), F_OK), 0);
    ::close(s);
}

TEST(FileCopierItems, NothingAlreadyAtTheDestinationIsReplaced) {
    test::TempDir dir;
    test::writeFile(dir / "a", "new");
    test::writeFile(dir / "b", "old");
    expectError(error_domain::cocoa, cocoa_code::fileWriteFileExists, [&] { FileCopier::copyWithRetry(dir / "a", dir / "b"); });
    EXPECT_EQ(test::readFile(dir / "b"), "old");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    test::writeFile(dir / "folder/keep", "k");
    EXPECT_THROW(FileCopier::copyWithRetry(dir / "a", dir / "folder"), Error);
    EXPECT_EQ(test::readFile(dir / "folder/keep"), "k");

    // A folder copied onto a folder that already holds one of its files.
    const auto src = dir / "src";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    test::writeFile(src + "/same", "from the source");
    ASSERT_EQ(::mkdir((dir / "dst").c_str(), 0755), 0);
    test::writeFile(dir / "dst/same", "only copy of other data");
    try {
        FileCopier().copyDirectory(src, dir / "dst", std::nullopt, false);
        ADD_FAILURE() << "the copy must refuse";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isCocoa(cocoa_code::fileWriteFileExists)) << e.what();
        EXPECT_NE(std::string(e.what()).find(dir / "dst/same"), std::string::npos) << "the error names the file: " << e.what();
    }
    EXPECT_EQ(test::readFile(dir / "dst/same"), "only copy of other data");
    EXPECT_EQ(test::readFile(src + "/same"), "from the source");
}

TEST(FileCopierItems, CopiedFilesAndFoldersHaveExactlyTheSourcesACLs) {
    test::TempDir dir;
    const auto src = dir / "src";
    ASSERT_EQ(test::shell("mkdir -p '" + src + "/sub' '" + dir / "inherit" + "'"), 0);
    test::writeFile(src + "/plain", "p");
    test::writeFile(src + "/sub/listed", "l");
    ASSERT_EQ(acl::write(src + "/sub/listed", std::string("access:\nu::rw-\nu:1234:r--\ng::r--\nm::r--\no::---\n")), 0);
    // Everything made inside "inherit" would inherit this default list.
    ASSERT_EQ(test::shell("setfacl -d -m u:4321:rwx '" + dir / "inherit" + "'"), 0);
    FileCopier().copyDirectory(src, dir / "inherit/copy", std::nullopt, false);
    for (const std::string path : {"", "/plain", "/sub", "/sub/listed"}) {
        std::optional<std::string> source, copy;
        ASSERT_EQ(acl::read(src + path, source), 0);
        ASSERT_EQ(acl::read(dir / "inherit/copy" + path, copy), 0);
        EXPECT_EQ(copy, source) << "ACL of '" << path << "': " << copy.value_or("none");
    }
}

TEST(FileCopierItems, QuarantineRemovalAndFolderAttributes) {
    test::TempDir dir;
    test::writeFile(dir / "marked", "x");
    test::writeFile(dir / "plain", "x");
    setAttribute(dir / "marked", FileCopier::quarantineAttribute, "0081;quarantined");
    FileCopier::copySymbolicLink(dir / "marked", dir / "copy", false);  // a regular file goes through the same item copy
    EXPECT_EQ(attribute(dir / "copy", FileCopier::quarantineAttribute), "0081;quarantined");
    FileCopier::removeCopiedQuarantine(dir / "marked", dir / "copy");
    EXPECT_EQ(attribute(dir / "copy", FileCopier::quarantineAttribute), "<none>");
    setAttribute(dir / "copy", FileCopier::quarantineAttribute, "own");
    FileCopier::removeCopiedQuarantine(dir / "plain", dir / "copy");
    EXPECT_EQ(attribute(dir / "copy", FileCopier::quarantineAttribute), "own") << "a mark the copy did not inherit is kept";

    ASSERT_EQ(::mkdir((dir / "s").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    setAttribute(dir / "s", FileCopier::quarantineAttribute, "q");
    setAttribute(dir / "s", "com.example.empty", "");
    FileCopier::copyDirectoryExtendedAttributes(dir / "s", dir / "d", false);
    EXPECT_EQ(attribute(dir / "d", FileCopier::quarantineAttribute), "q");
    EXPECT_EQ(attribute(dir / "d", "com.example.empty"), "");
    FileCopier::copyDirectoryExtendedAttributes(dir / "s", dir / "d", true);
    EXPECT_EQ(attribute(dir / "d", FileCopier::quarantineAttribute), "<none>");
}

TEST(FileCopierItems, FolderWithoutACLClearsInheritedACL) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "s").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(acl::write(dir / "d", std::string("access:\nu::rwx\nu:4321:rwx\ng::r-x\nm::rwx\no::r-x\n")), 0);
    FileCopier::copyDirectoryACL(dir / "s", dir / "d");
    std::optional<std::string> left;
    ASSERT_EQ(acl::read(dir / "d", left), 0);
    EXPECT_FALSE(left) << *left;
}

TEST(FileCopier, DestinationFoldersAndNetworkTest) {
    test::TempDir dir;
    FileCopier::createDestinationDirectory(dir / "new");
    FileCopier::createDestinationDirectory(dir / "new");
    test::writeFile(dir / "file", "");
    ASSERT_EQ(::symlink((dir / "new").c_str(), (dir / "link").c_str()), 0);
    expectError(error_domain::posix, EEXIST, [&] { FileCopier::createDestinationDirectory(dir / "file"); });
    expectError(error_domain::posix, EEXIST, [&] { FileCopier::createDestinationDirectory(dir / "link"); });
    EXPECT_FALSE(FileCopier::isNetworkVolume(dir / "not/there/yet"));
}

TEST(FileCopierPermissions, UnreadableItemsFailWithoutRetryAndKeepWhatWasCopied) {
    if (::geteuid() == 0) GTEST_SKIP() << "needs an ordinary user: root reads every file";
    test::TempDir dir;
    test::writeFile(dir / "secret", "x", 0000);
    expectError(error_domain::posix, EACCES, [&] { FileCopier::copyWithRetry(dir / "secret", dir / "copy"); });
    EXPECT_NE(::access((dir / "copy").c_str(), F_OK), 0);

    const auto src = dir / "src";
    ASSERT_EQ(test::shell("mkdir -p '" + src + "/locked' '" + src + "/a' && echo x > '" + src + "/a/f'"), 0);
    ASSERT_EQ(::chmod((src + "/locked").c_str(), 0000), 0);
    expectError(error_domain::posix, EACCES, [&] { FileCopier().copyDirectory(src, dir / "dst", std::nullopt, false); });
    ::chmod((src + "/locked").c_str(), 0755);
}

TEST(FileCopierItems, InterruptedCopiesAreRetriedTwiceWithGrowingPauses) {
    test::TempDir dir;
    int attempts = 0;
    auto start = std::chrono::steady_clock::now();
    expectError(error_domain::posix, EINTR, [&] {
        FileCopier::copyWithRetry(dir / "a", dir / "b", [&](const std::string&, const std::string&) {
            ++attempts;
            throw posixError(EINTR);
        });
    });
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(attempts, 3);
    EXPECT_GE(elapsed, 1.45) << "pauses of 0.5 s and 1.0 s between the attempts";
    EXPECT_LT(elapsed, 3.0);
}

TEST(FileCopier, NetworkCopiesRunAtMostFourAtOnce) {
    test::TempDir dir;
    const auto src = dir / "src";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    for (int i = 0; i < 10; ++i) test::writeFile(src + "/f" + std::to_string(i), std::string(i + 1, 'x'));
    std::atomic<int> running{0}, peak{0};
    FileCopier copier([](const std::string&) { return true; }, [&](const std::string& from, const std::string& to) {
        int now = ++running;
        for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        // The first copies wait for a second one to start beside them.
        test::eventually([&] { return peak >= 2; }, std::chrono::seconds(30));
        FileCopier::copyWithRetry(from, to);
        --running;
    });
    EXPECT_EQ(copier.copyDirectory(src, dir / "dst", std::nullopt, false), 55);
    EXPECT_LE(peak.load(), 4);
    EXPECT_GE(peak.load(), 2) << "network copies should overlap";
}

// The volumes of one disk share its space: a volume can find the disk full
// only as its pages are written to the device, long after the copy's writes
// returned. Such a refused write fails the copy even when another program's
// sync of the volume was told of it first.
TEST(FileCopierOnAFullDisk, AWriteTheDeviceRefusedFailsTheCopyEvenWhenAnotherSyncHeardOfItFirst) {
    if (!std::getenv("MOORWICK_SANDBOX") || !std::getenv("MOORWICK_HOST") || ::access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "needs a sandbox world with disks";
    const auto q = [](const std::string& s) { return "'" + s + "'"; };
    const std::string host = "\"$MOORWICK_HOST\" ";
    const std::string source = std::string(std::getenv("HOME")) + "/full disk source.bin";
    ASSERT_EQ(test::shell("head -c 48M /dev/zero | tr '\\0' a > " + q(source)), 0);
    const std::string disk = "Shared Space";
    const std::string volume = "/Volumes/" + disk;
    ASSERT_EQ(test::shell(host + "disk attach " + q(disk) + " --size 160M >/dev/null"), 0);
    // A second volume of the same disk takes all of its space.
    ASSERT_EQ(test::shell(host + "volume add \"$(diskutil info -plist " + q(volume) +
                          " | grep -A1 APFSContainerReference | tail -1 | sed 's/.*<string>\\(.*\\)<\\/string>.*/\\1/')\" " +
                          q(disk + " Filler") + " >/dev/null"),
              0);
    const std::string filler = volume + " Filler";
    test::shell("dd if=/dev/zero of=" + q(filler + "/fill") + " bs=1M count=200 2>/dev/null; sync -f " + q(filler));
    // Once the file is written the next step is the copy's forced write.
    FileCopier copier({}, [&](const std::string& from, const std::string& to) {
        FileCopier::copyWithRetry(from, to);
        test::shell("sync -f " + q(volume) + " 2>/dev/null");
    });
    try {
        copier.copyDirectory(source, volume + "/copy.bin", std::nullopt, false);
        ADD_FAILURE() << "a copy whose data the device refused was reported as made";
    } catch (const Error& e) {
        // The device's refusal as the system passes it on, or the volume
        // its file system then made read-only.
        EXPECT_TRUE(e.code() == EIO || e.code() == ENOSPC || e.code() == EROFS) << e.what();
    }
}
