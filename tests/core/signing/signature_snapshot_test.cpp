/*
 * Runs SignatureSnapshot against real files: listing, fingerprinting, removing, copying,
 * exchanging, trashing and checking links. Most tests build a bundle with makeBundle, change it or
 * run one operation on it, and then judge the outcome through another operation such as items,
 * entryExists or fingerprint. Refusals are expected as SigningError, while a mount in the way
 * comes as TreeCopyError and a missing path in an exchange as a plain Error. The kill test runs
 * its operations in a forked child, so the parent can inspect and finish what the child left on
 * disk.
 */
#include "core/fs/TreeCopyError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/core/signing/SignatureTreeFixture.hpp"
#include "tests/support/FileAge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using SigningError = CodeSigningQueries::SigningError;
using Snapshot = SignatureSnapshot;

namespace {

// Returns a copy of the caught error so that callers can check both its case and its payload. If
// nothing is thrown, the test is already marked as failed and the returned error only lets the
// caller carry on. Other exception types are not caught.
template <typename Body>
SigningError signingError(Body&& body) {
    try {
        body();
    } catch (const SigningError& e) {
        return e;
    }
    ADD_FAILURE() << "no signing error was thrown";
    return SigningError::codesignFailed("<none>");
}

// Builds a new bundle in a new folder on every call. Two equal results therefore also show that
// the fingerprint does not depend on where the bundle lies.
std::string fingerprintAfter(const std::function<void(const std::string&)>& change) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    change(app);
    return Snapshot::fingerprint(app);
}

// Sets access and modification time to the same whole second. lutimes acts on a link itself, where
// utimes would change the file it points to.
void setTimes(const std::string& path, time_t seconds) {
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::lutimes(path.c_str(), times);
}

}  // namespace

TEST(SignatureSnapshot, ListsTheRootFirstAndEveryFolderBeforeItsContents) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    auto items = Snapshot::items(app);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front(), app);
    // In plain string order a folder's path comes before the paths below it, because it is their
    // prefix. The sorted list is thus enough to prove that folders precede their contents.
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
    // The count includes the root. The special-file test relies on it too: one added pipe makes
    // 19.
    EXPECT_EQ(items.size(), 18u);
    // A plain file as root lists just itself.
    EXPECT_EQ(Snapshot::items(app + "/Contents/Info.plist"), std::vector<std::string>{app + "/Contents/Info.plist"});
    EXPECT_FALSE(Snapshot::entryExists(dir / "missing"));
    ::symlink("nowhere", (dir / "dangling").c_str());
    // The link's target does not exist, so both this and the next check need the link itself to be
    // examined, not followed.
    EXPECT_TRUE(Snapshot::entryExists(dir / "dangling"));
    EXPECT_TRUE(S_ISLNK(Snapshot::info(dir / "dangling").st.st_mode));
}

TEST(SignatureSnapshot, FingerprintFollowsWhatBearsOnTheSignatureOnly) {
    const std::string base = fingerprintAfter([](const std::string&) {});
    ASSERT_EQ(base.size(), 64u);
    EXPECT_EQ(base, fingerprintAfter([](const std::string&) {})) << "the same bundle gives the same fingerprint";

    struct Case {
        const char* change;
        std::function<void(const std::string&)> apply;
        bool changesFingerprint;
    };
    // Each case changes a fresh bundle and is compared with the same base, so the cases do not
    // build on one another. The flag says whether the fingerprint has to differ.
    const std::vector<Case> cases = {
        {"one byte of a file", [](const std::string& a) {
             // Overwrites a single byte at offset 1000 in place, without truncating or replacing
             // the file.
             int fd = ::open((a + "/Contents/MacOS/App").c_str(), O_WRONLY);
             ::pwrite(fd, "y", 1, 1000);
             ::close(fd);
         }, true},
        {"a permission bit", [](const std::string& a) { ::chmod((a + "/Contents/Info.plist").c_str(), 0640); }, true},
        {"a link text", [](const std::string& a) {
             // ./A leads to the same place as A would, so it is the text of the link that has to
             // count, not its destination.
             const std::string link = a + "/Contents/Frameworks/Kit.framework/Versions/Current";
             ::unlink(link.c_str());
             ::symlink("./A", link.c_str());
         }, true},
        {"a signing attribute", [](const std::string& a) {
             setAttribute(a + "/Contents/MacOS/App", "com.apple.cs.CodeRequirements", "req");
         }, true},
        {"the Finder information", [](const std::string& a) {
             // Finder information is a fixed record of 32 bytes, hence the length of the value.
             setAttribute(a + "/Contents/Info.plist", "com.apple.FinderInfo", std::string(32, '\x02'));
         }, true},
        {"a new empty file", [](const std::string& a) { writeFile(a + "/Contents/new", ""); }, true},
        {"times", [](const std::string& a) {
             // Links get new times as well, since setTimes does not follow them.
             for (const auto& item : Snapshot::items(a)) setTimes(item, 1000000000);
         }, false},
        {"quarantine and other attributes", [](const std::string& a) {
             setAttribute(a + "/Contents/MacOS/App", "com.apple.quarantine", "0083;later");
             setAttribute(a + "/Contents/MacOS/App", "org.example.other", "x");
         }, false},
        {"an attribute removed that does not count", [](const std::string& a) {
             // Together with the case before it this covers both directions: neither adding nor
             // removing such an attribute may matter.
             xattr::remove(a + "/Contents/Resources/Résumé.txt", "org.example.note");
         }, false},
    };
    for (const auto& c : cases) {
        std::string changed = fingerprintAfter(c.apply);
        if (c.changesFingerprint)
            EXPECT_NE(changed, base) << c.change << " must change the fingerprint";
        else
            EXPECT_EQ(changed, base) << c.change << " must not change the fingerprint";
    }
}

