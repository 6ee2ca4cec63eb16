// The exchange between the program and a privileged mode, end to end in the
// world: this test executable plays the program, and started again as root
// through the world's administrator prompt it runs a small test mode with
// the shared run frame. The frame's checks, markers, progress and stop
// requests are therefore exercised by a real root process.
#include "core/elevation/AdministratorAuthorization.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/plist/BinaryPropertyList.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/privacy/PrivacyPreflight.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"
#include "privileged/exchange/PrivilegedModeRun.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
namespace pat = moorwick::PrivilegedAppTransfer;

namespace {

// The tests hand this to the launcher and main looks for it in its own arguments, so launching
// side and root side must use the same word.
constexpr const char* testMode = "--privileged-exchange-test";

// The request of the test mode: what the root side does once validated.
struct TestRequest {
    std::string action;  // "report", "run-until-stopped", "fail"
    std::string folder;  // where the root side leaves its traces

    // Writes the two keys that decode demands; the root process has nothing but these bytes to
    // learn its task from.
    plist::Value encoded() const {
        plist::Value v;
        v.set("action", action);
        v.set("folder", folder);
        return v;
    }
    // A missing key or a value that is not a string throws before any work starts. The action's
    // text is not checked here: performTestRequest treats everything but "fail" and "report" as
    // "run-until-stopped".
    static TestRequest decode(const plist::Value& v) {
        auto action = v.string("action");
        auto folder = v.string("folder");
        if (!action || !folder) throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "bad request");
        return {*action, *folder};
    }
};

