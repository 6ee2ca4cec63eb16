// The launch-agent tools both agents of the program share: the
// install-and-reload sequence, suspending and removing a job, reading what
// launchctl prints and what a definition runs, the checks of where the
// program runs from, and the two background agent switches.
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/agents/LaunchAgentTools.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using Installer = LaunchAgentTools;
using InstallError = LaunchAgentTools::InstallError;

namespace {

// A launchctl that answers each verb with a status, recording the calls.
struct FakeLaunchctl {
    std::map<std::string, std::vector<int>> answers;  // verb -> statuses, in turn; the last repeats
    std::vector<std::string> calls;
    Installer::Run run() {
        return [this](const std::vector<std::string>& args) {
            calls.push_back(args.front());
            auto& queue = answers[args.front()];
            if (queue.empty()) return 0;
            const int status = queue.front();
            if (queue.size() > 1) queue.erase(queue.begin());
            return status;
        };
    }
};

bool inWorld() {
    const char* sandbox = std::getenv("MOORWICK_SANDBOX");
    return sandbox && std::string(sandbox) == "1";
}

}  // namespace

TEST(LaunchAgentTools, ConfigureAgentRunsOnlyTheStepsTheJobNeeds) {
    struct Case {
        const char* name;
        bool matches;
        bool force;
        std::map<std::string, std::vector<int>> answers;
        std::vector<std::string> calls;  // "write" marks the definition being written
        std::optional<bool> reloaded;    // none: throws launchAgentLoadFailed
    } cases[] = {
        {"current and loaded", true, false, {}, {"enable", "print"}, false},
        {"current but not loaded", true, false, {{"print", {113, 0}}},
         {"enable", "print", "bootout", "write", "bootstrap", "print"}, true},
        {"changed", false, false, {}, {"enable", "bootout", "write", "bootstrap", "print"}, true},
        {"forced", true, true, {}, {"enable", "bootout", "write", "bootstrap", "print"}, true},
        {"bootstrap refused, legacy load works", false, false, {{"bootstrap", {5}}},
         {"enable", "bootout", "write", "bootstrap", "load", "print"}, true},
        {"enable refused", false, false, {{"enable", {1}}}, {"enable"}, std::nullopt},
        {"nothing loads it", false, false, {{"bootstrap", {5}}, {"load", {-1}}},
         {"enable", "bootout", "write", "bootstrap", "load"}, std::nullopt},
        {"not loaded after all", false, false, {{"print", {113}}},
         {"enable", "bootout", "write", "bootstrap", "print"}, std::nullopt},
    };
    for (auto& c : cases) {
        FakeLaunchctl launchctl{c.answers, {}};
        auto run = launchctl.run();
        auto write = [&] { launchctl.calls.push_back("write"); };
        if (c.reloaded) {
            EXPECT_EQ(Installer::configureAgent(c.matches, write, run, "com.example.job", "/nowhere.plist", c.force),
                      *c.reloaded)
                << c.name;
        } else {
            try {
                Installer::configureAgent(c.matches, write, run, "com.example.job", "/nowhere.plist", c.force);
                ADD_FAILURE() << c.name << ": no failure";
            } catch (const InstallError& e) {
                EXPECT_EQ(e.failureCase(), InstallError::Case::launchAgentLoadFailed) << c.name;
            }
        }
        EXPECT_EQ(launchctl.calls, c.calls) << c.name;
    }
}

TEST(LaunchAgentTools, ConfigureAgentWaitsForThePreviousProcessBeforeWriting) {
    std::vector<std::string> steps;
    auto run = [&](const std::vector<std::string>& args) {
        steps.push_back(args.front());
        if (args.front() == "bootstrap") EXPECT_EQ(args.back(), "/Users/x/agent.plist");
        return 0;
    };
    Installer::configureAgent(
        false, [&] { steps.push_back("write"); }, run, "com.example.job", "/Users/x/agent.plist", false, 4242,
        [&](int32_t pid) { steps.push_back("wait " + std::to_string(pid)); });
    EXPECT_EQ(steps, (std::vector<std::string>{"enable", "bootout", "wait 4242", "write", "bootstrap", "print"}));
}

