// The disk maintenance agent: the built program in its --mount-agent role,
// started by the world's launchd from the definition the installation
// writes, remounting a data volume when its drive comes back and taking its
// own definition away when nothing needs it; and the pieces of its run
// (the lock it gives way on, the library image it brings back once, what it
// reports) driven in this process.
#include "agents/ContainerMountAgentInstaller.hpp"
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/InstalledProgram.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace moorwick;
using Installer = agents::ContainerMountAgentInstaller;
using Loop = ContainerRemountLoop;
using State = Loop::RemountOutcome::State;
using Clock = std::chrono::steady_clock;

namespace {

// A missing file reads as empty text, so a log that does not exist yet has size 0 and can be
// marked like any other.
std::string readIfThere(const std::string& file) { return ::access(file.c_str(), F_OK) == 0 ? test::readFile(file) : ""; }

// What the program itself logged (the agent writes the user's log) since
// the test began: the tests of this file share one world and its log.
size_t programLogStart = 0;
std::string programLogFile() { return user_paths::applicationSupport() + "/Moorwick_Log.txt"; }
// The cut needs programLogStart to lie within the file: substr throws when the start is past the
// end, so the log may only grow between SetUp and the last call of a test.
std::string programLog() { return readIfThere(programLogFile()).substr(programLogStart); }

// What this process logged, and what it logged since a mark.
std::string ownLog() {
    AppLogger::shared().drain();
    const auto files = AppLogger::shared().settings().fileSet();
    // The two files are joined one after the other, so positions in this text tell nothing about
    // the order in time of a main line and a trace line.
    return readIfThere(files.mainCurrent) + readIfThere(files.traceCurrent);
}

// Keeps one offset per file because both files grow. With 100 bytes in main and 50 in trace, a
// single mark of 150 into the joined text would, after 20 more bytes in main, point at byte 30 of
// the trace: it would miss the new main lines and repeat old trace lines.
struct LogMark {
    size_t main = 0;
    size_t trace = 0;
    static LogMark now() {
        AppLogger::shared().drain();
        const auto files = AppLogger::shared().settings().fileSet();
        return {readIfThere(files.mainCurrent).size(), readIfThere(files.traceCurrent).size()};
    }
    std::string since() const {
        AppLogger::shared().drain();
        const auto files = AppLogger::shared().settings().fileSet();
        return readIfThere(files.mainCurrent).substr(main) + readIfThere(files.traceCurrent).substr(trace);
    }
};

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An empty answer stands for a print that failed, which is how the tests recognise a job that
// launchd no longer has loaded. Tests waiting for an exit code just see no match until there is
// output.
std::string printed() {
    ProcessCommandRunner runner;
    const auto r = runner.run("/bin/launchctl", {"print", Installer::serviceTarget(Installer::label)}, 30);
    return r.status == 0 ? r.standardOutput : "";
}

// The external root is the one part of the record that varies, since the library image cases are
// decided by where that path lies. The other fields are fixed so that a record looks complete in
// the log.
Loop::RemountOutcome outcome(const std::string& externalRoot, State state) {
    ContainerMountRecord record;
    record.mountPointPath = "/Users/tester/Library/Containers/com.example.notes";
    record.volumeName = "Moorwick-notes";
    record.externalRootPath = externalRoot;
    return {record, std::move(state)};
}

// The program's agent, installed as the window would install it, by the
// program the user installed in /Applications.
class ProgramAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp before program is set. GoogleTest still calls TearDown after
        // a skipped SetUp, which is why TearDown asks IsSkipped first and leaves launchd and the
        // files alone.
        if (const auto why = test::worldDiskUnavailable()) GTEST_SKIP() << *why;
        program = test::installedProgram(MOORWICK_PROGRAM);
        user_paths::createDirectories(user_paths::applicationSupport());
        // Measured before a test installs anything, so that the first line the agent writes
        // already belongs to this test.
        programLogStart = readIfThere(programLogFile()).size();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        // The job goes first, and --wait holds the call until it has left. Only then are its
        // definition and the journal deleted, so that no agent of this test is still running on
        // them when the next test begins.
        Installer::runLaunchctl({"bootout", "--wait", Installer::serviceTarget(Installer::label)});
        ::unlink(Installer::definitionPath().c_str());
        ::unlink(ContainerMountStore::defaultFilePath().c_str());
    }
    void installAgent() {
        Installer::Environment environment;
        // Names the installed program rather than this test binary, so that what launchd starts
        // from the definition is the program under test.
        environment.currentExecutable = program;
        environment.processArguments = std::vector<std::string>{"test"};
        Installer::install(environment);
    }
    std::string program;
    test::TempDir dir;
};

}  // namespace

