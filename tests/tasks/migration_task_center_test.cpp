// The task center with real worker threads, a real operation lock file and a
// real history file: scheduling under conflicts, the lock wait, pause and
// cancel reaching the work, retries, observed jobs and the history across a
// relaunch.
#include "apps/transfer/AppMigrationStartBlockError.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterProcessIdentity.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/files/FileSystem.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/ForwardingFileSystem.hpp"
#include "tests/support/TempDir.hpp"
#include "volumes/AutomaticRecoveryError.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <unistd.h>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using Status = MigrationJob::Status;
using JobPointer = MigrationTaskCenter::JobPointer;

namespace {

// Work that runs until the test lets it end, passing checkpoints meanwhile.
class Gate {
public:
    // A gate does not close again, so one gate can serve several jobs: work that starts after this
    // call passes straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    void markStarted() {
        std::lock_guard lock(mutex_);
        ++started_;
        condition_.notify_all();
    }
    // Answers at once, for tests that must show the work has not begun; waitStarted is the
    // blocking counterpart.
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // The count is for jobs that share one gate: waitStarted(2) returns once both are inside their
    // work. The assertion leaves just this function when it fails, not the test that called it.
    void waitStarted(int count = 1) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(condition_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= count; }))
            << "the work never started";
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
    int started_ = 0;
};

MigrationJob::Operation gatedWork(std::shared_ptr<Gate> gate, std::optional<std::string> result = std::nullopt,
                                  std::function<void()> atStart = {}) {
    return [gate, result, atStart](DataTransferProgress&) -> std::optional<std::string> {
        // Runs before the start is counted, so whatever it does is in place by the time
        // waitStarted returns in the test.
        if (atStart) atStart();
        gate->markStarted();
        EXPECT_TRUE(eventually([&] {
            // The checkpoint sits inside the polled condition, so a pause holds the work here and
            // a cancel throws out of the wait. Without it gated work would notice neither until
            // the gate opened.
            MigrationExecution::checkpoint();
            return gate->isOpen();
        })) << "the test never opened the gate";
        return result;
    };
}

// The function passed in decides the outcome by what it throws. If it returns normally the work
// counts as completed, which tests use for work that would succeed if it were allowed to run.
MigrationJob::Operation failingWork(std::function<void()> fail) {
    return [fail](DataTransferProgress&) -> std::optional<std::string> {
        fail();
        return std::nullopt;
    };
}

// The system's calls, with every forced write of a file under `scope` held
// until the test lets them go (a disk that takes its time to flush).
class HeldForcedWrites final : public test::ForwardingFileSystem {
public:
    explicit HeldForcedWrites(std::string scope) : scope_(std::move(scope)) {}
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Affects the writes that arrive from now on. A write that was let go earlier and has left its
    // wait is not stopped again.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // Tells a test that a write has arrived and is being held, which is the moment its checks on
    // the blocked state begin to mean something.
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    int fsync(int fd) override {
        char target[4096] = {};
        // A descriptor carries no path, so the path is looked up through its entry in
        // /proc/self/fd. readlink does not terminate the text, so the length it returns is used
        // below.
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(scope_, 0) == 0) {
            std::unique_lock lock(mutex_);
            ++waiting_;
            // The condition releases the mutex while it waits, so release and waiting can be
            // called from the test meanwhile. The wait has a limit, so a forgotten release fails
            // and does not hang.
            EXPECT_TRUE(eventuallyUnder(changed_, lock, [this] { return !held_; })) << "the test never let the write go";
            --waiting_;
        }
        // Reached with the mutex already released, so a slow write does not block the test's
        // calls. Files outside the scope come here without any wait.
        return s.fsync(fd);
    }

private:
    std::string scope_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Starts held, so the first write is caught even if it comes before the test has done anything
    // more.
    bool held_ = true;
    int waiting_ = 0;
};

template <typename Predicate>
void waitUntil(Predicate predicate, const char* what) {
    ASSERT_TRUE(eventually(predicate)) << "timed out waiting: " << what;
}

// Waits for the status alone. The completion callback and the worker's last steps may still be
// under way, so a test that reads their effects calls waitForWorkers as well.
void waitFinished(const JobPointer& job) {
    waitUntil([&] { return MigrationJob::isFinished(job->status()); }, job->title().c_str());
}

std::string logText() {
    AppLogger::shared().drain();
    try {
        return readFile(AppLogger::shared().logFilePath());
    } catch (...) {
        return {};
    }
}

class TaskCenterTest : public ::testing::Test {
protected:
    // Each center uses the fixture's one lock file, state and defaults, and its own history file
    // if a path is given. A second center on another history can thus play the next launch.
    std::unique_ptr<MigrationTaskCenter> makeCenter(const std::string& history = "") {
        const std::string lockFile = dir / "operation.lock";
        return std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(history.empty() ? historyFile() : history), &state,
            [lockFile, this] { return std::make_unique<OperationLock>(lockFile, admission); }, nullptr, &defaults);
    }
    std::string historyFile() const { return dir / "Application Support/migration-task-history.json"; }
    // Puts the paths under the temporary directory and passes the keys through unchanged, because
    // keys are names shared between jobs and not places.
    MigrationResources paths(std::vector<std::string> p, std::set<std::string> keys = {}) {
        for (auto& path : p) path = dir / path;
        return MigrationResources(p, std::move(keys));
    }

    TempDir dir;
    NotificationCenter notifications;
    AppOperationState state{notifications};
    UserDefaults defaults{dir / "defaults.plist"};
    // Lets every writer in. Tests replace it to refuse a writer or to look at the jobs each time
    // the lock is tried.
    std::function<void()> admission = [] {};
};

}  // namespace

