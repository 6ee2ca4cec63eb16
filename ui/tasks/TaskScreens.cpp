// Sample screens of the task page and a job's detail: a real task center of
// the screens' own holding a running, a paused, a failed and a finished
// job, so that every row shows a state the center itself reached.
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/DisplayText.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/portable/Error.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/tasks/MigrationTaskDetail.hpp"
#include "ui/tasks/MigrationTaskList.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <thread>

namespace moorwick {
namespace {

// A copy under way at `fraction` of its one unit.
void copying(DataTransferProgress& progress, double fraction) {
    progress.begin(DataTransferStage::copying, "", "/Volumes/Moorwick External/Moorwick Library/Contents/Info.plist");
    // Both values are set in one locked call, so a reader taking the same lock sees the fraction
    // and the started flag together.
    progress.withLockedState([fraction](DataTransferProgress::Snapshot& state, const DataTransferProgress::Clock&) {
        state.unitFraction = fraction;
        state.hasStartedCopy = true;
    });
}

// The titles the window gives such jobs: an application's move, a data folder's, shown in
// the interface language of the moment.
DisplayText appMoveTitle(const char* name) { return DisplayText::translated("迁移应用") + DisplayText(std::string(" · ") + name); }
// The constructor submits jobs under these titles, and detail() builds the same title again to
// find its job. Both sides must use the same function, because job() matches by equality and falls
// back to another job when nothing matches.
DisplayText finishedTitle() { return appMoveTitle("Final Cut Pro"); }
DisplayText failedTitle() { return appMoveTitle("Xcode"); }
DisplayText runningTitle() { return DisplayText::translated("迁移「%@」", {DisplayText(".gradle")}); }

// The stores, task center and jobs shared by the four sample screens, made when the first of them
// is built. Construction blocks while the jobs are driven towards their states, so a screen can
// ask for services() and job() straight after shared().
class TaskScreenWorld {
public:
    static TaskScreenWorld& shared() {
        // Kept for the renderer's whole run; its held jobs never end.
        static auto* world = new TaskScreenWorld();
        return *world;
    }

    TaskViewServices services() {
        TaskViewServices s;
        s.center = center_.get();
        s.operationState = operations_.get();
        s.store = store_.get();
        s.runDataMaintenance = [](const std::optional<std::string>&) { return std::vector<std::string>(); };
        s.pendingTransfers = [] { return AppTransferStore::Inventory(); };
        s.retryTransfer = [](const std::string&, DataTransferProgress&) { return std::optional<std::string>(); };
        s.recoverTransfer = [](const std::string&, bool, DataTransferProgress&) { return std::string(); };
        s.appManagementState = [] { return AppManagementPermission::State::granted; };
        s.openPermissionSettings = [](FullDiskAccessGuide::Action, std::function<void()>) {};
        s.revealInFileViewer = [](const std::string&) {};
        s.blockIsRunning = [](const AppMigrationStartBlock&) { return false; };
        s.quitAndWait = [](const AppMigrationStartBlock&) { return true; };
        s.run = runInBackground;
        return s;
    }