// While a move remembers digests, a fingerprint takes those of files
// provably unchanged instead of reading them, and comes out the same; a
// rewrite that keeps the size and the modification time is read and counted.
TEST(SignatureSnapshot, FingerprintTakesRememberedDigestsOfUnchangedFilesOnly) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    const std::string executable = app + "/Contents/MacOS/App";
    // Taken before the memo scope opens, so this is the reference value read entirely from disk.
    const std::string unremembered = Snapshot::fingerprint(app);
    letFilesAge();
    // The memo is in force from here to the end of the test. The first fingerprint inside the
    // scope can fill it, and the second is expected to draw on it.
    content_digest_memo::Scope scope;
    EXPECT_EQ(Snapshot::fingerprint(app), unremembered);
    // The counter is compared as a difference, so bytes recalled during the first fingerprint do
    // not count towards the second.
    const int64_t recalled = content_digest_memo::recalledBytes();
    EXPECT_EQ(Snapshot::fingerprint(app), unremembered);
    EXPECT_GE(content_digest_memo::recalledBytes() - recalled, 300000) << "the second fingerprint read the bundle again";

    // Both times are saved before the write, because writing moves the modification time.
    struct stat before {};
    ASSERT_EQ(::stat(executable.c_str(), &before), 0);
    int fd = ::open(executable.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "y", 1, 1000), 1);
    ::close(fd);
    // Puts the times back to the nanosecond. With size, modification time and inode all as before,
    // the status change time still moves, since utimensat cannot set it and updates it itself.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, executable.c_str(), times, 0), 0);
    EXPECT_NE(Snapshot::fingerprint(app), unremembered) << "a rewrite keeping size and time passed on a remembered digest";
}

TEST(SignatureSnapshot, FingerprintsResourceForksAndSingleNodes) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    InodeForkAccess forks;
    const std::string plist = app + "/Contents/Info.plist";
    const std::string before = Snapshot::fingerprint(app, forks);
    // The fork is 1048577 bytes long, one more than 1 MiB, so a reader that works in blocks of
    // that size or less has to go on past its first block.
    forks.put(plist, std::vector<char>((1 << 20) + 1, 'f'));
    const std::string withFork = Snapshot::fingerprint(app, forks);
    EXPECT_NE(withFork, before);
    // Same length, other bytes: a fingerprint that took in only the fork's size would not change
    // here.
    forks.put(plist, std::vector<char>((1 << 20) + 1, 'g'));
    EXPECT_NE(Snapshot::fingerprint(app, forks), withFork) << "the fork's bytes count";

    // Given a folder, the single-node form must match the fingerprint of the whole tree, with the
    // fork still in place on one of its files.
    EXPECT_EQ(Snapshot::singleNodeFingerprint(app, Snapshot::info(app), forks), Snapshot::fingerprint(app, forks));
    // A single node is hashed under the empty relative path, wherever it lies.
    ::mkdir((dir / "elsewhere").c_str(), 0755);
    writeFile(dir / "a", "same"), writeFile(dir / "elsewhere/b", "same");
    // The two files now differ in name, folder and times but not in content, so equal fingerprints
    // show that none of these three enters the hash.
    setTimes(dir / "a", 5), setTimes(dir / "elsewhere/b", 9);
    EXPECT_EQ(Snapshot::singleNodeFingerprint(dir / "a", Snapshot::info(dir / "a")),
              Snapshot::singleNodeFingerprint(dir / "elsewhere/b", Snapshot::info(dir / "elsewhere/b")));
    EXPECT_EQ(Snapshot::singleNodeFingerprint(dir / "a", Snapshot::info(dir / "a")), Snapshot::fingerprint(dir / "a"));
}

