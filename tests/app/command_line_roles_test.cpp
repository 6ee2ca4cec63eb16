// The built program chooses its role from its command line before anything
// of the application starts: a privileged role that cannot run ends the
// process with its error on standard error and status 1, and writes no
// launch banner; a switch anywhere but second starts the application.
#include "core/l10n/Localization.hpp"
#include "core/l10n/SystemErrorText.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"
#include "privileged/exchange/PrivilegedModeRun.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace moorwick;
using namespace moorwick::test;
namespace pat = moorwick::PrivilegedAppTransfer;

namespace {

ShellCommandResult runProgram(const std::vector<std::string>& arguments) {
    ProcessCommandRunner runner;
    return runner.run(MOORWICK_PROGRAM, arguments, 120);
}

}  // namespace

TEST(CommandLineRoles, APrivilegedRoleThatCannotRunEndsWithItsError) {
    TempDir dir;
    const std::string request = dir / "request.plist";
    writeFile(request, "<plist version=\"1.0\"><dict/></plist>", 0600);
    const std::string user = std::to_string(::getuid());
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"application transfer without the user's id", {pat::appTransferSwitch, request}},
        {"data cleanup without the user's id", {pat::dataCleanupSwitch, request}},
        {"application transfer by the user", {pat::appTransferSwitch, request, user}},
        {"data cleanup by the user", {pat::dataCleanupSwitch, request, user}},
    };
    for (const auto& c : cases) {
        // The same refusal, found in this process, which is not root either.
        std::vector<std::string> entries{MOORWICK_PROGRAM};
        entries.insert(entries.end(), c.arguments.begin(), c.arguments.end());
        std::string expected;
        try {
            std::string bytes;
            pat::readValidatedRequestFile(entries, bytes);
            FAIL() << c.name << ": accepted outside root";
        } catch (const Error& error) {
            // A refusal in the system's words reaches the launching side's log in those words.
            expected = (system_error_text::plainText(error) ? error.description() : localizedDescription(error)) + "\n";
        }
        auto result = runProgram(c.arguments);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.stderrText(), expected) << c.name;
        EXPECT_EQ(result.stdoutText(), "") << c.name << ": nothing of the application ran";
    }
}

TEST(CommandLineRoles, OnlyTheSecondEntryNamesARole) {
    // The application starts and keeps running in its event loop (offscreen
    // here) until it is stopped; a role would have ended the process.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ProcessCommandRunner runner;
    auto result = runner.run(MOORWICK_PROGRAM, {"--verbose", pat::appTransferSwitch, "request.plist", "501"}, 5);
    EXPECT_TRUE(result.timedOut) << "status " << result.status << ": " << result.stderrText();
    EXPECT_EQ(result.stderrText().find("request"), std::string::npos) << result.stderrText();
}

TEST(CommandLineRoles, TheUpdateExchangeSwapsTwoFoldersInOneStep) {
    TempDir dir;
    const std::string first = dir / "Moorwick.app", second = dir / "work/Moorwick.app";
    ASSERT_EQ(shell("mkdir -p '" + first + "' '" + second + "' && echo old > '" + first + "/v' && echo new > '" + second +
                    "/v' && ln -s '" + second + "' '" + (dir / "link.app") + "'"),
              0);
    const std::string exchange = "--exchange-update-bundles";
    auto result = runProgram({exchange, first, second});
    EXPECT_EQ(result.status, 0) << result.stderrText();
    EXPECT_EQ(readFile(first + "/v"), "new\n");
    EXPECT_EQ(readFile(second + "/v"), "old\n");

    // A link in place of a bundle, a missing one or a wrong command line moves nothing.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {exchange, first, dir / "link.app"}, {exchange, first, dir / "missing.app"}, {exchange, first}}) {
        result = runProgram(arguments);
        EXPECT_EQ(result.status, 1) << arguments.back();
        EXPECT_FALSE(result.stderrText().empty());
        EXPECT_EQ(readFile(first + "/v"), "new\n");
    }
}
