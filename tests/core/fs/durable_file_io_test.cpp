/*
 * Checks that a record file is replaced whole or not at all, and that whole trees are forced to
 * disk. A write fills a temporary file in the target's folder, syncs it, renames it over the
 * target and syncs the folder, announcing a named step at each point; the tests use those names to
 * kill the process, swap the folder or start a second write. Tree syncs are observed through a
 * replaceable file system layer that counts calls or injects errors. Step observers and
 * replacement layers stay in force beyond a single call, so scope guards take them out again.
 */
#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/files/FaultingFileSystem.hpp"
#include "platform/files/FileSystemSync.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/ForwardingFileSystem.hpp"
#include "tests/support/ShippedLanguages.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace moorwick;
using Op = DurableFileIOError::Operation;

namespace {

std::vector<std::string> temporaryFiles(const std::string& dir) {
    return test::listedNamesStartingWith(dir, DurableFileIO::temporaryPrefix);
}

// Opening a link with O_NOFOLLOW | O_DIRECTORY gives ELOOP on a Mac and ENOTDIR on Linux.
constexpr int kLinkRefused = -1;

// Requires the failure to carry both the step and the errno, so an error reported from the wrong
// step fails too. The value kLinkRefused is negative and thus no real errno; it stands for either
// ELOOP or ENOTDIR. Exceptions of other types pass through and fail the test.
template <typename F>
void expectFailure(Op op, int code, F&& body) {
    try {
        body();
        ADD_FAILURE() << "expected failure of step " << DurableFileIOError::label(op);
    } catch (const DurableFileIOError& e) {
        EXPECT_EQ(e.operation(), op) << e.what();
        if (code == kLinkRefused) EXPECT_TRUE(e.code() == ELOOP || e.code() == ENOTDIR) << e.what();
        else EXPECT_EQ(e.code(), code) << e.what();
        EXPECT_EQ(e.domain(), error_domain::posix);
    }
}

// Observers capture locals of a test by reference, so one left in place would be called with
// dangling references by a later write. The destructor also runs when an ASSERT leaves the test
// early.
struct StepObserverReset {
    ~StepObserverReset() { DurableFileIO::setStepObserver(nullptr); }
};

}  // namespace

TEST(DurableFileIO, WriteReplacesContentWithOwnerOnlyFile) {
    test::TempDir dir;
    const auto target = dir / "record.plist";
    test::writeFile(target, "old", 0644);
    DurableFileIO::write("new content", target);
    EXPECT_EQ(test::readFile(target), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The old file had 0644, so 0600 shows that the mode belongs to the new file and is not copied
    // from the one it replaces.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Empty content is a valid record: it replaces the old text with an empty file and is not
    // treated as nothing to do.
    DurableFileIO::write("", target);
    EXPECT_EQ(test::readFile(target), "");
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

// A write killed at any step leaves the old or the new content and at most one temporary file.
TEST(DurableFileIO, WriteKilledAtEachStepLosesNothing) {
    // The steps are in the order a write passes them. The target changes in the single rename
    // between before-rename and renamed, which is why no step may show a mixture.
    const char* steps[] = {"durable-write.created", "durable-write.written", "durable-write.synced",
                           "durable-write.before-rename", "durable-write.renamed", "durable-write.folder-synced"};
    for (const char* stepName : steps) {
        // A fresh folder for each step keeps a temporary file left by one crash out of the next
        // count.
        test::TempDir dir;
        const auto target = dir / "journal.plist";
        test::writeFile(target, "old complete record");
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("MOORWICK_FAULT", stepName, 1);
            try {
                DurableFileIO::write("new complete record", target);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Exit code 0 would mean that the step name was never reached, and 3 that the write threw;
        // both fail here, so a renamed step cannot pass unnoticed.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "no crash at " << stepName;
        std::string content = test::readFile(target);
        EXPECT_TRUE(content == "old complete record" || content == "new complete record")
            << "torn record after a crash at " << stepName << ": " << content;
        // A killed process cannot clean up after itself, so one leftover is allowed; a later write
        // in the same folder removes it.
        EXPECT_LE(temporaryFiles(dir.path()).size(), 1u) << stepName;
    }
}

TEST(DurableFileIO, RefusesNonRegularTargetsAndLinkedParents) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    expectFailure(Op::replaceNonRegularRecord, EINVAL, [&] { DurableFileIO::write("x", dir / "folder"); });
    // The link's target does not exist, so following it would give ENOENT. EINVAL shows that the
    // link itself was examined.
    ASSERT_EQ(::symlink("elsewhere", (dir / "link").c_str()), 0);
    expectFailure(Op::replaceNonRegularRecord, EINVAL, [&] { DurableFileIO::write("x", dir / "link"); });
    EXPECT_TRUE(temporaryFiles(dir.path()).empty()) << "a refused write must remove its temporary file";

    ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "parentlink").c_str()), 0);
    // A linked parent is refused when the folder is opened, before any temporary file is made,
    // even though the link leads to a real folder.
    expectFailure(Op::openObject, kLinkRefused, [&] { DurableFileIO::write("x", dir / "parentlink/r.plist"); });
    // A missing parent is an error as well; the write does not create folders.
    expectFailure(Op::openObject, ENOENT, [&] { DurableFileIO::write("x", dir / "missing/r.plist"); });
}