TEST_F(TaskCenterTest, AtMostThreeRunAndConflictingJobsWait) {
    auto center = makeCenter();
    // Guards the three records below, which are written from several worker threads at once.
    std::mutex eventsMutex;
    std::vector<std::string> running;
    size_t mostAtOnce = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> startedBeside;
    std::map<std::string, std::shared_ptr<Gate>> gates;
    auto submit = [&](const std::string& name, MigrationResources resources) {
        auto gate = gates[name] = std::make_shared<Gate>();
        // The work refers to the test's local variables but copies its own name and gate, as these
        // belong to one call of submit. The locals must outlive the workers, which waitForWorkers
        // near the end ensures.
        MigrationJob::Operation work = [&, name, gate](DataTransferProgress&) -> std::optional<std::string> {
            {
                std::lock_guard lock(eventsMutex);
                // The list is copied before the job adds itself, so it holds just the jobs that
                // were already running beside it.
                startedBeside.emplace_back(name, running);
                running.push_back(name);
                mostAtOnce = std::max(mostAtOnce, running.size());
            }
            gate->markStarted();
            EXPECT_TRUE(eventually([&] { return gate->isOpen(); })) << name << ": the test never opened the gate";
            std::lock_guard lock(eventsMutex);
            running.erase(std::find(running.begin(), running.end(), name));
            return std::nullopt;
        };
        return center->submit(name, MigrationCategory::appData, resources, false, std::nullopt, {}, work);
    };
    // Different subjects (no duplicate), but the inner job touches what the outer one does.
    auto outer = submit("outer", paths({"a"}));
    // The path a/inner conflicts with the outer job's a, while the subject lies elsewhere.
    // Conflicts look at all claimed paths and duplicates at the subject, so this becomes a
    // separate job that has to wait.
    auto inner = submit("inner", MigrationResources({dir / "a/inner"}, {}, std::vector<std::string>{dir / "inner-subject"}));
    // ab begins with the same letter as a but is another path component, so this job may run
    // beside the outer one.
    auto sibling = submit("sibling", paths({"ab"}));
    auto everything = submit("everything", paths({}, {MigrationResources::allFileOperationsKey}));
    auto other = submit("other", paths({"c"}));
    // These three fill the limit, although inner and everything were submitted before other. A job
    // that cannot start yet is passed over and does not hold back the ones behind it.
    for (const char* name : {"outer", "sibling", "other"}) gates[name]->waitStarted();
    EXPECT_EQ(center->job(inner)->status(), Status::queued) << "overlaps the running outer job";
    EXPECT_EQ(center->job(everything)->status(), Status::queued);
    // Three running and two queued: jobs count from the moment they are submitted, not from their
    // start.
    EXPECT_EQ(state.migrationCount(), 5);
    EXPECT_TRUE(state.isBusy());
    EXPECT_FALSE(state.blocksInteraction());

    // Ending the outer job frees both a place among the three and the path that inner was waiting
    // for.
    gates["outer"]->open();
    gates["inner"]->waitStarted();
    EXPECT_EQ(center->job(everything)->status(), Status::queued) << "all file operations wait for every job";
    for (const char* name : {"sibling", "other", "inner"}) gates[name]->open();
    gates["everything"]->waitStarted();
    gates["everything"]->open();
    for (const auto& id : {outer, inner, sibling, everything, other}) waitFinished(center->job(id));
    // The records are read without the mutex from here on, and the count of jobs has to have
    // fallen, so the workers must be done first.
    center->waitForWorkers();

    // Three were seen together while their gates were closed, so a smaller number would mean a
    // lost record and a larger one a limit that was not kept.
    EXPECT_EQ(mostAtOnce, 3u);
    for (const auto& [name, beside] : startedBeside) {
        if (name == "everything") {
            EXPECT_TRUE(beside.empty()) << "started beside another job";
        }
        if (name == "inner") {
            EXPECT_EQ(std::count(beside.begin(), beside.end(), "outer"), 0);
        }
    }
    for (const auto& job : center->jobs()) EXPECT_EQ(job->status(), Status::completed) << job->title();
    EXPECT_EQ(state.migrationCount(), 0);
    EXPECT_FALSE(state.isBusy());
}

