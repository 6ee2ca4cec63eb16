#include "core/jobs/MigrationExecution.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tests/core/treecopy/TreeFixtures.hpp"
#include "tests/support/FileAge.hpp"
#include "tests/support/PowerCut.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Case = TreeCopyError::Case;
using Role = TreeCopySession::OwnershipRole;

namespace {

constexpr auto kStrict = TreeCopyProfile::strictData;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void remove(const std::string& root, const TreeCopySnapshot& recorded, const std::optional<std::string>& id,
            bool resume = false, const std::function<void()>& willRemove = {}) {
    TreeCopySession::removeVerifiedCopy(root, recorded, Role::source, resume, std::nullopt, id, true, kStrict, {}, willRemove);
}

// Runs a removal in a child process that dies (SIGKILL) at the given pass of
// the point right after a file was renamed for deletion.
void removeUntilKilled(const std::string& root, const TreeCopySnapshot& recorded, const std::string& id, int pass) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("MOORWICK_FAULT", ("treecopy.removal.renamed@" + std::to_string(pass)).c_str(), 1);
        try {
            remove(root, recorded, id);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the removal must die at its fault point";
}

// Rewrites one byte at `offset` through the writer `w` (closing it) and puts
// the recorded times back: only the content and the change time tell.
bool rewriteKeepingTimes(int w, off_t offset, const struct stat& recorded) {
    const bool ok = ::pwrite(w, "m", 1, offset) == 1;
    const timespec times[2] = {recorded.st_atim, recorded.st_mtim};
    const bool timesBack = ::futimens(w, times) == 0;
    ::close(w);
    return ok && timesBack;
}

// Paths under `root` that carry the temporary name of a removal.
int temporaryNames(const std::string& root) {
    return shell("find " + shq(root) + " -name '.moorwick-deleting-*' | grep -q .") == 0 ? 1 : 0;
}

}  // namespace

TEST(TreeCopyRemoval, RemovesAVerifiedTreeWithEveryKindOfObject) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    buildRichTree(root);
    TreeCopySnapshot recorded = scanStrict(root);
    writeFile(root + "/a/.DS_Store", "finder came by");  // Finder files go with the tree
    remove(root, recorded, uuid_text::random());
    EXPECT_FALSE(exists(root));
}

TEST(TreeCopyRemoval, AChangedFileKeepsTheWholeTree) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    buildRichTree(root);
    TreeCopySnapshot recorded = scanStrict(root);
    writeFile(root + "/many/f9", "changed after the recording");
    auto error = treeCopyError([&] { remove(root, recorded, std::nullopt); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::verificationFailed);
    EXPECT_TRUE(exists(root + "/a/x") && exists(root + "/many/f0") && exists(root + "/pipe"));
}

TEST(TreeCopyRemoval, AFileAddedAfterTheScanStopsTheRemovalOfItsFolder) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root + "/a") + " " + shq(root + "/z"));
    writeFile(root + "/a/1", "1");
    writeFile(root + "/z/1", "1");
    run("chmod 0555 " + shq(root + "/z"));
    TreeCopySnapshot recorded = scanStrict(root);
    auto error = treeCopyError([&] {
        remove(root, recorded, std::nullopt, false, [&] {
            run("chmod 0755 " + shq(root + "/z"));
            writeFile(root + "/z/new", "added while removing");
            run("chmod 0555 " + shq(root + "/z"));
        });
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::verificationFailed);
    EXPECT_EQ(error->path(), "z");
    EXPECT_FALSE(exists(root + "/a")) << "folders before it are already gone";
    EXPECT_TRUE(exists(root + "/z/1") && exists(root + "/z/new"));
    struct stat st {};
    ASSERT_EQ(::stat((root + "/z").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u) << "the folder's mode is put back";
}

TEST(TreeCopyRemoval, AKilledRemovalResumesWithItsIdentifierAndCompletes) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    buildRichTree(root);
    TreeCopySnapshot recorded = scanStrict(root);
    const std::string id = uuid_text::random();
    removeUntilKilled(root, recorded, id, 5);
    ASSERT_TRUE(exists(root));
    EXPECT_EQ(temporaryNames(root), 1) << "the killed removal left a file under its temporary name";

    auto noID = treeCopyError([&] { TreeCopySession::removeVerifiedCopy(root, recorded, Role::source, true, std::nullopt, std::nullopt, true, kStrict); });
    ASSERT_TRUE(noID);
    EXPECT_EQ(noID->errorCase(), Case::verificationFailed);
    auto destinationRole = treeCopyError([&] { TreeCopySession::removeVerifiedCopy(root, recorded, Role::destination, true, std::nullopt, id, true, kStrict); });
    ASSERT_TRUE(destinationRole);

    remove(root, recorded, id, true);
    EXPECT_FALSE(exists(root));
}