TEST(LaunchAgentTools, SuspendAndRemoveUnloadBeforeTheyDelete) {
    struct Case {
        const char* name;
        std::map<std::string, std::vector<int>> answers;
        std::vector<std::string> calls;
        std::optional<bool> suspended;  // none: throws
    } cases[] = {
        {"not loaded", {{"print", {113}}}, {"print"}, false},
        {"loaded", {}, {"print", "bootout"}, true},
        {"bootout failed but it is gone", {{"print", {0, 113}}, {"bootout", {5}}}, {"print", "bootout", "print"}, true},
        {"still loaded", {{"bootout", {5}}}, {"print", "bootout", "print"}, std::nullopt},
        {"launchctl does not answer", {{"print", {-1}}}, {"print"}, std::nullopt},
    };
    for (auto& c : cases) {
        FakeLaunchctl launchctl{c.answers, {}};
        if (c.suspended) {
            EXPECT_EQ(Installer::suspendAgent("com.example.job", launchctl.run()), *c.suspended) << c.name;
        } else {
            EXPECT_THROW(Installer::suspendAgent("com.example.job", launchctl.run()), InstallError) << c.name;
        }
        EXPECT_EQ(launchctl.calls, c.calls) << c.name;
    }

    test::TempDir dir;
    const std::string definition = dir / "agent.plist";
    test::writeFile(definition, "x");
    FakeLaunchctl stuck{{{"bootout", {5}}}, {}};
    EXPECT_THROW(Installer::removeAgent("com.example.job", definition, stuck.run()), InstallError);
    EXPECT_EQ(::access(definition.c_str(), F_OK), 0) << "a job that may still run keeps its definition";
    FakeLaunchctl fine;
    Installer::removeAgent("com.example.job", definition, fine.run());
    EXPECT_NE(::access(definition.c_str(), F_OK), 0);
    EXPECT_NO_THROW(Installer::removeAgent("com.example.job", definition, fine.run())) << "already gone: only unloaded";
    ASSERT_EQ(::mkdir(definition.c_str(), 0755), 0);
    EXPECT_THROW(Installer::removeAgent("com.example.job", definition, fine.run()), Error)
        << "a folder in the definition's place is not removed";
}

