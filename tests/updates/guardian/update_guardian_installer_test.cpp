// The guardian's launch agent: written, reloaded or left alone as the
// setting, the definition and the running guardian require, with launchctl
// answering as scripted; the executable it runs chosen from the running and
// the recorded copy.
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "updates/guardian/UpdateRecoveryAgentInstaller.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Installer = UpdateRecoveryAgentInstaller;
using InstallError = LaunchAgentTools::InstallError;

// A copy of the program below the home folder (a temporary folder would be refused).
std::string makeProgram(const std::string& bundle) {
    const std::string executable = bundle + "/Contents/MacOS/Moorwick";
    makeDirectories(bundle + "/Contents/MacOS");
    writeFile(executable, "#!/bin/sh\nexit 0\n", 0755);
    return executable;
}

struct Launchd {
    std::vector<std::vector<std::string>> commands;
    std::map<std::string, int> answers;  // by verb; 0 when not named
    bool loaded = false;
    std::optional<int32_t> pid;
    std::vector<int32_t> waited;

    Installer::Helpers helpers(bool current = true) {
        Installer::Helpers h;
        h.run = [this](const std::vector<std::string>& args) {
            commands.push_back(args);
            const std::string& verb = args.at(0);
            if (verb == "print") return answers.count("print") ? answers["print"] : (loaded ? 0 : 113);
            if ((verb == "bootstrap" || verb == "load") && (!answers.count(verb) || answers[verb] == 0)) loaded = true;
            if (verb == "bootout") loaded = false;
            return answers.count(verb) ? answers[verb] : 0;
        };
        h.runningServicePID = [this](const std::string&) { return pid; };
        h.runningProcessIsCurrent = [current](int32_t, const std::string&) { return current; };
        h.signatureIdentity = [](const std::string&) { return std::optional<std::string>(); };
        h.waitForExit = [this](int32_t p) { waited.push_back(p); };
        return h;
    }
    std::vector<std::string> verbs() const {
        std::vector<std::string> v;
        for (const auto& c : commands) v.push_back(c.at(0));
        return v;
    }
};

class GuardianInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        shell("rm -rf '" + root + "'");
        program = makeProgram(root + "/Tools/Moorwick.app");
    }
    void TearDown() override { shell("rm -rf '" + root + "'"); }
    plist::Value definitionValue() { return plist::Value::readFile(definition); }

    std::string root = user_paths::home() + "/guardian-installer-test";
    std::string definition = root + "/LaunchAgents/com.quorlen.Moorwick.update-guardian.plist";
    std::string program;
};

}  // namespace

TEST_F(GuardianInstaller, AFirstEnableWritesTheDefinitionAndLoadsTheJob) {
    Launchd d;
    Installer::synchronizeConfiguration(true, definition, program, d.helpers());
    EXPECT_EQ(d.verbs(), (std::vector<std::string>{"enable", "bootout", "bootstrap", "print"}));
    EXPECT_EQ(d.commands[2], (std::vector<std::string>{"bootstrap", LaunchAgentTools::userDomain(), definition}));
    auto value = definitionValue();
    const auto& keys = *value.dictionaryValue();
    std::set<std::string> names;
    for (const auto& [k, v] : keys) names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{"Label", "ProgramArguments", "AssociatedBundleIdentifiers", "RunAtLoad",
                                            "KeepAlive", "LimitLoadToSessionType", "MoorwickExecutableIdentity"}))
        << "no signature identity for an unsigned program";
    EXPECT_EQ(value.string("Label"), "com.quorlen.Moorwick.update-guardian");
    EXPECT_EQ(*value.find("ProgramArguments"),
              plist::Value(plist::Array{plist::Value(program), plist::Value("--update-agent")}));
    EXPECT_EQ(*value.find("KeepAlive"), plist::Value(plist::Dictionary{{"SuccessfulExit", plist::Value(false)}}));
    struct stat st {};
    ::lstat(program.c_str(), &st);
    EXPECT_EQ(value.string("MoorwickExecutableIdentity"),
              std::to_string(static_cast<int64_t>(st.st_dev)) + ":" + std::to_string(st.st_ino));
}

TEST_F(GuardianInstaller, TheSteadyStateRunsNoReloadAndAJobWithoutProcessIsKickstarted) {
    Launchd d;
    Installer::synchronizeConfiguration(true, definition, program, d.helpers());
    d.commands.clear();
    d.pid = 4242;
    Installer::synchronizeConfiguration(true, definition, program, d.helpers());
    EXPECT_EQ(d.verbs(), (std::vector<std::string>{"enable", "print"}));
    d.commands.clear();
    d.pid.reset();
    Installer::synchronizeConfiguration(true, definition, program, d.helpers());
    EXPECT_EQ(d.verbs(), (std::vector<std::string>{"enable", "print", "kickstart"}));
    d.answers["kickstart"] = 37;
    EXPECT_THROW(Installer::synchronizeConfiguration(true, definition, program, d.helpers()), InstallError);
}

