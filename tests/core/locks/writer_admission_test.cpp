/*
 * Exercises the check that keeps a process from writing to a data folder while another running
 * instance of the program has not shown that it writes by the same rules. Registration leaves a
 * presence file named by process number in the folder's `.writer-presence`; the check then
 * compares the list of running instances with those files, and pruning clears the files of exited
 * processes. Most refusals run on a fixture with an injected process list, clock and wait, so each
 * test registers first and then changes what the check will see. The identity tests and the real
 * check fork children and read the system's own process data instead.
 */
#include "core/locks/WriterAdmission.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;

namespace {

WriterProcessIdentity fakeProcess(int32_t pid, uint64_t start) { return {pid, 501, start, 250000, "/Applications/Moorwick.app/Contents/MacOS/Moorwick"}; }

// The callbacks capture `this`, so an admission made from a fixture must not outlive it, and a
// later change to `processes` or `now` is seen by an admission that already exists. `self` has to
// stay declared before `processes` and `now`, which are initialized from it.
struct Fixture {
    test::TempDir dir;
    WriterProcessIdentity self = WriterAdmission::identity(::getpid());
    std::vector<WriterProcessIdentity> processes{self};
    // This process appears to have started 100 seconds ago; the tests derive the ages of their
    // invented processes from that.
    double now = static_cast<double>(self.startSeconds) + 100;
    int waits = 0;

    // The wait callback only counts and leaves `now` where it is, so no test sleeps and no
    // instance grows older by being waited for.
    WriterAdmission admission(const std::string& folder = {}) {
        return WriterAdmission(
            folder.empty() ? dir.path() : folder, [this] { return self; }, [this] { return processes; },
            [this] { return now; }, [this](double) { ++waits; });
    }
};

// Hands the caught error back so that a test can look at its case and reason. An exception of
// another type passes through and fails the test in gtest.
template <typename F>
WriterAdmissionError expectAdmissionError(F&& body) {
    try {
        body();
    } catch (const WriterAdmissionError& e) {
        return e;
    }
    ADD_FAILURE() << "writer admission did not refuse";
    // ASSERT and FAIL cannot be used in a function that returns a value, so the failure is
    // recorded above and some error must still be returned.
    return WriterAdmissionError::defaultDataInTests();
}

}  // namespace

