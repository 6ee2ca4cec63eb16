// Several processes of the program write one log: rotation and the summaries
// file stay consistent across them, also when one is killed mid-write.
#include "core/l10n/LanguageManager.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/LogRecordCoding.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace moorwick;

namespace {

// Parent and children share both counts because a child is this same binary started again, so the
// parent can check exactly how much each writer had to produce.
constexpr int entriesPerWriter = 400;
// Two writers make 120 records, 20 more than the summaries file keeps, so the test that uses this
// count must see old records being dropped.
constexpr int summariesPerWriter = 60;

// An unset variable reads as an empty string, so callers can build a std::string from the result;
// building one from a null pointer is undefined.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Forks and then starts the binary afresh, so the child begins without the parent's loggers,
// threads or locks. The variables are set after the fork and leave the parent's environment
// untouched. If the exec fails the child ends with 127, which the parent sees as a failed writer.
pid_t spawnChild(const std::string& mode, const std::string& folder, const std::string& tag) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_LOG_CHILD", mode.c_str(), 1);
        ::setenv("MOORWICK_LOG_CHILD_DIR", folder.c_str(), 1);
        ::setenv("MOORWICK_LOG_CHILD_TAG", tag.c_str(), 1);
        ::execl("/proc/self/exe", "child", "--gtest_filter=LogWriterChild.DISABLED_Run", "--gtest_also_run_disabled_tests",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Folds both ways of ending into one number: a normal exit keeps its code and a signal gives 128
// plus its number, so SIGKILL (9) reads as 137. Comparing with 0 therefore catches crashes too.
int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A missing file reads as empty: the parent polls before the writers have made the log, and the
// archive exists only after a rotation.
std::string readIfPresent(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? test::readFile(path) : std::string();
}

}  // namespace

// The body of a child process, disabled so that an ordinary run neither runs
// nor counts it as a skipped case; the children run it by name.
TEST(LogWriterChild, DISABLED_Run) {
    // The mode doubles as the sign of being a child; without it a run that includes disabled tests
    // skips here instead of writing to a folder named by an empty string.
    std::string mode = env("MOORWICK_LOG_CHILD");
    if (mode.empty()) GTEST_SKIP() << "only runs inside a child process of the multi-process tests";
    std::string folder = env("MOORWICK_LOG_CHILD_DIR");
    std::string tag = env("MOORWICK_LOG_CHILD_TAG");
    // Every child opens the preferences file the parent filled beforehand, which is how the
    // writers come to share one log path and size limit.
    UserDefaults defaults(folder + "/prefs.plist");
    LanguageManager languages(defaults);
    LanguageManager::setSharedOverride(&languages);
    CapturingUnifiedLog unified;
    AppLogger::Options o;
    o.userDefaults = &defaults;
    o.unifiedLog = &unified;
    AppLogger logger(std::move(o));
    if (mode == "entries") {
        for (int i = 0; i < entriesPerWriter; ++i) {
            // Each entry takes four lines, a message and three details, so a torn or interleaved
            // write shows up when the parent reads the log back.
            logger.logContext("entry " + log_text::code(tag) + " " + log_text::number(i),
                              {{"writer", tag}, {"seq", std::to_string(i)}, {"filler", std::string(40, 'f')}});
            // The pauses alone stretch this writer to at least 400 ms, which gives the parent time
            // to kill it before its last entry.
            if (tag == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        for (int i = 0; i < summariesPerWriter; ++i)
            logger.logOperationSummary("app_link", tag + "-" + std::to_string(i), "success", std::nullopt, std::nullopt, {});
    }
    // Writing goes through a queue, so the child waits for it here; an exit code of 0 then means
    // that the work was done and not merely queued.
    logger.drain();
    // The override points at a local object and has to be taken back before that object goes out
    // of scope.
    LanguageManager::setSharedOverride(nullptr);
}

TEST(LogAcrossProcesses, SharedBudgetRotationLosesAndTearsNothingWhenAWriterIsKilled) {
    test::TempDir dir;
    {
        UserDefaults d(dir / "prefs.plist");
        d.set(AppLogger::logPathKey, dir / "logs/Moorwick_Log.txt");
        // A second rotation would replace the archive and lose its entries, so the count of the
        // steady writer's entries below relies on there being just one.
        d.set(AppLogger::maxLogSizeKey, int64_t{400000});  // main limit 120000 bytes: one rotation at most
        d.set(AppLogger::maxLogSizeDefaultVersionKey, int64_t{1});
    }
    pid_t steady = spawnChild("entries", dir.path(), "steady");
    pid_t slow = spawnChild("entries", dir.path(), "slow");
    // Killed while it writes: once its entries reach the log.
    EXPECT_TRUE(test::eventually([&] {
        // Both files are searched because a rotation may already have moved the entry. The text
        // also matches "entry slow 10" and later ones, so a late poll still finds it.
        return (readIfPresent(dir / "logs/Moorwick_Log.1.txt") + readIfPresent(dir / "logs/Moorwick_Log.txt"))
                   .find("entry slow 1") != std::string::npos;
    })) << "the slow writer never wrote";
    ::kill(slow, SIGKILL);
    EXPECT_EQ(waitExit(steady), 0);
    waitExit(slow);

    // Read only after both writers have ended, so no rotation can fall between the two reads. The
    // archive is the older volume and goes first, which keeps the entries in writing order.
    std::string archive = readIfPresent(dir / "logs/Moorwick_Log.1.txt");
    std::string current = readIfPresent(dir / "logs/Moorwick_Log.txt");
    std::string all = archive + current;
    ASSERT_FALSE(archive.empty()) << "the two writers together pass the limit once";
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.back(), '\n');

    std::regex line(R"(^\[[0-9: -]{19}\] \[(INFO|DIAG)\] \[session:[0-9A-F]{8}\] \[pid:\d+\] \[parts:[a-z0-9]*\] (.*)$)");
    std::regex message(R"(^entry (steady|slow) (\d+)$)");
    std::stringstream ss(all);
    std::string l;
    std::map<std::string, std::vector<int>> seen;
    int rotationNotes = 0;
    std::vector<std::string> pending;  // the lines expected to follow an entry's message
    while (std::getline(ss, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << "torn or foreign line: " << l;
        std::string text = m[2];
        if (m[1] == "DIAG") {
            ASSERT_TRUE(pending.empty()) << "a rotation note split an entry";
            ++rotationNotes;
            continue;
        }
        // While details are outstanding the next line must be the first of them; a line from the
        // other process here means that the writers' entries got mixed.
        if (!pending.empty()) {
            ASSERT_EQ(text, pending.front()) << "an entry's detail lines must follow it without interleaving";
            pending.erase(pending.begin());
            continue;
        }
        std::smatch e;
        ASSERT_TRUE(std::regex_match(text, e, message)) << text;
        seen[e[1]].push_back(std::stoi(e[2]));
        // The details come back sorted by key, not in the order the child gave them: entry 7 of
        // "steady" must be followed by its filler, then "  seq: 7", then "  writer: steady".
        pending = {"  filler: " + std::string(40, 'f'), "  seq: " + std::string(e[2]), "  writer: " + std::string(e[1])};
    }
    EXPECT_TRUE(pending.empty()) << "the last entry is complete";
    EXPECT_EQ(rotationNotes, 1);
    ASSERT_EQ(seen["steady"].size(), static_cast<size_t>(entriesPerWriter)) << "no entry of the surviving writer is lost";
    // Comparing each number with its index catches gaps, duplicates and reordering at once. The
    // killed writer's list may stop early but must be unbroken up to there.
    for (const auto& [writer, seqs] : seen)
        for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int>(i)) << writer << " has a gap";
    // Had the slow writer finished all 400 entries before the signal, the test would have shown
    // nothing about a kill.
    EXPECT_LT(seen["slow"].size(), static_cast<size_t>(entriesPerWriter)) << "the slow writer was killed mid-way";
}

TEST(LogAcrossProcesses, SummariesFileKeepsTheNewestHundredOfAllWriters) {
    test::TempDir dir;
    {
        UserDefaults d(dir / "prefs.plist");
        d.set(AppLogger::logPathKey, dir / "logs/Moorwick_Log.txt");
    }
    pid_t a = spawnChild("summaries", dir.path(), "a");
    pid_t b = spawnChild("summaries", dir.path(), "b");
    EXPECT_EQ(waitExit(a), 0);
    EXPECT_EQ(waitExit(b), 0);
    auto records = log_coding::decodeSummaryList(test::readFile(dir / "logs/.Moorwick_Log.operations.json"));
    ASSERT_EQ(records.size(), 100u);
    std::set<std::string> ids;
    std::set<std::string> sessions;
    // Sets drop repeats, so their sizes show how many distinct operations and sessions the 100
    // records hold. As one writer supplies at most 60, at least 40 must come from the other.
    for (const auto& r : records) {
        ids.insert(r.operationID);
        sessions.insert(r.sessionID);
    }
    EXPECT_EQ(ids.size(), 100u) << "no record is duplicated";
    EXPECT_EQ(sessions.size(), 2u) << "both processes' records are kept";
    EXPECT_TRUE(ids.count("a-59") && ids.count("b-59")) << "each writer's newest record survives";
}

// A process forked while the log's queue notes a problem (a failed write, or
// one that works again) can still log: the child's queue runs its tasks
// inline, and the lock of the problems must not be one the fork left held.
TEST(LogAcrossProcesses, AChildForkedWhileTheLogNotesAProblemCanStillLog) {
    LogWriter& writer = AppLogger::shared().writer();
    std::atomic<bool> stop{false};
    // Keeps the lock of the problems busy so that a fork can land while it is held. Noting
    // std::nullopt leaves no problem behind, so the list stays empty.
    std::thread noting([&] {
        while (!stop.load(std::memory_order_relaxed)) writer.setProblem("trace", std::nullopt);
    });
    int stuck = 0;
    // Whether a fork hits the moment the lock is held is a matter of chance, hence the many
    // rounds; the first stuck child ends them.
    for (int round = 0; round < 200 && stuck == 0; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only the forking thread exists in the child, so a lock the noting thread held would
            // never be released there. _exit leaves without running the exit handlers inherited
            // from the parent.
            writer.setProblem("log", std::nullopt);
            ::_exit(writer.loggingProblems().empty() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls instead of blocking, since a child stuck on a lock never ends by itself; after ten
        // seconds it is killed and counted.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ++stuck;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // After a stuck round the status describes the kill, so it is judged only when the child
        // ended by itself.
        if (stuck == 0) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    stop = true;
    noting.join();
    EXPECT_EQ(stuck, 0) << "a forked child waited on the log's lock";
}