TEST_F(TaskCenterTest, ADuplicateReturnsTheUnfinishedJobAndCallsNothing) {
    auto center = makeCenter();
    auto gate = std::make_shared<Gate>();
    auto first = center->submit("first", MigrationCategory::apps, paths({"app"}), false, std::nullopt, {},
                                gatedWork(gate));
    bool duplicateRan = false;
    // app/Contents lies inside the first job's subject, so this counts as the same work. The true
    // asks for the details to be shown, and that still takes effect, for the job that already
    // exists.
    auto second = center->submit("second", MigrationCategory::apps, paths({"app/Contents"}), true, std::nullopt, {},
                                 failingWork([&] { duplicateRan = true; }), [&] { duplicateRan = true; });
    EXPECT_EQ(second, first);
    EXPECT_EQ(center->detailID(), first);
    EXPECT_EQ(center->jobs().size(), 1u);

    // Two jobs over all file operations are one job only for the same journal operations.
    auto all = [&](std::optional<std::set<std::string>> ids) {
        // No paths and one key: jobs made this way are told apart by their operation identifiers
        // alone.
        return MigrationResources({}, {MigrationResources::allFileOperationsKey}, std::nullopt, std::move(ids));
    };
    auto gateAll = std::make_shared<Gate>();
    // The first job is still running, so this one stays queued behind it. It is unfinished all the
    // same, and that is what the duplicate check looks at.
    auto a = center->submit("all A", MigrationCategory::appData, all(std::nullopt), false, std::nullopt, {},
                            gatedWork(gateAll));
    EXPECT_EQ(center->submit("all B", MigrationCategory::appData, all(std::nullopt), false, std::nullopt, {},
                             gatedWork(gateAll)),
              a);
    // No identifiers and a set of one identifier are different values, so this becomes a job of
    // its own although its key is the same.
    auto c = center->submit("all C", MigrationCategory::appData, all(std::set<std::string>{"AAAAAAAA-0000-0000-0000-000000000001"}),
                            false, std::nullopt, {}, gatedWork(gateAll));
    EXPECT_NE(c, a);
    // The first gate has to open too, since the jobs over all file operations cannot start while
    // the first job runs.
    gate->open();
    gateAll->open();
    for (const auto& job : center->jobs()) waitFinished(job);
    EXPECT_FALSE(duplicateRan);
}

TEST_F(TaskCenterTest, ALockHeldElsewhereTurnsTheJobToAttention) {
    auto center = makeCenter();
    // A second lock object on the same file is refused even within one process, so the test can
    // play the other program itself.
    OperationLock elsewhere(dir / "operation.lock", [] {});
    ASSERT_TRUE(elsewhere.tryAcquire());
    bool completed = false;
    const auto start = std::chrono::steady_clock::now();
    auto id = center->submit("blocked", MigrationCategory::appData, paths({"x"}), false, std::nullopt, {},
                             failingWork([] {}), [&] { completed = true; });
    auto job = center->job(id);
    waitFinished(job);
    // The job keeps trying for at least 15 seconds before it gives up, so this test takes that
    // long by design.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(job->status(), Status::attention);
    EXPECT_EQ(job->message(), localized("磁盘操作锁正被占用，本次未执行。请稍后重试；若持续出现，请导出诊断包。"));
    // The completion runs on the worker just after the job shows as finished.
    center->waitForWorkers();
    EXPECT_TRUE(completed) << "the completion runs for every attempt that ends through finish";
    const std::string log = logText();
    EXPECT_NE(log.find("操作执行失败"), std::string::npos);
    EXPECT_NE(log.find("OPERATION-GLOBAL-LOCK-BUSY"), std::string::npos);
    EXPECT_NE(log.find("waiting"), std::string::npos) << "the failure stage";
}

// A job tells of a wait for other operations only while one holds the lock:
// a free lock is taken without the wait ever showing, a held one shows it
// until it is let go.
TEST_F(TaskCenterTest, AJobShowsTheWaitOnlyWhileAnotherHoldsTheLock) {
    // Stays null until the center exists; the check in the admission function covers the time
    // before that.
    MigrationTaskCenter* shown = nullptr;
    auto stagesSeen = std::make_shared<std::vector<DataTransferStage>>();
    auto seenMutex = std::make_shared<std::mutex>();
    // Asked at every try of the lock: what the job showed just then.
    admission = [&shown, stagesSeen, seenMutex] {
        if (!shown) return;
        for (const auto& job : shown->jobs()) {
            std::lock_guard lock(*seenMutex);
            // Records the stage of each listed job from inside the attempt to take the lock, a
            // moment the test could not hit reliably from outside.
            stagesSeen->push_back(job->progress->snapshot().stage);
        }
    };
    auto center = makeCenter();
    shown = center.get();
    auto stageAtStart = std::make_shared<std::optional<DataTransferStage>>();
    auto work = [stageAtStart](DataTransferProgress& progress) -> std::optional<std::string> {
        *stageAtStart = progress.snapshot().stage;
        return std::nullopt;
    };

    auto free = center->job(center->submit("free", MigrationCategory::apps, paths({"a"}), false, std::nullopt, {}, work));
    waitFinished(free);
    EXPECT_EQ(free->status(), Status::completed);
    EXPECT_EQ(*stageAtStart, DataTransferStage::preparing);
    {
        std::lock_guard lock(*seenMutex);
        // Shows that the lock was tried and the stages were recorded; without this, the count of
        // zero below would also hold for an empty list.
        EXPECT_FALSE(stagesSeen->empty());
        EXPECT_EQ(std::count(stagesSeen->begin(), stagesSeen->end(), DataTransferStage::waiting), 0)
            << "the free lock was taken without a wait shown";
    }
    center->clearCompleted();

    auto elsewhere = std::make_unique<OperationLock>(dir / "operation.lock", [] {});
    ASSERT_TRUE(elsewhere->tryAcquire());
    auto held = center->job(center->submit("held", MigrationCategory::apps, paths({"b"}), false, std::nullopt, {}, work));
    // Waiting for this stage proves that an attempt has failed while the lock was held elsewhere,
    // so the release below happens during a real wait.
    waitUntil([&] { return held->progress->snapshot().stage == DataTransferStage::waiting; }, "the wait shown");
    EXPECT_EQ(held->progress->snapshot().detail, localized("正在等待取得磁盘操作权限。"));
    // Destroying the lock object gives the lock up, and the job's next attempt can succeed.
    elsewhere.reset();
    waitFinished(held);
    EXPECT_EQ(held->status(), Status::completed);
    EXPECT_EQ(*stageAtStart, DataTransferStage::preparing) << "the work begins once the wait is over";
    // The admission function reads the center through `shown` on worker threads, so the pointer is
    // cleared once no worker can still be using it.
    center->waitForWorkers();
    shown = nullptr;
}