TEST_F(ProgramAgent, RemountsAVolumeWhenItsDriveComesBackWhileTheAgentRunsUnderLaunchd) {
    const std::string diskName = test::attachNumberedWorldDisk("Agent Disk", "128M");
    auto disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    // The new volume has to be made in the APFS container of the attached disk, so the container
    // is looked up through the disk's mount path. A disk without one gives an empty string, and
    // the test stops there.
    const std::string container = disk->volumeInfo("/Volumes/" + diskName).apfsContainerReference.value_or("");
    ASSERT_FALSE(container.empty());
    const std::string device = disk->createAPFSVolume(container, "Moorwick-Agent", std::nullopt);
    // Read back from the created device, because the journal identifies the volume by its UUID and
    // the last check compares the mounted volume with it.
    const std::string uuid = *disk->volumeInfo(device).volumeUUID;
    const std::string target = dir / "Data";

    ContainerMountRecord record;
    record.appName = "Notes";
    record.bundleIdentifier = "com.example.notes";
    record.dataDirType = "applicationSupport";
    record.mountPointPath = target;
    record.volumeUUID = uuid;
    record.volumeName = "Moorwick-Agent";
    record.externalRootPath = "/Volumes/" + diskName;
    // The journal is written straight to the default path, where the separately started program
    // looks for it. It has to be there before the installation: a run that finds no records
    // removes the agent's definition, as the next test shows.
    ContainerMountStore::Document journal;
    journal.mounts = {record};
    test::writeFile(ContainerMountStore::defaultFilePath(), journal.encoded().serialize(plist::Format::binary), 0600);
    // Detached before the agent is installed. With the drive still there the first attempt could
    // mount the volume, and the agent would have nothing to wait for.
    test::host({"disk", "detach", diskName});

    installAgent();
    // The drive may come back only after this line is in the log. Attached sooner, it could be
    // found by the first attempt, and the retry lines checked below would be missing.
    ASSERT_TRUE(test::eventually([] { return programLog().find("还有挂载点没就位，开始等外置卷出现") != std::string::npos; }))
        << "the agent found the volume's drive missing and waits for it:\n" << programLog();
    EXPECT_NE(programLog().find("容器卷自动挂载代理启动"), std::string::npos);

    test::host({"disk", "attach", diskName});
    // Compares the UUID of what is mounted at the folder, since the mere existence of the folder
    // would not prove a mount.
    EXPECT_TRUE(test::eventually([&] { return DiskUtility::mountedVolumeUUID(target) == uuid; }))
        << "the agent mounted the volume at its folder:\n" << programLog();
    // The exit line is awaited before the log is copied, because the result and the retry
    // statistics are written late in the run and could be missing from an earlier copy.
    ASSERT_TRUE(test::eventually([] { return programLog().find("容器卷自动挂载代理退出") != std::string::npos; }))
        << programLog();
    const std::string log = programLog();
    EXPECT_NE(log.find("自动挂载代理结果"), std::string::npos);
    EXPECT_NE(log.find("state: mounted"), std::string::npos) << log;
    EXPECT_NE(log.find("等到目录变化，重试挂载"), std::string::npos) << "woken by the change of /Volumes";
    EXPECT_NE(log.find("waited_for_volume: true"), std::string::npos);
    EXPECT_NE(log.find("still_pending: 0"), std::string::npos);
    EXPECT_NE(log.find("reason: settled"), std::string::npos);
    // Polled, because launchd records the exit code only once the process has ended, which is
    // after the agent wrote its exit line.
    EXPECT_TRUE(test::eventually([] { return printed().find("last exit code = 0") != std::string::npos; }))
        << "it ended with status 0 and stays loaded for the next change: " << printed();
    // The journal still holds a record, so the agent keeps its definition.
    EXPECT_EQ(::access(Installer::definitionPath().c_str(), F_OK), 0);
}

