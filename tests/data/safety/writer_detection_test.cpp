#include "core/process/ProcessCommandRunner.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/processes/RunningProcesses.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FileHolder.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick;
using Mode = DataOperationSafety::ProcessInspectionMode;

namespace {

// Answers each command line with a canned result.
class ScriptedRunner : public ShellCommandRunning {
public:
    std::function<ShellCommandResult(const std::string&, const std::vector<std::string>&)> answer;
    std::vector<std::vector<std::string>> calls;
    ShellCommandResult run(const std::string& exe, const std::vector<std::string>& args, double) override {
        std::vector<std::string> call{exe};
        call.insert(call.end(), args.begin(), args.end());
        calls.push_back(call);
        return answer(exe, args);
    }
    ShellCommandResult run(const std::string& exe, const std::vector<std::string>& args, const std::string&,
                           double t) override {
        return run(exe, args, t);
    }
};

ShellCommandResult output(const std::string& out, int status = 0) {
    ShellCommandResult r;
    r.status = status;
    r.exitCode = status;
    r.standardOutput = out;
    return r;
}

std::vector<int32_t> pids(const std::vector<WriterProcess>& ps) {
    std::vector<int32_t> out;
    for (const auto& p : ps) out.push_back(p.pid);
    return out;
}

// A process that keeps a file under `folder` open for writing.
pid_t startWriter(const std::string& file) {
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec sleep 600 > '" + file + "'").c_str(), nullptr);
        _exit(127);
    }
    return child;
}

