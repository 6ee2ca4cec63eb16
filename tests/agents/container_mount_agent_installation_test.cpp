// The disk maintenance agent's installation against the world's launchd:
// when the agent is wanted, which executable its definition runs, that an
// unchanged and loaded job is left alone, and that a change (a library
// image selected) reloads it.
#include "agents/ContainerMountAgentInstaller.hpp"
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using Installer = agents::ContainerMountAgentInstaller;
using InstallError = moorwick::LaunchAgentTools::InstallError;

namespace {

// Drained first, so that lines the installer has just logged are in the file when it is read; a
// missing file reads as empty text.
std::string logText() {
    AppLogger::shared().drain();
    const std::string file = AppLogger::shared().settings().fileSet().mainCurrent;
    return ::access(file.c_str(), F_OK) == 0 ? test::readFile(file) : std::string();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An executable of the program at `path`: a script that ends at once, as
// the agent does when it has nothing to do.
std::string program(const std::string& path) {
    // Cuts at the last slash to make the parent folders, so `path` has to contain one.
    test::makeDirectories(path.substr(0, path.rfind('/')));
    // The mode makes it executable; the installer refuses a file that is not, as the 0644 one
    // further down shows.
    test::writeFile(path, "#!/bin/sh\nexit 0\n", 0755);
    return path;
}

class AgentInstallation : public ::testing::Test {
protected:
    // Skipping returns before the environment is filled in; the test body is then not run, but
    // `TearDown` still is, hence its own check.
    void SetUp() override {
        const char* sandbox = std::getenv("MOORWICK_SANDBOX");
        if (!sandbox || std::string(sandbox) != "1") GTEST_SKIP() << "the world's launchd is needed";
        // A pointer to the fixture's own defaults, so a later `defaults.set` in a test reaches the
        // installer without a new environment.
        environment.defaults = &defaults;
        environment.definitionPath = definition;
        environment.homeDirectory = user_paths::home();
        environment.processArguments = std::vector<std::string>{"Moorwick"};
        // Notes the subcommand, such as "print", and then runs the real launchctl, so the tests
        // can check both the order of the calls and their effect.
        environment.run = [this](const std::vector<std::string>& args) {
            calls.push_back(args.front());
            return Installer::runLaunchctl(args);
        };
    }
    void TearDown() override {
        if (IsSkipped()) return;
        // launchd keeps a job beyond the test, so it is unloaded here for the next one. The result
        // is ignored: the job may not be loaded.
        Installer::runLaunchctl({"bootout", "--wait", Installer::serviceTarget(Installer::label)});
    }
    std::optional<std::string> installedExecutable() {
        return Installer::recordedExecutablePath(test::readFile(definition));
    }
    // Calls launchctl directly, not through `environment.run`, so asking leaves `calls` untouched.
    bool loaded() { return Installer::runLaunchctl({"print", Installer::serviceTarget(Installer::label)}) == 0; }
    void install(const std::string& executable) {
        environment.currentExecutable = executable;
        // Cleared per install, so `calls` holds the subcommands of the latest one.
        calls.clear();
        Installer::install(environment);
    }

    // Declared first because the defaults, the store and the definition path below are built from
    // it.
    test::TempDir dir;
    UserDefaults defaults{dir / "defaults.plist"};
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    const std::string definition = dir / "LaunchAgents/com.quorlen.Moorwick.container-mount.plist";
    Installer::Environment environment;
    std::vector<std::string> calls;
};

}  // namespace

TEST_F(AgentInstallation, TheAgentIsWantedForVolumesUnfinishedVolumeMigrationsAndAnImage) {
    test::makeDirectories(dir / "support");
    auto journal = [](std::vector<ContainerMountRecord> mounts, std::vector<DataTransferRecord> transfers) {
        ContainerMountStore::Document d;
        d.mounts = std::move(mounts);
        d.transfers = std::move(transfers);
        return d;
    };
    // A journal asks for the agent when it names a volume, as a mount or as a mount migration; a
    // link migration alone does not. A selected image suffices even with an empty journal.
    struct Case {
        const char* name;
        ContainerMountStore::Document journal;
        bool imageSelected;
        bool required;
    } cases[] = {
        {"nothing", journal({}, {}), false, false},
        {"an image", journal({}, {}), true, true},
        {"a data volume", journal({test::mountRecord(dir / "Data")}, {}), false, true},
        {"a volume migration under way", journal({}, {test::mountMigration(dir / "Data")}), false, true},
        {"a link migration under way", journal({}, {test::symlinkMigration(dir / "Data", "/Volumes/X/Data")}), false,
         false},
    };
    for (const auto& c : cases) {
        test::writeFile(store.filePath(), c.journal.encoded().serialize(plist::Format::binary), 0600);
        EXPECT_EQ(Installer::requiresAgent(store, c.imageSelected, &defaults), c.required) << c.name;
    }
    // Without an image the answer depends on the journal, so damage throws instead of passing for
    // "not wanted". With an image the answer is true whatever the journal holds.
    test::writeFile(store.filePath(), "damaged", 0600);
    EXPECT_THROW(Installer::requiresAgent(store, false, &defaults), Error) << "an unreadable journal is no answer";
    EXPECT_TRUE(Installer::requiresAgent(store, true, &defaults)) << "an image needs no journal";
}

TEST_F(AgentInstallation, InstallsTheDefinitionLaunchdStartsAndLeavesACurrentJobAlone) {
    const std::string downloads = program(user_paths::home() + "/Downloads/Moorwick.app/Contents/MacOS/Moorwick");
    const size_t installedBefore = count(logText(), "容器卷自动挂载代理已安装");
    install(downloads);
    EXPECT_EQ(installedExecutable(), downloads) << "the Downloads folder is no temporary place";
    EXPECT_TRUE(loaded());
    const auto payload = plist::Value::parse(test::readFile(definition));
    EXPECT_EQ(payload, Installer::launchAgentPayload(downloads, std::nullopt, false));
    EXPECT_EQ(payload.find("StartInterval"), nullptr) << "no image selected: no interval";
    const auto keepAlive = payload.find("KeepAlive");
    ASSERT_NE(keepAlive, nullptr);
    // With this value launchd starts the job again after a failed exit and leaves it alone after a
    // successful one.
    EXPECT_EQ(keepAlive->boolean("SuccessfulExit"), false);
    EXPECT_EQ(count(logText(), "容器卷自动挂载代理已安装"), installedBefore + 1);
    EXPECT_NE(logText().find("previous_executable: none"), std::string::npos);

    install(downloads);
    // `print` succeeds for a loaded job, which is what ends the install after two calls.
    EXPECT_EQ(calls, (std::vector<std::string>{"enable", "print"})) << "unchanged and loaded: nothing else runs";
    EXPECT_EQ(count(logText(), "容器卷自动挂载代理已安装"), installedBefore + 1) << "and nothing is logged";

    // Unloads the job behind the installer's back while the definition file stays unchanged.
    Installer::runLaunchctl({"bootout", "--wait", Installer::serviceTarget(Installer::label)});
    install(downloads);
    // Here the first `print` fails, so the job is booted out and bootstrapped again; the last
    // `print` asks whether it is loaded now.
    EXPECT_EQ(calls, (std::vector<std::string>{"enable", "print", "bootout", "bootstrap", "print"}))
        << "unchanged but unloaded: loaded again";
    EXPECT_EQ(count(logText(), "容器卷自动挂载代理已安装"), installedBefore + 2);

    // A selected library image adds the interval: a different definition.
    test::makeDirectories(dir / "Image");
    LibraryImageRecord record = LibraryImageRecord::forImage(dir / "Image/Library.sparsebundle");
    AppLibraryImageRecovery::save(record, defaults);
    defaults.set(AppLibraryImageRecovery::selectedFolderKey, record.libraryFolder());
    install(downloads);
    EXPECT_EQ(plist::Value::parse(test::readFile(definition)).integer("StartInterval"), 60);
    // A changed definition is reloaded whatever launchd holds, so there is no `print` before the
    // `bootout`.
    EXPECT_EQ(calls, (std::vector<std::string>{"enable", "bootout", "bootstrap", "print"}));
    EXPECT_TRUE(loaded());
}

TEST_F(AgentInstallation, ChoosesTheExecutableAnApplicationsFolderHoldsAndKeepsAWorkingEarlierChoice) {
    const std::string home = user_paths::home();
    const std::string applications = program("/Applications/Moorwick.app/Contents/MacOS/Moorwick");
    const std::string userApplications = program(home + "/Applications/Moorwick.app/Contents/MacOS/Moorwick");
    const std::string desktop = program(home + "/Desktop/Moorwick.app/Contents/MacOS/Moorwick");
    const std::string translocated =
        program(dir / "AppTranslocation/8A1F/d/Moorwick.app/Contents/MacOS/Moorwick");
    // Each case installs `recorded` first, which the definition file then holds as the earlier
    // choice, and then installs from `current`.
    struct Case {
        const char* name;
        std::string recorded;
        std::string current;
        std::string chosen;
    } cases[] = {
        {"a translocated copy keeps the earlier /Applications one", applications, translocated, applications},
        {"/Applications replaces a copy on the desktop", desktop, applications, applications},
        {"both in Applications folders: the earlier one stays", applications, userApplications, applications},
    };
    for (const auto& c : cases) {
        ::unlink(definition.c_str());
        install(c.recorded);
        ASSERT_EQ(installedExecutable(), c.recorded) << c.name;
        install(c.current);
        EXPECT_EQ(installedExecutable(), c.chosen) << c.name;
    }
    // An earlier choice that no longer works gives way.
    ASSERT_EQ(::unlink(applications.c_str()), 0);
    // The definition still names the /Applications copy, which is now gone. The copy in the home's
    // Applications folder exists but is neither recorded nor current, so the desktop one is taken.
    install(desktop);
    EXPECT_EQ(installedExecutable(), desktop);

    // From a temporary place with nothing usable recorded: refused, nothing written.
    ASSERT_EQ(::unlink(definition.c_str()), 0);
    // With the definition deleted there is no earlier choice to fall back on, unlike in the first
    // case above, where the same translocated copy kept the /Applications one.
    try {
        install(translocated);
        ADD_FAILURE() << "a translocated copy was installed";
    } catch (const InstallError& e) {
        EXPECT_EQ(e.failureCase(), InstallError::Case::temporaryLocation);
    }
    EXPECT_NE(::access(definition.c_str(), F_OK), 0);
    const std::string notExecutable = home + "/Downloads/Plain/Moorwick";
    test::makeDirectories(home + "/Downloads/Plain");
    test::writeFile(notExecutable, "#!/bin/sh\n", 0644);
    EXPECT_THROW(install(notExecutable), InstallError) << "a file that does not run is no executable";
}

TEST_F(AgentInstallation, TheSwitchAndTheJournalDecideAndTheAgentNeverInstallsItself) {
    test::makeDirectories(dir / "support");
    ContainerMountStore::Document withVolume;
    withVolume.mounts = {test::mountRecord(dir / "Data")};
    // One data volume makes the agent wanted, so the next steps turn on the arguments and the
    // switch alone.
    test::writeFile(store.filePath(), withVolume.encoded().serialize(plist::Format::binary), 0600);
    environment.currentExecutable = program(user_paths::home() + "/Downloads/Moorwick.app/Contents/MacOS/Moorwick");

    environment.processArguments = std::vector<std::string>{"Moorwick", "--mount-agent"};
    Installer::installIfNeeded(store, environment);
    EXPECT_NE(::access(definition.c_str(), F_OK), 0) << "the agent does not install itself";

    environment.processArguments = std::vector<std::string>{"Moorwick"};
    Installer::installIfNeeded(store, environment);
    EXPECT_TRUE(loaded());

    defaults.set(BackgroundAgentPreferences::diskMaintenanceKey, false);
    // The journal still lists the volume, so it is the switch that removes the job and its
    // definition.
    Installer::synchronizeConfiguration(store, environment);
    EXPECT_FALSE(loaded()) << "switched off: unloaded";
    EXPECT_NE(::access(definition.c_str(), F_OK), 0) << "and its definition gone";

    // Switched on again so that the installer gets as far as reading the journal, which then
    // fails.
    defaults.set(BackgroundAgentPreferences::diskMaintenanceKey, true);
    test::writeFile(store.filePath(), "damaged", 0600);
    const size_t failures = count(logText(), "CONTAINER-MOUNT-AGENT-INSTALL-FAILED");
    Installer::installIfNeeded(store, environment);
    EXPECT_EQ(count(logText(), "CONTAINER-MOUNT-AGENT-INSTALL-FAILED"), failures + 1) << "a failure is logged, not thrown";
    EXPECT_FALSE(loaded()) << "nothing installed on an unreadable journal";
}