TEST_F(TaskCenterTest, AWriterAdmissionRefusalEndsTheWaitAtOnce) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    admission = [asked] {
        // Counted before the throw, so each attempt shows up even though all of them are refused.
        ++*asked;
        throw Error("Test", 1, "另一个不兼容的 Moorwick 正在写入");
    };
    auto center = makeCenter();
    auto job = center->job(center->submit("refused", MigrationCategory::appData, paths({"x"}), false, std::nullopt,
                                          {}, failingWork([] {})));
    waitFinished(job);
    EXPECT_EQ(*asked, 1) << "the first refusal ends the wait; the lock is not tried again";
    EXPECT_EQ(job->status(), Status::attention);
    EXPECT_NE(logText().find("OPERATION-WRITER-ADMISSION-FAILED"), std::string::npos);
}

TEST_F(TaskCenterTest, PauseAndCancelReachTheRunningWork) {
    auto center = makeCenter();
    auto gate = std::make_shared<Gate>();
    std::atomic<int> rounds{0};
    MigrationJob::Operation work = [&](DataTransferProgress&) -> std::optional<std::string> {
        gate->markStarted();
        // Until the cancel reaches it at a checkpoint.
        const auto deadline = std::chrono::steady_clock::now() + eventuallyLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Holds the work here during a pause and throws on a cancel. The round is counted
            // after it, so a paused job adds no rounds.
            MigrationExecution::checkpoint();
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the cancel never reached the running work";
        return std::nullopt;
    };
    bool completed = false;
    auto job = center->job(center->submit("long", MigrationCategory::tools, paths({"t"}), false, std::nullopt, {},
                                          work, [&] { completed = true; }));
    gate->waitStarted();
    center->pause({job->id});
    // A requested pause and an actual one are separate states. `paused` turns true when the work
    // has stopped at a checkpoint, and only then may the round count be expected to stand still.
    waitUntil([&] { return job->control->state().paused; }, "the work to stop at a checkpoint");
    // A pause does not change the status; the title is what tells a paused job from one at work.
    EXPECT_EQ(job->status(), Status::running);
    EXPECT_EQ(job->stateTitle(), localized("已暂停"));
    const int held = rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rounds, held) << "a paused job does no work";

    center->resume({job->id});
    // Asks for more than five further rounds, well past the one that may follow directly from
    // leaving the checkpoint.
    waitUntil([&] { return rounds > held + 5; }, "the work to go on");
    center->cancel({job->id});
    waitFinished(job);
    EXPECT_EQ(job->status(), Status::cancelled);
    EXPECT_EQ(job->message(), localized("任务已取消。已保留的数据和未完成的清理可在原页面查看。"));
    center->waitForWorkers();
    EXPECT_TRUE(completed);
    // The job has ended, so the request must leave no trace in its control either.
    center->pause({job->id});
    EXPECT_FALSE(job->control->state().pauseRequested) << "finished jobs ignore the controls";
}

TEST_F(TaskCenterTest, AQueuedJobIsHeldByPauseAndEndsAtOnceWhenCancelled) {
    auto center = makeCenter();
    auto gate = std::make_shared<Gate>();
    auto blocker = center->submit("blocker", MigrationCategory::apps, paths({"app"}, {"application-records"}), false,
                                  std::nullopt, {}, gatedWork(gate));
    bool waitingCompleted = false;
    // The paths differ but both jobs claim the application records, so the second cannot start
    // while the first runs.
    auto waiting = center->job(center->submit("waiting", MigrationCategory::apps, paths({"other"}, {"application-records"}),
                                              false, std::nullopt, {}, gatedWork(gate),
                                              [&] { waitingCompleted = true; }));
    center->pause({waiting->id});
    EXPECT_EQ(waiting->stateTitle(), localized("已暂停（尚未开始）"));
    // Both jobs use this gate. If the paused one were started after all, it would run to its end
    // and the status check below would show it.
    gate->open();
    waitFinished(center->job(blocker));
    // Once the workers are gone the queue has been looked at again after the blocker's end, so a
    // job that is still queued was really left out.
    center->waitForWorkers();
    EXPECT_EQ(waiting->status(), Status::queued) << "a paused queued job is passed over";
    center->cancel({waiting->id});
    // There is no wait here: a job without running work is ended inside the cancel call itself. No
    // attempt ran, so it has no message and its completion is not called.
    EXPECT_EQ(waiting->status(), Status::cancelled);
    EXPECT_TRUE(waiting->message().empty());
    EXPECT_FALSE(waitingCompleted);
}

