/*
 * Copies the fixture bundle under many conditions and compares source and copy node by node, or
 * checks which error stops the copy. Refusals known beforehand, such as overlapping places, too
 * deep folders or unsupported nodes, must leave no target behind, while a source that changes
 * during the copy is reported as applicationChanged and leaves a partial copy. The progress
 * callback doubles as a hook for changing the source midway, and the clone function and the
 * resource-fork store are passed in, so their behaviour can be chosen per test.
 */
#include "core/fs/TreeCopyError.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/signing/SignatureCompatibilityCopy.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/portable/FolderDepth.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "tests/core/signing/SignatureTreeFixture.hpp"
#include "tests/support/FolderChain.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using SigningError = CodeSigningQueries::SigningError;
using Copy = SignatureCompatibilityCopy;

namespace {

// If nothing is thrown, the test is marked as failed and a placeholder case is returned so that
// the caller's comparison still compiles and runs. Exceptions of other types pass through to the
// test framework.
template <typename Body>
SigningError::Case signingCase(Body&& body) {
    try {
        body();
    } catch (const SigningError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no signing error was thrown";
    return SigningError::Case::codesignFailed;
}

// Returns the whole error rather than its case, because some tests also check the path it names.
template <typename Body>
TreeCopyError treeCopyError(Body&& body) {
    try {
        body();
    } catch (const TreeCopyError& e) {
        return e;
    }
    ADD_FAILURE() << "no tree copy error was thrown";
    return TreeCopyError::verificationFailed("<none>");
}

// A clone that copies the data, as a file system with shared extents would
// give it: the metadata is left to the copy.
int copyingClone(int source, int directory, const std::string& name, uint32_t) {
    // O_EXCL makes an existing entry a failure instead of overwriting it.
    int target = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (target < 0) return -1;
    char buffer[65536];
    off_t offset = 0;
    // pread works from its own offset and leaves the position of the source descriptor where it
    // was.
    for (ssize_t n; (n = ::pread(source, buffer, sizeof buffer, offset)) > 0; offset += n) ::write(target, buffer, n);
    ::close(target);
    return 0;
}

}  // namespace

TEST(SignatureCompatibilityCopy, CopiesABundleExactlyWithHolesAndWithoutExcludedAttributes) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    std::vector<std::pair<std::string, int64_t>> progress;
    // The first flag says that the target root already exists and is to be filled; the second
    // allows cloning before a plain copy. Both are off here, so the data is copied by reading and
    // writing.
    Copy::copy(app, dir / "Copy.app", false, false,
               [&](const std::string& path, int64_t bytes) { progress.emplace_back(path, bytes); });

    expectSameTree(app, dir / "Copy.app");
    std::optional<std::string> folderAcl;
    ASSERT_EQ(acl::read(dir / "Copy.app/Contents/Resources", folderAcl), 0);
    ASSERT_TRUE(folderAcl.has_value());
    EXPECT_NE(folderAcl->find("default:"), std::string::npos) << "a folder keeps its default ACL";
    EXPECT_EQ(attribute(dir / "Copy.app", "com.apple.quarantine"), "<none>") << "quarantine is never copied";
    // The source carries a quarantine attribute and the copy does not, so equal fingerprints also
    // show that this attribute is left out of them.
    EXPECT_EQ(SignatureSnapshot::fingerprint(app), SignatureSnapshot::fingerprint(dir / "Copy.app"));

    struct stat sparse {};
    ASSERT_EQ(::stat((dir / "Copy.app/Contents/Resources/sparse.bin").c_str(), &sparse), 0);
    EXPECT_EQ(sparse.st_size, 8 << 20);
    // st_blocks counts units of 512 bytes. The file is 8 MiB long but holds only 8 KiB of data, so
    // a bound of 1 MiB leaves room for the file system's allocation and still catches filled
    // holes.
    EXPECT_LT(sparse.st_blocks * 512, 1 << 20) << "the holes of a sparse file stay holes";

    const std::string executable = app + "/Contents/MacOS/App";
    // Searching from the end finds the last report for this file. Reports are running totals:
    // 300,000 filler bytes plus the 10 of "executable" give 300,010.
    auto last = std::find_if(progress.rbegin(), progress.rend(), [&](auto& p) { return p.first == executable; });
    ASSERT_NE(last, progress.rend()) << "data progress names the source node";
    EXPECT_EQ(last->second, 300010) << "the last chunk is reported too";
}