TEST(WriterAdmission, RegistrationWritesOwnerOnlyPresenceOnce) {
    Fixture f;
    auto a = f.admission();
    a.registerCurrentProcess();
    // The process number is the file's whole name, which is how a running process is matched to
    // its presence.
    const std::string file = f.dir / (".writer-presence/" + std::to_string(::getpid()) + ".plist");
    struct stat first {}, second {};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(::stat((f.dir / ".writer-presence").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    auto presence = a.readPresence(::getpid());
    EXPECT_EQ(presence.process, f.self);
    EXPECT_EQ(presence.dataDirectoryPath, f.dir.path());
    a.registerCurrentProcess();
    ASSERT_EQ(::stat(file.c_str(), &second), 0);
    // A presence replaced by a new file would show another inode here.
    EXPECT_EQ(first.st_ino, second.st_ino) << "an unchanged presence must not be rewritten";
    EXPECT_NO_THROW(a.checkCurrentWriters());
}

TEST(WriterAdmission, InstanceWithoutPresenceBlocksWriters) {
    Fixture f;
    auto a = f.admission();
    a.registerCurrentProcess();
    // Started 50 seconds before this process, with the clock 100 seconds after it: an age of about
    // 150 seconds.
    f.processes.push_back(fakeProcess(999999, f.self.startSeconds - 50));
    auto e = expectAdmissionError([&] { a.checkCurrentWriters(); });
    EXPECT_EQ(e.errorCase(), WriterAdmissionError::Case::incompatibleWriter);
    EXPECT_EQ(e.reason(), "该运行实例没有可验证的写入能力登记");
    EXPECT_EQ(e.process()->processID, 999999);
    EXPECT_EQ(f.waits, 0) << "an old instance is not waited for";
}

TEST(WriterAdmission, YoungInstanceIsWaitedForThenRefused) {
    Fixture f;
    auto a = f.admission();
    a.registerCurrentProcess();
    auto young = fakeProcess(999998, 0);
    // Start is set to the clock's whole second with no fraction, and the clock then moves on by
    // 0.5, so the instance is exactly half a second old.
    young.startSeconds = static_cast<uint64_t>(f.now);
    young.startMicroseconds = 0;
    f.now += 0.5;
    f.processes.push_back(young);
    auto e = expectAdmissionError([&] { a.checkCurrentWriters(); });
    EXPECT_EQ(e.errorCase(), WriterAdmissionError::Case::incompatibleWriter);
    // The clock stands still, so the instance is as young after the last wait as before the first;
    // the end of the waiting cannot come from its age.
    EXPECT_EQ(f.waits, 40);
}

TEST(WriterAdmission, PendingInstanceThatExitsNoLongerBlocks) {
    Fixture f;
    auto a = WriterAdmission(
        f.dir.path(), [&] { return f.self; },
        [&, calls = 0]() mutable {
            // The extra process is in the first reading of the list only, as if it had exited
            // right after. Whatever reads the list uses that reading up, so an added call before
            // the check could change what this test covers.
            ++calls;
            auto list = f.processes;
            if (calls == 1) list.push_back(fakeProcess(999997, f.self.startSeconds));
            return list;
        },
        [&] { return f.now; }, [&](double) { ++f.waits; });
    a.registerCurrentProcess();
    EXPECT_NO_THROW(a.checkCurrentWriters());
    EXPECT_EQ(f.waits, 0);
}

TEST(WriterAdmission, PresenceForOtherFolderOrWithoutCapabilityFailsAtOnce) {
    Fixture f;
    auto a = f.admission();
    a.registerCurrentProcess();
    auto other = fakeProcess(999996, f.self.startSeconds);
    f.processes.push_back(other);
    test::TempDir elsewhere;
    WriterAdmission(elsewhere.path(), [&] { return other; }, {}, {}, {}).preparePresenceDirectory();
    // Process and capability are right and only the folder is wrong, so the reason can come from
    // nothing else; the next presence turns this round. Both belong to a process about 100 seconds
    // old.
    WriterPresence wrongFolder{other, elsewhere.path(), {WriterAdmission::capability}};
    test::writeFile(f.dir / ".writer-presence/999996.plist", wrongFolder.encoded(), 0600);
    auto e = expectAdmissionError([&] { a.checkCurrentWriters(); });
    EXPECT_EQ(e.reason(), "登记属于另一个数据目录");
    // This must remain a different string from `WriterAdmission::capability`, or the presence
    // would be a valid one.
    WriterPresence oldRules{other, f.dir.path(), {"moorwick-verified-writer-v7"}};
    test::writeFile(f.dir / ".writer-presence/999996.plist", oldRules.encoded(), 0600);
    e = expectAdmissionError([&] { a.checkCurrentWriters(); });
    EXPECT_EQ(e.reason(), "该运行实例不支持当前安全写入约定");
    EXPECT_EQ(f.waits, 0);
}

TEST(WriterAdmission, UnreadablePresenceFilesCountAsMissing) {
    Fixture f;
    auto a = f.admission();
    a.preparePresenceDirectory();
    const std::string folder = f.dir / ".writer-presence";
    test::writeFile(folder + "/11.plist", "", 0600);
    // One byte more than 64 KiB.
    test::writeFile(folder + "/12.plist", std::string(65537, 'x'), 0600);
    // The link's target is never created, and 14 in the loop below has no file at all.
    ASSERT_EQ(::symlink((f.dir / "x").c_str(), (folder + "/13.plist").c_str()), 0);
    for (int pid : {11, 12, 13, 14}) EXPECT_THROW(a.readPresence(pid), Error) << pid;
}

TEST(WriterAdmission, PruningRemovesOnlyExitedWellFormedPresences) {
    Fixture f;
    auto a = f.admission();
    a.preparePresenceDirectory();
    const std::string folder = f.dir / ".writer-presence";
    // A lenient number parser would read "0012" and "+12" as 12, the one process reported as
    // exited; only the exact spelling "12.plist" may be removed.
    for (const char* name : {"0012.plist", "+12.plist", "abc.plist", "12.plist.tmp", "12.plist", "13.plist"})
        test::writeFile(folder + "/" + name, "p", 0600);
    const std::string uuid = uuid_text::random();
    // A claim left behind by an interrupted pruning. No `14.plist` is written here, so finding it
    // below shows that the claim was moved back to its proper name, while 13 already has a
    // presence.
    test::writeFile(folder + "/.claim-14-" + uuid, "p", 0600);
    test::writeFile(folder + "/.claim-13-" + uuid, "p", 0600);
    a.pruneExitedPresences(256, 64, 5, false, [](int32_t pid) { return pid == 12; });
    auto exists = [&](const std::string& name) { return ::access((folder + "/" + name).c_str(), F_OK) == 0; };
    EXPECT_FALSE(exists("12.plist"));
    for (const char* kept : {"0012.plist", "+12.plist", "abc.plist", "12.plist.tmp", "13.plist", "14.plist"})
        EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_TRUE(exists(".claim-13-" + uuid)) << "a claim is never moved over an existing presence";
    EXPECT_EQ(WriterAdmission::claimPID(".claim-12-" + uuid), 12);
    EXPECT_FALSE(WriterAdmission::claimPID(".claim-0-" + uuid));
    EXPECT_FALSE(WriterAdmission::claimPID(".claim-12-nope"));
}

TEST(WriterAdmission, GuardsOnlyTheRealDataFolderAndRefusesItInTests) {
    test::TempDir home;
    const char* oldHome = std::getenv("HOME");
    // Copied at once, because the `setenv` below may invalidate the pointer `getenv` returned.
    std::string saved = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ASSERT_EQ(process_kind::current(), ProcessKind::testRun) << "a process that declared nothing is a test run";
    test::TempDir other;
    EXPECT_NO_THROW(WriterAdmission::recheck(other.path()));
    EXPECT_NO_THROW(WriterAdmission::prepareForWrite(other.path()));
    // The extra "/./" shows that the live folder is recognized however its path is spelled.
    auto e = expectAdmissionError([&] { WriterAdmission::recheck(home / "Library/Application Support/./Moorwick"); });
    EXPECT_EQ(e.errorCase(), WriterAdmissionError::Case::defaultDataInTests);
    // Registration in a test run passes quietly instead of refusing, but must leave no trace in
    // the live folder.
    EXPECT_NO_THROW(WriterAdmission::registerCurrentWriter());
    EXPECT_NE(::access((home / "Library/Application Support/Moorwick/.writer-presence").c_str(), F_OK), 0);
    ::setenv("HOME", saved.c_str(), 1);
}

// A first launch creates the data folder when it registers; a home reached
// through a link must not make the folder a different one once it exists,
// or the program's own registration would refuse its every write.
TEST(WriterAdmission, TheLiveFolderIsNamedAlikeBeforeAndAfterItExists) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome ? oldHome : "";
    ::setenv("HOME", (dir / "linked").c_str(), 1);
    const std::string before = WriterAdmission::liveDataDirectory();
    test::shell("mkdir -p '" + dir.path() + "/real/Library/Application Support/Moorwick'");
    const std::string after = WriterAdmission::liveDataDirectory();
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(before, after);
    // Equality alone would also hold if both names kept the link.
    EXPECT_EQ(after.find("/linked/"), std::string::npos) << after;
}

TEST(WriterProcessIdentity, CandidatesByNameBundleOrSelf) {
    test::TempDir dir;
    const auto bundle = dir / "Mine.app";
    ASSERT_EQ(test::shell("mkdir -p '" + bundle + "/Contents/MacOS' '" + dir.path() + "/Other.app/Contents/MacOS'"), 0);
    plist::Value info;
    info.set("CFBundleIdentifier", plist::Value("com.quorlen.Moorwick"));
    test::writeFile(bundle + "/Contents/Info.plist", info.serialize(plist::Format::xml));
    info.set("CFBundleIdentifier", plist::Value("com.example.other"));
    test::writeFile(dir.path() + "/Other.app/Contents/Info.plist", info.serialize(plist::Format::xml));
    // No file `helper` exists: the bundle's identifier decides, and for the bare path further down
    // the name does.
    EXPECT_TRUE(WriterAdmission::isMoorwickExecutable(bundle + "/Contents/MacOS/helper"));
    EXPECT_FALSE(WriterAdmission::isMoorwickExecutable(dir.path() + "/Other.app/Contents/MacOS/helper"));
    EXPECT_TRUE(WriterAdmission::isMoorwickExecutable("/usr/local/bin/moorwick"));
    EXPECT_FALSE(WriterAdmission::isMoorwickExecutable("/usr/bin/true"));

    auto listed = WriterAdmission::runningMoorwickProcesses(std::vector<int32_t>{::getpid()});
    ASSERT_EQ(listed.size(), 1u) << "this process is always a candidate";
    EXPECT_TRUE(WriterAdmission::matchesRunningProcess(listed[0]));
    auto changed = listed[0];
    // Same process number, start seven seconds earlier: the number alone does not identify a
    // process.
    changed.startSeconds -= 7;
    EXPECT_FALSE(WriterAdmission::matchesRunningProcess(changed)) << "a reused number started at another time";
}

TEST(WriterProcessIdentity, ChangedIdentityBetweenReadingsFailsUnlessExited) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // Every reading through this function is shifted by the same second, so the mismatch can only
    // show against a reading taken without it.
    auto inspect = [](int32_t pid) {
        WriterAdmission::ProcessReading r{running_processes::record(pid), WriterAdmission::executablePath(pid)};
        if (r.record) {
            r.record->name = "MOORWICK";
            r.record->startSeconds += 1;  // as if the number had been reused meanwhile
        }
        return r;
    };
    auto e = expectAdmissionError([&] { WriterAdmission::runningMoorwickProcesses(std::vector<int32_t>{child}, inspect); });
    EXPECT_EQ(e.reason(), "检查期间进程身份发生变化");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(WriterAdmission::runningMoorwickProcesses(std::vector<int32_t>{child}, inspect).empty())
        << "a candidate that exited is left out without error";
    // In ascending order the first number is the smallest, so testing it covers the whole list.
    auto ids = WriterAdmission::currentUserProcessIDs();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    EXPECT_GT(ids.front(), 0);
}