// The traces are how the root process talks to the tests besides the exchange itself: the file's
// existence tells that a point was reached, its owner tells who reached it. A failed open is
// swallowed, and the test notices because the trace is absent.
void leaveTrace(const std::string& folder, const std::string& name) {
    int fd = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// Runs in the root process, inside the shared frame that main enters through runValidated. Each
// action ends differently: "fail" throws, "report" returns, and the remaining one normally leaves
// through a cancellation error.
void performTestRequest(const TestRequest& request) {
    // The frame binds this object for the duration of the work, and it is null outside of it, so
    // this function has to be called from within a run.
    auto progress = TaskContext::current().progress;
    // Domain "Test" and code 7 do not reach the launching side as such: there the failure has the
    // launcher's domain and code 1, and this text is found inside its description.
    if (request.action == "fail") throw Error("Test", 7, "测试模式失败");
    if (request.action == "report") {
        // The launching test compares its last update with exactly this step and name, one
        // completed item and 4096 bytes, so a change here needs the same change there.
        progress->begin(DataTransferStage::verifying, "", "Sample.app", "verify_tree");
        progress->activity(std::string("Sample.app"), 4096, true);
        leaveTrace(request.folder, "ran-as-root");
        // Until the launching side has read a published record (it leaves a
        // trace when it has), however slowly the machine runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        struct stat st{};
        // Returning at once could end the run before the first progress record is published, and
        // the test would then receive no update at all.
        while (::lstat((request.folder + "/progress-seen").c_str(), &st) != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Reached after the deadline as well, without an error: a progress record that never
        // arrived shows up as an empty list of updates in the test, not as a failed launch.
        return;
    }
    // Left before the loop so that a test can wait for it and be sure that its stop request meets
    // work already under way.
    leaveTrace(request.folder, "running");
    try {
        // Until something stops it; at the latest when a test waiting for
        // that would give up, so that the test fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + test::eventuallyLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Throws once a stop is requested. With the pause of 20 milliseconds below, root
            // notices a request soon without spinning.
            MigrationExecution::checkpoint();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (const Error& e) {
        // The trace is left for a cancellation and for no other error, which lets the tests tell a
        // stop at a checkpoint from a process that failed or was ended in another way.
        if (CancellationError::matches(e)) leaveTrace(request.folder, "stopped-at-checkpoint");
        // Passed on so that the frame ends the run as a stopped one; swallowing it would make the
        // launch look successful.
        throw;
    }
}

// Callers ask this before they use MOORWICK_HOST, which is read without a check of its own.
bool inWorld() { return std::getenv("MOORWICK_SANDBOX") != nullptr; }

// Decides how the world's administrator prompt answers the next launches: "approve", "cancel" or
// "hang". The setting lives outside this process and outlasts a test, hence the reset in the
// fixture. A failed ASSERT leaves only this helper; the calling test goes on.
void setElevationPolicy(const std::string& policy) {
    ProcessCommandRunner runner;
    auto r = runner.run(std::getenv("MOORWICK_HOST"), {"policy", "elevation", policy}, 60);
    ASSERT_EQ(r.status, 0) << r.stderrText();
}

// Uses lstat, so a link counts as existing even when its target is missing.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& folder) { return listedNames(folder); }

// An empty result means that the call finished normally. Exceptions of other types are not caught
// and fail the test through googletest.
template <typename F>
std::optional<Error> errorOf(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// An exchange folder laid out as the launcher makes it.
struct Exchange {
    // Must stay the first member: folder is built from temp and request from folder, and members
    // are initialized in the order of their declaration.
    TempDir temp;
    std::string folder = temp / "Moorwick-authorization-TEST";
    std::string request = folder + "/request.plist";
    // A folder with mode 0700 and a request with 0600 are what the refusal cases start from;
    // loosening either one to 0755 or 0644 is enough to be refused.
    Exchange(const TestRequest& r, unsigned requestMode = 0600) {
        ::mkdir(folder.c_str(), 0700);
        writeFile(request, plist::binary::encode(r.encoded()), requestMode);
    }
    // The complete command line of a privileged start, program path first. The owner is text
    // rather than a number so that cases can pass "-501", "4294967296" or "tester".
    std::vector<std::string> arguments(const std::string& owner = std::to_string(::getuid())) const {
        return {currentExecutablePath(), testMode, request, owner};
    }
};

// Fixture for launches through the real prompt. It keeps two folders apart: the launcher works in
// temp, root leaves its traces in the other, so a test can demand that temp is empty after a
// launch while the traces are still there to be read.
class PrivilegedExchangeWorld : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inWorld()) GTEST_SKIP() << "needs the sandbox world's administrator prompt";
        setElevationPolicy("approve");
    }
    // googletest calls this even when SetUp has skipped the test, so the check for the world is
    // needed again. The reset matters after a test that leaves the policy at "hang": the next
    // launch would otherwise wait for an answer.
    void TearDown() override {
        if (inWorld()) setElevationPolicy("approve");
    }
    // Runs this executable as root with the given command-line entries after the program path.
    ShellCommandResult runAsRoot(const std::vector<std::string>& arguments) {
        AdministratorAuthorization::Options options;
        options.requestsUserAttention = false;
        return AdministratorAuthorization::shared().run(
            DiskUtility::shellCommandLine(currentExecutablePath(), arguments), options);
    }
    // Directs the launcher's exchange folder into temp, where tests can find the request while
    // root runs and check afterwards that nothing was left.
    pat::LaunchSettings settings() {
        pat::LaunchSettings s;
        s.temporaryDirectory = temp.path();
        return s;
    }
    TempDir temp;
    TempDir traces;
};

}  // namespace

TEST(PrivilegedProgressUpdate, TravelsAsCompactJsonWithEveryKeyRequired) {
    // The byte count is 2 to the power of 40, 1099511627776, which does not fit into 32 bits, so a
    // narrowing on the way would break the round trip.
    pat::ProgressUpdate update{"verify_tree", "Sample.app", 12, 1LL << 40};
    EXPECT_EQ(pat::ProgressUpdate::decode(update.encoded()), update);
    EXPECT_EQ(update.encoded().find('\n'), std::string::npos);
    // In order: a missing readBytes, a fraction where a count belongs, a number where text
    // belongs, 2 to the power of 64 minus 1, which exceeds the largest signed 64-bit number, an
    // array instead of an object, and no text at all. Decoding answers each with an empty result
    // and no guess.
    const char* refused[] = {
        R"({"step":"x","currentFile":"y","completedItems":1})",
        R"({"step":"x","currentFile":"y","completedItems":1.5,"readBytes":0})",
        R"({"step":1,"currentFile":"y","completedItems":1,"readBytes":0})",
        R"({"step":"x","currentFile":"y","completedItems":1,"readBytes":18446744073709551615})",
        R"(["step"])",
        "",
    };
    for (const char* text : refused) EXPECT_FALSE(pat::ProgressUpdate::decode(text)) << text;
}