TEST(SignatureCompatibilityCopy, CopiesASingleFileAndAnyClone) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    const std::string file = app + "/Contents/MacOS/App";
    Copy::copy(file, dir / "single", false, true);  // this volume cannot clone: a plain copy follows
    expectSameTree(file, dir / "single");
    const std::string link = app + "/Contents/Frameworks/Kit.framework/Kit";
    Copy::copy(link, dir / "link", false, true);
    expectSameTree(link, dir / "link");

    // Where the volume cannot share data, the system clone says so and leaves nothing behind.
    int source = ::open(file.c_str(), O_RDONLY), folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Either outcome is accepted, because it depends on the file system that holds the temporary
    // folder.
    if (Copy::systemCloneFile(source, folder, "clone", 0) != 0) {
        EXPECT_TRUE(errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL) << errno;
        EXPECT_FALSE(SignatureSnapshot::entryExists(dir / "clone"));
    } else {
        EXPECT_EQ(readFile(dir / "clone"), readFile(file));
    }
    ::close(source), ::close(folder);

    // The clone creates files with mode 0600 and no attributes, so the trees match only if the
    // copy applies mode, times, attributes and ACLs after cloning.
    Copy::copy(app, dir / "Cloned.app", false, true, {}, copyingClone);
    expectSameTree(app, dir / "Cloned.app");

    // EXDEV means that cloning is not possible here, which is no error for the copy: it falls back
    // to copying the data.
    auto refused = [](int, int, const std::string&, uint32_t) {
        errno = EXDEV;
        return -1;
    };
    Copy::copy(app, dir / "Refused.app", false, true, {}, refused);
    expectSameTree(app, dir / "Refused.app");

    // EIO is a real failure, so there is no fallback and the caller receives the same POSIX error.
    auto broken = [](int, int, const std::string&, uint32_t) {
        errno = EIO;
        return -1;
    };
    try {
        Copy::copy(app, dir / "Broken.app", false, true, {}, broken);
        ADD_FAILURE() << "a failing clone must stop the copy";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(EIO)) << e.what();
    }

    // A failed clone that left something at the name means someone else is writing there.
    auto leaving = [](int, int directory, const std::string& name, uint32_t) {
        ::close(::openat(directory, name.c_str(), O_WRONLY | O_CREAT, 0600));
        errno = ENOTSUP;
        return -1;
    };
    // ENOTSUP by itself only says that cloning is unavailable; what turns this into
    // applicationChanged is the file left at the target name.
    EXPECT_EQ(signingCase([&] { Copy::copy(file, dir / "left", false, true, {}, leaving); }),
              SigningError::Case::applicationChanged);
}

TEST(SignatureCompatibilityCopy, CopiesIntoAnExistingEmptyRootKeepingItsExcludedAttributes) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    ::mkdir((dir / "Target").c_str(), 0700);
    setAttribute(dir / "Target", "com.apple.quarantine", "target's own");
    setAttribute(dir / "Target", "org.example.stale", "not on the source");
    ::chmod(app.c_str(), 0751);

    // The root starts with mode 0700 and has to take on the source's 0751, although the copy did
    // not create it.
    Copy::copy(app, dir / "Target", true, false);
    expectSameTree(app, dir / "Target");
    // The tree comparison ignores quarantine, so it is checked by itself: the target's own value
    // stays and the source's value does not replace it. An ordinary attribute missing from the
    // source is removed.
    EXPECT_EQ(attribute(dir / "Target", "com.apple.quarantine"), "target's own");
    EXPECT_EQ(attribute(dir / "Target", "org.example.stale"), "<none>");

    ::mkdir((dir / "Full").c_str(), 0700);
    writeFile(dir / "Full/x", "x");
    // An existing root must be empty; otherwise old and copied entries would mix.
    EXPECT_EQ(signingCase([&] { Copy::copy(app, dir / "Full", true, false); }), SigningError::Case::snapshotInvalid);
    ::mkdir((dir / "Target2").c_str(), 0700);
    EXPECT_EQ(signingCase([&] { Copy::copy(app + "/Contents/Info.plist", dir / "Target2", true, false); }),
              SigningError::Case::snapshotInvalid)
        << "an existing root needs a folder source";
}

