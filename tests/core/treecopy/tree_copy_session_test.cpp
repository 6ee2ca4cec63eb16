// The verified tree copy on real trees: every kind of node and metadata is
// carried over and verified, unsafe layouts and changed links are refused, an
// existing root is reused only when empty of foreign entries, small files go
// in ordered batches, pause and cancel hold at checkpoints, and a copy killed
// midway leaves what it wrote.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/treecopy/TreeCopyContext.hpp"
#include "tests/core/treecopy/TreeCopySessionInternals.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/metadata/AccessControlList.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/files/FaultingFileSystem.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/Sha256.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FileAge.hpp"
#include "tests/support/FileAttributes.hpp"
#include "tests/support/ForwardingFileSystem.hpp"
#include "tests/support/PhaseReads.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick;
using test::attribute;
using moorwick::test::TempDir;
using moorwick::test::TreeCopyFixture;

namespace {

struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string aclOf(const std::string& path) {
    std::optional<std::string> text;
    EXPECT_EQ(acl::read(path, text), 0) << path;
    return text.value_or("<none>");
}

int inodeFlags(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    int flags = 0;
    ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ::close(fd);
    return flags;
}

TreeCopySession::CopyOptions verifyingOptions() {
    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = false;
    options.verifyDestinationAfterCopy = true;
    options.verifySourceAfterCopy = true;
    return options;
}

class TreeCopySessionTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string source = dir / "source";
    std::string destination = dir / "destination";
};

TEST_F(TreeCopySessionTest, CopiesEveryKindOfNodeAndItsMetadataThenVerifiesBothSides) {
    TreeCopyFixture::build(source);
    for (TreeCopyProfile profile : {TreeCopyProfile::strictData, TreeCopyProfile::appBundle}) {
        SCOPED_TRACE(profile == TreeCopyProfile::strictData ? "strictData" : "appBundle");
        const std::string to = destination + (profile == TreeCopyProfile::strictData ? "-data" : "-bundle");
        TreeCopySession session(profile);
        auto options = verifyingOptions();
        std::vector<DataPathIdentity> created;
        options.destinationCreatedHandler = [&](const DataPathIdentity& identity) { created.push_back(identity); };
        TreeCopySnapshot baseline = session.copy(source, to, options);
        ASSERT_EQ(baseline.entries.size(), TreeCopyFixture::nodes().size() + 1);
        ASSERT_EQ(created.size(), 1u) << "the new root is announced once";
        EXPECT_EQ(created[0].inode, static_cast<uint64_t>(lstatOf(to).st_ino));

        for (const auto& rel : TreeCopyFixture::nodes()) {
            struct stat s = lstatOf(source + "/" + rel), d = lstatOf(to + "/" + rel);
            EXPECT_EQ(d.st_mode, s.st_mode) << rel;
            EXPECT_EQ(d.st_size, s.st_size) << rel;
            EXPECT_EQ(d.st_uid, s.st_uid) << rel;
            if (!S_ISLNK(s.st_mode)) {
                EXPECT_EQ(d.st_mtim.tv_sec, s.st_mtim.tv_sec) << rel;
                EXPECT_EQ(d.st_mtim.tv_nsec, s.st_mtim.tv_nsec) << rel;
            }
            if (S_ISREG(s.st_mode)) {
                EXPECT_EQ(test::readFile(to + "/" + rel), test::readFile(source + "/" + rel)) << rel;
            }
        }
        EXPECT_EQ(lstatOf(to + "/hard-a").st_ino, lstatOf(to + "/sub/hard-b").st_ino) << "hard links stay one file";
        EXPECT_LT(lstatOf(to + "/sparse.bin").st_blocks * 512, 1 << 20) << "the hole of the sparse file was filled";
        EXPECT_EQ(attribute(to + "/attrs.txt", "com.example.tag"), "blue");
        EXPECT_EQ(attribute(to + "/attrs.txt", "com.apple.ResourceFork"),
                  attribute(source + "/attrs.txt", "com.apple.ResourceFork"));
        EXPECT_EQ(attribute(to + "/empty-fork.txt", "com.apple.ResourceFork"), "");
        EXPECT_EQ(attribute(to + "/data/plain.txt", "com.apple.ResourceFork"), "<none>");
        EXPECT_EQ(aclOf(to + "/acl-dir"), aclOf(source + "/acl-dir"));
        EXPECT_EQ(aclOf(to + "/acl-dir/acl-file"), aclOf(source + "/acl-dir/acl-file"));
        EXPECT_NE(aclOf(to + "/acl-dir/acl-file"), "<none>");
        EXPECT_TRUE(S_ISFIFO(lstatOf(to + "/pipe").st_mode));
        EXPECT_TRUE(inodeFlags(to + "/nodump.txt") & FS_NODUMP_FL);
        char target[256] = {};
        ASSERT_GT(::readlink((to + "/sub/up-link").c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "../data/plain.txt");
    }
}

// A file is made with its recorded mode where that mode lets its owner
// write its data and attributes and holds no special bit, and is then left
// with the mode its status shows only when that is the recorded one: the
// process's mask takes bits from a mode asked for at making, and a
// read-only or set-id mode still comes from the metadata step.
TEST_F(TreeCopySessionTest, EveryFileEndsWithItsRecordedModeWhateverItWasMadeWith) {
    const struct {
        const char* name;
        mode_t mode;
    } cases[] = {
        {"plain", 0644},      {"program", 0755},    {"private", 0600},     {"group-writable", 0664},
        {"everyone", 0666},   {"read-only", 0444},  {"owner-only-read", 0400}, {"group-read", 0640},
        {"set-user", 04755},  {"set-group", 02755}, {"sticky", 01644},
    };
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    for (const auto& c : cases) {
        const std::string file = source + "/" + c.name;
        test::writeFile(file, std::string("bytes of ") + c.name, 0600);
        ASSERT_EQ(xattr::set(file, "com.example.tag", "kept", 4), 0) << c.name;
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << c.name;
    }
    const mode_t mask = ::umask(022);
    for (TreeCopyProfile profile : {TreeCopyProfile::strictData, TreeCopyProfile::appBundle}) {
        SCOPED_TRACE(profile == TreeCopyProfile::strictData ? "strictData" : "appBundle");
        const std::string to = destination + (profile == TreeCopyProfile::strictData ? "-data" : "-bundle");
        EXPECT_NO_THROW(TreeCopySession(profile).copy(source, to, verifyingOptions()));
        for (const auto& c : cases) {
            EXPECT_EQ(lstatOf(to + "/" + c.name).st_mode & 07777, c.mode) << c.name;
            EXPECT_EQ(attribute(to + "/" + c.name, "com.example.tag"), "kept") << c.name;
        }
    }
    ::umask(mask);
}

// A copied file reaches its full length whatever its shape: empty, dense (its
// data alone sets the length), or ending in a hole (only the final length
// does), whether it goes through a batch of small files or on its own.
// Large files are read back while the copy goes on, for the re-check after
// it to take their digests; one rewritten after that reading, even with its
// size and modification time kept, is read again by the re-check and fails
// the copy.
TEST(TreeCopySessionReadBack, ALargeFileReadBackEarlyIsStillCheckedAfterTheCopy) {
    for (bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite ? "rewritten after its early reading" : "unchanged");
        TempDir dir;
        const std::string source = dir / "source", destination = dir / "destination";
        ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
        test::writeFile(source + "/a.bin", std::string(4 << 20, 'a'));
        test::writeFile(source + "/b.bin", std::string(4 << 20, 'b'));
        test::writeFile(source + "/c", "c");
        test::letFilesAge();
        const std::string early = destination + "/a.bin";
        bool readEarly = false;
        TreeCopySession::CopyOptions options = verifyingOptions();
        options.progressHandler = [&](const FileCopyProgress& p) {
            if (p.currentFile != "b.bin") return;
            struct stat st {};
            ASSERT_EQ(::stat(early.c_str(), &st), 0);
            readEarly = test::eventually([&] { return content_digest_memo::recall(content_digest_memo::FileStamp::of(st)).has_value(); });
            if (!rewrite) return;
            int fd = ::open(early.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "x", 1, 1 << 20), 1);
            const timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::futimens(fd, times), 0);
            ::close(fd);
        };
        if (rewrite) {
            EXPECT_THROW(TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, options), TreeCopyError);
            EXPECT_EQ(test::readFile(early)[1 << 20], 'x');
        } else {
            EXPECT_NO_THROW(TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, options));
        }
        EXPECT_TRUE(readEarly) << "the finished file was not read back while the copy went on";
    }
}