TEST(SignatureSnapshot, SpecialFilesAreRefusedBeforeAnythingIsRemoved) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    ::mkfifo((app + "/Contents/pipe").c_str(), 0644);
    // The pipe gets a different error case from each operation: fingerprint reports a failed
    // backup, while remove and trash report an invalid snapshot.
    auto e = signingError([&] { Snapshot::fingerprint(app); });
    EXPECT_EQ(e.errorCase(), SigningError::Case::backupFailed);
    // The message is compared word for word, so a change to its wording has to be made here too.
    EXPECT_EQ(e.payload(), "应用包含无法备份的特殊文件");
    EXPECT_EQ(signingError([&] { Snapshot::remove(app); }).errorCase(), SigningError::Case::snapshotInvalid);
    // The 18 nodes of the bundle plus the pipe. The pipe has to be found while listing, before the
    // first node is removed.
    EXPECT_EQ(Snapshot::items(app).size(), 19u) << "nothing was removed";
    EXPECT_EQ(signingError([&] { Snapshot::trash(app + "/Contents/pipe"); }).errorCase(),
              SigningError::Case::snapshotInvalid);
}

TEST(SignatureSnapshot, RemovesATreeOnlyWhileEveryNodeIsTheListedOne) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    Snapshot::remove(dir / "missing");  // nothing there: nothing to do
    Snapshot::remove(app);
    EXPECT_FALSE(Snapshot::entryExists(app));

    // Two files are replaced while the last node is listed; at most one of
    // them is still unlisted, so the other no longer matches its record.
    const std::string again = makeBundle(dir.path());
    // Counted in advance so that the callback below can tell which of its calls falls on the last
    // listed node.
    const size_t count = Snapshot::items(again).size();
    const std::vector<std::string> replaced = {again + "/Contents/Info.plist", again + "/Contents/MacOS/App"};
    size_t calls = 0;
    // The cancellation check serves as a hook into the running removal. The binding has to stay
    // alive during remove, and the callback returns false throughout, so the removal is never
    // cancelled.
    auto binding = MigrationExecution::bindExternalCancellationCheck([&] {
        if (++calls == count)
            for (const auto& path : replaced) {
                // The rename puts a different node at the listed path in one step. It also takes
                // the file fresh away, so the next round of the loop creates another one.
                writeFile(dir / "fresh", "fresh");
                ::rename((dir / "fresh").c_str(), path.c_str());
            }
        return false;
    });
    // A change between listing and removal has its own error case, unlike a tree that is refused
    // while it is being listed.
    EXPECT_EQ(signingError([&] { Snapshot::remove(again); }).errorCase(), SigningError::Case::applicationChanged);
    EXPECT_TRUE(Snapshot::entryExists(again + "/Contents")) << "the changed node's folders remain";
    int remaining = 0;
    for (const auto& path : replaced) remaining += Snapshot::entryExists(path) ? 1 : 0;
    // Not two: a file replaced before its own listing is recorded as the new node and may rightly
    // be removed.
    EXPECT_GE(remaining, 1) << "the replaced file is kept";
}