TEST_F(GuardianInstaller, AStaleGuardianOrAReplacedProgramIsReloadedAfterTheOldOneExits) {
    Launchd d;
    Installer::synchronizeConfiguration(true, definition, program, d.helpers());
    d.commands.clear();
    d.pid = 4242;
    Installer::synchronizeConfiguration(true, definition, program, d.helpers(false));
    EXPECT_EQ(d.verbs(), (std::vector<std::string>{"enable", "bootout", "bootstrap", "print"}))
        << "the definition is unchanged, but the running guardian is another executable's";
    EXPECT_EQ(d.waited, std::vector<int32_t>{4242});

    // A new build put at the same path, as an installer does: another file, so another identity.
    writeFile(program + ".new", "#!/bin/sh\nexit 1\n", 0755);
    ASSERT_EQ(::rename((program + ".new").c_str(), program.c_str()), 0);
    d.commands.clear();
    Installer::synchronizeConfiguration(true, definition, program, d.helpers());
    EXPECT_EQ(d.verbs(), (std::vector<std::string>{"enable", "bootout", "bootstrap", "print"}));
}

TEST_F(GuardianInstaller, ABootstrapThatFailsFallsBackToLoad) {
    Launchd d;
    d.answers["bootstrap"] = 5;
    Installer::synchronizeConfiguration(true, definition, program, d.helpers());
    EXPECT_EQ(d.verbs(), (std::vector<std::string>{"enable", "bootout", "bootstrap", "load", "print"}));
    d.answers["load"] = 1;
    std::filesystem::remove(definition);
    EXPECT_THROW(Installer::synchronizeConfiguration(true, definition, program, d.helpers()), InstallError);
    EXPECT_TRUE(std::filesystem::exists(definition)) << "the new definition stays on disk";
    d.answers.clear();
    d.answers["enable"] = 1;
    d.commands.clear();
    EXPECT_THROW(Installer::synchronizeConfiguration(true, definition, program, d.helpers()), InstallError);
    EXPECT_EQ(d.verbs(), std::vector<std::string>{"enable"}) << "nothing written after a failed enable";
}

TEST_F(GuardianInstaller, TheExecutableIsChosenFromTheRunningAndTheRecordedCopy) {
    const std::string applications = user_paths::home() + "/Applications/Moorwick.app";
    const std::string inApplications = makeProgram(applications);
    TempDir dir;
    const std::string temporary = makeProgram(dir / "Moorwick.app");
    EXPECT_EQ(Installer::selectExecutable(program, std::nullopt), program);
    EXPECT_EQ(Installer::selectExecutable(program, inApplications), inApplications)
        << "a copy outside keeps the recorded working copy in Applications";
    EXPECT_EQ(Installer::selectExecutable(inApplications, program), inApplications)
        << "a copy in Applications takes over from one outside";
    EXPECT_EQ(Installer::selectExecutable(temporary, program), program) << "a temporary running copy is never chosen";
    EXPECT_EQ(Installer::selectExecutable(temporary, root + "/missing/Moorwick"), std::nullopt);

    Launchd d;
    try {
        Installer::synchronizeConfiguration(true, definition, temporary, d.helpers());
        ADD_FAILURE() << "a temporary location was accepted";
    } catch (const InstallError& e) {
        EXPECT_EQ(e.failureCase(), InstallError::Case::temporaryLocation);
    }
    EXPECT_TRUE(d.commands.empty()) << "no launchctl command ran";
    shell("rm -rf '" + applications + "'");
}

TEST_F(GuardianInstaller, DisablingUnloadsAndDeletesAndIsHarmlessWhenNothingIsThere) {
    Launchd d;
    Installer::synchronizeConfiguration(false, definition, program, d.helpers());
    EXPECT_EQ(d.verbs(), std::vector<std::string>{"print"});
    Installer::synchronizeConfiguration(true, definition, program, d.helpers());
    d.commands.clear();
    Installer::synchronizeConfiguration(false, definition, program, d.helpers());
    EXPECT_EQ(d.verbs(), (std::vector<std::string>{"print", "bootout"}));
    EXPECT_FALSE(std::filesystem::exists(definition));
}

TEST_F(GuardianInstaller, ALinkInTheDefinitionsPlaceIsReplacedWithTheDefinition) {
    // launchd refuses a link there: written through or left, the guardian
    // would never load again.
    const std::string elsewhere = root + "/elsewhere.plist";
    writeFile(elsewhere, "not the guardian's");
    makeDirectories(path_components::parent(definition));
    ASSERT_EQ(::symlink(elsewhere.c_str(), definition.c_str()), 0);
    Launchd d;
    Installer::synchronizeConfiguration(true, definition, program, d.helpers());
    EXPECT_EQ(d.verbs(), (std::vector<std::string>{"enable", "bootout", "bootstrap", "print"}));
    struct stat st {};
    ASSERT_EQ(::lstat(definition.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(definitionValue().string("Label"), "com.quorlen.Moorwick.update-guardian");
    EXPECT_EQ(readFile(elsewhere), "not the guardian's");
}