// The last large file a copy finishes, fresh as it is, is read back under
// its lease beside the forced write, and the re-check takes its digest like
// the others'.
TEST(TreeCopySessionReadBack, TheLastLargeFileIsReadBackBesideTheForcedWrite) {
    TempDir dir;
    const std::string source = dir / "source", destination = dir / "destination";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    test::writeFile(source + "/only.bin", std::string(4 << 20, 'o'));
    test::letFilesAge();
    const int64_t recalled = content_digest_memo::recalledBytes();
    ASSERT_NO_THROW(TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, verifyingOptions()));
    // The source's re-check and the copy's both take a digest.
    EXPECT_GE(content_digest_memo::recalledBytes() - recalled, int64_t{8} << 20);
}

// The caller's check beside the forced write sees the copy made and its
// baseline whole, and the copy leaves as a check made after it would: the
// forced write's failure first, the check's only when the write held.
TEST(TreeCopySessionBesideForcedWrite, TheCallersCheckSeesTheWholeCopyAndTheForcedWritesFailureComesFirst) {
    const struct {
        const char* what;
        bool writeFails, checkRefuses;
        const char* leaves;
    } cases[] = {
        {"both hold", false, false, ""},
        {"the check refuses", false, true, "check"},
        {"the forced write fails", true, false, "write"},
        {"both fail", true, true, "write"},
    };
    struct Refused : std::runtime_error {
        Refused() : std::runtime_error("refused by the check") {}
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string source = dir / "source", destination = dir / "destination";
        ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
        test::writeFile(source + "/small.txt", "small");
        test::writeFile(source + "/large.bin", std::string(2 << 20, 'l'));
        TreeCopySession::CopyOptions options;
        options.validateRelocatedLinks = false;
        options.verifySourceAfterCopy = false;
        options.verifyDestinationAfterCopy = false;
        bool checked = false;
        options.besideForcedWrite = [&](const TreeCopySnapshot& copied) {
            checked = true;
            EXPECT_FALSE(copied.contentDigestsPending);
            EXPECT_EQ(test::readFile(destination + "/large.bin"), test::readFile(source + "/large.bin"));
            if (c.checkRefuses) throw Refused();
        };
        files::FaultingFileSystem faulting(dir.path());
        files::ScopedFileSystem installed(faulting);
        if (c.writeFails) faulting.arm({files::FaultingFileSystem::Fault::error, EIO, 1, "syncfs"});
        std::string left;
        try {
            TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, options);
        } catch (const Refused&) {
            left = "check";
        } catch (const Error&) {
            left = "write";
        }
        EXPECT_EQ(faulting.injected(), c.writeFails);
        EXPECT_TRUE(checked);
        EXPECT_EQ(left, c.leaves);
    }
}

TEST_F(TreeCopySessionTest, EveryFileKeepsItsLengthWhetherItEndsInDataOrInAHole) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string data;  // written at offset 0
        off_t length;      // the file's final length
    } cases[] = {
        {"empty", "", 0},
        {"dense-small", std::string(3000, 'd'), 3000},
        {"dense-large", std::string(3 << 20, 'L'), 3 << 20},
        {"hole-at-end-small", "head", 12000},
        {"hole-at-end-large", std::string(1 << 20, 'h'), 6 << 20},
    };
    for (const auto& c : cases) {
        test::writeFile(source + "/" + c.name, c.data);
        ASSERT_EQ(::truncate((source + "/" + c.name).c_str(), c.length), 0) << c.name;
    }
    TreeCopySession session(TreeCopyProfile::strictData);
    session.copy(source, destination, verifyingOptions());
    for (const auto& c : cases) {
        EXPECT_EQ(lstatOf(destination + "/" + c.name).st_size, c.length) << c.name;
        EXPECT_EQ(test::readFile(destination + "/" + c.name), test::readFile(source + "/" + c.name)) << c.name;
    }
}

// A large file goes through the kernel's copy where the file system cannot
// share blocks; a source that shrinks under it must still end the copy as a
// changed source, not as a shorter copy or an endless one.
TEST_F(TreeCopySessionTest, ALargeFileThatShrinksWhileItsDataIsCopiedIsAChangedSource) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    const std::string file = source + "/large.bin";
    test::writeFile(file, std::string(3 << 20, 'L'));
    ASSERT_EQ(::truncate(file.c_str(), 4 << 20), 0);  // a hole at the end: its data runs are asked for
    bool shrunk = false;
    auto seek = [&](int fd, int64_t offset, int whence) -> int64_t {
        if (whence == SEEK_HOLE && !shrunk) {
            shrunk = true;
            EXPECT_EQ(::truncate(file.c_str(), (1 << 20) + 100), 0);
            // The recorded data run: the copy only learns of the change from the data itself.
            return 3 << 20;
        }
        return ::lseek(fd, offset, whence);
    };
    try {
        TreeCopySession(TreeCopyProfile::strictData, seek).copy(source, destination, verifyingOptions());
        ADD_FAILURE() << "a file that shrank during its copy was copied";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::sourceChanged) << e.what();
        EXPECT_EQ(e.path(), "large.bin");
    }
    EXPECT_TRUE(shrunk) << "the data runs of the file were never asked for";
}