// A real instance of the program (by its kernel name) that never registers
// blocks writers once it is older than the registration grace period.
TEST(WriterAdmission, RunningInstanceWithoutPresenceBlocksRealCheck) {
    test::TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "Moorwick");
        [[maybe_unused]] auto w = ::write(ready[1], "y", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    // The child writes its byte after renaming itself; without this read the check could run while
    // the child still has the test's name.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    WriterAdmission admission(dir.path());
    admission.registerCurrentProcess();
    // Real clock and real waits are used here, so this call may take noticeable time with a child
    // this young.
    auto e = expectAdmissionError([&] { admission.checkCurrentWriters(); });
    EXPECT_EQ(e.errorCase(), WriterAdmissionError::Case::incompatibleWriter);
    EXPECT_EQ(e.reason(), "该运行实例没有可验证的写入能力登记");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// The callback runs after the old presence was judged removable and swaps the file, so the pruner
// has to notice that what it claimed is not what it judged.
TEST(WriterAdmission, PresenceRewrittenDuringPruningIsMovedBack) {
    Fixture f;
    auto a = f.admission();
    a.preparePresenceDirectory();
    const std::string file = f.dir / ".writer-presence/12.plist";
    test::writeFile(file, "old", 0600);
    // A new process with the reused number registers just before the claim.
    a.pruneExitedPresences(256, 64, 5, false, [](int32_t) { return true; },
                           [&] { ::unlink(file.c_str()); test::writeFile(file, "new instance", 0600); });
    // Read under the original name: surviving under a claim's name would not be enough.
    EXPECT_EQ(test::readFile(file), "new instance") << "a presence that changed under the pruner was deleted";
}