// Reaps a child as soon as it ends, as the system does for the processes the
// program ends (they are not its children), so that no zombie stays listed.
class Reaper {
public:
    explicit Reaper(pid_t child) : thread_([this, child] {
          ::waitpid(child, nullptr, 0);
          done_ = true;
      }) {}
    ~Reaper() {
        if (thread_.joinable()) thread_.join();
    }
    bool exited(int timeoutMs = 20000) const {
        for (int waited = 0; waited < timeoutMs && !done_; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done_;
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

TEST(WriterDetectionParse, CountsTheDescriptorsThatMayWrite) {
    const std::string out =
        "p100\ncreader\nf3\nar\nn/data/a\n"            // reads only
        "p101\ncwriter\nf4\naw\nn/data/b\n"            // writes
        "p102\ncboth\nf5\nau\nn/data/c\n"              // reads and writes
        "p103\ncshell\nfcwd\na \nn/data\n"             // stands inside: its working folder
        "p104\nclocker\nf7\na \nn/data/d\n"            // unknown access counts
        "p107\ncmapper\nfmem\na \nn/data/m\n"          // a mapping, as this system lists it
        "p108\ncmacmap\nftxt\na \nn/data/m\n"          // the same, as a Mac lists it
        "p109\ncdbwriter\nfmem\na \nn/data/w\n"        // a mapping its table shows shared and writable
        "p110\ncunknown\nfmem\na \nn/data/u\n"         // a mapping whose table cannot be read
        "p111\ncelsewhere\nfmem\na \nn/data/n\n"       // writes through a mapping outside the root only
        "p105\ncbare\n"                                // listed without files
        "pxyz\ncbroken\nf1\naw\nn/data/e\n"            // not a number
        "p999\ncself\nf1\naw\nn/data/f\n"              // this process
        "p106\ncother\nf1\naw\nn/elsewhere/g\n";        // outside the root
    const DataOperationSafety::MappedForWriting tables = [](int32_t pid) -> std::optional<std::vector<std::string>> {
        if (pid == 109) return std::vector<std::string>{"/lib/x.so", "/data/w"};
        if (pid == 110) return std::nullopt;
        if (pid == 111) return std::vector<std::string>{"/elsewhere/w"};
        return std::vector<std::string>{};
    };
    EXPECT_EQ(pids(DataOperationSafety::writerProcesses(out, 999, "/data", 3, Mode::writers, std::nullopt, tables)),
              (std::vector<int32_t>{101, 102, 103, 104, 109, 110, 105}));
    EXPECT_EQ(pids(DataOperationSafety::writerProcesses(out, 999, "/data", 3, Mode::openFiles, std::nullopt, tables)),
              (std::vector<int32_t>{100, 101, 102, 103, 104, 107, 108, 109, 110, 111, 105}));
    // Listed without names, as the guard asks: the folder inspected decides.
    EXPECT_EQ(pids(DataOperationSafety::writerProcesses("p109\ncdbwriter\nfmem\na \np111\ncelsewhere\nfmem\na \n", 999,
                                                        std::nullopt, 3, Mode::writers, "/data", tables)),
              (std::vector<int32_t>{109}));

    auto many = DataOperationSafety::writerProcesses("p7\ncw\nf1\naw\nn/r/1\nf2\naw\nn/r/2\nf3\naw\nn/r/3\nf4\naw\nn/r/4\n",
                                                     1, "/r", 3, Mode::writers);
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(many[0].paths, (std::vector<std::string>{"/r/1", "/r/2", "/r/3"})) << "at most three paths";
    EXPECT_EQ(many[0].displayName(), "w (7)");
    EXPECT_EQ(WriterProcess{8}.displayName(), "PID 8");

    // The same folder reached with and without /private, and a sibling that
    // merely shares the root's name as a prefix.
    const std::string tmp = "p1\ncw\nf1\naw\nn/private/tmp/box/x\np2\ncw\nf1\naw\nn/tmp/box-2/x\np3\ncw\nf1\naw\nn/tmp/box\n";
    EXPECT_EQ(pids(DataOperationSafety::writerProcesses(tmp, 0, "/tmp/box/", 3, Mode::writers)),
              (std::vector<int32_t>{1, 3}));
}

TEST(WriterDetectionParse, WarningsAboutAVolumesSystemItemsAreExplained) {
    auto w = DataOperationSafety::parseLsofWarning("lsof: WARNING: can't opendir(/V/a): b): Permission denied");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first, "/V/a): b");
    EXPECT_EQ(w->second, "Permission denied");
    EXPECT_FALSE(DataOperationSafety::parseLsofWarning("lsof: warning: can't read(/x): Permission denied"));
    EXPECT_FALSE(DataOperationSafety::parseLsofWarning("lsof: warning: can't stat(): Permission denied"));

    const auto& system = DataOperationSafety::volumeSystemArtifacts();
    struct Case {
        const char* line;
        bool explained;
    };
    const Case cases[] = {
        {"lsof: warning: can't opendir(/V/.Spotlight-V100): Operation not permitted", true},
        {"lsof: warning: can't opendir(/V/.Spotlight-V100/Store): Permission denied", true},
        {"lsof: warning: can't opendir(/V/Data/private): Permission denied", false},
        {"lsof: warning: can't opendir(/V/./.Trashes): Permission denied", false},
        {"lsof: warning: can't opendir(/V//.Trashes): Permission denied", false},
        {"lsof: warning: can't opendir(/V/.Trashes): No such file or directory", false},
        {"lsof: something else entirely", false},
    };
    for (const auto& c : cases) {
        auto left = DataOperationSafety::unexplainedLsofDiagnostics(c.line, "/V", system);
        EXPECT_EQ(left.empty(), c.explained) << c.line;
        EXPECT_EQ(DataOperationSafety::unexplainedLsofDiagnostics(c.line, "/V", {}).size(), 1u)
            << "without exclusions every line counts: " << c.line;
    }
}

// The lister warns about every mounted file system it cannot stat. Only one
// at, under or above the inspected folder leaves its listing incomplete.
TEST(WriterDetectionParse, FileSystemsTheListerCannotStatMatterOnlyWhereTheyMeetTheFolder) {
    const std::string incomplete = "      Output information may be incomplete.\n";
    struct Case {
        std::string text;
        bool fails;
    };
    const Case cases[] = {
        {"lsof: WARNING: can't stat() smbfs file system /Volumes/Share\n" + incomplete, false},
        {"lsof: WARNING: can't stat() fuse file system /Volumes/Other\n" + incomplete +
             "      assuming \"dev=31\" from mount table\n",
         false},
        {"lsof: WARNING: can't stat() smbfs file system /Users/u/Data/net\n" + incomplete, true},
        {"lsof: WARNING: can't stat() apfs file system /Users\n" + incomplete, true},
        {"lsof: WARNING: can't stat() smbfs file system /Volumes/Share\n" + incomplete +
             "lsof: WARNING: can't opendir(/Users/u/Data/x): Permission denied\n",
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataOperationSafety::unexplainedLsofDiagnostics(c.text, "/Users/u/Data", {}).empty(), !c.fails) << c.text;
}

TEST(WriterDetectionParse, ParentsAreTheTopmostProcessOfTheSameApplication) {
    ScriptedRunner ps;
    ps.answer = [](const std::string&, const std::vector<std::string>&) {
        return output(
            "  10     1 /Applications/Outer.app/Contents/MacOS/Outer\n"
            "  11    10 /Applications/Outer.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper\n"
            "  12    11 /Applications/Outer.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper (GPU)\n"
            "  20     1 /bin/zsh\n"
            "  21    20 /usr/bin/vim\n"
            "  30     1 /usr/bin/daemon\n"
            "  40    41 /Applications/Loop.app/Contents/MacOS/A\n"
            "  41    40 /Applications/Loop.app/Contents/MacOS/B\n"
            "  42    41 /usr/bin/tool\n"
            "garbage line\n");
    };
    auto result = DataOperationSafety::addingParentInfo({{12}, {21}, {30}, {42}, {77}}, ps);
    EXPECT_EQ(result[0].parentPID, 10);
    EXPECT_EQ(result[0].parentName, "Outer");
    EXPECT_TRUE(result[0].parentIsApplication);
    EXPECT_EQ(result[1].parentPID, 20);
    EXPECT_EQ(result[1].parentName, "zsh");
    EXPECT_FALSE(result[1].parentIsApplication);
    EXPECT_EQ(result[2].parentPID, 1);
    EXPECT_FALSE(result[2].parentName) << "the launch service is never named";
    EXPECT_EQ(result[3].parentPID, 40) << "a cycle stops the climb before the repeated number";
    EXPECT_FALSE(result[4].parentPID) << "a process the table does not know stays as it was";
}

TEST(WriterDetection, FindsAndEndsTheProcessWritingIntoAFolder) {
    test::TempDir dir;
    const std::string folder = dir / "Data";
    test::shell("mkdir -p '" + folder + "/sub'");
    auto runner = std::make_shared<ProcessCommandRunner>();
    DataOperationSafety safety(dir.path(), runner);
    EXPECT_TRUE(safety.detectWriterProcessesForOperation(dir / "missing").empty()) << "nothing there: nothing holds it";
    EXPECT_TRUE(safety.detectWriterProcessesForOperation(folder).empty());

    pid_t writer = startWriter(folder + "/sub/log.txt");
    Reaper reaper(writer);
    std::vector<WriterProcess> found;
    // The shell holds the file from its redirection on, and is the writer
    // by its own name until it has become the sleep.
    ASSERT_TRUE(test::eventually([&] {
        found = safety.detectWriterProcessesForOperation(folder);
        return found.size() == 1 && found[0].name == "sleep";
    }));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, writer);
    EXPECT_EQ(found[0].name, "sleep");
    EXPECT_EQ(found[0].paths, (std::vector<std::string>{folder + "/sub/log.txt"}));
    EXPECT_EQ(found[0].parentPID, static_cast<int32_t>(::getpid()));
    EXPECT_TRUE(found[0].startTime) << "listed with its start time";

    // A listing whose start time no longer matches names another process:
    // it is left alone.
    WriterProcess stale = found[0];
    stale.startTime = "Thu Jan  1 00:00:00 1970";
    EXPECT_TRUE(DataOperationSafety::terminate({stale}, 50, *runner).empty());
    EXPECT_TRUE(running_processes::probe(writer)) << "a reused number is never signalled";

    EXPECT_TRUE(DataOperationSafety::terminate(found, 1200, *runner).empty()) << "it ended within the grace period";
    EXPECT_TRUE(reaper.exited());
    EXPECT_TRUE(safety.detectWriterProcessesForOperation(folder).empty());
    EXPECT_TRUE(DataOperationSafety::terminate({}, 0, *runner).empty());
}

// A volume mounted in a folder the user has since closed cannot be stated:
// the lister warns about it on standard error, as on a Mac, and the folder
// being inspected elsewhere is still inspected.
TEST(WriterDetection, AFileSystemTheListerCannotStatElsewhereLeavesTheInspectionWhole) {
    const char* host = std::getenv("MOORWICK_HOST");
    if (!host || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this world has no disks to offer";
    test::TempDir dir;
    const std::string closed = dir / "Closed";
    const std::string folder = dir / "Data";
    ASSERT_EQ(test::shell("mkdir -p '" + closed + "/mount' '" + folder + "'"), 0);
    auto runner = std::make_shared<ProcessCommandRunner>();
    auto hostTool = [&](const std::vector<std::string>& args) {
        ShellCommandResult r = runner->run(host, args, 120);
        EXPECT_EQ(r.status, 0) << r.stderrText();
        return r.stdoutText().empty() ? nlohmann::json() : nlohmann::json::parse(r.stdoutText());
    };
    const nlohmann::json disk = hostTool({"disk", "attach", "--size", "128M", "Other"});
    const nlohmann::json volume = hostTool({"volume", "add", "--nomount", disk["container"]["identifier"], "Hidden"});
    hostTool({"volume", "mount", "--mount-point", closed + "/mount", volume["uuid"]});
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    DataOperationSafety safety(dir.path(), runner);

    pid_t writer = startWriter(folder + "/log.txt");
    Reaper reaper(writer);
    ShellCommandResult listing;
    for (int i = 0; i < 200 && listing.stdoutText().find("p" + std::to_string(writer)) == std::string::npos; ++i) {
        listing = runner->run(DataOperationSafety::lsofPath, {"-nP", "-F", "pcfan", "--", folder + "/log.txt"}, 30);
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(listing.stderrText().find("lsof: WARNING: can't stat() "), std::string::npos) << listing.stderrText();
    EXPECT_NE(listing.stderrText().find(" file system " + closed + "/mount\n"), std::string::npos) << listing.stderrText();
    std::vector<WriterProcess> found;
    EXPECT_NO_THROW(found = safety.detectWriterProcessesForOperation(folder));
    EXPECT_EQ(pids(found), (std::vector<int32_t>{writer}));
    EXPECT_THROW(safety.detectWriterProcessesForOperation(closed), DataOperationSafetyFailure)
        << "the folder on top of it cannot be known to be free";

    ::kill(writer, SIGKILL);
    EXPECT_TRUE(reaper.exited());
    ::chmod(closed.c_str(), 0755);
    hostTool({"volume", "unmount", closed + "/mount"});
}

TEST(WriterDetection, ProcessesThatIgnoreTheTerminateSignalAreKilled) {
    test::TempDir dir;
    auto runner = std::make_shared<ProcessCommandRunner>();
    // The pipe closes when the child has started its program, which keeps
    // the ignored signal.
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    ::fcntl(started[1], F_SETFD, FD_CLOEXEC);
    pid_t stubborn = ::fork();
    if (stubborn == 0) {
        ::signal(SIGTERM, SIG_IGN);
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        _exit(127);
    }
    Reaper reaper(stubborn);
    ::close(started[1]);
    char none;
    while (::read(started[0], &none, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    auto survivors = DataOperationSafety::terminate({WriterProcess{stubborn, "sleep"}}, 100, *runner);
    EXPECT_TRUE(survivors.empty());
    EXPECT_TRUE(reaper.exited());
}

// A process list that cannot be read, before the signals or after them, never
// reads as "every process ended": the processes count as still running.
TEST(WriterDetection, AnUnreadableProcessListLeavesTheProcessesRunning) {
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        _exit(127);
    }
    Reaper reaper(sleeper);
    for (int listedBeforeFailing : {0, 1}) {
        SCOPED_TRACE(listedBeforeFailing);
        ScriptedRunner runner;
        int calls = 0;
        runner.answer = [&](const std::string&, const std::vector<std::string>&) {
            if (calls++ < listedBeforeFailing) return output(std::to_string(sleeper) + " Mon Jan  1 00:00:00 2024\n");
            throw std::runtime_error("ps could not be started");
        };
        EXPECT_EQ(DataOperationSafety::terminate({WriterProcess{sleeper, "sleep"}}, 10, runner),
                  (std::vector<int32_t>{sleeper}));
    }
    EXPECT_FALSE(reaper.exited()) << "nothing was signalled without a list";
    ::kill(sleeper, SIGKILL);
}

namespace {

// An application bundle whose main executable is a copy of `program`, so
// that its processes run from inside the bundle as on a Mac.
std::string makeApplication(const std::string& path, const std::string& identifier, const std::string& program) {
    test::makeBundle(path, {identifier});
    const std::string executable = path + "/Contents/MacOS/main";
    EXPECT_EQ(test::shell("cp '" + program + "' '" + executable + "' && chmod 755 '" + executable + "'"), 0);
    return executable;
}

pid_t spawn(const std::vector<std::string>& argv) {
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    return child;
}

// A child process that is killed and reaped when the test leaves, whatever
// way it leaves.
struct Child {
    explicit Child(pid_t p) : pid(p), reaper(p) {}
    ~Child() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    pid_t pid;
    Reaper reaper;
};

std::optional<DataOperationSafetyFailure> guardRefusal(const DataOperationSafety& safety, const std::string& path,
                                                       Mode mode = Mode::writers,
                                                       const std::optional<std::string>& bundle = std::nullopt) {
    try {
        safety.requireNoKnownWriters(path, bundle, false, {}, mode);
    } catch (const DataOperationSafetyFailure& f) {
        return f;
    }
    return std::nullopt;
}

}  // namespace

// The system's lister names a file mapped into memory "mem" with a blank
// mode where a Mac's says "txt": the mapping's own mode, from the process's
// table, decides. A shared mapping of a file opened for writing writes it
// with no descriptor open, and its stores move no time of the file once its
// page is dirty: its process is a writer, named like one holding the file
// open. A private mapping, or one of a file opened read-only, is no writer.
TEST(WriterDetection, ASharedWritableMappingMakesAWriter) {
    const struct {
        const char* name;
        int openFlags;
        int protection;
        int sharing;
        bool writer;
    } cases[] = {
        {"shared and writable", O_RDWR, PROT_READ | PROT_WRITE, MAP_SHARED, true},
        {"shared, of a file open for writing", O_RDWR, PROT_READ, MAP_SHARED, true},
        {"shared, of a file open for reading", O_RDONLY, PROT_READ, MAP_SHARED, false},
        {"private and writable", O_RDWR, PROT_READ | PROT_WRITE, MAP_PRIVATE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string folder = dir / "Data";
        test::shell("mkdir -p '" + folder + "' && head -c 8192 /dev/zero > '" + folder + "/cache.db'");
        auto runner = std::make_shared<ProcessCommandRunner>();
        DataOperationSafety safety(dir.path(), runner);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t mapper = ::fork();
        if (mapper == 0) {
            int fd = ::open((folder + "/cache.db").c_str(), c.openFlags);
            void* map = ::mmap(nullptr, 8192, c.protection, c.sharing, fd, 0);
            ::close(fd);
            ::write(ready[1], map == MAP_FAILED ? "n" : "y", 1);
            ::pause();
            _exit(0);
        }
        Reaper reaper(mapper);
        ::close(ready[1]);
        char mapped = 0;
        ASSERT_EQ(::read(ready[0], &mapped, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(mapped, 'y');

        ShellCommandResult listing =
            runner->run(DataOperationSafety::lsofPath, {"-nP", "-F", "pcfan", "--", folder + "/cache.db"}, 30);
        EXPECT_NE(listing.stdoutText().find("p" + std::to_string(mapper) + "\n"), std::string::npos) << listing.stdoutText();
        EXPECT_NE(listing.stdoutText().find("fmem\na \n"), std::string::npos) << listing.stdoutText();
        const std::vector<int32_t> expected = c.writer ? std::vector<int32_t>{mapper} : std::vector<int32_t>{};
        EXPECT_EQ(pids(safety.detectWriterProcessesForOperation(folder)), expected);
        EXPECT_EQ(pids(safety.detectWriterProcessesForOperation(folder + "/cache.db")), expected);
        auto refusal = guardRefusal(safety, folder);
        EXPECT_EQ(refusal.has_value(), c.writer) << "the guard before a copy";
        if (refusal) {
            EXPECT_EQ(refusal->failureCase(), DataOperationSafetyFailure::Case::writers);
            EXPECT_EQ(pids(refusal->processes()), expected);
        }

        ::kill(mapper, SIGKILL);
        EXPECT_TRUE(reaper.exited());
    }
}

// A volume's root is looked at as the whole file system: a file of it held
// open counts even once removed, while a file held beside the volume does not.
TEST(WriterDetection, AVolumesRootCountsEveryFileOpenOnIt) {
    const char* host = std::getenv("MOORWICK_HOST");
    if (!host || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this world has no disks to offer";
    test::TempDir dir;
    const std::string root = dir / "Volume";
    ASSERT_EQ(test::shell("mkdir -p '" + root + "' && echo beside > '" + dir.path() + "/beside.txt'"), 0);
    auto runner = std::make_shared<ProcessCommandRunner>();
    auto hostTool = [&](const std::vector<std::string>& args) {
        ShellCommandResult r = runner->run(host, args, 120);
        EXPECT_EQ(r.status, 0) << r.stderrText();
        return r.stdoutText().empty() ? nlohmann::json() : nlohmann::json::parse(r.stdoutText());
    };
    const nlohmann::json disk = hostTool({"disk", "attach", "--size", "128M", "Whole"});
    const nlohmann::json volume = hostTool({"volume", "add", "--nomount", disk["container"]["identifier"], "Whole"});
    hostTool({"volume", "mount", "--mount-point", root, volume["uuid"]});
    ASSERT_EQ(test::shell("echo gone > '" + root + "/gone.txt'"), 0);
    DataOperationSafety safety(dir.path(), runner);
    auto refusal = [&]() -> std::optional<DataOperationSafetyFailure> {
        try {
            safety.requireNoKnownWriters(root, std::nullopt, true, DataOperationSafety::volumeSystemArtifacts(),
                                         Mode::openFiles);
        } catch (const DataOperationSafetyFailure& e) {
            return e;
        }
        return std::nullopt;
    };

    Child beside(spawn({"/bin/sh", "-c", "exec sleep 600 < '" + dir.path() + "/beside.txt'"}));
    Child removed(spawn({"/bin/sh", "-c", "exec 3<'" + root + "/gone.txt'; rm '" + root + "/gone.txt'; exec sleep 600"}));
    ASSERT_TRUE(test::eventually([&] { return ::access((root + "/gone.txt").c_str(), F_OK) != 0 && refusal(); }));
    const auto held = refusal();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->failureCase(), DataOperationSafetyFailure::Case::volumeHolders);
    EXPECT_EQ(pids(held->processes()), (std::vector<int32_t>{removed.pid}));
    EXPECT_EQ(pids(safety.detectWriterProcessesForOperation(root)), (std::vector<int32_t>{removed.pid}));

    ::kill(removed.pid, SIGKILL);
    EXPECT_TRUE(removed.reaper.exited());
    EXPECT_FALSE(refusal()) << "a file held beside the volume is no holder of it";
    ::kill(beside.pid, SIGKILL);
    EXPECT_TRUE(beside.reaper.exited());
    hostTool({"volume", "unmount", root});
}

// The guard before a copy: a process writing into the folder is named in the
// refusal, one that only reads is no obstacle, and nothing there passes
// without asking the lister at all.
TEST(WriterGuard, AWriterIsNamedAndAReaderIsAllowed) {
    test::TempDir dir;
    const std::string folder = dir / "Data";
    ASSERT_EQ(test::shell("mkdir -p '" + folder + "' && echo hello > '" + folder + "/notes.txt'"), 0);
    ScriptedRunner untouched;
    untouched.answer = [](const std::string& exe, const std::vector<std::string>&) -> ShellCommandResult {
        throw std::runtime_error("ran " + exe);
    };
    EXPECT_NO_THROW(DataOperationSafety(dir.path(), std::shared_ptr<ShellCommandRunning>(&untouched, [](auto*) {}))
                        .requireNoKnownWriters(dir / "missing"));
    EXPECT_TRUE(untouched.calls.empty());

    DataOperationSafety safety(dir.path(), std::make_shared<ProcessCommandRunner>());
    EXPECT_FALSE(guardRefusal(safety, folder));

    Child readerChild(spawn({"/bin/sh", "-c", "exec sleep 600 < '" + folder + "/notes.txt'"}));
    const pid_t reader = readerChild.pid;
    ASSERT_TRUE(test::eventually([&] { return guardRefusal(safety, folder, Mode::openFiles).has_value(); }));
    auto holders = guardRefusal(safety, folder, Mode::openFiles);
    ASSERT_TRUE(holders);
    EXPECT_EQ(holders->failureCase(), DataOperationSafetyFailure::Case::volumeHolders);
    EXPECT_EQ(pids(holders->processes()), (std::vector<int32_t>{reader}));
    EXPECT_FALSE(guardRefusal(safety, folder)) << "a reader does not stop a copy";

    Child writerChild(startWriter(folder + "/log.txt"));
    const pid_t writer = writerChild.pid;
    ASSERT_TRUE(test::eventually([&] { return guardRefusal(safety, folder).has_value(); }));
    auto writers = guardRefusal(safety, folder);
    ASSERT_TRUE(writers);
    EXPECT_EQ(writers->failureCase(), DataOperationSafetyFailure::Case::writers);
    EXPECT_EQ(pids(writers->processes()), (std::vector<int32_t>{writer}));
    EXPECT_NE(writers->description().find("sleep (" + std::to_string(writer) + ")"), std::string::npos)
        << writers->description();
    EXPECT_EQ(writers->path(), folder);
    auto file = guardRefusal(safety, folder + "/log.txt");
    ASSERT_TRUE(file) << "a single file is looked at directly";
    EXPECT_EQ(pids(file->processes()), (std::vector<int32_t>{writer}));

    ::kill(writer, SIGKILL);
    ::kill(reader, SIGKILL);
    EXPECT_TRUE(writerChild.reaper.exited());
    EXPECT_TRUE(readerChild.reaper.exited());
    EXPECT_FALSE(guardRefusal(safety, folder));
}

// A running application of the row stops the operation before any look at
// its files; a writer started by an application is attributed to it, named
// as its bundle.
TEST(WriterGuard, ApplicationsAreKnownByTheirBundle) {
    test::TempDir dir;
    const std::string folder = dir / "Data";
    ASSERT_EQ(test::shell("mkdir -p '" + folder + "'"), 0);
    const std::string busy = makeApplication(dir / "Apps/Busy.app", "com.example.busy", "/bin/sleep");
    const std::string outer = makeApplication(dir / "Apps/Outer.app", "com.example.outer", "/bin/sh");
    DataOperationSafety safety(dir.path(), std::make_shared<ProcessCommandRunner>());

    Child appChild(spawn({busy, "600"}));
    ASSERT_TRUE(test::eventually([&] {
        auto f = guardRefusal(safety, folder, Mode::writers, "com.example.busy");
        return f && f->failureCase() == DataOperationSafetyFailure::Case::occupied;
    }));
    EXPECT_FALSE(guardRefusal(safety, folder, Mode::writers, "com.example.other"));

    // The shell keeps running while its child sleeps; both hold the file.
    Child shellChild(spawn({outer, "-c", "sleep 600 > '" + folder + "/log.txt'; exit 0"}));
    const pid_t shell = shellChild.pid;
    std::vector<WriterProcess> found;
    ASSERT_TRUE(test::eventually([&] {
        auto all = safety.detectWriterProcessesForOperation(folder);
        found.clear();
        for (auto& p : all)
            if (p.name == "sleep") found.push_back(p);
        return !found.empty();
    }));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].parentPID, shell);
    EXPECT_EQ(found[0].parentName, "Outer");
    EXPECT_TRUE(found[0].parentIsApplication);

    ProcessCommandRunner runner;
    EXPECT_TRUE(DataOperationSafety::terminate(found, 1200, runner).empty());
    EXPECT_TRUE(shellChild.reaper.exited()) << "the shell ends once its child is ended";
}

TEST(WriterDetection, TheLaunchServiceAndTheProgramItselfAreNeverSignalled) {
    ProcessCommandRunner runner;
    const auto survivors = DataOperationSafety::terminate(
        {WriterProcess{static_cast<int32_t>(::getpid()), "self"}, WriterProcess{1, "launchd"}}, 10, runner);
    EXPECT_TRUE(survivors.empty());
    EXPECT_EQ(DataOperationSafety::signalIfStillSame(static_cast<int32_t>(::getpid()), "", SIGTERM, runner), std::nullopt);
}

// Between the terminate signal and the kill, the number comes to name another
// process (the list shows another start time): that process is never forced,
// and is not reported as the one that survived.
TEST(WriterDetection, ANumberThatNamesAnotherProcessByTheKillIsNeverForced) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    ::fcntl(started[1], F_SETFD, FD_CLOEXEC);
    pid_t stubborn = ::fork();
    if (stubborn == 0) {
        ::signal(SIGTERM, SIG_IGN);
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        _exit(127);
    }
    Child child(stubborn);
    ::close(started[1]);
    char none;
    while (::read(started[0], &none, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    ProcessCommandRunner real;
    const std::string first = DataOperationSafety::processStartTimes({stubborn}, real).at(stubborn);
    ScriptedRunner runner;
    runner.answer = [&](const std::string&, const std::vector<std::string>&) {
        // Listed as it is for the terminate signal, as another process after the grace period.
        const bool early = runner.calls.size() <= 2;
        return output(std::to_string(stubborn) + " " + (early ? first : "Thu Jan  1 00:00:00 1970") + "\n");
    };
    EXPECT_TRUE(DataOperationSafety::terminate({WriterProcess{stubborn, "sleep"}}, 10, runner).empty());
    EXPECT_EQ(runner.calls.size(), 4u) << "before, at the terminate signal, after the grace period, at the end";
    EXPECT_TRUE(running_processes::probe(stubborn)) << "terminated (ignored), never killed";
}

// What a process holds of a folder is found however it reached it: a file
// of the folder opened for writing under a second name outside it writes
// the folder's file; a working folder inside stands in the folder, whose
// going would fail its later writes; a file beside the folder with a second
// name beside it is nothing of the folder.
TEST(WriterGuard, WhatAProcessHoldsIsFoundHoweverItReachedIt) {
    test::TempDir dir;
    const std::string folder = dir / "Data";
    ASSERT_EQ(test::shell("mkdir -p '" + folder + "/sub' '" + dir.path() + "/other' && echo a > '" + folder +
                          "/sub/a.db' && ln '" + folder + "/sub/a.db' '" + dir.path() + "/other/a-link.db' && echo b > '" +
                          dir.path() + "/other/b.db' && ln '" + dir.path() + "/other/b.db' '" + dir.path() +
                          "/other/b-link.db'"),
              0);
    DataOperationSafety safety(dir.path(), std::make_shared<ProcessCommandRunner>());
    const struct {
        const char* what;
        std::string script;
        std::string holds;  // a name the process holds once it runs
        std::optional<DataOperationSafetyFailure::Case> writers;
        std::optional<DataOperationSafetyFailure::Case> openFiles;
    } cases[] = {
        {"a file of the folder written under a second name", "exec 3>>'" + dir.path() + "/other/a-link.db'; exec sleep 600",
         dir.path() + "/other/a-link.db", DataOperationSafetyFailure::Case::writers,
         DataOperationSafetyFailure::Case::volumeHolders},
        {"a working folder inside", "cd '" + folder + "/sub' && exec sleep 600", folder + "/sub",
         DataOperationSafetyFailure::Case::writers, DataOperationSafetyFailure::Case::volumeHolders},
        {"a file beside written under a second name", "exec 3>>'" + dir.path() + "/other/b-link.db'; exec sleep 600",
         dir.path() + "/other/b-link.db", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Child child(spawn({"/bin/sh", "-c", c.script}));
        ASSERT_TRUE(test::eventually([&] {
            std::error_code ec;
            const std::string proc = "/proc/" + std::to_string(child.pid);
            if (std::filesystem::read_symlink(proc + "/cwd", ec).string() == c.holds) return true;
            for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec))
                if (std::filesystem::read_symlink(fd.path(), ec).string() == c.holds) return true;
            return false;
        })) << "the process never came to hold " << c.holds;
        for (const auto& [mode, expected] : {std::pair{Mode::writers, c.writers}, std::pair{Mode::openFiles, c.openFiles}}) {
            const auto refusal = guardRefusal(safety, folder, mode);
            EXPECT_EQ(refusal ? std::optional(refusal->failureCase()) : std::nullopt, expected)
                << (mode == Mode::writers ? "writers" : "open files");
            if (refusal) EXPECT_EQ(pids(refusal->processes()), (std::vector<int32_t>{child.pid}));
        }
    }
}

namespace {

// A disk of the world backed by btrfs, for as long as the test runs; its
// volume's path, or nothing outside a world with disks.
struct BtrfsVolume {
    std::string name = "Holders " + std::to_string(::getpid());
    std::optional<std::string> path;
    BtrfsVolume() {
        const char* host = std::getenv("MOORWICK_HOST");
        if (!host || ::access("/dev/loop-control", F_OK) != 0) return;
        if (test::shell("'" + std::string(host) + "' disk attach '" + name + "' --backing btrfs --size 512M >/dev/null") == 0)
            path = "/Volumes/" + name;
    }
    ~BtrfsVolume() {
        if (path) test::shell("'" + std::string(std::getenv("MOORWICK_HOST")) + "' disk detach '" + name + "' >/dev/null 2>&1");
    }
};

}  // namespace

// Every holder is found by the identity of what it holds, on ext4 and on
// btrfs (whose mapping table names the file system, not the subvolume stat
// tells): a writer in a mount namespace of its own through a bind mount, a
// file whose very name ends as a removed one's, a working folder or a folder
// descriptor inside, each named with the file of the folder it holds. A
// descriptor in flight between two processes is in no table: only the
// system's lease on the file tells of it, when the file is to go.
TEST(WriterGuard, EveryHolderIsFoundByWhatItHolds) {
    using Kind = test::FileHolder::Kind;
    test::TempDir dir;
    BtrfsVolume btrfs;
    std::vector<std::pair<std::string, std::string>> places{{"ext4", dir / "places"}};
    if (btrfs.path) places.emplace_back("btrfs", *btrfs.path + "/places");
    else ADD_FAILURE() << "no btrfs disk could be attached here";
    DataOperationSafety safety(dir.path(), std::make_shared<ProcessCommandRunner>());
    const struct {
        Kind kind;
        const char* file;  // held, below the folder; the folder itself when empty
        bool seen;
    } cases[] = {
        {Kind::descriptor, "session (deleted)", true},
        {Kind::mapping, "session (deleted)", true},
        {Kind::mapping, "db/cache.db", true},
        {Kind::boundDescriptor, "db/cache.db", true},
        {Kind::boundMapping, "db/cache.db", true},
        {Kind::workingFolder, "db", true},
        {Kind::folderDescriptor, "db", true},
        {Kind::inFlight, "db/cache.db", false},
    };
    int n = 0;
    for (const auto& [fileSystem, root] : places) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fileSystem + ": " + test::FileHolder::name(c.kind) + " on " + c.file);
            const std::string folder = root + "/Data " + std::to_string(++n);
            const std::string bindAt = root + "/bind " + std::to_string(n);
            ASSERT_EQ(test::shell("mkdir -p '" + folder + "/db' '" + bindAt + "' && head -c 8192 /dev/zero > '" + folder +
                                  "/db/cache.db' && head -c 8192 /dev/zero > '" + folder + "/session (deleted)'"),
                      0);
            test::FileHolder holder(c.kind, folder + "/" + c.file, folder, bindAt);
            ASSERT_TRUE(holder.valid());
            const auto refusal = guardRefusal(safety, folder);
            EXPECT_EQ(refusal.has_value(), c.seen);
            if (!refusal) continue;
            EXPECT_EQ(refusal->failureCase(), DataOperationSafetyFailure::Case::writers);
            ASSERT_EQ(pids(refusal->processes()), (std::vector<int32_t>{holder.pid()}));
            EXPECT_EQ(refusal->processes()[0].paths, (std::vector<std::string>{folder + "/" + c.file}));
            // The writer panel names it as the guard does.
            EXPECT_EQ(pids(safety.detectWriterProcessesForOperation(folder)), (std::vector<int32_t>{holder.pid()}));
        }
    }
}