TEST(TreeCopyRemoval, AResumedRemovalKeepsEverythingWhenAFileWasAdded) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    buildRichTree(root);
    TreeCopySnapshot recorded = scanStrict(root);
    const std::string id = uuid_text::random();
    removeUntilKilled(root, recorded, id, 3);
    writeFile(root + "/many/added", "a new file");
    auto error = treeCopyError([&] { remove(root, recorded, id, true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::verificationFailed);
    EXPECT_EQ(error->path(), "many/added");
    EXPECT_TRUE(exists(root + "/many/added") && exists(root + "/many/f39") && exists(root + "/pipe"));
    EXPECT_EQ(temporaryNames(root), 0) << "the file under the temporary name is kept under its own name";
    EXPECT_EQ(readFile(root + "/a/x"), "hard linked content");
}

TEST(TreeCopyRemoval, AResumedRemovalThatStopsPutsBackNamesAndModesAnEarlierAttemptLeft) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root + "/ro"));
    writeFile(root + "/ro/f1", "one");
    writeFile(root + "/ro/f2", "two");
    run("chmod 0555 " + shq(root + "/ro"));
    TreeCopySnapshot recorded = scanStrict(root);
    const std::string id = uuid_text::random();
    removeUntilKilled(root, recorded, id, 1);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/ro").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0755u) << "the killed attempt had opened the folder";
    ASSERT_FALSE(exists(root + "/ro/f1"));

    writeFile(root + "/added", "the tree changed meanwhile");
    auto error = treeCopyError([&] { remove(root, recorded, id, true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->path(), "added");
    ASSERT_EQ(::stat((root + "/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u) << "the folder's recorded mode is back";
    EXPECT_EQ(readFile(root + "/ro/f1"), "one") << "the file is back under its own name";
    EXPECT_EQ(temporaryNames(root), 0);

    ::unlink((root + "/added").c_str());
    remove(root, recorded, id, true);
    EXPECT_FALSE(exists(root));
}

TEST(TreeCopyRemoval, ResumingAFinishedRemovalSucceedsOnlyWhereItsFolderIsThere) {
    TreeTempDir dir;
    std::string root = dir / "holder/tree";
    run("mkdir -p " + shq(root + "/sub"));
    writeFile(root + "/sub/f", "data");
    TreeCopySnapshot recorded = scanStrict(root);
    const std::string id = uuid_text::random();
    remove(root, recorded, id);
    ASSERT_FALSE(exists(root));
    remove(root, recorded, id, true);  // resumed after it had finished: nothing left is success

    run("rmdir " + shq(dir / "holder"));
    EXPECT_THROW(remove(root, recorded, id, true), Error) << "a missing folder (a volume gone) proves nothing";
}

TEST(TreeCopyRemoval, ASingleFileRootIsFoundAtItsRetainedLocation) {
    TreeTempDir dir;
    std::string file = dir / "file";
    writeFile(file, "single");
    TreeCopySnapshot recorded = scanStrict(file);
    const std::string id = uuid_text::random();
    removeUntilKilled(file, recorded, id, 1);
    const std::string retained = dir / (".moorwick-deleting-" + id);
    ASSERT_TRUE(exists(retained));
    EXPECT_EQ(TreeCopySession::retainedRemovalPath(file, id), std::optional<std::string>(retained));

    writeFile(file, "another file under the old name");
    auto both = treeCopyError([&] { remove(file, recorded, id, true); });
    ASSERT_TRUE(both);
    EXPECT_EQ(both->errorCase(), Case::sourceChanged);
    EXPECT_TRUE(exists(retained) && exists(file));

    auto notUUID = treeCopyError([&] { TreeCopySession::retainedRemovalPath(file, "../" + id); });
    ASSERT_TRUE(notUUID) << "an identifier that is not a UUID never names a path";
    EXPECT_EQ(notUUID->errorCase(), Case::verificationFailed);

    ::unlink(file.c_str());
    remove(file, recorded, id, true);
    EXPECT_FALSE(exists(retained));
    EXPECT_EQ(TreeCopySession::retainedRemovalPath(file, id), std::nullopt);
}

TEST(TreeCopyRemoval, AFileLeftUnderTheTemporaryNameGoesFirstWhenResumed) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root));
    // Both names sort before the temporary name's leading dot.
    writeFile(root + "/!first", "1");
    writeFile(root + "/-second", "2");
    TreeCopySnapshot recorded = scanStrict(root);
    const std::string id = uuid_text::random();
    removeUntilKilled(root, recorded, id, 1);
    ASSERT_TRUE(exists(root + "/-second"));
    ASSERT_TRUE(exists(root + "/.moorwick-deleting-" + id));
    remove(root, recorded, id, true);
    EXPECT_FALSE(exists(root));
}

// A file is captured through the descriptor its folder's walk opened, and
// its temporary name is asked only right before the unlink: an object put at
// that name after the rename, with the recorded content, is never removed
// in its place. It gets the recorded name back, the moved-away original is
// untouched, and the removal stops.
TEST(TreeCopyRemoval, AnObjectSwappedInUnderTheTemporaryNameIsKept) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root));
    writeFile(root + "/a", "recorded");
    TreeCopySnapshot recorded = scanStrict(root);
    const std::string id = uuid_text::random();
    const std::string temporary = root + "/.moorwick-deleting-" + id;
    const std::string original = dir / "original";
    auto exit = exitAfterPauseAt(
        "treecopy.removal.renamed",
        [&] {
            try {
                remove(root, recorded, id);
            } catch (const TreeCopyError& e) {
                ::_exit(e.errorCase() == Case::sourceChanged ? 3 : 1);
            } catch (...) {
                ::_exit(1);
            }
        },
        [&] {
            ASSERT_EQ(::rename(temporary.c_str(), original.c_str()), 0);
            writeFile(temporary, "recorded");
        });
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 3) << "the swapped-in object must stop the removal as a change";
    EXPECT_EQ(readFile(root + "/a"), "recorded");
    EXPECT_FALSE(exists(temporary));
    EXPECT_EQ(readFile(original), "recorded");
}