TEST(DurableFileIO, SwappedParentIsRefusedAndTemporaryRemoved) {
    test::TempDir dir;
    const auto parent = dir / "records";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    StepObserverReset reset;
    // After this swap the path names a new, empty folder, while the temporary file sits in the one
    // moved away. Had the write gone on, it could have reported success for a record that is not
    // found under its path.
    DurableFileIO::setStepObserver([&](const std::string& step) {
        if (step == "durable-write.synced") {
            ::rename(parent.c_str(), (dir / "moved").c_str());
            ::mkdir(parent.c_str(), 0755);
        }
    });
    expectFailure(Op::verifyObjectUnchanged, ESTALE, [&] { DurableFileIO::write("x", parent + "/r.plist"); });
    // The temporary file travelled with the moved folder, so the clean-up has to reach it there
    // and not through the old path. The new folder is checked too, as nothing may be left in
    // either.
    EXPECT_TRUE(temporaryFiles(dir / "moved").empty());
    EXPECT_TRUE(temporaryFiles(parent).empty());
}

TEST(DurableFileIO, FailureDescriptionNamesStepPathAndSystemText) {
    DurableFileIOError e(Op::saveRecord, "/x/y", ENOENT);
    // The label and the template are the Chinese source text. The last part is taken from strerror
    // at run time, so the test does not depend on the system's wording.
    EXPECT_EQ(e.description(), std::string("保存操作记录失败：/x/y\n系统错误：") + std::strerror(ENOENT));
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.userInfo().at(user_info_key::filePath), "/x/y");
}

// A failed step reaches the interface whole: its name is translated with the
// template around it in every language the program ships, never left in Chinese.
TEST(DurableFileIO, FailureDescriptionIsTranslatedWholeInEveryLanguage) {
    test::TempDir dir;
    test::ShippedLanguages languages(dir / "prefs.plist");
    size_t checked = 0;
    for (const auto& option : AppLanguageCatalog::selectableLanguages()) {
        // Chinese text is correct in these languages, so they are left out. With start position 0,
        // rfind matches only a prefix: "zh-Hans" gives 0 and is skipped, "en" gives npos and is
        // tested.
        if (option.code.rfind("zh", 0) == 0) continue;
        languages.setLanguage(option.code);
        // Walks the operations by number, which needs them to be contiguous from 0 with
        // protectRecord as the last. An operation added after it would not be tested until this
        // bound is moved.
        for (int step = 0; step <= static_cast<int>(Op::protectRecord); ++step) {
            const DurableFileIOError error(static_cast<Op>(step), "/x/y", ENOENT);
            const std::string text = localizedDescription(error);
            // Looks for the step's own name, while the next check looks for the word for "failed"
            // from the template, so a text translated only in part is caught either way.
            EXPECT_EQ(text.find(DurableFileIOError::label(error.operation())), std::string::npos)
                << option.code << ": " << text;
            EXPECT_EQ(text.find("失败"), std::string::npos) << option.code << ": " << text;
            EXPECT_NE(text.find("/x/y"), std::string::npos) << option.code << ": " << text;
            // Counts the texts examined, because an empty language list would otherwise pass
            // without testing anything.
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u) << "no language table was found beside the program";
}

TEST(DurableFileIO, SyncDirectoryThroughAlias) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    // The flag decides how a link as the last path component is treated: true lets the alias lead
    // to the real folder, false refuses it.
    EXPECT_NO_THROW(DurableFileIO::syncDirectory(dir / "alias", true));
    expectFailure(Op::openObject, kLinkRefused, [&] { DurableFileIO::syncDirectory(dir / "alias", false); });
}