TEST_F(TreeCopySessionTest, ReportsProgressUpToTheTotalAndSplitsSmallFilesIntoOrderedBatches) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    for (int i = 9; i >= 0; --i) test::writeFile(source + "/f" + std::to_string(i), std::string(100 + i, 'x'));
    test::writeFile(source + "/g-large", std::string(16385, 'y'));
    test::writeFile(source + "/h", "after the large one");

    for (int width : {4, 1, 0, -3}) {
        SCOPED_TRACE("width " + std::to_string(width));
        auto binding = TreeCopyBasics::bindConcurrentSmallFileCopies(width);
        std::vector<FileCopyProgress> reports;
        TreeCopySession::CopyOptions options;
        options.validateRelocatedLinks = false;
        options.progressHandler = [&](const FileCopyProgress& p) { reports.push_back(p); };
        const std::string to = destination + std::to_string(width + 10);
        auto baseline = TreeCopySession(TreeCopyProfile::strictData).copy(source, to, options);

        std::vector<std::string> files;
        int64_t last = 0;
        for (const auto& r : reports) {
            EXPECT_GE(r.copiedBytes, last) << "progress went backwards";
            last = r.copiedBytes;
            EXPECT_EQ(r.totalBytes, baseline.logicalBytes());
            if (!r.currentFile.empty() && r.currentFile != "source" && r.currentFile != "destination" + std::to_string(width + 10))
                files.push_back(r.currentFile);
        }
        EXPECT_EQ(files, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9",
                                                   "g-large", "h"}));
        EXPECT_EQ(reports.back().copiedBytes, baseline.logicalBytes());
        EXPECT_EQ(test::readFile(to + "/f7"), std::string(107, 'x'));
    }
}

namespace {

// Holds the data of one file of the copy until every other file copied
// beside it has its data, or a generous limit has passed.
class HeldFirstFile final : public test::ForwardingFileSystem {
public:
    HeldFirstFile(std::string held, int others) : held_(std::move(held)), others_(others) {}

    ssize_t pwrite(int fd, const void* b, size_t l, off_t o) override {
        if (pathOf(fd) == held_) {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return written_ >= others_; }))
                gaveUp_ = true;
            return s.pwrite(fd, b, l, o);
        }
        const ssize_t n = s.pwrite(fd, b, l, o);
        std::lock_guard lock(mutex_);
        ++written_;
        changed_.notify_all();
        return n;
    }
    bool gaveUp() {
        std::lock_guard lock(mutex_);
        return gaveUp_;
    }

private:
    static std::string pathOf(int fd) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    const std::string held_;
    const int others_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int written_ = 0;
    bool gaveUp_ = false;
};

}  // namespace

TEST_F(TreeCopySessionTest, AFileHeldUpInABatchLeavesTheRestOfTheBatchToTheOtherThreads) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
        test::writeFile(source + "/" + name, name + std::string(100, 'x'));
    }
    auto width = TreeCopyBasics::bindConcurrentSmallFileCopies(4);
    HeldFirstFile calls(TreeCopyBasics::canonicalLocation(destination) + "/f00", kFiles - 1);
    {
        files::ScopedFileSystem installed(calls);
        TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, verifyingOptions());
    }
    EXPECT_FALSE(calls.gaveUp()) << "files of the batch waited behind the held one";
    EXPECT_EQ(test::readFile(destination + "/f00"), "f00" + std::string(100, 'x'));
    EXPECT_EQ(test::readFile(destination + "/f39"), "f39" + std::string(100, 'x'));
}

TEST_F(TreeCopySessionTest, AFailedFileEndsItsBatchCancelsTheJobAndReportsNoneOfTheBatch) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    for (int i = 0; i < 4; ++i) test::writeFile(source + "/f" + std::to_string(i), "small " + std::to_string(i));
    auto control = std::make_shared<MigrationTaskControl>();
    auto binding = MigrationExecution::bindControl(control);

    std::vector<std::string> reported;
    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = false;
    // The baseline is handed over before the copy: the second file is
    // replaced after it was recorded, and its copy must fail.
    options.hashSourceWhileCopying = false;
    options.preparedHandler = [&](const TreeCopySnapshot&) {
        test::writeFile(source + "/f1.new", "replaced");
        ASSERT_EQ(::rename((source + "/f1.new").c_str(), (source + "/f1").c_str()), 0);
    };
    options.progressHandler = [&](const FileCopyProgress& p) { reported.push_back(p.currentFile); };
    try {
        TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, options);
        ADD_FAILURE() << "a replaced file was copied";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::sourceChanged);
    }
    EXPECT_TRUE(control->state().cancelled) << "the job goes on after a failed batch";
    for (const auto& file : reported) EXPECT_EQ(file.rfind("f", 0), std::string::npos) << file << " was reported";
}

// A copy's root of any kind is made, forced and re-checked: a large file
// read back beside the copy, and a pipe without waiting for a writer to
// open it (a copy held up there would never end).
TEST_F(TreeCopySessionTest, ARootOfAnyKindIsCopiedAndForced) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"a folder", [](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
             test::writeFile(at + "/inner.bin", std::string(2 << 20, 'i'));
         }},
        {"a large file", [](const std::string& at) { test::writeFile(at, std::string(2 << 20, 'f')); }},
        {"a pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0640), 0); }},
    };
    int copies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = dir / ("root" + std::to_string(++copies));
        const std::string to = dir / ("root-copy" + std::to_string(copies));
        c.make(from);
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock guard(lock);
            if (changed.wait_for(guard, std::chrono::seconds(20), [&] { return done; })) return;
            ADD_FAILURE() << "the copy waited for a writer of its own pipe";
            // A writer lets the held open go on.
            const int writer = ::open(to.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        });
        EXPECT_NO_THROW(TreeCopySession(TreeCopyProfile::strictData).copy(from, to, verifyingOptions()));
        {
            std::lock_guard guard(lock);
            done = true;
        }
        changed.notify_all();
        watchdog.join();
        EXPECT_EQ(lstatOf(to).st_mode, lstatOf(from).st_mode);
    }
}