TEST_F(TaskCenterTest, OutcomesOfTheOperation) {
    auto center = makeCenter();
    struct Case {
        const char* name;
        MigrationJob::Operation work;
        Status status;
        std::string message;
        // Stays false except for a failure whose changes were undone with nothing left behind.
        bool rolledBackCleanly = false;
    };
    std::vector<Case> cases;
    // An empty text counts as no warning, so the job completes and does not ask for attention.
    cases.push_back({"empty text", [](DataTransferProgress&) { return std::optional<std::string>(""); },
                     Status::completed, ""});
    cases.push_back({"warning", [](DataTransferProgress&) { return std::optional<std::string>("留意这一点"); },
                     Status::attention, "留意这一点"});
    cases.push_back({"failure",
                     failingWork([] { throw Error(error_domain::posix, EIO, "输入输出错误"); }),
                     Status::attention, "输入输出错误"});
    const Error inner(error_domain::posix, EIO, "输入输出错误");
    // The second argument tells what the rollback had to keep. With none the rollback is clean;
    // the next case passes a note, and the same failure is then not marked as clean.
    cases.push_back({"clean rollback", failingWork([inner] { throw AutomaticRecoveryError::restored(inner, std::nullopt); }),
                     Status::attention, AutomaticRecoveryError::restored(inner, std::nullopt).errorDescription(), true});
    cases.push_back({"rollback that kept something",
                     failingWork([inner] { throw AutomaticRecoveryError::restored(inner, std::string("保留了副本")); }),
                     Status::attention, AutomaticRecoveryError::restored(inner, std::string("保留了副本")).errorDescription()});
    // A programmer's failure never reaches the window in its own words.
    const std::string internal = localized("程序内部出错，此任务已停止，数据未受影响。请导出诊断信息并反馈。");
    // Calling an empty std::function throws std::bad_function_call. Like the out_of_range below it
    // is not one of the program's own errors, so the general text is shown in place of its own.
    cases.push_back({"empty function", failingWork([] { std::function<void()>()(); }), Status::attention, internal});
    cases.push_back({"standard error", failingWork([] { throw std::out_of_range("map::at"); }), Status::attention,
                     internal});
    cases.push_back({"told outcome",
                     [](DataTransferProgress& p) {
                         // A text set as the outcome becomes the message of a completed job,
                         // whereas a text returned from the work turns the job to attention.
                         p.setOutcome("已移到「/Volumes/X/A.app」。");
                         return std::optional<std::string>();
                     },
                     Status::completed, "已移到「/Volumes/X/A.app」。"});
    cases.push_back({"plain cancel", failingWork([] { throw CancellationError(); }), Status::cancelled,
                     localized("任务已取消。已保留的数据和未完成的清理可在原页面查看。")});
    // A declined password is also a cancel, but it keeps its own explanation where the plain
    // cancel gets the general text.
    cases.push_back({"declined password", failingWork([] { throw CancellationError::administratorDeclined(); }),
                     Status::cancelled, localizedDescription(CancellationError::administratorDeclined())});
    int index = 0;
    for (auto& c : cases) {
        // Each case gets a path of its own, o0, o1 and so on, so none is taken for a repeat of
        // another.
        auto job = center->job(center->submit(c.name, MigrationCategory::tools, paths({"o" + std::to_string(index++)}),
                                              false, std::nullopt, {}, c.work));
        waitFinished(job);
        EXPECT_EQ(job->status(), c.status) << c.name;
        EXPECT_EQ(job->message(), c.message) << c.name;
        EXPECT_EQ(job->state().rolledBackCleanly, c.rolledBackCleanly) << c.name;
        EXPECT_FALSE(job->recoveryAction()) << c.name << ": no recovery handler, no retry action";
    }

    // Work that returns normally after a cancel was asked for ends cancelled.
    auto gate = std::make_shared<Gate>();
    MigrationJob::Operation ignoring = [gate](DataTransferProgress&) -> std::optional<std::string> {
        gate->markStarted();
        // Watches the flag without passing a checkpoint, so the cancel does not throw and the work
        // returns as if nothing had happened.
        EXPECT_TRUE(eventually([] { return MigrationExecution::control()->state().cancelled; }))
            << "the cancel never reached the work";
        return std::nullopt;
    };
    auto job = center->job(center->submit("ignores cancel", MigrationCategory::tools, paths({"late"}), false,
                                          std::nullopt, {}, ignoring));
    gate->waitStarted();
    center->cancel({job->id});
    waitFinished(job);
    EXPECT_EQ(job->status(), Status::cancelled);
    // This text differs from the general one for cancelled jobs because the work ran to its end
    // and its steps stay done.
    EXPECT_EQ(job->message(), localized("取消请求已处理；已完成的迁移步骤不会撤销。"));
}

TEST_F(TaskCenterTest, TheDiagnosticCodeIsFoundSixErrorsDeepAndNoDeeper) {
    auto center = makeCenter();
    // The depth counts the coded error itself: chain(6) wraps it in five outer errors, chain(7) in
    // six. The code sits at the innermost level in both.
    auto chain = [](int depth) {
        Error coded("Test", 99, "最深处的错误");
        coded.withDiagnosticField("diagnostic_code", "DEEP-CODE-" + std::to_string(depth));
        Error current = coded;
        for (int i = 1; i < depth; ++i) {
            Error outer("Test", i, "外层错误");
            outer.withUnderlying(current);
            current = outer;
        }
        return current;
    };
    for (int depth : {6, 7}) {
        Error error = chain(depth);
        auto job = center->job(center->submit("depth " + std::to_string(depth), MigrationCategory::tools,
                                              paths({"d" + std::to_string(depth)}), false, std::nullopt, {},
                                              failingWork([error] { throw error; })));
        waitFinished(job);
    }
    const std::string log = logText();
    // The entry's own detail, not the nested error details that carry the field too.
    EXPECT_NE(log.find("]   diagnostic_code: DEEP-CODE-6"), std::string::npos);
    EXPECT_EQ(log.find("]   diagnostic_code: DEEP-CODE-7"), std::string::npos);
}

