// The code signer works with the standard backup folder only once the legacy
// login re-signing agent is gone: its files are taken away before the first
// step, and while its job cannot be shown to have stopped nothing starts.
#include "core/agents/AutoResignInstaller.hpp"
#include "core/agents/LaunchAgentTools.hpp"
#include "platform/plist/PropertyList.hpp"
#include "signing/CodeSigner.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using Resign = AutoResignInstaller;
using Launchd = moorwick::LaunchAgentTools;

namespace {

// lstat does not follow links, so a dangling symbolic link still counts as present; an lstat that
// fails for another reason reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class LegacyAgentGuard : public ::testing::Test {
protected:
    void SetUp() override {
        // The null check has to come before the comparison, because a std::string cannot be built
        // from a null pointer.
        const char* sandbox = std::getenv("MOORWICK_SANDBOX");
        if (!sandbox || std::string(sandbox) != "1") GTEST_SKIP() << "the world's launchd is needed";
        test::makeDirectories(home + "/Library/LaunchAgents");
        test::makeDirectories(home + "/Library/Application Support/Moorwick");
    }
    // GoogleTest calls TearDown even when SetUp skipped, so this check keeps launchctl untouched
    // outside the sandbox. The exit status is ignored because a test may have loaded no job.
    void TearDown() override {
        if (!IsSkipped()) Launchd::runLaunchctl({"bootout", "--wait", Launchd::serviceTarget(Resign::label)});
    }
    std::unique_ptr<signing::CodeSigner> signer() {
        signing::CodeSigner::Configuration c;
        c.homeDirectory = home;
        return std::make_unique<signing::CodeSigner>(std::move(c));
    }
    void installLegacy(const std::string& script, plist::Dictionary extra = {}) {
        test::writeFile(Resign::scriptPath(home), script, 0755);
        plist::Dictionary d{{"Label", Resign::label},
                            {"ProgramArguments", plist::Array{"/bin/bash", Resign::scriptPath(home)}},
                            {"RunAtLoad", true}};
        // Extra keys go in last and win over the three defaults. Only files are written here;
        // nothing is loaded until a test bootstraps the plist.
        for (auto& [k, v] : extra) d[k] = v;
        test::writeFile(Resign::agentPlistPath(home), plist::Value(d).serialize(plist::Format::xml));
    }
    // Must stay above home, whose initializer reads it.
    test::TempDir dir;
    const std::string home = dir / "home";
};

}  // namespace

TEST_F(LegacyAgentGuard, TheLegacyAgentsFilesGoBeforeTheSignerWorks) {
    installLegacy("#!/bin/bash\nexit 0\n");
    EXPECT_NO_THROW(signer()->prepareServices());
    EXPECT_FALSE(exists(Resign::agentPlistPath(home)));
    EXPECT_FALSE(exists(Resign::scriptPath(home)));
}

TEST_F(LegacyAgentGuard, AJobThatWillNotStopStopsTheSigner) {
    // It ignores SIGTERM and may take longer to be killed than the check waits.
    const std::string ready = dir / "ignoring";
    // The marker file is touched after the trap is set, so its existence proves that SIGTERM is
    // already ignored. ExitTimeOut gives launchd 60 seconds before it kills the job.
    installLegacy("#!/bin/bash\ntrap '' TERM\ntouch '" + ready + "'\nwhile :; do sleep 0.1; done\n", {{"ExitTimeOut", 60}});
    ASSERT_EQ(Launchd::runLaunchctl({"bootstrap", Launchd::userDomain(), Resign::agentPlistPath(home)}), 0);
    // Without this wait the stop request could reach bash before its trap, and the job would
    // simply end.
    ASSERT_TRUE(test::eventually([&] { return exists(ready); })) << "the job ignores SIGTERM from now on";
    try {
        signer()->prepareServices();
        ADD_FAILURE() << "the signer went ahead beside a running legacy job";
    } catch (const Resign::InstallError& e) {
        EXPECT_EQ(e.failureCase(), Resign::InstallError::Case::backgroundTaskStillRunning);
    }
    // The plist stays in place, while the script's content has been swapped for the replacement.
    EXPECT_TRUE(exists(Resign::agentPlistPath(home))) << "nothing is deleted while it may still run";
    EXPECT_EQ(test::readFile(Resign::scriptPath(home)), Resign::replacementScript) << "but its script is harmless";
}