TEST_F(TreeCopySessionTest, RefusesSourceAndDestinationThatOverlap) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((source + "/inner").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "alias").c_str()), 0);
    struct Case {
        std::string from, to;
    } cases[] = {
        {source, source},
        {source, dir / "alias/source"},  // the same place through a link in a parent
        {source, source + "/inner/copy"},
        {source + "/inner", source},
        {"/", dir / "anywhere"},
    };
    for (const auto& c : cases) {
        try {
            TreeCopySession(TreeCopyProfile::strictData).copy(c.from, c.to, verifyingOptions());
            ADD_FAILURE() << c.from << " -> " << c.to << " was not refused";
        } catch (const TreeCopyError& e) {
            EXPECT_EQ(e.errorCase(), TreeCopyError::Case::unsafeLayout) << c.from << " -> " << c.to;
        }
    }
    // A sibling whose name only begins like the source is no overlap.
    EXPECT_NO_THROW(TreeCopySession(TreeCopyProfile::strictData).copy(source, source + "-copy", verifyingOptions()));
}

TEST_F(TreeCopySessionTest, ReusesAnExistingRootOnlyWhenItHoldsNothingButExcludedEntries) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    test::writeFile(source + "/kept.txt", "kept");
    test::writeFile(source + "/.moorwick-marker", "excluded");
    ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
    test::writeFile(destination + "/.moorwick-marker", "the destination's own");
    test::writeFile(destination + "/.DS_Store", "finder");

    auto options = verifyingOptions();
    options.verifyDestinationAfterCopy = false;
    options.excludingRootEntries = {".moorwick-marker"};
    TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, options);
    EXPECT_EQ(test::readFile(destination + "/kept.txt"), "kept");
    EXPECT_EQ(test::readFile(destination + "/.moorwick-marker"), "the destination's own");

    const std::string occupied = dir / "occupied";
    ASSERT_EQ(::mkdir(occupied.c_str(), 0755), 0);
    test::writeFile(occupied + "/foreign.txt", "foreign");
    try {
        TreeCopySession(TreeCopyProfile::strictData).copy(source, occupied, options);
        ADD_FAILURE() << "an occupied destination was reused";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::destinationExists);
    }
    EXPECT_EQ(test::readFile(occupied + "/foreign.txt"), "foreign");
    EXPECT_NE(::access((occupied + "/kept.txt").c_str(), F_OK), 0);
}

TEST_F(TreeCopySessionTest, RefusesARelativeLinkWhoseTargetChangesAtTheFinalPlace) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    test::writeFile(dir / "outside.txt", "outside the tree");
    ASSERT_EQ(::symlink("../outside.txt", (source + "/escape").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);

    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = true;
    bool prepared = false;
    options.preparedHandler = [&](const TreeCopySnapshot&) { prepared = true; };
    try {
        TreeCopySession(TreeCopyProfile::strictData).copy(source, dir / "elsewhere/copy", options);
        ADD_FAILURE() << "the link that escapes the tree was copied";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::relativeLinkChangesTarget);
        EXPECT_EQ(e.path(), "escape");
    }
    EXPECT_FALSE(prepared) << "the copy went on after the link check";
    EXPECT_NE(::access((dir / "elsewhere/copy").c_str(), F_OK), 0) << "something was created";

    // Beside the source the same link still reaches the same file.
    EXPECT_NO_THROW(TreeCopySession(TreeCopyProfile::strictData).copy(source, dir / "sibling", options));
}

TEST_F(TreeCopySessionTest, HoldsWhilePausedAndStopsWhenCancelledLeavingWhatWasCopied) {
    TreeCopyFixture::build(source);
    auto control = std::make_shared<MigrationTaskControl>();
    auto binding = MigrationExecution::bindControl(control);

    std::mutex lock;
    int reports = 0;
    std::atomic<bool> resumed{false};
    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = false;
    options.progressHandler = [&](const FileCopyProgress&) {
        std::lock_guard guard(lock);
        ++reports;
        if (reports == 3) control->requestPause();
        if (reports == 6) control->cancel(systemUptime());
    };
    std::thread resumer([&] {
        // While paused the copy makes no progress; after a resume it goes on.
        for (int i = 0; i < 500 && !control->state().paused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int held = 0;
        {
            std::lock_guard guard(lock);
            held = reports;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(reports, held) << "the copy went on while paused";
        }
        resumed = true;
        control->resume(systemUptime());
    });
    // A job runs off the main thread; the main thread is never held in a pause.
    std::exception_ptr outcome;
    std::thread worker = startThread(TaskContext::capture(), [&] {
        try {
            TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, options);
        } catch (...) {
            outcome = std::current_exception();
        }
    });
    worker.join();
    resumer.join();
    ASSERT_TRUE(outcome) << "the cancelled copy succeeded";
    EXPECT_THROW(std::rethrow_exception(outcome), CancellationError);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(reports, 6);
    EXPECT_EQ(::access(destination.c_str(), F_OK), 0) << "a cancelled copy keeps what it created";
    auto unbound = MigrationExecution::bindControl(nullptr);
    EXPECT_NO_THROW(TreeCopySession::verifyUnchanged(source, TreeCopySession::scanContents(source, {}, TreeCopyProfile::strictData, false, false, 0),
                                                     TreeCopyProfile::strictData, DataTransferVerification::sourceUnchanged));
}

TEST_F(TreeCopySessionTest, ACopyKilledMidwayLeavesItsPartialCopyAndAnUnchangedSource) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot follow a forked child that starts threads";
#endif
    TreeCopyFixture::build(source);
    const TreeCopySnapshot before = TreeCopySession::scanContents(source, {}, TreeCopyProfile::strictData, false, false, 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("MOORWICK_FAULT", "treecopy.node-copied@12", 1);
        try {
            TreeCopySession::CopyOptions options;
            options.validateRelocatedLinks = false;
            TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, options);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the copy was not killed at its fault point";

    struct stat root {};
    ASSERT_EQ(::lstat(destination.c_str(), &root), 0) << "nothing was left behind";
    EXPECT_EQ(root.st_mode & 07777, 0700) << "the unfinished root has not taken its recorded mode";
    EXPECT_EQ(test::readFile(destination + "/acl-dir/acl-file"), "shared\n");
    EXPECT_NE(::access((destination + "/sub").c_str(), F_OK), 0) << "the copy went further than its fault point";
    EXPECT_NO_THROW(TreeCopySession::verifyUnchanged(source, before, TreeCopyProfile::strictData,
                                                     DataTransferVerification::sourceUnchanged));

    // What the killed copy left is a prefix of the source, until one byte of it changes.
    EXPECT_NO_THROW(TreeCopySession::partialCopySnapshot(destination, source, before, std::nullopt));
    const std::string copied = destination + "/big.bin";
    int fd = ::open(copied.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "!", 1, 1000), 1);
    ::close(fd);
    EXPECT_ANY_THROW(TreeCopySession::partialCopySnapshot(destination, source, before, std::nullopt));
}