// A large file whose digest the job remembers is not read again for its
// removal, yet whoever opens it for writing at any step between its rename
// and its unlink keeps it, with what was written, even when the writer puts
// its size and modification time back.
TEST(TreeCopyRemoval, ALargeFileOpenedForWritingWhileItIsRemovedIsKept) {
    for (int step = 1;; ++step) {
        SCOPED_TRACE("checkpoint " + std::to_string(step) + " under the temporary name");
        TreeTempDir dir;
        const std::string root = dir / "tree";
        run("mkdir -p " + shq(root));
        const std::string large = root + "/large.bin";
        writeFile(large, std::string(1 << 20, 'l'));
        writeFile(root + "/small", "small");  // removed after the large file
        struct stat recordedStatus {};
        ASSERT_EQ(::lstat(large.c_str(), &recordedStatus), 0);
        letFilesAge();
        content_digest_memo::Scope scope;
        const TreeCopySnapshot recorded = scanStrict(root);
        const std::string id = uuid_text::random();
        const std::string temporary = root + "/.moorwick-deleting-" + id;

        // At the chosen checkpoint while the large file is under the
        // temporary name, a writer opens it and rewrites one byte. A writer
        // refused at once by a lease waits for the file in a thread of its own.
        int passed = 0;
        bool written = false;
        std::future<bool> waitingWriter;
        auto rewrite = [recordedStatus](int w) { return rewriteKeepingTimes(w, 512, recordedStatus); };
        auto writerAtStep = MigrationExecution::bindExternalCancellationCheck([&] {
            struct stat st {};
            if (written || ::lstat(temporary.c_str(), &st) != 0 || st.st_ino != recordedStatus.st_ino ||
                ++passed != step)
                return false;
            written = true;
            // Held by inode, so the writer reaches the file under whichever name it has then.
            int held = ::open(temporary.c_str(), O_PATH | O_CLOEXEC);
            EXPECT_GE(held, 0);
            const std::string reopened = "/proc/self/fd/" + std::to_string(held);
            int w = ::open(reopened.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) {
                EXPECT_TRUE(rewrite(w));
                ::close(held);
                return false;
            }
            EXPECT_EQ(errno, EWOULDBLOCK);
            waitingWriter = std::async(std::launch::async, [=] {
                int waited = ::open(reopened.c_str(), O_WRONLY | O_CLOEXEC);
                const bool ok = waited >= 0 && rewrite(waited);
                ::close(held);
                return ok;
            });
            return false;
        });

        const int64_t recalled = content_digest_memo::recalledBytes();
        auto error = treeCopyError([&] { remove(root, recorded, id); });
        if (!written) {
            // Past the last step: removed, the large file read for neither
            // the removal's scan nor its own removal.
            ASSERT_GT(step, 2) << "the large file never reached the checkpoints while renamed";
            EXPECT_FALSE(error) << error->path();
            EXPECT_FALSE(exists(root));
            EXPECT_GE(content_digest_memo::recalledBytes() - recalled, int64_t{2} << 20);
            break;
        }
        if (waitingWriter.valid()) {
            ASSERT_TRUE(eventuallyReady(waitingWriter));
            EXPECT_TRUE(waitingWriter.get());
        }
        ASSERT_TRUE(error) << "the rewritten file was removed";
        EXPECT_FALSE(exists(temporary));
        const std::string kept = readFile(large);
        ASSERT_EQ(kept.size(), size_t{1} << 20);
        EXPECT_EQ(kept[512], 'm') << "the writer's byte is lost";
        EXPECT_TRUE(exists(root + "/small"));
    }
}