TEST_F(ProgramAgent, TakesItsOwnDefinitionAwayWhenNothingNeedsIt) {
    // No journal is written beforehand and no library image is selected, so the run finds neither
    // of the two things that keep an agent installed.
    installAgent();
    ASSERT_TRUE(test::eventually([] { return programLog().find("容器卷自动挂载代理退出") != std::string::npos; }))
        << programLog();
    // Checked once without polling: the file has to be gone by the time the exit line is in the
    // log. The job's departure from launchd is polled, as it may come later.
    EXPECT_NE(::access(Installer::definitionPath().c_str(), F_OK), 0) << "the definition is gone";
    EXPECT_TRUE(test::eventually([] { return printed().empty(); })) << "and the job left launchd";
    const std::string log = programLog();
    const auto noRecords = log.find("容器卷自动挂载代理结束：没有挂载记录");
    ASSERT_NE(noRecords, std::string::npos) << log;
    EXPECT_LT(noRecords, log.find("容器卷自动挂载代理退出")) << "it reported before it ended";
}

TEST_F(ProgramAgent, SwitchedOffItEndsAtOnceWithoutAWord) {
    // Set before the installation so that the very first run already finds the switch off.
    UserDefaults::standard().set(BackgroundAgentPreferences::diskMaintenanceKey, false);
    installAgent();
    EXPECT_TRUE(test::eventually([] { return printed().find("last exit code = 0") != std::string::npos; })) << printed();
    // With an empty log there is no line to wait for, so the exit code above serves as the sign
    // that the agent has run at all.
    EXPECT_EQ(programLog(), "") << "nothing was logged";
    EXPECT_EQ(::access(Installer::definitionPath().c_str(), F_OK), 0) << "and nothing was changed";
    // TearDown does not touch the defaults, and the other tests of this fixture start the same
    // program on them: a switch left off would silence their agents. The checks above are EXPECTs,
    // so a failure still reaches this line.
    UserDefaults::standard().remove(BackgroundAgentPreferences::diskMaintenanceKey);
}

TEST_F(ProgramAgent, BringsTheSelectedLibraryImageBackAtItsFolder) {
    const std::string drive = "/Volumes/" + test::attachNumberedWorldDisk("Image Drive", "256M");
    auto runner = std::make_shared<test::RecordingRunner>();
    const auto service = test::worldService(runner);
    const auto mounted = service.mount(service.create(drive, "Apps", 1)).record;
    // Both values are needed for a selected image: the record describes it, and the selected
    // folder names it as the one in use. Both are removed again at the end of the test, since the
    // defaults outlive it.
    AppLibraryImageRecovery::save(mounted, UserDefaults::standard());
    UserDefaults::standard().set(AppLibraryImageRecovery::selectedFolderKey, plist::Value(mounted.libraryFolder()));
    // A file inside the image lets the later check tell the mounted image from a bare folder at
    // the same path.
    ASSERT_EQ(test::shell("echo kept > '" + mounted.libraryFolder() + "/kept'"), 0);
    // Taken away as by another program: no pause of the user's stands in the way.
    service.unmount(mounted, DiskEjectionPauseStore(dir / "elsewhere-pauses.plist"));
    // Starting from zero attached images, the count of 1 after the run can only come from the
    // agent.
    ASSERT_EQ(test::attachedImageCount(), 0);

    installAgent();
    ASSERT_TRUE(test::eventually([] { return programLog().find("容器卷自动挂载代理退出") != std::string::npos; }))
        << programLog();
    EXPECT_EQ(test::attachedImageCount(), 1) << programLog();
    EXPECT_EQ(test::readFile(mounted.libraryFolder() + "/kept"), "kept\n") << "the image is back at its folder";
    // There is no journal here either, as in the test of the removed definition. The selection
    // alone makes the difference.
    EXPECT_EQ(::access(Installer::definitionPath().c_str(), F_OK), 0) << "a selected image keeps the agent";
    const auto payload = plist::Value::parse(test::readFile(Installer::definitionPath()));
    EXPECT_EQ(payload.integer("StartInterval"), 60) << "and has it look every minute";
    UserDefaults::standard().remove(AppLibraryImageRecovery::recordKey);
    UserDefaults::standard().remove(AppLibraryImageRecovery::selectedFolderKey);
}