TEST_F(TreeCopySessionTest, RestoresRootMetadataOfARelocatedFolder) {
    TreeCopyFixture::build(source);
    auto baseline = TreeCopySession::scanContents(source, {}, TreeCopyProfile::strictData, false, false, 0);
    ASSERT_EQ(::mkdir(destination.c_str(), 0500), 0);
    TreeCopySessionInternals::applyRootMetadata(destination, baseline, TreeCopySession::OwnershipRole::destination,
                                       TreeCopyProfile::strictData);
    EXPECT_EQ(lstatOf(destination).st_mode & 07777, 0755);
    EXPECT_EQ(lstatOf(destination).st_mtim.tv_sec, lstatOf(source).st_mtim.tv_sec);

    ASSERT_EQ(::rmdir(destination.c_str()), 0);
    ASSERT_EQ(::symlink("/tmp", destination.c_str()), 0);
    try {
        TreeCopySessionInternals::applyRootMetadata(destination, baseline, TreeCopySession::OwnershipRole::destination,
                                           TreeCopyProfile::strictData);
        ADD_FAILURE() << "a link in place of the root was accepted";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::unsupportedNode);
        EXPECT_NE(e.details().find("mode=120777"), std::string::npos) << e.details();
    }
}

}  // namespace

namespace {

// Runs the sandbox host's tool; returns its exit status.
int host(const std::string& arguments) {
    const char* tool = std::getenv("MOORWICK_HOST");
    if (!tool) return -1;
    return test::shell(std::string("'") + tool + "' " + arguments + " >/dev/null");
}

TEST(TreeCopySessionOnExFAT, AnApplicationBundleLosesOnlyHardLinkSharingAndForksOnAVolumeWithoutThem) {
    if (host("disk attach --size 64M --format exfat 'Bundle Disk'") != 0) GTEST_SKIP() << "needs the sandbox host";
    TempDir dir;
    const std::string source = dir / "Bundle.app";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    test::writeFile(source + "/first", "shared by two names\n");
    ASSERT_EQ(::link((source + "/first").c_str(), (source + "/second").c_str()), 0);
    test::writeFile(source + "/forked", "with a fork\n");
    ASSERT_EQ(xattr::set(source + "/forked", "com.apple.ResourceFork", "fork bytes", 10), 0);

    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = false;
    const std::string to = "/Volumes/Bundle Disk/Bundle.app";
    ASSERT_NO_THROW(TreeCopySession(TreeCopyProfile::appBundle).copy(source, to, options));
    EXPECT_EQ(test::readFile(to + "/second"), "shared by two names\n");
    EXPECT_EQ(test::readFile(to + "/forked"), "with a fork\n");
    EXPECT_NE(lstatOf(to + "/first").st_ino, lstatOf(to + "/second").st_ino);

    // The data profile tolerates neither.
    try {
        TreeCopySession(TreeCopyProfile::strictData).copy(source, "/Volumes/Bundle Disk/Data", options);
        ADD_FAILURE() << "a data folder lost its hard links or fork without an error";
    } catch (const Error&) {
    }
    host("disk detach 'Bundle Disk'");
}

}  // namespace

TEST_F(TreeCopySessionTest, AnApplicationCopyWhoseSourceChangedInPlaceFailsWithDefaultOptions) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    test::writeFile(source + "/binary", std::string(5000, 'b'));
    TreeCopySession::CopyOptions options;  // verification is asked for by default
    options.validateRelocatedLinks = false;
    options.hashSourceWhileCopying = false;  // the change comes between the scan and the copy
    // Same size, same times: only the bytes tell the change apart.
    options.preparedHandler = [&](const TreeCopySnapshot&) {
        struct stat st = lstatOf(source + "/binary");
        int fd = ::open((source + "/binary").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "B", 1, 2500), 1);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    };
    try {
        TreeCopySession(TreeCopyProfile::appBundle).copy(source, destination, options);
        ADD_FAILURE() << "a copy of changed bytes was reported as faithful";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::verificationFailed);
        EXPECT_EQ(e.path(), "binary");
    }
}

TEST_F(TreeCopySessionTest, AFileReplacedByALinkReusingItsInodeNumberIsNotReadAsTheFile) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    test::writeFile(source + "/victim", std::string(100, 'v'));
    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = false;
    options.hashSourceWhileCopying = false;  // the file is replaced between the scan and the copy
    bool reused = false;
    options.preparedHandler = [&](const TreeCopySnapshot& baseline) {
        const uint64_t inode = baseline.entries.back().identity.inode;
        ASSERT_EQ(::unlink((source + "/victim").c_str()), 0);
        // File systems hand a freed inode number out again soon; try a few times.
        for (int i = 0; i < 64 && !reused; ++i) {
            const std::string name = source + "/victim";
            ASSERT_EQ(::symlink("elsewhere", name.c_str()), 0);
            if (lstatOf(name).st_ino == inode) reused = true;
            else {
                ASSERT_EQ(::rename(name.c_str(), (source + "/spare" + std::to_string(i)).c_str()), 0);
            }
        }
        if (!reused) ASSERT_EQ(::symlink("elsewhere", (source + "/victim").c_str()), 0);
    };
    try {
        TreeCopySession(TreeCopyProfile::strictData).copy(source, destination, options);
        ADD_FAILURE() << "the replaced file was copied";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::sourceChanged) << e.what();
        EXPECT_EQ(e.path(), "victim");
    } catch (const Error& e) {
        ADD_FAILURE() << "not reported as a changed source: " << e.what();
    }
    if (!reused) GTEST_SKIP() << "this file system gave the inode number to no new link";
}

namespace {

std::optional<TreeCopySnapshot::Bytes> baselineDigest(const TreeCopySnapshot& baseline, const std::string& path) {
    for (const auto& entry : baseline.entries)
        if (entry.path == path) return entry.digest;
    ADD_FAILURE() << path << " is not in the baseline";
    return std::nullopt;
}

TreeCopySnapshot::Bytes sha256OfFile(const std::string& path) {
    const auto digest = Sha256::digest(test::readFile(path));
    return TreeCopySnapshot::Bytes(digest.begin(), digest.end());
}

int64_t bytesThisProcessRead() { return test::PhaseReads::processReads().readBytes; }

// Rewrites one byte of `path` and gives it back its modification time: only
// its change time and its bytes tell the change apart.
void rewriteByteKeepingTime(const std::string& path, off_t at) {
    struct stat st = lstatOf(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "#", 1, at), 1);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

}  // namespace