// A file whose digest the memory keeps goes on the memory's own lease, taken
// before the check that read it: a writer breaking it while the file is
// under the temporary name keeps the file; the memory giving its leases
// back meanwhile (for room, an unmount) is no writer, and the file goes once
// it is proven again, which a write made after the give-back fails. A file
// whose status moved since the memory's reading (a mode set again) has no
// digest that answers: it goes on the removal's own lease, on its walk's open
// file, and is read under it without the memory; a writer breaking that
// lease keeps the file.
TEST(TreeCopyRemoval, AFileGoesOnTheMemorysLeaseOnlyWhileNoWriterCameBetween) {
    struct Case {
        const char* name;
        bool memoryGivesBack;
        bool writerRewrites;
        // Its lease given back before the removal, the digest kept by status:
        // the file goes on the removal's own lease, taken on its walk's open file.
        bool keptByStatus = false;
        // Its mode set again once the removal's own check has read it.
        bool statusMoved = false;
    };
    const Case cases[] = {
        {"a writer rewrites it", false, true},
        {"the memory gives its leases back", true, false},
        {"the memory gives its leases back and a writer rewrites it", true, true},
        {"kept by status, a writer rewrites it", false, true, true},
        {"its status moved since the check", false, false, false, true},
        {"its status moved since the check, a writer rewrites it", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeTempDir dir;
        const std::string root = dir / "tree";
        run("mkdir -p " + shq(root));
        const std::string file = root + "/small";
        writeFile(file, std::string(100, 's'));
        struct stat recordedStatus {};
        ASSERT_EQ(::lstat(file.c_str(), &recordedStatus), 0);
        letFilesAge();
        content_digest_memo::Scope scope;
        const TreeCopySnapshot recorded = scanStrict(root);
        if (c.keptByStatus) {
            content_digest_memo::forgetFileSystem(static_cast<uint64_t>(recordedStatus.st_dev));
            ASSERT_EQ(content_digest_memo::keptLeases(), size_t{0});
            ASSERT_TRUE(content_digest_memo::keepsDigestFor(static_cast<uint64_t>(recordedStatus.st_dev),
                                                            static_cast<uint64_t>(recordedStatus.st_ino)));
        }
        const std::string id = uuid_text::random();
        const std::string temporary = root + "/.moorwick-deleting-" + id;

        // At the first checkpoint under the temporary name. A writer refused
        // at once by the lease waits for the file in a thread of its own.
        bool done = false;
        std::future<bool> waitingWriter;
        auto rewrite = [recordedStatus](int w) { return rewriteKeepingTimes(w, 50, recordedStatus); };
        auto atTheCheckpoint = MigrationExecution::bindExternalCancellationCheck([&] {
            struct stat st {};
            if (done || ::lstat(temporary.c_str(), &st) != 0 || st.st_ino != recordedStatus.st_ino) return false;
            done = true;
            if (c.memoryGivesBack) content_digest_memo::forgetDevice(static_cast<uint64_t>(st.st_dev));
            if (!c.writerRewrites) return false;
            int w = ::open(temporary.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) {
                EXPECT_TRUE(rewrite(w));
                return false;
            }
            EXPECT_EQ(errno, EWOULDBLOCK);
            const int held = ::open(temporary.c_str(), O_PATH | O_CLOEXEC);
            waitingWriter = std::async(std::launch::async, [=] {
                int waited = ::open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_WRONLY | O_CLOEXEC);
                const bool ok = waited >= 0 && rewrite(waited);
                ::close(held);
                return ok;
            });
            return false;
        });

        auto moveStatus = [&] {
            if (c.statusMoved) EXPECT_EQ(::chmod(file.c_str(), recordedStatus.st_mode & 07777), 0);
        };
        auto error = treeCopyError([&] { remove(root, recorded, id, false, moveStatus); });
        ASSERT_TRUE(done) << "the file never reached a checkpoint while renamed";
        if (waitingWriter.valid()) {
            ASSERT_TRUE(eventuallyReady(waitingWriter));
            EXPECT_TRUE(waitingWriter.get());
        }
        if (!c.writerRewrites) {
            EXPECT_FALSE(error) << error->path();
            EXPECT_FALSE(exists(root));
            continue;
        }
        ASSERT_TRUE(error) << "the rewritten file was removed";
        EXPECT_FALSE(exists(temporary));
        const std::string kept = readFile(file);
        ASSERT_EQ(kept.size(), size_t{100});
        EXPECT_EQ(kept[50], 'm') << "the writer's byte is lost";
    }
}