TEST(PrivilegedLaunch, ARefusalByTheSystemCarriesTheAppManagementHint) {
    using State = AppManagementPermission::State;
    // Spelled out in full, so a change of the launcher's wording has to be repeated here.
    const std::string hint = "请在「系统设置 → 隐私与安全性 → App 管理」中为 Moorwick 开启权限后重试。";
    // The hint is added on a new line if the text reads like a refusal by the system and the
    // permission is not known to be granted; unknown counts like denied. The wording is matched
    // without regard to case, as "NOT permitted" shows, and in Chinese too. An empty text stays
    // empty, and an unrelated failure stays as it is even when the state is denied.
    struct Case {
        std::string raw;
        State state;
        std::string expected;
    } cases[] = {
        {"rename: Operation NOT permitted", State::denied, "rename: Operation NOT permitted\n" + hint},
        {"rename: Operation not permitted", State::granted, "rename: Operation not permitted"},
        {"EPERM", State::unknown, "EPERM\n" + hint},
        {"", State::denied, ""},
        {"数据在操作期间发生变化", State::denied, "数据在操作期间发生变化"},
        {"权限被拒绝", State::unknown, "权限被拒绝\n" + hint},
    };
    for (const auto& c : cases) EXPECT_EQ(pat::formattedAuthorizationFailure(c.raw, c.state), c.expected) << c.raw;
}

TEST(AppManagementPermission, OnlyTheDatabasesTwoAnswersDecide) {
    using State = AppManagementPermission::State;
    // Has to come before the first setPreflight, while no answer is installed.
    EXPECT_EQ(AppManagementPermission::currentState(), State::unknown) << "no privacy database here";
    std::string asked;
    for (auto [answer, state] : {std::pair{0, State::granted}, {1, State::denied}, {2, State::unknown}}) {
        // The init-capture is deliberate: answer is a structured binding, which C++17 does not
        // allow a lambda to capture by its plain name.
        privacy::setPreflight([&asked, answer = answer](const std::string& service) {
            asked = service;
            return std::optional<int32_t>(answer);
        });
        EXPECT_EQ(AppManagementPermission::currentState(), state) << answer;
    }
    // The installed function holds a reference to the local variable asked, so it has to go before
    // the test returns. It would also keep answering in place of the recorded choices that the
    // next test writes.
    privacy::setPreflight({});
    EXPECT_EQ(asked, "kTCCServiceSystemPolicyAppBundles");
}