// The copy hashes the bytes it reads to copy them: the baseline it hands back
// holds every file's digest (a hole read as zeros, the second name of a
// hard-linked file the digest of the first), the digests are remembered for
// the checks that follow, and the source is read once, not once by a scan
// and again by the copy: with the copy read back, twice its data at most.
TEST_F(TreeCopySessionTest, TheCopyHashesWhatItReadsAndReadsTheSourceOnce) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    test::writeFile(source + "/dense.bin", std::string(6 << 20, 'd'));
    test::writeFile(source + "/sparse.bin", std::string(1 << 20, 's'));
    ASSERT_EQ(::truncate((source + "/sparse.bin").c_str(), 5 << 20), 0);
    {
        int fd = ::open((source + "/sparse.bin").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string tail(1 << 20, 't');
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 5 << 20), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    test::writeFile(source + "/empty", "");
    test::writeFile(source + "/small", "small");
    test::writeFile(source + "/linked", std::string(40000, 'l'));
    ASSERT_EQ(::link((source + "/linked").c_str(), (source + "/linked-again").c_str()), 0);
    const int64_t data = (6 << 20) + (6 << 20) + 5 + 40000;
    test::letFilesAge();
    int copies = 0;
    for (TreeCopyProfile profile : {TreeCopyProfile::strictData, TreeCopyProfile::appBundle}) {
        SCOPED_TRACE(profile == TreeCopyProfile::appBundle ? "application bundle" : "data folder");
        const std::string to = destination + std::to_string(++copies);
        content_digest_memo::Scope memory;
        const int64_t before = bytesThisProcessRead();
        TreeCopySnapshot baseline = TreeCopySession(profile).copy(source, to, verifyingOptions());
        const int64_t read = bytesThisProcessRead() - before;
        for (const char* name : {"dense.bin", "sparse.bin", "empty", "small", "linked", "linked-again"}) {
            EXPECT_EQ(baselineDigest(baseline, name), sha256OfFile(source + "/" + name)) << name;
            EXPECT_EQ(test::readFile(to + "/" + name), test::readFile(source + "/" + name)) << name;
        }
        EXPECT_TRUE(content_digest_memo::recall(content_digest_memo::FileStamp::of(lstatOf(source + "/dense.bin"))))
            << "the digest the copy took is not there for the next check";
        // The source's data once (its holes are not read), the copy's whole
        // files once. Within one file system the kernel copies the large
        // files and counts their data as read, and their hashing reads that
        // data again from the page cache.
        const int64_t kernelCopied = test::PhaseReads::kernelCopiesBetween(source, dir.path()) ? (6 << 20) + (2 << 20) : 0;
        EXPECT_LE(read, 2 * data + kernelCopied + (1 << 20))
            << "read " << read << " bytes for " << data << " bytes of data";
    }
}

// A large source file none of whose pages are cached is read straight from
// its device, and what the copy writes and hashes is still the file as it
// is: a length that ends inside a block, buffers hashed beside the copy while
// the next one is read, a hole between two runs of data, and a run the file
// system says starts inside a block, which goes through the page cache. Each
// byte differs from the one a block before it, so a block read into the
// wrong place or hashed twice shows.
TEST_F(TreeCopySessionTest, AnUncachedLargeSourceIsReadAroundThePageCacheAndCopiedAsItIs) {
    struct Run {
        off_t at;
        off_t length;
    };
    struct Case {
        const char* name;
        std::vector<Run> runs;
        // Where the file system is made to say the second run starts (0: where it does).
        off_t claimedSecondRun;
        bool leftUncached;
    } cases[] = {
        {"ending inside a block", {{0, (300 << 10) + 123}}, 0, true},
        {"several buffers hashed beside", {{0, (3 << 20) + 5}}, 0, true},
        {"two runs and a hole", {{0, 1 << 20}, {3 << 20, (256 << 10) + 9}}, 0, true},
        {"a run starting inside a block", {{0, 1 << 20}, {3 << 20, 64 << 10}}, (3 << 20) - 100, false},
    };
    // The copy goes to another file system: within one, the kernel copies a
    // large file and its hash reads the source's pages.
    struct stat here {}, shm {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to copy to";
    char folder[] = "/dev/shm/moorwick-uncached-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeFolder{folder};
    auto pattern = [](off_t at, off_t length) {
        std::string bytes(static_cast<size_t>(length), '\0');
        for (off_t i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((at + i) * 131 + (at + i) / 4096);
        return bytes;
    };
    int copies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = dir / ("uncached" + std::to_string(++copies));
        const std::string to = std::string(folder) + "/copy" + std::to_string(copies);
        const std::string file = from + "/f.bin";
        ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            for (const auto& run : c.runs) {
                const std::string bytes = pattern(run.at, run.length);
                ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), run.at), static_cast<ssize_t>(bytes.size()));
            }
            ASSERT_EQ(::fsync(fd), 0);
            ::close(fd);
        }
        test::letFilesAge();
        ASSERT_TRUE(test::PhaseReads::dropCachedPages(from));
        {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const bool uncached = fs_calls::holdsNoCachedPages(fd);
            ::close(fd);
            if (!uncached) GTEST_SKIP() << "this system does not tell a file's cached pages";
        }
        const off_t secondRun = c.runs.size() > 1 ? c.runs[1].at : 0;
        auto seek = [&](int fd, int64_t offset, int whence) -> int64_t {
            if (c.claimedSecondRun && whence == SEEK_DATA && offset > 0 && offset <= c.claimedSecondRun)
                return c.claimedSecondRun;
            if (c.claimedSecondRun && whence == SEEK_HOLE && offset == c.claimedSecondRun)
                return ::lseek(fd, secondRun, SEEK_HOLE);
            return ::lseek(fd, offset, whence);
        };
        TreeCopySession::CopyOptions options = verifyingOptions();
        // The source's re-check would read it through the page cache.
        options.verifySourceAfterCopy = false;
        TreeCopySnapshot baseline;
        ASSERT_NO_THROW(baseline = TreeCopySession(TreeCopyProfile::appBundle, seek).copy(from, to, options));
        {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_EQ(fs_calls::holdsNoCachedPages(fd), c.leftUncached);
            ::close(fd);
        }
        EXPECT_EQ(baselineDigest(baseline, "f.bin"), sha256OfFile(file));
        EXPECT_EQ(test::readFile(to + "/f.bin"), test::readFile(file));
    }
}