TEST(SignatureCompatibilityCopy, RefusesOverlappingPlacesBeforeWriting) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    ::symlink(app.c_str(), (dir / "alias").c_str());
    // In order: a target inside the source, the source itself, a target that contains the source,
    // and a target inside the source reached through a link. The last one shows that comparing the
    // path texts is not enough.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {app, app + "/Contents/Inner.app"},
        {app, app},
        {app + "/Contents", app},
        {app + "/Contents", dir / "alias/Contents/MacOS/Copy"},
    };
    for (const auto& [from, to] : cases) {
        auto e = treeCopyError([&] { Copy::copy(from, to, false, false); });
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::unsafeLayout) << from << " -> " << to;
    }
    EXPECT_FALSE(SignatureSnapshot::entryExists(app + "/Contents/Inner.app"));
    EXPECT_FALSE(SignatureSnapshot::entryExists(app + "/Contents/MacOS/Copy"));
}

// A tree holding a chain of folders as deep as a walk enters is copied whole;
// one folder more, or a chain deep enough to run the copying thread's stack
// out, is refused as a layout the copy cannot follow, naming the folder past
// the last, before anything is written.
TEST(SignatureCompatibilityCopy, RefusesAFolderChainDeeperThanItWalksBeforeWriting) {
    constexpr size_t deepest = folder_depth::deepestFolderLevel;
    // The copy holds every folder of the chain open, on both sides.
    if (fs_calls::openFileLimit() < 3 * deepest) GTEST_SKIP() << "too few open files allowed for the chain";
    // The count includes the root itself, so the chain below it has one folder fewer.
    for (const size_t folders : {8 * deepest, deepest + 1, deepest}) {
        SCOPED_TRACE(folders);
        TempDir dir;
        const std::string root = dir / "tree";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // A fatal assertion inside a helper only returns from the helper; this wrapper makes the
        // test stop as well.
        ASSERT_NO_FATAL_FAILURE(test::addFolderChain(root, folders - 1));
        std::string bottom;
        for (size_t level = 1; level < folders; ++level) bottom += "d/";
        const std::string copy = dir / "copy";
        if (folders <= deepest) {
            Copy::copy(root, copy, false, false);
            EXPECT_TRUE(SignatureSnapshot::entryExists(copy + "/" + bottom + "f"));
        } else {
            auto e = treeCopyError([&] { Copy::copy(root, copy, false, false); });
            EXPECT_EQ(e.errorCase(), TreeCopyError::Case::unsafeLayout);
            std::string past = "d";
            // The reported path is relative to the root and leaves the root out. With a limit of
            // 3, the root is folder 1 and "d/d/d" is folder 4, the first one past the limit.
            for (size_t level = 1; level < deepest; ++level) past += "/d";
            EXPECT_EQ(e.path(), past);
            EXPECT_FALSE(SignatureSnapshot::entryExists(copy)) << "refused before anything is written";
        }
        shell("rm -rf '" + root + "' '" + copy + "'");
    }
}

TEST(SignatureCompatibilityCopy, StopsWhenTheSourceChangesMidway) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    const std::string executable = app + "/Contents/MacOS/App";
    bool touched = false;
    // Runs inside the copy, at the first progress report for the executable, and appends one byte
    // to the file being copied. The flag keeps later reports from changing it again.
    auto grow = [&](const std::string& path, int64_t) {
        if (touched || path != executable) return;
        touched = true;
        int fd = ::open(executable.c_str(), O_WRONLY | O_APPEND);
        ::write(fd, "!", 1);
        ::close(fd);
    };
    EXPECT_EQ(signingCase([&] { Copy::copy(app, dir / "Copy.app", false, false, grow); }),
              SigningError::Case::applicationChanged);
    // Without this check, an error raised before the callback ran could pass for the one expected.
    EXPECT_TRUE(touched);
    EXPECT_TRUE(SignatureSnapshot::entryExists(dir / "Copy.app/Contents/MacOS/App")) << "the partial copy stays";

    // A name swapped for another object is caught as well.
    bool swapped = false;
    // The rename puts a different inode under the name Info.plist while another file is being
    // copied, so the change is not in the node whose progress is reported.
    auto swap = [&](const std::string& path, int64_t) {
        if (swapped || path != executable) return;
        swapped = true;
        writeFile(dir / "other", "other");
        ::rename((dir / "other").c_str(), (app + "/Contents/Info.plist").c_str());
    };
    EXPECT_EQ(signingCase([&] { Copy::copy(app, dir / "Second.app", false, false, swap); }),
              SigningError::Case::applicationChanged);
}