    // Returns the first job whose title is equal, or the center's first job when none is. That
    // fallback needs a non-empty list, which the constructor's submissions provide.
    std::shared_ptr<MigrationJob> job(const DisplayText& title) const {
        for (const auto& job : center_->jobs())
            if (job->titleText == title) return job;
        return center_->jobs().front();
    }

private:
    // The order of submissions matters. The two jobs that end by themselves go first, each settled
    // before the next is submitted; the two that hold follow, because settleAll() would wait out
    // its whole limit once a held job exists.
    TaskScreenWorld() {
        user_paths::createDirectories(base_);
        operations_ = std::make_unique<AppOperationState>(notifications_);
        store_ = std::make_unique<ContainerMountStore>(base_ + "/journal.json");
        // The center keeps its history and operation lock under base_, so the sample jobs do not
        // use the program's default lock path.
        center_ = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(base_ + "/history.json"), operations_.get(),
            [lock = base_ + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
        // Makes an operation that reports 60% and then ends: it throws when a failure text is
        // given and returns no result text otherwise.
        auto ends = [](std::optional<std::string> failure) {
            return [failure](DataTransferProgress& progress) -> std::optional<std::string> {
                copying(progress, 0.6);
                if (failure) throw Error(error_domain::posix, 28, *failure);
                return std::nullopt;
            };
        };
        // A job that copies until the renderer's run ends.
        auto holds = [](double fraction) {
            return [fraction](DataTransferProgress& progress) -> std::optional<std::string> {
                copying(progress, fraction);
                // The loop has no exit of its own. Only an exception leaves it, and checkpoint()
                // gives the execution a chance to act about every 50 ms.
                for (;;) {
                    MigrationExecution::checkpoint();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            };
        };
        submit(finishedTitle(), MigrationCategory::apps, ends(std::nullopt));
        settleAll();
        submit(failedTitle(), MigrationCategory::apps, ends(std::string("外置盘空间不足")));
        settleAll();
        const auto paused = submit(DisplayText::translated("迁移「%@」", {DisplayText("com.tencent.xinWeChat")}),
                                   MigrationCategory::appData, holds(0.35));
        // The pause is requested only after the job has been seen running, or after the wait has
        // given up, so that the job has a copy at 35% to show.
        untilStatus(paused, MigrationJob::Status::running);
        center_->pause({paused});
        submit(runningTitle(), MigrationCategory::tools, holds(0.62));
        untilStatus(center_->jobs().back()->id, MigrationJob::Status::running);
    }

    // Each job names a random folder of its own as its resource, so no two sample jobs claim the
    // same one. The folder is only named here, not created.
    std::string submit(const DisplayText& title, MigrationCategory category, MigrationJob::Operation operation) {
        const std::string folder = base_ + "/" + uuid_text::random();
        return center_->submit(title, category, MigrationResources({folder}, {}), false, std::nullopt, {},
                               std::move(operation));
    }
    // Polls for at most five seconds, handling this thread's events between looks so that work
    // posted to it can proceed. A timeout or an unknown id is not reported; the caller simply goes
    // on.
    void untilStatus(const std::string& id, MigrationJob::Status status) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000) {
            auto job = center_->job(id);
            if (job && job->status() == status) break;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    }
    // Waits until no job is unfinished, with the same five-second limit and the same silent end as
    // untilStatus().
    void settleAll() {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            bool running = false;
            for (const auto& job : center_->jobs()) running = running || !MigrationJob::isFinished(job->status());
            if (!running || timer.elapsed() > 5000) break;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    }

    // The random suffix keeps the journal, history and lock of one run apart from those of
    // another.
    std::string base_ = user_paths::temporary() + "/moorwick-task-screens-" + uuid_text::random();
    NotificationCenter notifications_;
    std::unique_ptr<AppOperationState> operations_;
    std::unique_ptr<ContainerMountStore> store_;
    std::unique_ptr<MigrationTaskCenter> center_;
};

// Several passes are made because handling one event can post others, which a later pass then
// picks up.
void settleTaskScreen(QWidget*) {
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

QWidget* detail(const DisplayText& title) {
    auto& world = TaskScreenWorld::shared();
    auto* view = new MigrationTaskDetail(world.job(title), world.services());
    view->resize(560, 560);
    return view;
}

}  // namespace
}  // namespace moorwick

MOORWICK_SCREENS(TaskScreens) {
    using namespace moorwick;
    // The sample world is reached inside the builders, so adding a screen to the catalog does not
    // itself start any jobs.
    catalog.add({"tasks-list",
                 [] {
                     auto* list = new MigrationTaskList(TaskScreenWorld::shared().services());
                     list->resize(820, 560);
                     return static_cast<QWidget*>(list);
                 },
                 true, settleTaskScreen});
    catalog.add({"tasks-detail-running", [] { return detail(runningTitle()); }, true, settleTaskScreen});
    catalog.add({"tasks-detail-failed", [] { return detail(failedTitle()); }, true, settleTaskScreen});
    catalog.add({"tasks-detail-finished", [] { return detail(finishedTitle()); }, true, settleTaskScreen});
}
