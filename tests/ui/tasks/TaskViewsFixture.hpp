#pragma once
// A world for the task views: a real task center with its own history and
// operation lock, a busy state, a data journal on a private file, and jobs
// that run until a test lets them end.
#include "core/jobs/MigrationExecution.hpp"
#include "core/locks/OperationLock.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/tasks/TaskViewServices.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace moorwick::test {

// A data transfer whose switch is done and whose old copy is still retained.
inline DataTransferRecord retainedTransfer(const std::string& original, const std::string& op, uint64_t inode) {
    auto t = symlinkMigration(original, "/Volumes/External" + original.substr(original.rfind('/')), op);
    t.phase = DataTransferRecord::Phase::awaitingUserVerification;
    t.sourceIdentity = identity(inode);
    t.destinationIdentity = identity(inode + 1000, volumeX);
    t.backupIdentity = identity(inode);
    t.baseline = snapshotBytes(501, inode + 1000);
    return t;
}

// A journal document of a current schema with these transfers.
inline ContainerMountStore::Document journalWith(std::vector<DataTransferRecord> transfers) {
    ContainerMountStore::Document d;
    d.schemaVersion = 10;
    d.transfers = std::move(transfers);
    return d;
}

// Work that runs until the test opens its gate, passing checkpoints meanwhile.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    bool started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    MigrationJob::Operation work(std::optional<std::string> result = std::nullopt) {
        return [this, result](DataTransferProgress&) -> std::optional<std::string> {
            {
                std::lock_guard lock(mutex_);
                started_ = true;
            }
            EXPECT_TRUE(test::eventually([this] {
                MigrationExecution::checkpoint();
                return isOpen();
            })) << "the test never let the work end";
            return result;
        };
    }

private:
    std::mutex mutex_;
    bool open_ = false;
    bool started_ = false;
};

class TaskViewsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        const std::string lock = dir / "operation.lock";
        center = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(dir / "history.json"), &state,
            [lock] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr, defaults.get());
    }
    void TearDown() override {
        for (auto& gate : gates) gate->open();
        // A view's background read (the pending count, a recovery sheet's
        // records) may outlive the view; the journal it reads must outlive it.
        EXPECT_TRUE(waitUntil([this] { return backgroundWork == 0; })) << "a view's background work never ended";
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        center->waitForWorkers();
        center.reset();
        UiTest::TearDown();
    }

    TaskViewServices services() {
        TaskViewServices s;
        s.center = center.get();
        s.operationState = &state;
        s.store = &journal.store;
        s.run = [this](std::function<void()> work, std::function<void()> then) {
            ++backgroundWork;
            runInBackground(
                [this, work = std::move(work)] {
                    work();
                    --backgroundWork;
                },
                std::move(then));
        };
        s.runDataMaintenance = [this](const std::optional<std::string>& id) {
            std::lock_guard lock(maintenanceMutex);
            maintenanceRuns.push_back(id.value_or("all"));
            return maintenanceTexts;
        };
        // The application transfers the sheets read are the test's, never a journal of the machine's.
        s.pendingTransfers = [this] { return pendingApplications; };
        s.retryTransfer = [this](const std::string& id, DataTransferProgress&) -> std::optional<std::string> {
            std::lock_guard lock(maintenanceMutex);
            retriedApplications.push_back(id);
            return std::nullopt;
        };
        s.decideCleanup = [this](DataTransferRecord::CleanupDisposition disposition, const DataTransferRecord& expected) {
            journal.store.setCleanupDisposition(disposition, expected);
        };
        s.appManagementState = [this] { return appManagement; };
        s.openPermissionSettings = [this](FullDiskAccessGuide::Action action, std::function<void()>) {
            openedSettings.push_back(action);
        };
        s.revealInFileViewer = [this](const std::string& path) { revealed.push_back(path); };
        return s;
    }

    MigrationResources resources(const std::string& name, std::set<std::string> keys = {}) {
        return MigrationResources({dir / name}, std::move(keys));
    }
    // A job that runs until its gate opens.
    std::shared_ptr<MigrationJob> running(const std::string& title, MigrationCategory category = MigrationCategory::appData) {
        auto gate = std::make_shared<Gate>();
        gates.push_back(gate);
        const auto id = center->submit(title, category, resources(title), false, std::nullopt, {}, gate->work());
        auto job = center->job(id);
        EXPECT_TRUE(waitUntil([&] { return gate->started(); })) << "the job never started";
        return job;
    }
    // A job that ends at once: with `failure` thrown, or with `message`.
    std::shared_ptr<MigrationJob> ended(const std::string& title, MigrationCategory category,
                                        std::optional<std::string> failure = std::nullopt,
                                        std::optional<std::string> message = std::nullopt) {
        const auto id = center->submit(title, category, resources(title), false, std::nullopt, {},
                                       [failure, message](DataTransferProgress&) -> std::optional<std::string> {
                                           if (failure) throw Error(error_domain::posix, 5, *failure);
                                           return message;
                                       });
        auto job = center->job(id);
        EXPECT_TRUE(waitUntil([&] { return MigrationJob::isFinished(job->status()); })) << "the job never ended";
        QApplication::processEvents();
        return job;
    }

    NotificationCenter notifications;
    AppOperationState state{notifications};
    std::unique_ptr<MigrationTaskCenter> center;
    JournalFixture journal;
    std::vector<std::shared_ptr<Gate>> gates;
    std::atomic<int> backgroundWork{0};
    std::mutex maintenanceMutex;
    std::vector<std::string> maintenanceRuns;
    std::vector<std::string> maintenanceTexts;
    AppTransferStore::Inventory pendingApplications;
    std::vector<std::string> retriedApplications;
    AppManagementPermission::State appManagement = AppManagementPermission::State::unknown;
    std::vector<FullDiskAccessGuide::Action> openedSettings;
    std::vector<std::string> revealed;
};

}  // namespace moorwick::test