// The person's choices in the privacy settings answer the preflight: the
// last line of a service holds, an unlisted service is undecided, and with no
// decisions at all there is no database to ask.
TEST(AppManagementPermission, ThePersonsRecordedChoiceAnswers) {
    using State = AppManagementPermission::State;
    TempDir home;
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const std::string file = privacy::decisionsFile();
    // An ASSERT, since everything below creates, replaces and removes this file: should the path
    // not lie under the temporary home, the test must stop before it touches the person's own
    // settings.
    ASSERT_EQ(file.rfind(home.path() + "/Library/", 0), 0u) << file;
    EXPECT_EQ(privacy::preflight("kTCCServiceSystemPolicyAppBundles"), std::nullopt);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // With deny followed by allow the state is granted. A line with an extra word, "deny now", is
    // no decision at all and is not read as a denial, and an existing but empty file says as
    // little as none.
    struct Case {
        const char* lines;
        State state;
    } cases[] = {
        {"kTCCServiceSystemPolicyAppBundles deny\n", State::denied},
        {"kTCCServiceSystemPolicyAppBundles deny\nkTCCServiceSystemPolicyAppBundles allow\n", State::granted},
        {"kTCCServiceSystemPolicyAllFiles deny\n", State::unknown},
        {"kTCCServiceSystemPolicyAppBundles deny now\n", State::unknown},
        {"", State::unknown},
    };
    for (const auto& c : cases) {
        writeFile(file, c.lines);
        EXPECT_EQ(AppManagementPermission::currentState(), c.state) << c.lines;
    }
    // What stands at the file's path instead of the choices neither hangs the
    // check nor counts as a choice: a pipe nobody writes, a link to denials.
    std::filesystem::remove(file);
    // Opening a pipe for reading normally blocks until a writer appears. None ever does here, so a
    // plain open in the preflight would hang the test.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(privacy::preflight("kTCCServiceSystemPolicyAppBundles"), std::nullopt);
    std::filesystem::remove(file);
    // The link's target holds a well-formed denial, so an empty answer can come only from the
    // refusal to follow the link, not from what the file says.
    writeFile(home.path() + "/denials", "kTCCServiceSystemPolicyAppBundles deny\n");
    std::filesystem::create_symlink(home.path() + "/denials", file);
    EXPECT_EQ(privacy::preflight("kTCCServiceSystemPolicyAppBundles"), std::nullopt);
    ::setenv("HOME", saved.c_str(), 1);
}