// What changes in a file between the scan and the copy's reading of it, or
// while it is read: a change the recorded status shows (time, size) ends the
// copy; bytes rewritten with the size and time kept before the reading are
// what is copied and recorded; bytes rewritten during the reading end the
// copy; a moved change time alone over the same bytes does not.
TEST_F(TreeCopySessionTest, AFileChangedBeforeOrWhileTheCopyReadsItIsCaughtOrCopiedAsItIsNow) {
    enum class Change { rewriteKeepingTime, touch, append, rewriteWhileRead, modeWhileRead };
    struct Case {
        const char* name;
        Change change;
        bool fails;
    } cases[] = {
        {"bytes rewritten, time kept, before the reading", Change::rewriteKeepingTime, false},
        {"modification time moved", Change::touch, true},
        {"grown", Change::append, true},
        {"bytes rewritten, time kept, while read", Change::rewriteWhileRead, true},
        {"change time moved while read, same bytes", Change::modeWhileRead, false},
    };
    int copies = 0;
    for (TreeCopyProfile profile : {TreeCopyProfile::strictData, TreeCopyProfile::appBundle}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (profile == TreeCopyProfile::appBundle ? " (bundle)" : " (data)"));
            const std::string from = dir / ("changing" + std::to_string(++copies));
            const std::string to = dir / ("changed-copy" + std::to_string(copies));
            const std::string file = from + "/b.bin";
            ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
            test::writeFile(from + "/a", "first");
            // Two runs of data with a hole between: the copy asks where the
            // second run starts after it has read the first.
            test::writeFile(file, std::string(1 << 20, 'b'));
            ASSERT_EQ(::truncate(file.c_str(), 3 << 20), 0);
            int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "end", 3, (3 << 20) - 3), 3);
            ::close(fd);
            test::letFilesAge();
            TreeCopySession::CopyOptions options = verifyingOptions();
            options.progressHandler = [&](const FileCopyProgress& p) {
                if (p.currentFile != "a") return;
                if (c.change == Change::rewriteKeepingTime) rewriteByteKeepingTime(file, 100);
                if (c.change == Change::touch) ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0);
                if (c.change == Change::append) {
                    int appended = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    ASSERT_GE(appended, 0);
                    ASSERT_EQ(::write(appended, "+", 1), 1);
                    ::close(appended);
                }
            };
            bool secondRun = false;
            auto seek = [&](int descriptor, int64_t offset, int whence) -> int64_t {
                if (whence == SEEK_DATA && offset > 0 && !secondRun) {
                    secondRun = true;
                    if (c.change == Change::rewriteWhileRead) rewriteByteKeepingTime(file, 100);
                    if (c.change == Change::modeWhileRead) EXPECT_EQ(::chmod(file.c_str(), 0644), 0);
                }
                return ::lseek(descriptor, offset, whence);
            };
            if (c.fails) {
                try {
                    TreeCopySession(profile, seek).copy(from, to, options);
                    ADD_FAILURE() << "the changed file was copied";
                } catch (const TreeCopyError& e) {
                    EXPECT_EQ(e.errorCase(), TreeCopyError::Case::sourceChanged) << e.what();
                    EXPECT_EQ(e.path(), "b.bin");
                }
                continue;
            }
            TreeCopySnapshot baseline = TreeCopySession(profile, seek).copy(from, to, options);
            EXPECT_EQ(test::readFile(to + "/b.bin"), test::readFile(file));
            EXPECT_EQ(baselineDigest(baseline, "b.bin"), sha256OfFile(file));
            if (c.change == Change::modeWhileRead) {
                EXPECT_TRUE(secondRun) << "the file's data runs were never asked for";
            }
        }
    }
}

namespace {

// The system's calls, with a step run once the kernel has copied the last
// bytes of a file named `name`, another at the first reading of it after
// that, and those readings failing with EIO when asked.
class AfterKernelCopy final : public test::ForwardingFileSystem {
public:
    AfterKernelCopy(std::string name, std::function<void()> step, std::function<void()> atRead, bool failReads)
        : name_("/" + std::move(name)), step_(std::move(step)), atRead_(std::move(atRead)), failReads_(failReads) {}
    int64_t copyDataRange(int a, int b, int64_t o, int64_t l) override {
        const int64_t n = s.copyDataRange(a, b, o, l);
        struct stat st {};
        if (n > 0 && names(a) && s.fstat(a, &st) == 0 && o + n == st.st_size) {
            copied_ = true;
            if (step_) std::exchange(step_, nullptr)();
        }
        return n;
    }
    ssize_t pread(int fd, void* b, size_t l, off_t o) override {
        if (copied_ && names(fd)) {
            std::lock_guard guard(lock_);
            if (atRead_) std::exchange(atRead_, nullptr)();
        }
        if (failReads_ && copied_ && names(fd)) {
            errno = EIO;
            return -1;
        }
        return s.pread(fd, b, l, o);
    }
    bool copied() const { return copied_; }

private:
    bool names(int fd) const {
        char link[PATH_MAX];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n <= 0) return false;
        const std::string path(link, static_cast<size_t>(n));
        return path.size() > name_.size() && path.compare(path.size() - name_.size(), name_.size(), name_) == 0;
    }
    const std::string name_;
    std::function<void()> step_;
    std::mutex lock_;
    std::function<void()> atRead_;
    const bool failReads_;
    std::atomic<bool> copied_{false};
};

}  // namespace