// ---- The pieces of a run, in this process

class AgentRun : public ::testing::Test {
protected:
    void SetUp() override {
        test::makeDirectories(dir / "support");
        run.defaults = &defaults;
        run.store = &store;
        run.lockFile = dir / "support/operation.lock";
        run.writerAdmission = [] {};
        run.definitionPath = dir / "agent.plist";
        // Records the arguments and answers 0, which is success. The closure refers to the
        // fixture, so a copy of run, such as refused below, still records into the same list.
        run.run = [this](const std::vector<std::string>& args) {
            launchctl.push_back(args);
            return 0;
        };
        ContainerVolumeMigrator::Configuration c;
        // The same store as run.store, so that the migrator and the run read one journal.
        c.store = &store;
        c.stagingMountRootPath = dir / "support/mounts";
        migrator = std::make_unique<ContainerVolumeMigrator>(c);
    }
    // Must stay the first member: defaults and store build their paths from it, and being
    // destroyed last it keeps the folder until they are gone.
    test::TempDir dir;
    UserDefaults defaults{dir / "defaults.plist"};
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    Installer::AgentRun run;
    std::vector<std::vector<std::string>> launchctl;
    std::unique_ptr<ContainerVolumeMigrator> migrator;
};

TEST_F(AgentRun, AnAttemptGivesWayToAnotherOperationAndStopsWhenSwitchedOff) {
    OperationLock other(*run.lockFile, [] {});
    ASSERT_TRUE(other.tryAcquire());
    // The log is shared by the tests of this process, so the message is counted before and after
    // instead of merely being searched for.
    const size_t gaveWay = count(ownLog(), "自动挂载代理让路");
    auto start = Clock::now();
    // 0.4 s is how long the attempt may try for the lock. The bound of 350 ms below leaves some
    // slack but still rules out giving up at the first refusal.
    EXPECT_EQ(Installer::remountAttempt(*migrator, 0.4, run).kind, Loop::Attempt::Kind::deferred);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(350)) << "it kept trying for its time";
    EXPECT_EQ(count(ownLog(), "自动挂载代理让路"), gaveWay + 1);
    EXPECT_NE(ownLog().find("waited_seconds: 0"), std::string::npos);
    // Needed for the next two attempts: with the lock still held they would be deferred for that
    // reason and prove nothing about the admission or the switch.
    other.release();

    // A process that may not write gives up at once.
    Installer::AgentRun refused = run;
    refused.writerAdmission = [] { throw Error(error_domain::posix, EACCES, "不允许写入"); };
    start = Clock::now();
    EXPECT_EQ(Installer::remountAttempt(*migrator, 30, refused).kind, Loop::Attempt::Kind::deferred);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // The lock is free and nothing is recorded, a state in which an attempt would otherwise
    // complete and remove the definition. Deferred, with no launchctl call, shows that the switch
    // is heeded before that.
    defaults.set(BackgroundAgentPreferences::diskMaintenanceKey, false);
    EXPECT_EQ(Installer::remountAttempt(*migrator, 1, run).kind, Loop::Attempt::Kind::deferred)
        << "switched off during the run";
    EXPECT_TRUE(launchctl.empty()) << "and nothing was taken away";
    OperationLock after(*run.lockFile, [] {});
    EXPECT_TRUE(after.tryAcquire()) << "the lock is given back on every way";
}