TEST(SignatureSnapshot, CopiesContentsIntoAnEmptyFolder) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    ::mkdir((dir / "Candidate.app").c_str(), 0700);
    // The destination has to exist and be empty. It was created with mode 0700, and the comparison
    // that follows covers the two trees from their roots.
    Snapshot::copyContents(app, dir / "Candidate.app", true);
    expectSameTree(app, dir / "Candidate.app");
    EXPECT_EQ(Snapshot::fingerprint(app), Snapshot::fingerprint(dir / "Candidate.app"));

    // The first copy has filled the folder, so the same call must now be refused instead of
    // merging into it.
    EXPECT_EQ(signingError([&] { Snapshot::copyContents(app, dir / "Candidate.app", true); }).errorCase(),
              SigningError::Case::snapshotInvalid)
        << "a destination that holds anything";
    EXPECT_EQ(signingError([&] { Snapshot::copyContents(app + "/Contents/Info.plist", dir / "Candidate.app", true); })
                  .errorCase(),
              SigningError::Case::snapshotInvalid);
}

TEST(SignatureSnapshot, ExchangeSwapsTwoFoldersAtOnce) {
    TempDir dir;
    ::mkdir((dir / "one").c_str(), 0755), ::mkdir((dir / "two").c_str(), 0700);
    writeFile(dir / "one/marker", "1"), writeFile(dir / "two/marker", "2");
    // Remembers the folder's own inode. Finding it under the other name afterwards proves that the
    // folders themselves changed places and that no contents were copied.
    const ino_t first = Snapshot::info(dir / "one").st.st_ino;
    Snapshot::exchange(dir / "one", dir / "two");
    EXPECT_EQ(readFile(dir / "one/marker"), "2");
    EXPECT_EQ(readFile(dir / "two/marker"), "1");
    EXPECT_EQ(Snapshot::info(dir / "two").st.st_ino, first);
    try {
        // This failure is an ordinary system error carrying ENOENT, not a signing error, so
        // signingError could not catch it.
        Snapshot::exchange(dir / "one", dir / "missing");
        ADD_FAILURE() << "nothing to swap with";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(ENOENT)) << e.what();
    }
    // Across volumes no swap can be atomic.
    const std::string other = "/dev/shm";
    struct stat shm {};
    // Runs only where /dev/shm exists, lies on another device than the temporary folder and can be
    // written to. Elsewhere this part is passed over without a skip message.
    if (::stat(other.c_str(), &shm) == 0 && shm.st_dev != Snapshot::info(dir.path()).st.st_dev &&
        ::access(other.c_str(), W_OK) == 0) {
        // The process id keeps test runs going on at the same time from using the same folder.
        const std::string elsewhere = other + "/moorwick-exchange-" + std::to_string(::getpid());
        ::mkdir(elsewhere.c_str(), 0700);
        EXPECT_EQ(signingError([&] { Snapshot::exchange(dir / "one", elsewhere); }).errorCase(),
                  SigningError::Case::atomicReplacementUnavailable);
        EXPECT_EQ(readFile(dir / "one/marker"), "2") << "nothing was moved";
        ::rmdir(elsewhere.c_str());
    }
}

TEST(SignatureSnapshot, TrashKeepsARecordOfWhereTheItemCameFrom) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    const std::string trash = user_paths::home() + "/.local/share/Trash";
    Snapshot::trash(app);
    EXPECT_FALSE(Snapshot::entryExists(app));
    EXPECT_TRUE(Snapshot::entryExists(trash + "/files/App.app/Contents/Info.plist"));
    const std::string record = readFile(trash + "/info/App.app.trashinfo");
    // Searching backwards from position 0 makes this a prefix test. The record has to begin like
    // this, while the date itself varies and is left unchecked.
    EXPECT_EQ(record.rfind("[Trash Info]\nPath=" + app + "\nDeletionDate=", 0), 0u) << record;

    const std::string second = makeBundle(dir.path());
    writeFile(dir / "with space %.txt", "x");
    Snapshot::trash(second);
    Snapshot::trash(dir / "with space %.txt");
    // The first App.app is still in the Trash, so the newcomer gets the suffix .2 and must not
    // overwrite it.
    EXPECT_TRUE(Snapshot::entryExists(trash + "/files/App.app.2")) << "a second item of the same name";
    // In the record the space becomes %20 and the percent sign %25, while slashes stay as they
    // are. The record's own file name is not encoded.
    EXPECT_NE(readFile(trash + "/info/with space %.txt.trashinfo").find("Path=" + dir.path() + "/with%20space%20%25.txt"),
              std::string::npos);
    shell("rm -rf '" + trash + "'");

    // An item on another volume goes to that volume's own Trash.
    const std::string shm = "/dev/shm/moorwick-trash-" + std::to_string(::getpid());
    ::mkdir(shm.c_str(), 0700);
    writeFile(shm + "/note", "on another volume");
    Snapshot::trash(shm + "/note");
    // A Trash folder at the top of a volume carries the user's id in its name, so users sharing
    // the volume have one each.
    const std::string volumeTrash = "/dev/shm/.Trash-" + std::to_string(::getuid());
    EXPECT_EQ(readFile(volumeTrash + "/files/note"), "on another volume");
    // The recorded path is relative to the top of the volume, so it starts with the folder's name
    // and not with a slash.
    EXPECT_NE(readFile(volumeTrash + "/info/note.trashinfo").find("Path=moorwick-trash-"), std::string::npos);
    shell("rm -rf '" + shm + "' '" + volumeTrash + "'");
}

