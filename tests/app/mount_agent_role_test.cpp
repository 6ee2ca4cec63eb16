// The program started with --mount-agent plays the disk maintenance agent
// and nothing else: it declares itself a writer first, shows no window,
// writes no launch banner, and ends with status 0.
#include "app/MoorwickEntryPoint.hpp"
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

// Gives an empty string while the log does not exist yet, so a size taken before the first run is
// 0 and the text after that offset is then the whole log.
std::string programLog() {
    const std::string file = user_paths::applicationSupport() + "/Moorwick_Log.txt";
    return ::access(file.c_str(), F_OK) == 0 ? test::readFile(file) : std::string();
}

ShellCommandResult runAgent() {
    ProcessCommandRunner runner;
    return runner.run(MOORWICK_PROGRAM, {"--mount-agent"}, 120);
}

}  // namespace

// The switch must match a whole entry: "--mount-agent=1" still starts the application. Position
// alone does not decide: "--update-agent" wins though it comes after "--mount-agent", and a
// privileged switch in second place wins over a later "--mount-agent". A list holding just the
// switch shows that the first entry is examined too.
TEST(MountAgentRole, TheRoleIsChosenByTheArgumentAnywhere) {
    using R = ProcessRole;
    struct Case {
        std::vector<std::string> arguments;
        R role;
    } cases[] = {
        {{"Moorwick", "--mount-agent"}, R::mountAgent},
        {{"Moorwick", "-psn_0_1", "--mount-agent"}, R::mountAgent},
        {{"--mount-agent"}, R::mountAgent},
        {{"Moorwick", "--mount-agent", "--update-agent"}, R::updateAgent},
        {{"Moorwick", "--mount-agent=1"}, R::graphicalApplication},
        {{"Moorwick", "--privileged-data-cleanup", "--mount-agent"}, R::privilegedDataCleanup},
        {{"Moorwick", "--inspect-library-image", "--mount-agent"}, R::inspectLibraryImage},
        {{"Moorwick"}, R::graphicalApplication},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry_point::roleFor(c.arguments), c.role) << testing::PrintToString(c.arguments);
}

TEST(MountAgentRole, TheProgramRunsTheAgentAndEndsWithStatusZero) {
    // The null test comes first because building a std::string from a null pointer is undefined.
    // Elsewhere the test skips, since it changes the user's stored preference and starts the real
    // program.
    const char* sandbox = std::getenv("MOORWICK_SANDBOX");
    if (!sandbox || std::string(sandbox) != "1") GTEST_SKIP() << "the program runs in a world";
    user_paths::createDirectories(user_paths::applicationSupport());

    UserDefaults::standard().set(BackgroundAgentPreferences::diskMaintenanceKey, false);
    // The log outlives a run, so each check reads just what was added: with 500 bytes before and
    // 620 after, substr(500) yields the 120 new ones.
    size_t before = programLog().size();
    auto r = runAgent();
    EXPECT_EQ(r.status, 0) << r.stderrText();
    EXPECT_EQ(programLog().substr(before).find("容器卷自动挂载代理启动"), std::string::npos)
        << "switched off: it ends without a word";

    // Removed rather than set to true: with no stored value the agent must count as switched on.
    UserDefaults::standard().remove(BackgroundAgentPreferences::diskMaintenanceKey);
    before = programLog().size();
    r = runAgent();
    EXPECT_EQ(r.status, 0) << r.stderrText();
    const std::string log = programLog().substr(before);
    EXPECT_NE(log.find("容器卷自动挂载代理启动"), std::string::npos) << log;
    // This ending is expected only while the world's journal holds no mount record.
    EXPECT_NE(log.find("容器卷自动挂载代理结束：没有挂载记录"), std::string::npos) << log;
    EXPECT_NE(log.find("容器卷自动挂载代理退出"), std::string::npos) << log;
    EXPECT_EQ(log.find("当前 Moorwick 未取得写入资格"), std::string::npos) << "it declared itself a writer";
    EXPECT_EQ(log.find("Moorwick 启动"), std::string::npos) << "no launch banner in the agent's role";
}