TEST(PrivilegedModeRun, RefusesToRunWithoutRoot) {
    // As root the check under test would pass, and the expected error could not appear.
    if (::geteuid() == 0) GTEST_SKIP() << "runs as root";
    Exchange exchange({"report", "/nowhere"});
    std::string bytes;
    auto error = errorOf([&] { pat::readValidatedRequestFile(exchange.arguments(), bytes); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isPosix(EPERM));
    // The caller's buffer stays untouched by a refused request.
    EXPECT_TRUE(bytes.empty());
}

// The frame itself, in this process: a stop request, progress publishing.
TEST(PrivilegedModeRun, StopsOnlyForTheUsersOwnMarkerOrAVanishedRequest) {
    // The marker must be a regular file that belongs to the user; a link by that name or a file
    // made by root is ignored. The request must still be the same file, by device and inode, as
    // when it was validated.
    struct Case {
        const char* name;
        std::function<void(const Exchange&)> act;
        bool stops;
    } cases[] = {
        {"user's cancel marker", [](const Exchange& e) { writeFile(e.folder + "/cancelled", ""); }, true},
        {"link named cancelled",
         [](const Exchange& e) {
             // The link leads to an ordinary file of the user's own, so a check that followed
             // links would accept it and stop.
             writeFile(e.folder + "/target", "");
             ::symlink("target", (e.folder + "/cancelled").c_str());
         },
         false},
        {"root's cancel marker",
         [](const Exchange& e) {
             // Without the world no file can be made as root. The case then changes nothing and
             // passes as a run that nobody stopped.
             if (!inWorld()) return;
             ProcessCommandRunner runner;
             auto r = runner.run(std::getenv("MOORWICK_HOST"), {"elevate", "--", "/usr/bin/touch", e.folder + "/cancelled"}, 60);
             ASSERT_EQ(r.status, 0) << r.stderrText();
         },
         false},
        {"request removed", [](const Exchange& e) { ::unlink(e.request.c_str()); }, true},
        {"request replaced",
         [](const Exchange& e) {
             // The rename puts a file with another inode at the request's path. The path still
             // exists, so a check for mere existence would miss the change.
             writeFile(e.folder + "/other", "x", 0600);
             ::rename((e.folder + "/other").c_str(), e.request.c_str());
         },
         true},
        {"folder removed", [](const Exchange& e) { shell("rm -rf '" + e.folder + "'"); }, true},
    };
    for (const auto& c : cases) {
        Exchange exchange({"report", "/nowhere"});
        // Opened before the case acts, so the frame holds the folder itself even when the last
        // case deletes it.
        int fd = ::open(exchange.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st{};
        ::stat(exchange.request.c_str(), &st);
        // Put together by hand because the real validation demands root. Device and inode are
        // taken before the case acts, so that they describe the original request.
        pat::ValidatedExchange validated{::getuid(), exchange.folder, exchange.request, st.st_dev, st.st_ino,
                                         std::make_shared<UniqueFd>(fd)};
        bool stopped = false;
        pat::runWithExchange(validated, [&] {
            // Stands outside the try block, so that a stop before the case has done anything is
            // not mistaken for its effect.
            MigrationExecution::checkpoint();
            c.act(exchange);
            // Caught inside the work, so that the result is noted and runWithExchange still sees a
            // normal end.
            try {
                MigrationExecution::checkpoint();
            } catch (const Error& e) {
                stopped = CancellationError::matches(e);
            }
        });
        EXPECT_EQ(stopped, c.stops) << c.name;
        // In stopping cases the folder itself may be gone, so the marker is looked for only where
        // the run went on.
        if (c.stops) continue;
        EXPECT_TRUE(exists(exchange.folder + "/authorized")) << "the ready marker announces the start";
    }
}

TEST(PrivilegedModeRun, PublishesProgressForTheUserWhileTheWorkRuns) {
    Exchange quick({"report", "/nowhere"});
    // The work in this test calls no checkpoint, so the request's device and inode can be left at
    // zero.
    pat::ValidatedExchange validated{::getuid(), quick.folder, quick.request, 0, 0,
                                     std::make_shared<UniqueFd>(::open(quick.folder.c_str(), O_RDONLY | O_DIRECTORY))};
    const auto start = std::chrono::steady_clock::now();
    pat::runWithExchange(validated, [] {});
    // Only a run that really ended before the first tick proves anything; a
    // loaded machine may hold this thread longer.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100)) {
        EXPECT_FALSE(exists(quick.folder + "/progress.json")) << "work shorter than the first tick publishes nothing";
    }

    Exchange slow({"report", "/nowhere"});
    validated.folder = std::make_shared<UniqueFd>(::open(slow.folder.c_str(), O_RDONLY | O_DIRECTORY));
    // The descriptor and the path have to move to the second folder together. The request path
    // still names the first exchange, which lives until the test ends.
    validated.directory = slow.folder;
    pat::runWithExchange(validated, [&] {
        auto progress = TaskContext::current().progress;
        ASSERT_TRUE(progress);
        progress->begin(DataTransferStage::switching, "", "Sample.app", "exchange");
        // Waits inside the work, because progress is published only while it runs; afterwards the
        // file stays and can be read at leisure.
        ASSERT_TRUE(test::eventually([&] { return exists(slow.folder + "/progress.json"); }))
            << "a slow exchange's progress was never published";
    });
    auto update = pat::ProgressUpdate::decode(readFile(slow.folder + "/progress.json"));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->step, "exchange");
    EXPECT_EQ(update->currentFile, "Sample.app");
    struct stat st{};
    ::stat((slow.folder + "/progress.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& name : entries(slow.folder)) EXPECT_EQ(name.find(".progress-"), std::string::npos) << name;
    EXPECT_EQ(TaskContext::current().progress, nullptr) << "the bindings end with the work";
}

TEST_F(PrivilegedExchangeWorld, ARequestBreakingAnyRuleIsRefusedBeforeAnythingRuns) {
    // The refusal comes back from another process as text on its error output, so the cases
    // compare the system's wording for the error number.
    const std::string perm = std::strerror(EPERM), access = std::strerror(EACCES);
    struct Case {
        const char* name;
        // Spoils one thing in a sound exchange and returns the command line to start with, since
        // some cases change the files and others the arguments. Of the owner ids, 4294967296 is 2
        // to the power of 32: cut down to 32 bits it would turn into 0, which is root.
        std::function<std::vector<std::string>(Exchange&)> prepare;
        std::string error;
    } cases[] = {
        {"mode 0644", [](Exchange& e) { ::chmod(e.request.c_str(), 0644); return e.arguments(); }, perm},
        {"second link",
         [](Exchange& e) { ::link(e.request.c_str(), (e.folder + "/again").c_str()); return e.arguments(); }, perm},
        {"link as request",
         [](Exchange& e) {
             ::rename(e.request.c_str(), (e.folder + "/real").c_str());
             ::symlink("real", e.request.c_str());
             // The moved request is still sound under its new name, so the link itself is what
             // gets refused, with EACCES where the other cases give EPERM.
             return e.arguments();
         },
         access},
        {"empty", [](Exchange& e) { ::truncate(e.request.c_str(), 0); return e.arguments(); }, perm},
        {"one byte over the limit",
         [](Exchange& e) { ::truncate(e.request.c_str(), pat::exchange::maximumRequestSize + 1); return e.arguments(); },
         perm},
        {"folder open to others", [](Exchange& e) { ::chmod(e.folder.c_str(), 0755); return e.arguments(); }, perm},
        {"owner id 0", [](Exchange& e) { return e.arguments("0"); }, perm},
        {"owner id negative", [](Exchange& e) { return e.arguments("-501"); }, perm},
        {"owner id too large", [](Exchange& e) { return e.arguments("4294967296"); }, perm},
        {"owner id not a number", [](Exchange& e) { return e.arguments("tester"); }, perm},
        {"another owner", [](Exchange& e) { return e.arguments("502"); }, perm},
        {"three entries",
         [](Exchange& e) {
             auto a = e.arguments();
             // Drops the owner id, which leaves three of the four entries.
             a.pop_back();
             return a;
         },
         perm},
    };
    for (auto& c : cases) {
        Exchange exchange({"report", traces.path()});
        auto arguments = c.prepare(exchange);
        // runAsRoot puts the program path in front itself; left in, it would shift the entries by
        // one and each case would fail for the wrong reason.
        arguments.erase(arguments.begin());
        auto result = runAsRoot(arguments);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_NE(result.stderrText().find(c.error), std::string::npos) << c.name << ": " << result.stderrText();
        EXPECT_FALSE(exists(exchange.folder + "/authorized")) << c.name;
        // The traces folder is shared by all cases, so a trace left by one would fail those after
        // it as well.
        EXPECT_FALSE(exists(traces / "ran-as-root")) << c.name;
    }
}

TEST_F(PrivilegedExchangeWorld, AnApprovedLaunchRunsAsRootAndReportsBack) {
    int authorized = 0;
    std::vector<pat::ProgressUpdate> updates;
    // authorize returns only when the root process has ended, so the counter and the updates are
    // complete once they are checked.
    pat::authorize(TestRequest{"report", traces.path()}, testMode, [&] { ++authorized; },
                   [&](const pat::ProgressUpdate& u) {
                       updates.push_back(u);
                       // Releases the root process, which waits for this file. Without it the run
                       // would last until root's own deadline of 120 seconds.
                       writeFile(traces / "progress-seen", "");
                   },
                   settings());
    EXPECT_EQ(authorized, 1);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back(), (pat::ProgressUpdate{"verify_tree", "Sample.app", 1, 4096}));
    struct stat st{};
    ASSERT_EQ(::lstat((traces / "ran-as-root").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(entries(temp.path()).empty()) << "the exchange folder goes with the launch";

    // The second launch uses the same traces folder but its own exchange folder, which has to
    // disappear after a failure just as it does after a success.
    auto failure = errorOf([&] { pat::authorize(TestRequest{"fail", traces.path()}, testMode, {}, {}, settings()); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->domain(), pat::errorDomain);
    EXPECT_EQ(failure->code(), 1);
    EXPECT_NE(failure->description().find("测试模式失败"), std::string::npos) << failure->description();
    EXPECT_TRUE(entries(temp.path()).empty());
}

TEST_F(PrivilegedExchangeWorld, ADismissedOrUnansweredPromptRunsNothing) {
    // A dismissed prompt counts as a cancellation, not as a failure, and carries its own reason.
    setElevationPolicy("cancel");
    auto cancelled = errorOf([&] { pat::authorize(TestRequest{"report", traces.path()}, testMode, {}, {}, settings()); });
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(CancellationError::matches(*cancelled)) << cancelled->description();
    EXPECT_EQ(CancellationError::reason(*cancelled), localizedDescription(CancellationError::administratorDeclined()))
        << "the job tells that the password was not given, not just that it was cancelled";

    setElevationPolicy("hang");
    auto s = settings();
    // Shortened because the prompt is never answered and the launcher has to give up by itself.
    s.passwordWaitTimeout = 1;
    auto timedOut = errorOf([&] { pat::authorize(TestRequest{"report", traces.path()}, testMode, {}, {}, s); });
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->domain(), pat::errorDomain);
    EXPECT_EQ(timedOut->code(), pat::passwordTimeoutCode);
    // rfind with position 0 finds the text only at the very start, so this is a prefix check; what
    // follows the sentence is left open.
    EXPECT_EQ(timedOut->sourceText().rfind("等待管理员授权超时。当前使用的数据未受影响", 0), 0u)
        << "a mode other than the application transfer gets the data text";
    // Checked once for both launches, as either of them would have left this trace had its request
    // been carried out.
    EXPECT_FALSE(exists(traces / "ran-as-root"));
    EXPECT_TRUE(entries(temp.path()).empty());
}

TEST_F(PrivilegedExchangeWorld, ACancelledJobStopsRootAtItsNextCheckpoint) {
    auto control = std::make_shared<MigrationTaskControl>();
    // Ties the control to the work of this thread, so that authorize, called below, notices the
    // cancellation. The name keeps the binding alive until the test ends.
    auto binding = MigrationExecution::bindControl(control);
    // authorize blocks this thread, so the cancellation has to come from another one. The wait
    // uses EXPECT, not ASSERT, so that cancel is called even when root never started.
    std::thread canceller([&] {
        EXPECT_TRUE(test::eventually([&] { return exists(traces / "running"); })) << "root never started its work";
        control->cancel(0);
    });
    auto error =
        errorOf([&] { pat::authorize(TestRequest{"run-until-stopped", traces.path()}, testMode, {}, {}, settings()); });
    // Must come before the first ASSERT: leaving the test with a thread not yet joined would
    // terminate the whole program.
    canceller.join();
    ASSERT_TRUE(error);
    EXPECT_TRUE(CancellationError::matches(*error)) << error->description();
    EXPECT_TRUE(exists(traces / "stopped-at-checkpoint")) << "root stopped by itself at a checkpoint";
    EXPECT_TRUE(entries(temp.path()).empty());
}

TEST_F(PrivilegedExchangeWorld, RemovingTheRequestStopsRoot) {
    auto error = errorOf([&] {
        pat::authorize(
            TestRequest{"run-until-stopped", traces.path()}, testMode,
            [&] {
                // Called once the launch is authorized, when the exchange folder is the one entry
                // expected in temp. Its name is not known to the test, hence the listing.
                for (const auto& name : entries(temp.path())) ::unlink((temp / name + "/request.plist").c_str());
            },
            {}, settings());
    });
    ASSERT_TRUE(error);
    // Root ended with a cancellation, but nobody cancelled the job on this side, so the launcher
    // reports an ordinary failure.
    EXPECT_EQ(error->domain(), pat::errorDomain) << "the launcher itself was not cancelled";
    EXPECT_TRUE(exists(traces / "stopped-at-checkpoint"));
}

// One executable, two roles: started with the mode's argument it carries out the request and
// returns, otherwise it runs the tests. The mode is looked for before googletest starts, so the
// root process never runs a test.
int main(int argc, char** argv) {
    if (pat::runModeIfRequested(processArguments(), testMode, [](const std::vector<std::string>& arguments) {
            pat::runValidated<TestRequest>(arguments, performTestRequest);
        }))
        return 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