TEST(SignatureSnapshot, LinksForSigningStayInsideTheBundle) {
    struct Case {
        const char* link;   // relative to the bundle
        const char* target;
        bool accepted;
    };
    // Targets are resolved from the folder holding the link. From Contents/Resources, ../.. is the
    // bundle itself and still allowed, while one more step up leaves it. A target that does not
    // exist is accepted as long as it would lie inside.
    const std::vector<Case> cases = {
        {"Contents/Frameworks/Kit.framework/Versions/B", "A", true},
        {"Contents/Resources/self", "../..", true},
        {"Contents/Resources/up", "../../../outside", false},
        {"Contents/Resources/absolute", "/etc/hosts", false},
        {"Contents/Resources/missing", "../Nothing/here", true},
        {"Contents/Resources/through", "escape/file", false},  // text stays inside, escape leads out
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string app = makeBundle(dir.path());
        ::mkdir((dir / "outside").c_str(), 0755);
        writeFile(dir / "outside/file", "x");
        ::symlink((dir / "outside").c_str(), (app + "/Contents/Resources/escape").c_str());
        // The escape link leads out of the bundle and would be refused on its own, so it stays
        // only for the case that goes through it.
        if (std::string(c.link) != "Contents/Resources/through") ::unlink((app + "/Contents/Resources/escape").c_str());
        ::symlink(c.target, (app + "/" + c.link).c_str());
        if (c.accepted) {
            EXPECT_NO_THROW(Snapshot::validateLinksForSigning(app)) << c.link << " -> " << c.target;
        } else {
            auto e = signingError([&] { Snapshot::validateLinksForSigning(app); });
            EXPECT_EQ(e.errorCase(), SigningError::Case::codesignFailed) << c.link << " -> " << c.target;
            EXPECT_EQ(e.payload(), "应用包含指向包外的符号链接，已停止重签名以保护原始文件。");
        }
    }
}

TEST(SignatureSnapshot, MountsStopEveryWalk) {
    // A folder that is itself a mount point fails at its root.
    for (auto walk : std::vector<std::function<void()>>{
             [] { Snapshot::items("/dev/shm"); }, [] { Snapshot::fingerprint("/dev/shm"); },
             [] { Snapshot::remove("/dev/shm"); }, [] { Snapshot::validateLinksForSigning("/dev/shm"); }}) {
        try {
            walk();
            ADD_FAILURE() << "a mount point is no ordinary root";
        } catch (const TreeCopyError& e) {
            EXPECT_EQ(e.errorCase(), TreeCopyError::Case::mountBoundary);
            // The error has to name the mount point itself, not something below it.
            EXPECT_EQ(e.path(), "/dev/shm");
        }
    }

    // A folder holding a mounted volume fails at the volume, before anything is written or removed.
    if (!std::getenv("MOORWICK_HOST") || shell("\"$MOORWICK_HOST\" disk attach --size 64M Boundary >/dev/null") != 0)
        GTEST_SKIP() << "no sandbox host to attach a disk";
    // From here on an attached volume is needed. The skip above leaves the test at that point,
    // after the checks on /dev/shm have already run.
    TempDir dir;
    ::mkdir((dir / "Empty").c_str(), 0700);
    // In each of these the root is an ordinary folder and the mount lies below it, so the walk has
    // to notice the change of volume on its way down.
    const std::vector<std::pair<const char*, std::function<void()>>> walks = {
        {"listing", [] { Snapshot::items("/Volumes"); }},
        {"fingerprint", [] { Snapshot::fingerprint("/Volumes"); }},
        {"removal", [] { Snapshot::remove("/Volumes"); }},
        {"copy", [&] { Snapshot::copyContents("/Volumes", dir / "Empty", false); }},
    };
    for (const auto& [name, walk] : walks) {
        try {
            walk();
            ADD_FAILURE() << name << " crossed into a mounted volume";
        } catch (const TreeCopyError& e) {
            EXPECT_EQ(e.errorCase(), TreeCopyError::Case::mountBoundary) << name;
        }
    }
    EXPECT_TRUE(Snapshot::entryExists("/Volumes/Boundary"));
    // The copy was refused before it created its first entry, not stopped half-way.
    EXPECT_TRUE(childNames(dir / "Empty").empty());

    // Two folders on two volumes cannot be swapped in one step.
    const std::string onDisk = "/Volumes/Boundary/Swap";
    // The exchange is tried only if the attached volume accepts a new folder.
    if (::mkdir(onDisk.c_str(), 0700) == 0) {
        ::mkdir((dir / "Local").c_str(), 0700);
        EXPECT_EQ(signingError([&] { Snapshot::exchange(dir / "Local", onDisk); }).errorCase(),
                  SigningError::Case::atomicReplacementUnavailable);
        EXPECT_TRUE(Snapshot::entryExists(onDisk));
    }
    // Ejected so that no volume named Boundary is left attached for whatever runs next.
    shell("\"$MOORWICK_HOST\" disk eject Boundary >/dev/null 2>&1");
}