TEST(SignatureCompatibilityCopy, StreamsLargeResourceForksInMebibyteChunks) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    const std::string file = app + "/Contents/Resources/Résumé.txt";
    InodeForkAccess forks;
    std::vector<char> fork(5 << 20);
    for (size_t i = 0; i < fork.size(); ++i) fork[i] = static_cast<char>(i * 7 + i / 4096);
    forks.put(file, fork);
    // An empty fork still gets the marker attribute from the store, which is how it differs from
    // having no fork.
    forks.put(app + "/Contents/Info.plist", {});

    std::vector<int64_t> reports;
    Copy::copy(
        app, dir / "Copy.app", false, false,
        [&](const std::string& path, int64_t bytes) {
            if (path == file) reports.push_back(bytes);
        },
        Copy::systemCloneFile, forks);

    EXPECT_TRUE(forks.at(dir / "Copy.app/Contents/Resources/Résumé.txt") == fork) << "the fork is copied whole";
    EXPECT_TRUE(SignatureSnapshot::entryExists(dir / "Copy.app/Contents/Info.plist"));
    EXPECT_EQ(attribute(dir / "Copy.app/Contents/Info.plist", "com.apple.ResourceFork"), "R")
        << "an empty fork is copied as an empty fork";
    const int64_t data = 12;  // "unicode name"
    // Fork bytes are added to the data bytes already counted, so the first of the five fork
    // reports is 12 + 1,048,576 = 1,048,588. Reports for the data come earlier, which is why only
    // the last five are compared.
    std::vector<int64_t> forkReports(reports.end() - 5, reports.end());
    EXPECT_EQ(forkReports, (std::vector<int64_t>{data + (1 << 20), data + (2 << 20), data + (3 << 20),
                                                  data + (4 << 20), data + (5 << 20)}));
    // Both calls need the in-memory store, since the files themselves hold only a one-byte marker
    // in place of the fork.
    EXPECT_EQ(SignatureSnapshot::fingerprint(app, forks), SignatureSnapshot::fingerprint(dir / "Copy.app", forks));
}

TEST(SignatureCompatibilityCopy, RefusesWhatItCannotKeep) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    ::mkfifo((app + "/Contents/pipe").c_str(), 0644);
    auto e = treeCopyError([&] { Copy::copy(app, dir / "Copy.app", false, false); });
    EXPECT_EQ(e.errorCase(), TreeCopyError::Case::unsupportedNode);
    EXPECT_FALSE(SignatureSnapshot::entryExists(dir / "Copy.app")) << "the scan fails before anything is written";
    ::unlink((app + "/Contents/pipe").c_str());

    // Both names show as "café": the first uses the single character U+00E9, the second "e"
    // followed by the combining accent U+0301. Linux stores them as two files, but they are equal
    // once normalized.
    writeFile(app + "/Contents/Resources/caf\xc3\xa9", "composed");
    writeFile(app + "/Contents/Resources/cafe\xcc\x81", "decomposed");
    e = treeCopyError([&] { Copy::copy(app, dir / "Copy.app", false, false); });
    EXPECT_EQ(e.errorCase(), TreeCopyError::Case::unsafeLayout) << "one of two names that normalize alike would be lost";
    EXPECT_FALSE(SignatureSnapshot::entryExists(dir / "Copy.app"));
    ::unlink((app + "/Contents/Resources/cafe\xcc\x81").c_str());

    ::symlink("caf\xe9", (app + "/Contents/latin1").c_str());
    // The pipe and the second name are gone by now, so the link is the only obstacle left. Its
    // text ends in a lone 0xE9, which starts a UTF-8 sequence that is never completed.
    try {
        Copy::copy(app, dir / "Latin.app", false, false);
        ADD_FAILURE() << "a link text that is not UTF-8 cannot be copied";
    } catch (const Error& error) {
        EXPECT_TRUE(error.isPosix(EILSEQ)) << error.what();
        // The error names the node relative to the source root, not by its full path.
        EXPECT_EQ(error.userInfo().at(user_info_key::filePath), "Contents/latin1");
    }
}

TEST(SignatureCompatibilityCopy, StopsAtCancellation) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    TaskContext context = TaskContext::capture();
    context.cancellation = TaskCancellation::make();
    TaskContextScope scope(context);
    // The scope was given the context before this call, but both refer to the same token, so the
    // cancellation is seen by the copy, which finds it through the task context.
    context.cancellation->cancel();
    EXPECT_THROW(Copy::copy(app, dir / "Copy.app", false, false), CancellationError);
}
