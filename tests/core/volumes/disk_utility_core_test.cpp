/*
 * Exercises how DiskUtility turns a command's exit status and output into a result, a typed
 * failure or a second attempt with administrator rights. No disk command really runs:
 * FakeCommandRunner supplies the ordinary answer for an exact command line, and AdministratorCalls
 * takes the place of the privileged path and records what reached it. A thrown DiskUtilityFailure
 * is turned into a value so that its case and command can be compared. The quoting test does start
 * a real shell, to prove that the words survive it.
 */
#include "core/volumes/DiskUtility.hpp"
#include "tests/core/volumes/DiskutilFixtures.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

struct AdministratorCalls {
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    ShellCommandResult answer = output("");
    // The returned function captures this, so the object has to outlive the DiskUtility that holds
    // it; the tests ensure that by declaring it first. The answer is read at call time, so a test
    // may change it between runs.
    DiskUtility::AdministratorRunner runner() {
        return [this](const std::string& e, const std::vector<std::string>& a) {
            calls.emplace_back(e, a);
            return answer;
        };
    }
};

// If f throws nothing, the test is marked as failed, but a value must still be returned, so a
// placeholder time-out goes back. Exceptions of other types pass through.
template <typename F>
DiskUtilityFailure failure(F&& f) {
    try {
        f();
    } catch (const DiskUtilityFailure& e) {
        return e;
    }
    ADD_FAILURE() << "expected a disk utility failure";
    return DiskUtilityFailure::timedOut("none");
}

}  // namespace

TEST(DiskUtilityCore, RecognisesRefusalsForLackOfRights) {
    // The constant kDAReturnNotPrivileged counts only in its exact case, whereas the plain phrases
    // match in capitals too.
    struct Case {
        const char* text;
        bool privilege;
    } cases[] = {{"Error: -69888: kDAReturnNotPrivileged", true},
                 {"kdareturnnotprivileged", false},
                 {"This operation is NOT ALLOWED BY THE INVOKING USER", true},
                 {"Unmount failed: not privileged", true},
                 {"Volume busy", false}};
    for (auto c : cases) EXPECT_EQ(DiskUtility::indicatesPrivilegeFailure(c.text), c.privilege) << c.text;
}

TEST(DiskUtilityCore, ATimeOutIsNeverEscalated) {
    auto runner = std::make_shared<FakeCommandRunner>();
    AdministratorCalls admin;
    // The text reads like a refusal on purpose: an empty admin.calls then proves that the time-out
    // outranks the wording.
    runner->expect("/usr/sbin/diskutil unmount /Volumes/X", timedOutResult("Not privileged"));
    DiskUtility disk(runner, 180, {}, admin.runner());
    auto f = failure([&] { disk.run({"unmount", "/Volumes/X"}); });
    EXPECT_EQ(f.failureCase(), DiskUtilityFailure::Case::timedOut);
    // The reported command uses the short tool name, although the runner receives the full path.
    EXPECT_EQ(f.command(), "diskutil unmount /Volumes/X");
    EXPECT_TRUE(admin.calls.empty());
    EXPECT_EQ(runner->calls().front().timeout, 180);
}

TEST(DiskUtilityCore, APermissionRefusalIsRetriedOnceWithAdministratorRights) {
    auto runner = std::make_shared<FakeCommandRunner>();
    AdministratorCalls admin;
    admin.answer = output("Volume X on disk5s3 unmounted");
    runner->expect("/usr/sbin/diskutil unmount disk5s3", output("", 1, "Unmount failed: kDAReturnNotPrivileged"));
    DiskUtility disk(runner, 180, {}, admin.runner());
    int checks = 0;
    // The callback runs before the ordinary attempt and again before the privileged one, hence 2.
    // Between the two the disk may have changed.
    auto result = disk.run({"unmount", "disk5s3"}, DiskUtility::diskutilPath, [&] { ++checks; });
    EXPECT_EQ(checks, 2) << "the target is re-checked before the privileged attempt too";
    ASSERT_EQ(admin.calls.size(), 1u);
    EXPECT_EQ(admin.calls[0].first, "/usr/sbin/diskutil");
    EXPECT_EQ(admin.calls[0].second, (std::vector<std::string>{"unmount", "disk5s3"}));
    EXPECT_EQ(result.stdoutText(), "Volume X on disk5s3 unmounted");

    // A privileged attempt that fails is not retried.
    runner->expect("/usr/sbin/diskutil unmount disk5s3", output("", 1, "Not privileged"));
    // Now both attempts fail. The count rises from 1 to 2, so there was exactly one more
    // privileged call, and the result is an ordinary commandFailed.
    admin.answer = output("", 1, "Unmount failed: busy");
    auto f = failure([&] { disk.run({"unmount", "disk5s3"}); });
    EXPECT_EQ(f.failureCase(), DiskUtilityFailure::Case::commandFailed);
    EXPECT_EQ(admin.calls.size(), 2u);
}