TEST_F(TaskCenterTest, ARetryReplacesTheJobInPlaceAndOldTokensGoStale) {
    auto center = makeCenter();
    std::optional<MigrationJob::RetryToken> handed;
    // Shared by all attempts and changed without a lock, which works because a retry starts after
    // the attempt before it has ended.
    int attempts = 0;
    MigrationJob::Operation flaky = [&](DataTransferProgress&) -> std::optional<std::string> {
        if (++attempts == 1) throw Error(error_domain::posix, EIO, "第一次失败");
        return std::nullopt;
    };
    auto before = center->submit("before", MigrationCategory::apps, paths({"b"}), false, std::nullopt, {},
                                 [](DataTransferProgress&) { return std::optional<std::string>(); });
    // Finished first and left in the list, so this job takes place 0 and flaky place 1, which the
    // check of the order below relies on.
    waitFinished(center->job(before));
    auto id = center->submit("flaky", MigrationCategory::apps, paths({"f"}), false, std::nullopt,
                             [&](const Error&, const MigrationJob::RetryToken& token) { handed = token; }, flaky);
    auto first = center->job(id);
    waitFinished(first);
    ASSERT_EQ(first->status(), Status::attention);
    ASSERT_TRUE(first->recoveryAction());
    // The action calls the handler and starts nothing by itself; the second attempt comes from the
    // submit below, which hands the token back.
    first->recoveryAction()();
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, first->retryToken());
    EXPECT_TRUE(center->canRetry(*handed));

    // With a valid token the submit keeps the job's identifier but puts a new object with a new
    // attempt in its place. `first` still points to the old attempt, so the job has to be looked
    // up again.
    EXPECT_EQ(center->submit("flaky", MigrationCategory::apps, paths({"f"}), false, handed, {}, flaky), id);
    auto second = center->job(id);
    EXPECT_NE(second->attemptID, first->attemptID);
    EXPECT_EQ(center->jobs()[1], second) << "the retry keeps the job's place";
    waitFinished(second);
    EXPECT_EQ(second->status(), Status::completed);
    // The token names the first attempt, which the retry has replaced, so it no longer matches.
    // Submitting with it once more returns the same identifier and runs nothing.
    EXPECT_FALSE(center->canRetry(*handed));
    EXPECT_EQ(center->submit("flaky", MigrationCategory::apps, paths({"f"}), false, handed, {}, flaky), id);
    EXPECT_EQ(center->jobs().size(), 2u) << "a stale token creates nothing";
}

TEST_F(TaskCenterTest, AnApplicationThatWasStartedBlocksTheJobUntilTheUserRetries) {
    auto center = makeCenter();
    AppMigrationStartBlock block;
    block.source = dir / "Sample.app";
    int attempts = 0;
    std::optional<AppMigrationStartBlock> expectedSecondTime;
    MigrationJob::Operation move = [&](DataTransferProgress&) -> std::optional<std::string> {
        // The first attempt reports the start that blocked it. The second goes through and notes
        // which start its control was told to expect.
        if (++attempts == 1) throw AppMigrationStartBlockError(block);
        expectedSecondTime = MigrationExecution::control()->expectedAppStart();
        return std::nullopt;
    };
    auto job = center->job(center->submit("正在迁移 Sample", MigrationCategory::apps, paths({"Sample.app"}), false,
                                          std::nullopt, {}, move));
    waitFinished(job);
    EXPECT_EQ(job->status(), Status::attention);
    EXPECT_EQ(job->message(), localizedDescription(AppMigrationStartBlockError(block)));
    EXPECT_EQ(job->state().blockedAppStart, block);
    ASSERT_TRUE(job->recoveryAction()) << "the block always offers to go on";
    // No recovery handler was given, so the action submits the work again by itself. It puts a new
    // job object in place, which is why the job is looked up again by its identifier.
    job->recoveryAction()();
    auto retried = center->job(job->id);
    waitFinished(retried);
    EXPECT_EQ(retried->status(), Status::completed);
    EXPECT_EQ(expectedSecondTime, block) << "the retried attempt expects the application start the user confirmed";
}

TEST_F(TaskCenterTest, AnOutsideOperationHoldsTheQueueUntilItEnds) {
    auto center = makeCenter();
    // Begun before the job is submitted, so the job meets an operation that is already under way
    // and has to queue.
    auto operation = state.beginOperation();
    ASSERT_TRUE(operation);
    auto job = center->job(center->submit("held", MigrationCategory::tools, paths({"h"}), false, std::nullopt, {},
                                          [](DataTransferProgress&) { return std::optional<std::string>(); }));
    EXPECT_EQ(job->status(), Status::queued);
    EXPECT_FALSE(state.beginOperation()) << "one outside operation at a time, none while jobs are unfinished";
    // Ending the outside operation is enough to set the queue going; nothing more is called on the
    // task center. The value from beginOperation is needed to end it.
    state.finish(*operation, false);
    waitFinished(job);
    EXPECT_EQ(job->status(), Status::completed);
}