// A file removed while the memory keeps a lease with its digest gives its
// blocks back as it goes, not when the memory's scope ends: the lease's
// descriptor would otherwise keep the unlinked file alive.
TEST(TreeCopyRemoval, RemovedFilesGiveTheirSpaceBackBeforeTheMemorysScopeEnds) {
    TreeTempDir dir;
    const std::string root = dir / "tree";
    run("mkdir -p " + shq(root));
    constexpr int kFiles = 4;
    constexpr int64_t kSize = 8 << 20;
    for (int i = 0; i < kFiles; ++i) writeFile(root + "/f" + std::to_string(i), std::string(kSize, 'a' + i));
    writeFile(root + "/small", "small");
    run("sync " + shq(root));
    letFilesAge();
    auto freeBytes = [&] { return static_cast<int64_t>(std::filesystem::space(dir.path()).available); };
    content_digest_memo::Scope scope;
    const TreeCopySnapshot recorded = scanStrict(root);
    ASSERT_GE(content_digest_memo::keptLeases(), size_t{kFiles}) << "the scan left no lease with the memory";
    const int64_t before = freeBytes();
    remove(root, recorded, uuid_text::random());
    ASSERT_FALSE(exists(root));
    EXPECT_EQ(content_digest_memo::keptLeases(), size_t{0});
    // Other writers on the same file system may take some of it meanwhile.
    EXPECT_GE(freeBytes() - before, kFiles * kSize * 3 / 4);
}

namespace {

// Folders of many files beside each other, one of them read-only and one
// below a folder of its own, beside a file of the root; every file's content
// by its path.
std::map<std::string, std::string> buildFoldersOfManyFiles(const std::string& root) {
    std::map<std::string, std::string> files;
    run("mkdir -p " + shq(root + "/nested/inner"));
    auto fill = [&](const std::string& folder, int count) {
        run("mkdir -p " + shq(root + "/" + folder));
        for (int i = 0; i < count; ++i) {
            const std::string path = folder + "/f" + std::to_string(i);
            files[path] = folder + " file " + std::to_string(i) + std::string(static_cast<size_t>(i) * 31, 'x');
            writeFile(root + "/" + path, files[path]);
        }
    };
    for (int d = 0; d < 6; ++d) fill("d" + std::to_string(d), 40);
    fill("nested/inner", 20);
    files["top"] = "top";
    writeFile(root + "/top", "top");
    run("chmod 0555 " + shq(root + "/d3"));
    return files;
}

}  // namespace