TEST(DurableFileIO, SyncTreeSkipsLinksAndExclusionsAtRootOnly) {
    test::TempDir dir;
    const auto root = dir / "tree";
    // The tree holds entries that must not be opened or followed: reading a pipe with no writer
    // can block, and the link to / would lead the walk out over the whole system.
    ASSERT_EQ(test::shell("mkdir -p '" + root + "/a/skip' '" + root + "/skip' && echo x > '" + root +
                          "/a/f' && mkfifo '" + root + "/a/pipe' && ln -s / '" + root + "/rootlink'"),
              0);
    EXPECT_NO_THROW(DurableFileIO::syncTree(root, {"skip"}, false, TreeSyncBarrier::everyFile));
    EXPECT_NO_THROW(DurableFileIO::syncTree(root, {"skip"}, false, TreeSyncBarrier::fileSystem));
    EXPECT_NO_THROW(DurableFileIO::syncTree(root + "/a/f", {}, false, TreeSyncBarrier::directoriesOnly))
        << "a regular file as root is forced as a single node";
    // A link inside the tree is passed over, but the same link given as the root is an error. Only
    // ELOOP is accepted here, not the pair allowed for linked folders.
    expectFailure(Op::openObject, ELOOP, [&] { DurableFileIO::syncTree(root + "/rootlink"); });
}

// A tree on a volume whose sync reaches every file is forced by one sync of
// that volume, not file by file; forcing every file asks for no such sync.
// One sync of the volume, and nothing forced one by one: the root folder and
// its entry in its folder (on the same volume) go with that sync. Forcing
// every file forces the root's folder too.
TEST(DurableFileIO, SyncTreeForcesWithOneVolumeSyncWhereThatCoversEveryFile) {
    struct CountingSyncs final : test::ForwardingFileSystem {
        int syncs = 0;
        std::vector<std::string> forced;
        int syncFileSystem(int fd) override {
            ++syncs;
            return s.syncFileSystem(fd);
        }
        int fsync(int fd) override {
            std::error_code ignored;
            // Turns the descriptor into a path through /proc, since fsync receives only a number.
            // Where that link cannot be read, an empty string is recorded, and the call still
            // counts as forced.
            forced.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string());
            return s.fsync(fd);
        }
    } counting;
    // Installed for the rest of the test; the counters therefore also see calls made outside
    // syncTree and are cleared before each case.
    files::ScopedFileSystem scoped(counting);
    test::TempDir dir;
    const auto root = dir / "tree";
    ASSERT_EQ(test::shell("mkdir -p '" + root + "/a/b' && echo x > '" + root + "/a/f' && echo y > '" + root +
                          "/a/b/g'"),
              0);
    ASSERT_TRUE(fs_sync::syncCoversEveryFile(root)) << "the temporary folder is on a file system in user space";
    // Each barrier is paired with the number of volume syncs it must cause.
    const std::pair<TreeSyncBarrier, int> cases[] = {
        {TreeSyncBarrier::fileSystemWhereItCovers, 1},
        {TreeSyncBarrier::everyFile, 0},
    };
    for (const auto& [barrier, syncs] : cases) {
        counting.syncs = 0;
        counting.forced.clear();
        EXPECT_NO_THROW(DurableFileIO::syncTree(root, {}, false, barrier));
        EXPECT_EQ(counting.syncs, syncs) << static_cast<int>(barrier);
        // The recorded paths have their links resolved, so the temporary folder's path must be
        // made canonical before the two can be compared.
        const bool parentForced =
            std::find(counting.forced.begin(), counting.forced.end(), std::filesystem::canonical(dir.path()).string()) !=
            counting.forced.end();
        if (syncs == 1) EXPECT_TRUE(counting.forced.empty()) << "forced one by one besides the volume's sync: " << counting.forced.front();
        else EXPECT_TRUE(parentForced) << "the root's folder was not forced";
    }
}

TEST(DurableFileIO, SyncTreeRefusesSocketsAndStopsWhenCancelled) {
    test::TempDir dir;
    const auto root = dir / "tree";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    {
        // The token is cancelled before the call, so the walk must notice it without any other
        // event. The inner braces end the binding; otherwise the later syncTree would throw
        // CancellationError and never get to the socket.
        auto cancellation = TaskCancellation::make();
        cancellation->cancel();
        TaskBinding<std::shared_ptr<TaskCancellation>> bound(&TaskContext::cancellation, cancellation);
        EXPECT_THROW(DurableFileIO::syncTree(root), CancellationError);
    }
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socketPath = root + "/s";
    // The path must leave room for the closing null byte that strcpy writes. With an array of 108
    // bytes, a path of 107 characters fits and one of 108 is skipped.
    if (socketPath.size() >= sizeof addr.sun_path) GTEST_SKIP() << "temporary path too long for a socket";
    std::strcpy(addr.sun_path, socketPath.c_str());
    // Binding creates the socket's entry in the tree, which is what the walk must come across.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Unlike the pipe in the earlier tree, which is passed over, a socket makes the whole sync
    // fail.
    expectFailure(Op::unsupportedFileType, ENOTSUP, [&] { DurableFileIO::syncTree(root); });
    ::close(s);
}