TEST(LaunchAgentTools, ReadsWhatLaunchctlPrintsAndWhatADefinitionRuns) {
    struct PIDCase {
        std::string printed;
        std::optional<int32_t> pid;
    } pids[] = {
        {"gui/501/x = {\n\tstate = running\n\tpid = 812\n}\n", 812},
        {"\tpid = 0\n\tpid = -4\n\tpid = abc\n\tpid = 77\n", 77},
        {"pid = 2147483648\n", std::nullopt},
        {"\tpid = +15\r\n", 15},
        {"gui/501/x = {\xe2\x80\xa8\tpid = 16\xc2\x85}", 16},
        {"gui/501/x = {\xc2\x85\tpid = 17\xe2\x80\xa9}", 17},
        {"\tppid = 12\n\tlast pid = 3\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : pids) EXPECT_EQ(Installer::parseServicePID(c.printed), c.pid) << c.printed;

    auto definition = [](plist::Value programArguments) {
        return plist::Value(plist::Dictionary{{"Label", "x"}, {"ProgramArguments", programArguments}})
            .serialize(plist::Format::xml);
    };
    EXPECT_EQ(Installer::recordedExecutablePath(definition(plist::Array{"/Applications/M.app/Contents/MacOS/M", "--mount-agent"})),
              "/Applications/M.app/Contents/MacOS/M");
    EXPECT_EQ(Installer::recordedExecutablePath(
                  plist::Value(plist::Dictionary{{"ProgramArguments", plist::Array{"/bin/a"}}}).serialize(plist::Format::binary)),
              "/bin/a")
        << "any property list form is read";
    for (const std::string& bad : {definition(plist::Array{}), definition(plist::Array{"/bin/a", 3}),
                                   definition(plist::Value("/bin/a")), std::string("not a plist"),
                                   plist::Value(plist::Array{"/bin/a"}).serialize(plist::Format::xml)})
        EXPECT_EQ(Installer::recordedExecutablePath(bad), std::nullopt) << bad;
}

TEST(LaunchAgentTools, ALaunchctlRunEndsAtItsTimeLimit) {
    // A launchd that does not answer leaves its callers, which may hold the
    // operation lock, a failure after the limit, never an endless wait.
    struct Case {
        const char* script;
        int status;
        std::string printed;
    } cases[] = {
        {"echo 'pid = 7'; exit 3", 3, "pid = 7\n"},
        {"exit 0", 0, ""},
        {"echo 'pid = 7'; exec sleep 60", -1, "pid = 7\n"},
        {"trap '' TERM; sleep 60", -1, ""},
    };
    for (const auto& c : cases) {
        std::string printed;
        const auto started = std::chrono::steady_clock::now();
        const int status = Installer::runWithinLimit({"-c", c.script}, "/bin/sh", 0.5,
                                                   [&](const char* bytes, size_t length) { printed.append(bytes, length); });
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(status, c.status) << c.script;
        EXPECT_EQ(printed, c.printed) << c.script;
        EXPECT_LT(took, std::chrono::seconds(15)) << c.script;
    }
    EXPECT_EQ(Installer::runWithinLimit({}, "/nonexistent/launchctl", 1), -1);
    EXPECT_GT(Installer::launchctlTimeLimit, 20) << "a bootout may wait for its job's exit time-out";
}

TEST(LaunchAgentTools, TellsWhereTheProgramRunsFrom) {
    auto none = [](const std::string& path) { return path; };
    struct Case {
        const char* path;
        bool temporary;
    } cases[] = {
        {"/private/var/folders/ab/xyz/T/AppTranslocation/1/d/Moorwick.app/Contents/MacOS/Moorwick", true},
        {"/tmp/Moorwick.app/Contents/MacOS/Moorwick", true},
        {"/TMP", true},
        {"/tmpfiles/Moorwick.app/Contents/MacOS/Moorwick", false},
        {"/Users/x/Downloads/Moorwick.app/Contents/MacOS/Moorwick", false},
        {"/Users/x/src/Build/Products/Debug/Moorwick.app", true},
        {"/Users/x/src/build/Release-iphoneos/Moorwick.app", true},
        {"/Users/x/src/build-tools/Moorwick.app", false},
        {"/Users/x/src/build/Moorwick.app", false},
        {"/Users/x/Library/Developer/Xcode/DerivedData/M/Moorwick.app", true},
        {"/Users/x/src/.build/debug/Moorwick", true},
        {"/Users/x/a/../../../tmp/M.app", true},
        {"/Users/x/AppTranslocation2/M.app", false},
        {"/Users/x/appTRANSLOCATION/M.app", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Installer::isTemporaryLocation(c.path, none), c.temporary) << c.path;
    EXPECT_TRUE(Installer::isTemporaryLocation("/Users/x/Desktop/M.app",
                                               [](const std::string&) { return std::string("/private/tmp/M.app"); }))
        << "where a link leads counts too";

    EXPECT_TRUE(Installer::isInApplicationsFolder("/Applications/Moorwick.app", "/Users/x"));
    EXPECT_TRUE(Installer::isInApplicationsFolder("/Users/x/Applications/Moorwick.app", "/Users/x/"));
    EXPECT_FALSE(Installer::isInApplicationsFolder("/Applications", "/Users/x")) << "the folder itself is not inside";
    EXPECT_FALSE(Installer::isInApplicationsFolder("/applications/Moorwick.app", "/Users/x")) << "case sensitive";
}

TEST(BackgroundAgentSwitches, OnlyAStoredBooleanTurnsASwitchOff) {
    test::TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    EXPECT_TRUE(BackgroundAgentPreferences::diskMaintenanceEnabled(defaults));
    EXPECT_TRUE(BackgroundAgentPreferences::updateGuardianEnabled(defaults));
    struct Case {
        plist::Value stored;
        bool enabled;
    } cases[] = {{false, false}, {true, true}, {plist::Value("false"), true}, {plist::Value(0), true}};
    for (const auto& c : cases) {
        defaults.set(BackgroundAgentPreferences::diskMaintenanceKey, c.stored);
        defaults.set(BackgroundAgentPreferences::updateGuardianKey, c.stored);
        EXPECT_EQ(BackgroundAgentPreferences::diskMaintenanceEnabled(defaults), c.enabled);
        EXPECT_EQ(BackgroundAgentPreferences::updateGuardianEnabled(defaults), c.enabled);
    }
}

TEST(LaunchAgentTools, DriveTheWorldsLaunchd) {
    if (!inWorld()) GTEST_SKIP() << "the world's launchctl is needed";
    test::TempDir dir;
    const std::string definition = dir / "com.example.tools.plist";
    const std::string label = "com.example.tools";
    const std::string bytes =
        plist::Value(plist::Dictionary{{"Label", label},
                                       {"ProgramArguments", plist::Array{"/bin/sleep", "600"}},
                                       {"RunAtLoad", true}})
            .serialize(plist::Format::xml);
    auto write = [&] { test::writeFile(definition, bytes); };
    ASSERT_TRUE(Installer::configureAgent(false, write, Installer::runLaunchctl, label, definition));
    const auto pid = Installer::runningServicePID(label);
    ASSERT_TRUE(pid) << "the loaded job's process is found";
    EXPECT_FALSE(Installer::configureAgent(true, write, Installer::runLaunchctl, label, definition))
        << "a loaded, current job is left as it is";
    EXPECT_EQ(Installer::runningServicePID(label), pid);

    EXPECT_TRUE(Installer::suspendAgent(label));
    EXPECT_TRUE(test::eventually([&] { return ::kill(*pid, 0) != 0; })) << "the suspended job got SIGTERM";
    EXPECT_EQ(Installer::runningServicePID(label), std::nullopt);
    EXPECT_FALSE(Installer::suspendAgent(label)) << "nothing left to suspend";
    EXPECT_EQ(::access(definition.c_str(), F_OK), 0) << "suspending keeps the definition";
    Installer::removeAgent(label, definition);
    EXPECT_NE(::access(definition.c_str(), F_OK), 0);
}

TEST(LaunchAgentTools, SigningIdentityOfAnExecutable) {
    if (!inWorld()) GTEST_SKIP() << "the world's codesign is needed";
    test::TempDir dir;
    const std::string bundle = dir / "Signed.app";
    test::makeBundle(bundle, {.identifier = "com.example.signed"});
    const std::string executable = bundle + "/Contents/MacOS/main";
    EXPECT_EQ(Installer::executableSignatureIdentity(executable), std::nullopt) << "unsigned code has none";
    ASSERT_EQ(test::shell("/usr/bin/codesign -s 'Moorwick Test Developer' '" + bundle + "' 2>/dev/null"), 0);
    const auto identity = Installer::executableSignatureIdentity(executable);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size(), 40u);
    EXPECT_EQ(identity->find_first_not_of("0123456789abcdef"), std::string::npos) << *identity;
    EXPECT_EQ(Installer::executableSignatureIdentity(dir / "absent"), std::nullopt);
}

TEST(LaunchAgentTools, ADefinitionReplacesALinkInItsPlaceAndNeverWritesThroughIt) {
    // A link there would be refused by launchd for ever; a pipe or a folder
    // is left for the user and fails the step at once, without a wait.
    test::TempDir dir;
    const std::string elsewhere = dir / "elsewhere.plist";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        bool written;
    } cases[] = {
        {"nothing", [](const std::string&) {}, true},
        {"a regular file", [](const std::string& at) { test::writeFile(at, "old"); }, true},
        {"a link to another file", [&](const std::string& at) { ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0); },
         true},
        {"a dangling link", [&](const std::string& at) { ASSERT_EQ(::symlink((dir / "none").c_str(), at.c_str()), 0); },
         true},
        {"a pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
        {"a folder", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        test::writeFile(elsewhere, "not the agent's");
        const std::string definition = dir / ("agents-" + std::to_string(n++) + "/job.plist");
        test::makeDirectories(path_components::parent(definition));
        c.plant(definition);
        bool written = true;
        try {
            Installer::writeDefinition(definition, "<plist/>");
        } catch (const Error&) {
            written = false;
        }
        EXPECT_EQ(written, c.written) << c.name;
        struct stat st {};
        ASSERT_EQ(::lstat(definition.c_str(), &st), 0) << c.name;
        if (c.written) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
            EXPECT_EQ(test::readFile(definition), "<plist/>") << c.name;
        }
        EXPECT_EQ(test::readFile(elsewhere), "not the agent's") << c.name;
    }
    // The folder is made when missing.
    Installer::writeDefinition(dir / "new/LaunchAgents/job.plist", "<plist/>");
    EXPECT_EQ(test::readFile(dir / "new/LaunchAgents/job.plist"), "<plist/>");
}
