// The ThreadSanitizer rules for GLib and Qt quiet what those libraries do
// among their own threads; a race of the program's own code that runs on one
// of their threads must still fail its test. Each case races in a child
// started with the project's rules and expects ThreadSanitizer to end it.
#include <gtest/gtest.h>

#include <QThreadPool>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Written without a lock by two threads at once.
int unguarded = 0;

gpointer bumpOnAGLibThread(gpointer) {
    ++unguarded;
    return nullptr;
}

// The pool could run both tasks on one thread, one after the other: each
// waits for the other to have started. The count is relaxed, so it orders
// nothing for ThreadSanitizer.
std::atomic<int> startedTasks = 0;

void bumpOnAQtPoolThread() {
    ++unguarded;
    startedTasks.fetch_add(1, std::memory_order_relaxed);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (startedTasks.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
}

void raceOnGLibThreads() {
    GThread* first = g_thread_new("racer", bumpOnAGLibThread, nullptr);
    GThread* second = g_thread_new("racer", bumpOnAGLibThread, nullptr);
    g_thread_join(first);
    g_thread_join(second);
}

void raceOnQtPoolThreads() {
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    pool.start(bumpOnAQtPoolThread);
    pool.start(bumpOnAQtPoolThread);
    pool.waitForDone();
}

struct RacingCase {
    const char* name;
    void (*race)();
    const char* racingFunction;
};

const RacingCase racingCases[] = {
    {"a callback GLib runs on its own threads", raceOnGLibThreads, "bumpOnAGLibThread"},
    {"a task of a Qt thread pool", raceOnQtPoolThreads, "bumpOnAQtPoolThread"},
};

TEST(ThreadSanitizerRules, StillReportTheProgramsOwnRacesOnThreadsTheLibrariesStart) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "only a build with ThreadSanitizer reports races";
#else
    // The child re-runs this executable, so it reads the rules at its start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(::setenv("TSAN_OPTIONS",
                       "halt_on_error=1:exitcode=66:suppressions=" MOORWICK_TEST_SOURCE_DIR "/tests/sanitizers/tsan.supp",
                       1),
              0);
    for (const auto& c : racingCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.race(), ::testing::ExitedWithCode(66),
                    std::string("ThreadSanitizer: data race.*") + c.racingFunction)
            << "the rules hide a race of the program's own on " << c.name;
    }
#endif
}

}  // namespace