TEST(DurableFileIO, TheNextWriteRemovesDeadWritersTemporariesButNeverALiveOne) {
    test::TempDir dir;
    // Both names share the writer's prefix, but only this one goes on in the form of a UUID; the
    // other ends in a plain word. The clean-up has to tell them apart by that form, not by the
    // prefix.
    const std::string dead = dir / (std::string(DurableFileIO::temporaryPrefix) + "0F3B8F0E-5E4B-4C56-9A50-5D7B8E1C2A10");
    const std::string foreign = dir / (std::string(DurableFileIO::temporaryPrefix) + "notes");
    test::writeFile(dead, "half a record", 0600);
    test::writeFile(foreign, "not a temporary file of ours", 0600);

    // While the first write is between its data and its rename, a second write
    // in the same folder runs its clean-up: the first one's file must survive.
    StepObserverReset reset;
    bool nested = false;
    DurableFileIO::setStepObserver([&](const std::string& step) {
        // The inner write announces the same step to this observer. The flag is set before that
        // write starts, or each write would start another without end.
        if (step != "durable-write.written" || nested) return;
        nested = true;
        DurableFileIO::write("second", dir / "b.plist");
    });
    DurableFileIO::write("first", dir / "a.plist");
    ASSERT_TRUE(nested);
    EXPECT_EQ(test::readFile(dir / "a.plist"), "first") << "the live writer's temporary file was removed";
    EXPECT_EQ(test::readFile(dir / "b.plist"), "second");
    struct stat st {};
    EXPECT_NE(::lstat(dead.c_str(), &st), 0) << "a dead writer's temporary file stays";
    EXPECT_EQ(::lstat(foreign.c_str(), &st), 0) << "only names the writer makes are removed";
    EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{".moorwick-write-notes"});
}

TEST(DurableFileIO, ATemporaryFileThatCannotBeCheckedIsRemovedWithTheFailure) {
    test::TempDir dir;
    const std::string record = dir / "r.plist";
    // Written before the faulty layer is installed, so there is a complete old record to compare
    // with after the failure.
    DurableFileIO::write("old", record);
    files::FaultingFileSystem faulting(dir.path());
    files::ScopedFileSystem installed(faulting);
    // The first status of an open file in a write is the check that the new
    // temporary file is still the one its name holds.
    faulting.arm({files::FaultingFileSystem::Fault::error, EIO, 1, "fstat"});
    expectFailure(Op::createTemporaryRecord, EIO, [&] { DurableFileIO::write("new", record); });
    EXPECT_TRUE(faulting.injected());
    // Clears the fault, so that looking at the folder and the record afterwards cannot run into
    // it.
    faulting.arm({});
    EXPECT_TRUE(temporaryFiles(dir.path()).empty()) << "the failed write left its temporary file behind";
    EXPECT_EQ(test::readFile(record), "old");
}

TEST(DurableFileIO, SyncTreeOpensInspectsAndForcesThroughTheFileSystemLayer) {
    test::TempDir dir;
    const auto root = dir / "tree";
    ASSERT_EQ(test::shell("mkdir -p '" + root + "/a' && echo x > '" + root + "/a/f'"), 0);
    // Pairs each system call with the step that must be blamed when it fails, so an error is
    // checked for its place as well as its errno.
    const std::pair<const char*, Op> cases[] = {
        {"fstatat", Op::inspectChild},
        {"openat", Op::openEntry},
        {"fsync", Op::syncContents},
    };
    for (const auto& [call, op] : cases) {
        // A new layer for each case gives it a fresh fault count and a fresh injected state. The
        // guard is declared after it and so uninstalls it before it is destroyed.
        files::FaultingFileSystem faulting(root);
        files::ScopedFileSystem installed(faulting);
        faulting.arm({files::FaultingFileSystem::Fault::error, EIO, 1, call});
        expectFailure(op, EIO, [&] { DurableFileIO::syncTree(root); });
        // A direct system call would bypass the layer and never meet the fault, so this separates
        // a missing call from an error that was swallowed.
        EXPECT_TRUE(faulting.injected()) << call << " never reached the file system layer";
    }
}