TEST(DiskUtilityCore, WithoutAnAdministratorRunnerARefusalNeedsRights) {
    auto runner = std::make_shared<FakeCommandRunner>();
    runner->expect("/usr/sbin/diskutil unmount disk5s3", output("", 1, "kDAReturnNotPrivileged"));
    // A null administrator runner leaves no second attempt: the refusal surfaces as
    // privilegeRequired and the callback has run only once.
    DiskUtility disk(runner, 180, {}, nullptr);
    int checks = 0;
    auto f = failure([&] { disk.run({"unmount", "disk5s3"}, DiskUtility::diskutilPath, [&] { ++checks; }); });
    EXPECT_EQ(f.failureCase(), DiskUtilityFailure::Case::privilegeRequired);
    EXPECT_EQ(checks, 1);
}

TEST(DiskUtilityCore, MountEscalatesOnItsOwnExitStatusButDiskutilDoesNot) {
    auto runner = std::make_shared<FakeCommandRunner>();
    AdministratorCalls admin;
    DiskUtility disk(runner, 180, {}, admin.runner());
    // Status 77 with no text at all is enough to escalate for mount.
    runner->expect("/sbin/mount -u -o nobrowse /Volumes/X", output("", 77));
    disk.run({"-u", "-o", "nobrowse", "/Volumes/X"}, DiskUtility::mountPath);
    EXPECT_EQ(admin.calls.size(), 1u);

    runner->expect("/sbin/mount -u -o nobrowse /Volumes/X", output("", 1, "mount: Operation NOT permitted"));
    disk.run({"-u", "-o", "nobrowse", "/Volumes/X"}, DiskUtility::mountPath);
    EXPECT_EQ(admin.calls.size(), 2u);

    // The same silent status 77 from diskutil is a plain failure, so the count stays at 2.
    runner->expect("/usr/sbin/diskutil unmount disk5s3", output("", 77));
    auto f = failure([&] { disk.run({"unmount", "disk5s3"}); });
    EXPECT_EQ(f.failureCase(), DiskUtilityFailure::Case::commandFailed);
    EXPECT_EQ(admin.calls.size(), 2u);
}

TEST(DiskUtilityCore, CommandLinesForAdministratorRightsAreQuotedWordByWord) {
    // A single-quoted shell word cannot contain an apostrophe, so the quote is closed, an escaped
    // apostrophe added and the quote reopened. The empty word needs its own pair of quotes or the
    // shell would drop it.
    EXPECT_EQ(DiskUtility::shellCommandLine("/usr/sbin/diskutil", {"unmount", "/Volumes/O'Neil", ""}),
              "'/usr/sbin/diskutil' 'unmount' '/Volumes/O'\\''Neil' ''");
    // The quoted line, run by a shell, gives back the exact words.
    std::string line = DiskUtility::shellCommandLine("/bin/echo", {"a b", "O'Neil", "$(id)", ";", ""});
    // Without quoting, the shell would substitute $(id) and end the command at the semicolon.
    FILE* pipe = ::popen(line.c_str(), "r");
    ASSERT_TRUE(pipe);
    char buffer[256] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    // The space before the newline comes from the empty last word, which echo still counts as an
    // argument.
    EXPECT_EQ(std::string(buffer, n), "a b O'Neil $(id) ; \n");
}

TEST(DiskUtilityCore, ReadableOutputPrefersTheErrorMessage) {
    EXPECT_EQ(DiskUtilityFailure::readableOutput("\n" + diskutil::errorPlist("  The volume is busy \n") + "\n"),
              "The volume is busy");
    // Only a message taken from a plist is trimmed; plain text comes back with its whitespace
    // intact.
    EXPECT_EQ(DiskUtilityFailure::readableOutput("\n  plain text \n"), "\n  plain text \n");
    std::string blank = diskutil::errorPlist("   ");
    // A message of nothing but spaces is no use to a reader, so the whole output is returned
    // instead.
    EXPECT_EQ(DiskUtilityFailure::readableOutput(blank), blank);
    EXPECT_EQ(DiskUtilityFailure::readableOutput("<plist broken"), "<plist broken");
    auto f = DiskUtilityFailure::commandFailed("diskutil unmount disk5s3", diskutil::errorPlist("Busy"));
    EXPECT_EQ(f.description(), "磁盘命令执行失败（diskutil unmount disk5s3）：Busy");
}

TEST(DiskUtilityCore, RunPlistRequiresADictionary) {
    auto runner = std::make_shared<FakeCommandRunner>();
    DiskUtility disk(runner, 180, {}, nullptr);
    runner->expect("/usr/sbin/diskutil info -plist disk5s3", output(diskutil::info({})));
    auto info = disk.runPlist({"info", "-plist", "disk5s3"});
    EXPECT_EQ(*info.at("DeviceIdentifier").stringValue(), "disk5s3");

    // This is a well-formed plist with an array at its root, so parsing succeeds and the type of
    // the root is what gets refused.
    runner->expect("/usr/sbin/diskutil info -plist disk5s3",
                   output(diskutil::plistDocument("<array>\n\t<string>x</string>\n</array>\n")));
    auto f = failure([&] { disk.runPlist({"info", "-plist", "disk5s3"}); });
    EXPECT_EQ(f.failureCase(), DiskUtilityFailure::Case::unexpectedOutput);
    EXPECT_EQ(f.command(), "diskutil info -plist disk5s3");
}