// A large file the kernel copies within one file system is hashed after its
// copy, from the page cache: what changes between the copy and that reading
// is caught as the copy's own reading would catch it, and a failed reading is
// reported as a failed reading.
TEST_F(TreeCopySessionTest, ALargeFileChangedAfterTheKernelCopiedItIsCaught) {
    enum class Change { rewriteKeepingTime, modeOnly, readFails, cancelled };
    struct Case {
        const char* name;
        Change change;
    } cases[] = {
        {"bytes rewritten, time kept", Change::rewriteKeepingTime},
        {"change time moved, same bytes", Change::modeOnly},
        {"the hashing read fails", Change::readFails},
        {"the job cancelled while the file is hashed", Change::cancelled},
    };
    int copies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = dir / ("kernel" + std::to_string(++copies));
        const std::string to = dir / ("kernel-copy" + std::to_string(copies));
        const std::string file = from + "/big.bin";
        ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
        test::writeFile(from + "/a", "first");
        test::writeFile(file, std::string(3 << 20, 'k'));
        if (!test::PhaseReads::kernelCopiesBetween(from, dir.path())) GTEST_SKIP() << "no kernel copy on this volume";
        test::letFilesAge();
        const auto cancellation = TaskCancellation::make();
        TaskBinding<std::shared_ptr<TaskCancellation>> bound(&TaskContext::cancellation, cancellation);
        AfterKernelCopy calls(
            "big.bin",
            [&] {
                if (c.change == Change::rewriteKeepingTime) rewriteByteKeepingTime(file, 100);
                if (c.change == Change::modeOnly)
                    EXPECT_EQ(::chmod(file.c_str(), lstatOf(file).st_mode & 07777), 0);
            },
            [&] {
                if (c.change == Change::cancelled) cancellation->cancel();
            },
            c.change == Change::readFails);
        files::ScopedFileSystem installed(calls);
        // Neither re-check: the copy's own proof must catch the change.
        TreeCopySession::CopyOptions options = verifyingOptions();
        options.verifyDestinationAfterCopy = false;
        options.verifySourceAfterCopy = false;
        try {
            TreeCopySnapshot baseline = TreeCopySession(TreeCopyProfile::strictData).copy(from, to, options);
            EXPECT_EQ(c.change, Change::modeOnly) << "the changed or unread file was copied";
            EXPECT_EQ(test::readFile(to + "/big.bin"), test::readFile(file));
            EXPECT_EQ(baselineDigest(baseline, "big.bin"), sha256OfFile(file));
        } catch (const TreeCopyError& e) {
            EXPECT_EQ(c.change, Change::rewriteKeepingTime) << e.what();
            EXPECT_EQ(e.errorCase(), TreeCopyError::Case::sourceChanged) << e.what();
            EXPECT_EQ(e.path(), "big.bin");
        } catch (const CancellationError&) {
            EXPECT_EQ(c.change, Change::cancelled);
        } catch (const Error& e) {
            EXPECT_EQ(c.change, Change::readFails) << e.what();
            EXPECT_EQ(e.code(), EIO) << e.what();
            EXPECT_NE(std::string(e.what()).find("big.bin"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(calls.copied()) << "the kernel never copied the file";
    }
}

// The finished files handed to the read-back are all read, side by side, by
// the time it drains, and each digest is remembered for the file's status
// then; a file rewritten after it was handed over is never remembered with
// the digest of its earlier bytes.
TEST_F(TreeCopySessionTest, TheReadBackReadsEveryFileHandedOverBeforeItDrains) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    std::vector<std::string> contents;
    std::vector<UniqueFd> files;
    for (int i = 0; i < 7; ++i) {
        contents.push_back(std::string((2 << 20) + i, static_cast<char>('a' + i)));
        test::writeFile(source + "/f" + std::to_string(i), contents.back());
        files.emplace_back(::open((source + "/f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(files.back().fd, 0);
    }
    if (!content_digest_memo::remembersOn(files.front().fd)) GTEST_SKIP() << "nothing is remembered on this volume";
    content_digest_memo::Scope memory;
    const std::string rewritten = source + "/f6";
    EarlyReadBack readBack;
    for (const auto& file : files) readBack.add(EarlyReadBack::openForReading(file.fd));
    int fd = ::open(rewritten.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "#", 1, 7), 1);
    ::close(fd);
    readBack.drain();
    for (int i = 0; i < 6; ++i) {
        const auto recalled = content_digest_memo::recall(content_digest_memo::FileStamp::of(lstatOf(source + "/f" + std::to_string(i))));
        ASSERT_TRUE(recalled) << "f" << i << " was not read back";
        EXPECT_EQ(*recalled, Sha256::digest(contents[static_cast<size_t>(i)])) << "f" << i;
    }
    const auto now = content_digest_memo::recall(content_digest_memo::FileStamp::of(lstatOf(rewritten)));
    if (now) {
        EXPECT_NE(*now, Sha256::digest(contents[6])) << "the rewritten file kept the digest of its earlier bytes";
        EXPECT_EQ(*now, Sha256::digest(test::readFile(rewritten)));
    }
}

// A file someone still has open for writing gets no lease: it is not read
// back, and no digest is remembered for it, however old its change time; the
// re-check after the copy reads it.
TEST_F(TreeCopySessionTest, AFileRefusedALeaseIsLeftToTheReCheck) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    const std::string path = source + "/open.bin";
    const std::string content(2 << 20, 'o');
    test::writeFile(path, content);
    test::letFilesAge();
    UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.fd, 0);
    if (!content_digest_memo::remembersOn(writer.fd)) GTEST_SKIP() << "nothing is remembered on this volume";
    content_digest_memo::Scope memory;
    {
        EarlyReadBack readBack;
        readBack.add(EarlyReadBack::openForReading(writer.fd));
        readBack.drain();
    }
    EXPECT_EQ(content_digest_memo::keptLeases(), 0u) << "a lease was taken on a file open for writing";
    EXPECT_FALSE(content_digest_memo::recall(content_digest_memo::FileStamp::of(lstatOf(path))))
        << "a file open for writing was remembered";
}

// A caller that records the baseline before the copy still gets it whole
// before the first node is made; one that lets the copy hash the files gets
// it, digests included, once the copy has read them and before the copy is
// forced to storage and re-checked.
TEST_F(TreeCopySessionTest, TheBaselineIsHandedOverWholeBeforeOrAfterTheCopyReadsTheTree) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    test::writeFile(source + "/file", std::string(3 << 20, 'f'));
    int copies = 0;
    for (bool whileCopying : {false, true}) {
        SCOPED_TRACE(whileCopying ? "hashed while copying" : "hashed by the scan");
        const std::string to = destination + std::to_string(++copies);
        TreeCopySession::CopyOptions options = verifyingOptions();
        options.hashSourceWhileCopying = whileCopying;
        bool handed = false;
        options.preparedHandler = [&](const TreeCopySnapshot& baseline) {
            handed = true;
            EXPECT_EQ(baselineDigest(baseline, "file"), sha256OfFile(source + "/file"));
            struct stat st {};
            if (whileCopying) {
                EXPECT_EQ(test::readFile(to + "/file").size(), size_t{3} << 20) << "the copy is not made yet";
            } else {
                EXPECT_NE(::lstat(to.c_str(), &st), 0) << "the copy began before the baseline was recorded";
            }
        };
        TreeCopySession(TreeCopyProfile::appBundle).copy(source, to, options);
        EXPECT_TRUE(handed);
    }
}

// The copy and its source are re-checked side by side once the copy has read
// everything: a change to either is caught by its own re-check, and when both
// changed the copy's change is the one reported, as when one ran after the other.
TEST_F(TreeCopySessionTest, TheCopyAndItsSourceReCheckedSideBySideReportTheCopyFirst) {
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    for (const char* name : {"a", "b"}) test::writeFile(source + "/" + name, std::string(5000, name[0]));
    const struct {
        const char* changed;
        bool inSource, inCopy;
        const char* reported;
    } cases[] = {
        {"source only", true, false, "a"},
        {"copy only", false, true, "b"},
        {"both", true, true, "b"},
    };
    int copies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed);
        const std::string to = destination + std::to_string(++copies);
        TreeCopySession::CopyOptions options = verifyingOptions();
        options.hashSourceWhileCopying = true;
        options.preparedHandler = [&](const TreeCopySnapshot&) {
            if (c.inSource) test::writeFile(source + "/a", std::string(5001, 'A'));
            if (c.inCopy) test::writeFile(to + "/b", std::string(5001, 'B'));
        };
        try {
            TreeCopySession(TreeCopyProfile::appBundle).copy(source, to, options);
            ADD_FAILURE() << "a change after the copy read the tree went unseen";
        } catch (const TreeCopyError& e) {
            EXPECT_EQ(e.errorCase(), TreeCopyError::Case::verificationFailed) << e.what();
            EXPECT_EQ(e.path(), c.reported) << e.what();
        }
        test::writeFile(source + "/a", std::string(5000, 'a'));
    }
}