namespace {

// Runs `body` in a child process that is killed at the named fault point;
// true when it died there.
bool killedAt(const std::string& fault, const std::function<void()>& body) {
    // The child works on a copy of the parent's memory but on the same files. The fault variable
    // is set in the child alone, so the parent's later calls run undisturbed.
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        // An exception must not unwind into the test runner inside the child. _exit also skips
        // destructors and exit handlers, so the child does not delete the temporary folder the
        // parent still uses.
        try {
            body();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit with 0 or 2 is not a kill. If the fault point is never reached or the body throws,
    // the result is false and the caller's ASSERT_TRUE fails.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

TEST(SignatureSnapshot, AKilledCopyOrRemovalLosesNothingAndCanBeFinished) {
    TempDir dir;
    const std::string app = makeBundle(dir.path());
    const std::string original = Snapshot::fingerprint(app);
    ::mkdir((dir / "Candidate.app").c_str(), 0700);
    ASSERT_TRUE(killedAt("signature-copy-chunk@3", [&] { Snapshot::copyContents(app, dir / "Candidate.app", true); }));
    EXPECT_EQ(Snapshot::fingerprint(app), original) << "the source is untouched";
    EXPECT_FALSE(Snapshot::items(dir / "Candidate.app").empty());
    // Shows that the kill came before the copy was complete; otherwise the steps below would prove
    // nothing.
    EXPECT_NE(Snapshot::fingerprint(dir / "Candidate.app"), original) << "the copy was cut short";

    // The partial copy is removed like any tree, and the copy made again.
    Snapshot::remove(dir / "Candidate.app");
    ::mkdir((dir / "Candidate.app").c_str(), 0700);
    // copyContents accepts only an empty folder, which is why the partial copy was removed and the
    // folder made anew, not filled up.
    Snapshot::copyContents(app, dir / "Candidate.app", true);
    EXPECT_EQ(Snapshot::fingerprint(dir / "Candidate.app"), original);

    // A removal killed between two nodes leaves only whole, listed nodes; run again, it finishes.
    ASSERT_TRUE(killedAt("signature-removal-unlink@5", [&] { Snapshot::remove(dir / "Candidate.app"); }));
    ASSERT_TRUE(Snapshot::entryExists(dir / "Candidate.app"));
    const size_t left = Snapshot::items(dir / "Candidate.app").size();
    // The fault strikes at the fifth node before it is unlinked, so of 18 nodes 14 are left.
    EXPECT_EQ(left, Snapshot::items(app).size() - 4) << "four nodes were removed before the kill";
    // Called with the path alone, so it works from what is on disk now and needs no record of the
    // interrupted run.
    Snapshot::remove(dir / "Candidate.app");
    EXPECT_FALSE(Snapshot::entryExists(dir / "Candidate.app"));
    EXPECT_EQ(Snapshot::fingerprint(app), original);
}