TEST_F(TaskCenterTest, AStartWaitsForTheHistorysDiskOnlyOnTheWorkerAndAFallingCountWaitsForIt) {
    auto center = makeCenter();
    // The scope is the whole temporary directory, so forced writes of the history file made there
    // are caught. It is put in place before the submit, so the first save already meets the slow
    // disk.
    HeldForcedWrites disk(dir.path());
    // Kept in an optional so that the replaced file system can be taken away before the end of the
    // test.
    std::optional<files::ScopedFileSystem> slowDisk(std::in_place, disk);
    auto gate = std::make_shared<Gate>();
    // The interface thread submits the moves: it must not wait for the disk.
    auto submitting = std::async(std::launch::async, [&] {
        return center->submit("held", MigrationCategory::apps, paths({"h"}), false, std::nullopt, {}, gatedWork(gate));
    });
    // Whatever fails below, the disk and the work are let go before anything waits for them.
    struct LetGo {
        HeldForcedWrites& disk;
        Gate& gate;
        // The object is declared after the future and so destroyed before it. A future from
        // std::async waits in its destructor for the call to end, and a held disk could keep it
        // there for good.
        ~LetGo() {
            disk.release();
            gate.open();
        }
    } letGo{disk, *gate};
    ASSERT_EQ(submitting.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "adding a job waited for the history's forced write";
    auto job = center->job(submitting.get());
    // The count rises within the submit, while the history's write is still held, so a quit at
    // this moment already sees an unfinished job.
    EXPECT_EQ(state.migrationCount(), 1);
    waitUntil([&] { return disk.waiting() > 0; }, "the history's write");
    // The work waits for its task to be on disk: a program killed once the
    // work has begun comes back with the task.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gate->started(), 0) << "the work began before its task was in the history on disk";
    disk.release();
    gate->waitStarted();
    // Held again while the work is still at its gate, so that the next save, the one made when the
    // job ends, is caught as well.
    disk.hold();
    // Reads the file through a store of its own, so this sees what is on disk and not what the
    // center has in memory.
    ASSERT_EQ(MigrationTaskHistoryStore(historyFile()).load().size(), 1u);
    gate->open();
    waitUntil([&] { return !job->hasOperation() || MigrationJob::isFinished(job->status()); }, "the job's end");
    // A quit waits for the count to reach zero: it may do so only with the finished list on disk.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(state.migrationCount(), 1) << "the count fell before the list was on disk";
    disk.release();
    waitUntil([&] { return state.migrationCount() == 0; }, "the count to fall");
    // The count has reached zero, so the file must already hold the job in its final state and not
    // as running.
    const auto saved = MigrationTaskHistoryStore(historyFile()).load();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].status, Status::completed);
    slowDisk.reset();
    center->waitForWorkers();
}

TEST_F(TaskCenterTest, ARelaunchForgetsCompletedJobsAndShowsInterruptedOnesAsAttention) {
    auto center = makeCenter();
    auto done = center->submit("done", MigrationCategory::apps, paths({"d"}), false, std::nullopt, {},
                               [](DataTransferProgress&) { return std::optional<std::string>(); });
    waitFinished(center->job(done));
    auto warned = center->submit("warned", MigrationCategory::appData, paths({"w"}), false, std::nullopt, {},
                                 [](DataTransferProgress&) { return std::optional<std::string>("旧的提示"); });
    waitFinished(center->job(warned));
    auto gate = std::make_shared<Gate>();
    auto interrupted = center->submit("interrupted", MigrationCategory::directories, paths({"i"}), false, std::nullopt,
                                      {}, gatedWork(gate, std::nullopt, [] {
                                          // Gives the job's progress its units before the gate
                                          // counts the start, so they are there when the history
                                          // is saved.
                                          TaskContext::current().progress->configureUnits({"a", "b"});
                                      }));
    gate->waitStarted();
    center->pause({interrupted});
    // An observed job that is still running has no work in this program, yet it is saved too and
    // needs a text of its own after a relaunch.
    center->updateObserved("update:Sample", "接手更新", paths({"s"}), Status::running, "", std::nullopt, {});
    center->saveHistoryForExit();

    // The program ends here; the next launch reads what was saved.
    TempDir second;
    // The next launch reads a copy because the first center is still alive with a paused job and
    // goes on saving to its own file.
    shell("cp '" + historyFile() + "' '" + second / "history.json" + "'");
    auto relaunched = makeCenter(second / "history.json");
    auto jobs = relaunched->jobs();
    // Four jobs were in the list and the completed one was left out of the save, as the setting
    // has its default value here.
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0]->id, warned);
    EXPECT_EQ(jobs[0]->status(), Status::attention);
    EXPECT_EQ(jobs[0]->message(), "旧的提示");
    EXPECT_EQ(jobs[1]->id, interrupted);
    EXPECT_EQ(jobs[1]->status(), Status::attention);
    EXPECT_EQ(jobs[1]->message(),
              localized("上次运行时任务未结束。请先检查迁移记录，再继续处理；不会自动重新迁移或删除文件。"));
    // The pause is remembered as a mark for the title. The status is still attention, since there
    // is no work left that could be resumed.
    EXPECT_TRUE(jobs[1]->state().restoredPaused);
    EXPECT_EQ(jobs[1]->stateTitle(), localized("已暂停（待恢复）"));
    EXPECT_FALSE(jobs[1]->hasOperation()) << "nothing is re-run from the history";
    EXPECT_EQ(jobs[2]->message(), localized("上次运行时更新接手未结束，等待检查更新现场。"));
    // Restored jobs count as finished, so an interrupted one does not keep the new launch busy.
    EXPECT_EQ(relaunched->unfinishedCount(), 0);

    defaults.set("clearCompletedMigrationTasksOnExit", false);
    center->saveHistoryForExit();
    // The first center still lists all four jobs, and its file is now written with the completed
    // one included.
    EXPECT_EQ(makeCenter()->jobs().size(), 4u) << "with the setting off completed jobs stay";
    // Resumed before the gate opens, because paused work is held at its checkpoint and would not
    // see the open gate. The workers must end before the fixture goes away.
    center->resume({interrupted});
    gate->open();
    center->waitForWorkers();
}