TEST_F(AgentRun, WithNothingRecordedAnAttemptRemovesTheAgentsDefinition) {
    test::writeFile(*run.definitionPath, "definition");
    const auto attempt = Installer::remountAttempt(*migrator, 1, run);
    // Completed with no outcomes is what the remount loop reads as nothing recorded, while a
    // deferred attempt would make it try again.
    EXPECT_EQ(attempt.kind, Loop::Attempt::Kind::completed);
    EXPECT_TRUE(attempt.outcomes.empty());
    EXPECT_NE(::access(run.definitionPath->c_str(), F_OK), 0);
    ASSERT_EQ(launchctl.size(), 1u);
    EXPECT_EQ(launchctl[0], (std::vector<std::string>{"bootout", Installer::serviceTarget(Installer::label)}));

    // An unreadable journal changes nothing.
    launchctl.clear();
    // Written anew because the first half removed it. A damaged journal is not an empty one: what
    // it recorded is unknown, so the agent has to stay.
    test::writeFile(*run.definitionPath, "definition");
    test::writeFile(store.filePath(), "damaged", 0600);
    Installer::remountAttempt(*migrator, 1, run);
    EXPECT_EQ(::access(run.definitionPath->c_str(), F_OK), 0);
    EXPECT_TRUE(launchctl.empty());
}

TEST_F(AgentRun, TheLibraryImageIsBroughtBackOnceWhenAPendingVolumeLiesInIt) {
    // The image is recovered when a root is given, nothing was recovered yet, and a completed
    // attempt left a volume not in place inside that root. Paths are compared by folder after
    // resolving detours: "/Volumes/Library Image/x/../Moorwick/" becomes "/Volumes/Library
    // Image/Moorwick" and holds "Moorwick/Data", while "/Volumes/Library Image/Moor" is only a
    // prefix of the text and holds nothing.
    struct Case {
        const char* name;
        std::optional<std::string> root;
        bool alreadyRecovered;
        Loop::Attempt first;
        bool recovers;
    } cases[] = {
        {"a volume in the library", "/Volumes/Library Image/Moorwick", false,
         Loop::Attempt::completed({outcome("/Volumes/Library Image/Moorwick/Data", State::unavailable())}), true},
        {"the root given with a detour", "/Volumes/Library Image/x/../Moorwick/", false,
         Loop::Attempt::completed({outcome("/Volumes/Library Image/Moorwick/Data", State::failed("gone"))}), true},
        {"once per run", "/Volumes/Library Image/Moorwick", true,
         Loop::Attempt::completed({outcome("/Volumes/Library Image/Moorwick/Data", State::unavailable())}), false},
        {"a library at / holds nothing", "/", false, Loop::Attempt::completed({outcome("/Volumes/X/Data", State::unavailable())}),
         false},
        {"a sibling folder is not inside", "/Volumes/Library Image/Moor", false,
         Loop::Attempt::completed({outcome("/Volumes/Library Image/Moorwick/Data", State::unavailable())}), false},
        {"mounted volumes need nothing", "/Volumes/Library Image/Moorwick", false,
         Loop::Attempt::completed({outcome("/Volumes/Library Image/Moorwick/Data", State::mounted())}), false},
        {"no image selected", std::nullopt, false,
         Loop::Attempt::completed({outcome("/Volumes/Library Image/Moorwick/Data", State::unavailable())}), false},
        {"a deferred attempt", "/Volumes/Library Image/Moorwick", false, Loop::Attempt::deferred(), false},
    };
    for (const auto& c : cases) {
        int remounts = 0, recoveries = 0;
        bool recovered = c.alreadyRecovered;
        // The first remount answers with the case's attempt, later ones with an empty one. A
        // recovery has to be followed by a second remount, since the volumes inside the image can
        // be mounted only once it is back; that gives 2 remounts with a recovery and 1 without.
        Installer::remountRecoveringLibraryImage(
            c.root, recovered, [&] { return ++remounts == 1 ? c.first : Loop::Attempt::completed({}); },
            [&] { ++recoveries; });
        EXPECT_EQ(recoveries, c.recovers ? 1 : 0) << c.name;
        EXPECT_EQ(remounts, c.recovers ? 2 : 1) << c.name;
        // The flag is passed by reference and lasts for the run. It must stay false when nothing
        // was recovered, so that a later attempt can still do it.
        EXPECT_EQ(recovered, c.alreadyRecovered || c.recovers) << c.name;
    }
}