// The folders that hold only files are emptied beside each other; a file
// rewritten after the comparison that precedes the removal is still caught
// at its own removal, in whichever folder it lies: it stays with its new
// content, nothing left differs from its record, and every folder left gets
// its mode back.
TEST(TreeCopyRemoval, FoldersOfFilesEmptiedBesideEachOtherKeepAFileChangedOnTheWay) {
    const char* const changedFiles[] = {"d3/f20", "nested/inner/f5", "d5/f39", nullptr};
    for (const char* changed : changedFiles) {
        SCOPED_TRACE(changed ? changed : "nothing changed");
        TreeTempDir dir;
        const std::string root = dir / "tree";
        const auto files = buildFoldersOfManyFiles(root);
        const TreeCopySnapshot recorded = scanStrict(root);
        const std::string rewritten = "rewritten after the comparison";
        auto error = treeCopyError([&] {
            remove(root, recorded, std::nullopt, false, [&] {
                if (!changed) return;
                const std::string folder = root + "/" + std::string(changed).substr(0, std::string(changed).rfind('/'));
                run("chmod u+w " + shq(folder));
                writeFile(root + "/" + changed, rewritten);
                if (std::string(changed).rfind("d3/", 0) == 0) run("chmod 0555 " + shq(folder));
            });
        });
        if (!changed) {
            EXPECT_FALSE(error) << error->path();
            EXPECT_FALSE(exists(root));
            continue;
        }
        ASSERT_TRUE(error) << "the rewritten file was removed";
        EXPECT_EQ(error->errorCase(), Case::verificationFailed);
        EXPECT_EQ(error->path(), changed);
        EXPECT_EQ(readFile(root + "/" + changed), rewritten);
        EXPECT_EQ(temporaryNames(root), 0) << "every file is back under its own name";
        for (const auto& [path, content] : files)
            if (path != changed && exists(root + "/" + path)) EXPECT_EQ(readFile(root + "/" + path), content) << path;
        // The read-only folder is there with its mode whenever its turn had
        // not ended (always when the change is in it).
        struct stat st {};
        const bool changedInReadOnly = std::string(changed).rfind("d3/", 0) == 0;
        if (changedInReadOnly || ::stat((root + "/d3").c_str(), &st) == 0) {
            ASSERT_EQ(::stat((root + "/d3").c_str(), &st), 0) << "a folder went before its changed file";
            EXPECT_EQ(st.st_mode & 07777, 0555u) << "the read-only folder's mode is put back";
        }
    }
}

// A file put in place of a recorded one under its name after the removal's
// check (another inode, the same content) is opened on the record's or the
// walk's word and leased before its status shows it is not the recorded
// file: the removal stops there and the new file stays, under its name,
// whether a folder's job or the walk itself reaches it.
TEST(TreeCopyRemoval, AFileReplacedUnderItsNameAfterTheCheckIsKept) {
    const char* const replacedFiles[] = {"d2/f7", "top"};
    for (const char* replaced : replacedFiles) {
        SCOPED_TRACE(replaced);
        TreeTempDir dir;
        const std::string root = dir / "tree";
        const auto files = buildFoldersOfManyFiles(root);
        const std::string file = root + "/" + replaced;
        letFilesAge();
        content_digest_memo::Scope scope;
        const TreeCopySnapshot recorded = scanStrict(root);
        auto error = treeCopyError([&] {
            remove(root, recorded, std::nullopt, false, [&] {
                writeFile(dir / "replacement", files.at(replaced));
                ASSERT_EQ(::rename((dir / "replacement").c_str(), file.c_str()), 0);
            });
        });
        ASSERT_TRUE(error) << "the replaced file was removed";
        EXPECT_EQ(error->errorCase(), Case::sourceChanged);
        EXPECT_EQ(readFile(file), files.at(replaced));
        EXPECT_EQ(temporaryNames(root), 0) << "every file is back under its own name";
    }
}

// Killed while several folders are being emptied, the removal leaves at most
// one file under the temporary name per folder, and resumed with its
// identifier it ends with the whole tree gone.
TEST(TreeCopyRemoval, AKilledRemovalOfFoldersEmptiedBesideEachOtherResumes) {
    for (int pass : {2, 60, 200}) {
        SCOPED_TRACE("killed at rename " + std::to_string(pass));
        TreeTempDir dir;
        const std::string root = dir / "tree";
        buildFoldersOfManyFiles(root);
        const TreeCopySnapshot recorded = scanStrict(root);
        const std::string id = uuid_text::random();
        removeUntilKilled(root, recorded, id, pass);
        ASSERT_TRUE(exists(root));
        EXPECT_EQ(shell("find " + shq(root) + " -name '.moorwick-deleting-*' -printf '%h\\n' | sort | uniq -d | grep -q ."), 1)
            << "a folder holds two files under the temporary name";
        remove(root, recorded, id, true);
        EXPECT_FALSE(exists(root));
    }
}