TEST_F(TaskCenterTest, ObservedJobsMirrorOutsideWork) {
    auto notifications = std::make_shared<std::vector<std::string>>();
    auto center = makeCenter();
    auto job = center->updateObserved("k", "接手更新", paths({"app"}), Status::running, "", std::nullopt, [] {});
    const auto startedAt = job->state().startedAt;
    ASSERT_TRUE(startedAt);
    // The same key finds the same job, so this updates it and adds none. The title given the first
    // time stays.
    center->updateObserved("k", "另一个标题", paths({"app"}), Status::running, "", std::nullopt, {});
    EXPECT_EQ(job->title(), "接手更新");
    EXPECT_EQ(job->state().startedAt, startedAt) << "the start is recorded once";
    EXPECT_EQ(job->category, MigrationCategory::apps);
    EXPECT_EQ(state.migrationCount(), 0) << "observed jobs are not counted as busy";
    EXPECT_EQ(center->unfinishedCount(), 1);
    // The second argument decides whether observed jobs are looked at: the same path finds nothing
    // without it and the observed job with it.
    EXPECT_EQ(center->activeJob({dir / "app"}, false), nullptr);
    EXPECT_EQ(center->activeJob({dir / "app"}, true), job);

    // For an observed job, cancelled means that its automatic handling is paused and not that the
    // work was called off. The recovery function passed here is therefore not offered.
    center->updateObserved("k", "接手更新", paths({"app"}), Status::cancelled, "", std::nullopt, [] {});
    EXPECT_TRUE(job->guardianPaused());
    EXPECT_EQ(job->stateTitle(), localized("已暂停自动处理"));
    EXPECT_FALSE(job->recoveryAction()) << "paused handling has nothing to recover";
    // The status alone would read as a plain success; the observed result tells that the update
    // was rolled back, and the title follows it.
    center->updateObserved("k", "接手更新", paths({"app"}), Status::completed, "", MigrationJob::ObservedResult::rolledBack, {});
    EXPECT_EQ(job->stateTitle(), localized("已回退更新"));
    EXPECT_TRUE(job->state().finishedAt);
}

TEST_F(TaskCenterTest, TidyingTheList) {
    auto center = makeCenter();
    auto gate = std::make_shared<Gate>();
    auto done = center->submit("done", MigrationCategory::apps, paths({"d"}), false, std::nullopt, {},
                               [](DataTransferProgress&) { return std::optional<std::string>(); });
    waitFinished(center->job(done));
    // The true makes this job the one whose details are shown, which the last checks of the test
    // rely on.
    auto running = center->submit("running", MigrationCategory::apps, paths({"r"}), true, std::nullopt, {},
                                  gatedWork(gate));
    auto cancelled = center->submit("cancelled", MigrationCategory::tools, paths({"c"}, {"tool"}), false, std::nullopt,
                                    {}, gatedWork(gate));
    // Both jobs share the gate and nothing they claim conflicts, so both are inside their work
    // here and the cancel below meets a running job.
    gate->waitStarted(2);
    center->cancel({cancelled});
    waitFinished(center->job(cancelled));

    center->markArchivedIncomplete(running, "已归档");
    EXPECT_EQ(center->job(running)->status(), Status::running) << "only finished jobs are archived";
    // The cancelled job has ended, so the mark applies and its status becomes incomplete, which
    // also keeps it out of the clearing of completed jobs below.
    center->markArchivedIncomplete(cancelled, "已归档");
    EXPECT_EQ(center->job(cancelled)->status(), Status::incomplete);
    EXPECT_EQ(center->job(cancelled)->stateTitle(), localized("未完成（已归档）"));

    center->removeFinished({running});
    EXPECT_TRUE(center->job(running)) << "a running job stays";
    center->clearCompleted();
    EXPECT_FALSE(center->job(done));
    EXPECT_TRUE(center->job(cancelled)) << "incomplete jobs stay";
    gate->open();
    waitFinished(center->job(running));
    EXPECT_EQ(center->detailID(), running);
    // The job has finished now, so the same call that left it alone before takes it off the list.
    center->removeFinished({running});
    EXPECT_FALSE(center->detailID()) << "the detail of a removed job closes";
}