TEST_F(AgentRun, TheImageIsNotRecoveredPastAnUnreadablePauseFile) {
    int recoveries = 0;
    run.recoverImage = [&] { ++recoveries; };
    Installer::recoverSelectedLibraryImage(run);
    EXPECT_EQ(recoveries, 1) << "no pause file: nothing paused";

    const std::string pauses = DiskEjectionPauseStore::besideJournal(store.filePath()).filePath();
    // The link leads to a well-formed, empty property list, so the refusal is due to the link
    // itself and not to what it holds.
    test::writeFile(dir / "elsewhere.plist", plist::Value(plist::Dictionary{}).serialize(plist::Format::xml));
    ASSERT_EQ(::symlink((dir / "elsewhere.plist").c_str(), pauses.c_str()), 0);
    const size_t refused = count(ownLog(), "读取弹出暂停状态失败，跳过映像恢复");
    Installer::recoverSelectedLibraryImage(run);
    EXPECT_EQ(recoveries, 1) << "a link in the pause file's place stops the recovery";
    EXPECT_EQ(count(ownLog(), "读取弹出暂停状态失败，跳过映像恢复"), refused + 1);
    ::unlink(pauses.c_str());

    // The link is gone by now, so the switch alone holds the recovery back.
    defaults.set(BackgroundAgentPreferences::diskMaintenanceKey, false);
    Installer::recoverSelectedLibraryImage(run);
    EXPECT_EQ(recoveries, 1) << "switched off: nothing";
}

TEST_F(AgentRun, ReportsWhatTheRunDid) {
    using Reason = Loop::StopReason;
    // A result lists its outcomes, the cycles, the deferred attempts and the stop reason. The
    // retry statistics appear for a run of 2 cycles and not for one of 1; still_pending is 1 in
    // the last case because B is unavailable while A was mounted.
    struct Case {
        const char* name;
        Loop::Result result;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    } cases[] = {
        {"always deferred", {{}, 20, 20, Reason::alwaysDeferred}, {"容器卷自动挂载代理结束：让路给 Moorwick，未执行"}, {}},
        {"nothing recorded", {{}, 1, 0, Reason::noRecords}, {"容器卷自动挂载代理结束：没有挂载记录"}, {}},
        {"no attempt ran", {{}, 0, 0, Reason::cycleLimit}, {"容器卷自动挂载代理结束：没有跑成", "reason: cycleLimit", "cycles: 0"}, {}},
        {"all in place",
         {{outcome("/Volumes/X/A", State::alreadyMounted()), outcome("/Volumes/X/B", State::alreadyMounted())}, 1, 0,
          Reason::settled},
         {"容器卷自动挂载代理结束：2 个挂载点都已在位，无操作"},
         {"自动挂载代理结果", "自动挂载代理重试统计"}},
        {"mounted at once",
         {{outcome("/Volumes/X/A", State::mounted())}, 1, 0, Reason::settled}, {"自动挂载代理结果", "state: mounted"},
         {"自动挂载代理重试统计"}},
        {"mounted after a wait",
         {{outcome("/Volumes/X/A", State::mounted()), outcome("/Volumes/X/B", State::unavailable())}, 2, 0,
          Reason::windowExpired},
         {"自动挂载代理重试统计", "waited_for_volume: true", "still_pending: 1", "reason: windowExpired"},
         {}},
    };
    for (const auto& c : cases) {
        // A fresh mark for each case, because the texts that must not appear may have been logged
        // by the case before.
        const LogMark mark = LogMark::now();
        Installer::reportAgentResult(c.result);
        const std::string logged = mark.since();
        for (const auto& text : c.logged) EXPECT_NE(logged.find(text), std::string::npos) << c.name << ": " << text;
        for (const auto& text : c.notLogged) EXPECT_EQ(logged.find(text), std::string::npos) << c.name << ": " << text;
    }
}
