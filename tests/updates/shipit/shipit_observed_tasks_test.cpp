// The observed update tasks: entries written whole by the guardian and read
// back only under their own name, and the program's observer turning each
// new state into an observed job, marking one whose guardian died, never
// bringing back a job the user removed, and re-attaching the rollback action
// after a restart.
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "updates/shipit/ShipItRecoveryCoding.hpp"
#include "updates/shipit/ShipItTaskObserver.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Status = MigrationJob::Status;
using Entry = ShipItObservedTaskStore::Entry;

ShipItUpdateRecovery::Candidate candidate(const std::string& bytes) {
    ShipItUpdateRecovery::Candidate c;
    c.record = AppSearchRecord{"Chatterbox", "/Applications/Chatterbox.app", "/Volumes/Ext/Chatterbox.app",
                               std::string("UUID"), true, std::nullopt, std::nullopt,
                               std::string("com.example.chatterbox"), std::nullopt};
    c.request = {"file:///u/Chatterbox.app/", "file:///Volumes/Ext/Chatterbox.app/", "com.example.chatterbox", false};
    c.requestBytes = bytes;
    c.statePath = "/Users/tester/Library/Caches/com.example.chatterbox.ShipIt/ShipItState.plist";
    return c;
}

struct Tasks {
    TempDir dir;
    ShipItObservedTaskStore store{dir / "shipit-recovery"};
    NotificationCenter notifications;
    AppOperationState state{notifications};
    UserDefaults defaults{dir / "defaults.plist"};
    std::unique_ptr<MigrationTaskCenter> center = makeCenter();
    std::vector<std::string> rolledBack;

    std::unique_ptr<MigrationTaskCenter> makeCenter() {
        const std::string lock = dir / "op.lock";
        return std::make_unique<MigrationTaskCenter>(MigrationTaskHistoryStore(dir / "history.json"), &state,
                                                     [lock] { return std::make_unique<OperationLock>(lock, [] {}); },
                                                     nullptr, &defaults);
    }
    std::unique_ptr<ShipItTaskObserver> observer() {
        return std::make_unique<ShipItTaskObserver>(
            store, *center, defaults, [this](const ShipItUpdateRecovery::Candidate& c) { rolledBack.push_back(c.key()); });
    }
    // An entry as a worker that has since ended wrote it.
    void writeAsEndedWorker(const ShipItUpdateRecovery::Candidate& c, Status status) {
        Entry e{c, status, "working", std::nullopt, false, uuid_text::random(),
                WriterAdmission::identity(::getpid())};
        e.worker->startSeconds += 1;  // another process with this number
        writeFile(store.entryPath(c), ShipItObservedTaskStore::encode(e));
    }
    MigrationTaskCenter::JobPointer job() {
        auto jobs = center->jobs();
        return jobs.empty() ? nullptr : jobs.front();
    }
};

}  // namespace

TEST(ShipItObservedTasks, EntriesAreReadOnlyWholeUnderTheirOwnName) {
    Tasks t;
    EXPECT_TRUE(t.store.entries().empty()) << "a missing folder holds no entries";
    auto c = candidate("request one");
    t.store.write(c, Status::running, "正在复制新版应用。", std::nullopt, false);
    auto entries = t.store.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].candidate, c);
    EXPECT_EQ(entries[0].revision.size(), 36u);
    ASSERT_TRUE(entries[0].worker);
    EXPECT_EQ(entries[0].worker->processID, ::getpid());

    // Under another key's name, too large, malformed, or no entry file at all: not read.
    writeFile(t.store.directory() + "/" + candidate("other").key() + ".task.json", readFile(t.store.entryPath(c)));
    writeFile(t.store.directory() + "/" + candidate("big").key() + ".task.json", std::string(262145, ' '));
    writeFile(t.store.directory() + "/" + candidate("bad").key() + ".task.json", "{\"candidate\":");
    writeFile(t.store.directory() + "/" + c.key() + ".json", "{}");
    entries = t.store.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].candidate, c);
}

TEST(ShipItObservedTasks, EachNewStateBecomesTheJobOnceAndADeadWorkerIsShown) {
    Tasks t;
    auto observer = t.observer();
    auto c = candidate("request one");
    t.store.write(c, Status::running, "正在复制新版应用。", std::nullopt, false);
    observer->refresh();
    auto job = t.job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->observedKey, c.key());
    EXPECT_EQ(job->status(), Status::running);
    EXPECT_EQ(job->message(), "正在复制新版应用。");

    t.store.write(c, Status::completed, "done", MigrationJob::ObservedResult::recovered, false);
    observer->refresh();
    EXPECT_EQ(job->status(), Status::completed);
    EXPECT_EQ(job->state().observedResult, MigrationJob::ObservedResult::recovered);
    EXPECT_FALSE(job->recoveryAction()) << "a completed job offers nothing";

    // A running entry whose worker has ended needs attention and offers a rollback.
    t.writeAsEndedWorker(c, Status::running);
    observer->refresh();
    EXPECT_EQ(job->status(), Status::attention);
    EXPECT_EQ(job->message(), localized("上次运行时更新接手未结束，等待检查更新现场。") + "\nworking");
    ASSERT_TRUE(job->recoveryAction());
    job->recoveryAction()();
    EXPECT_EQ(t.rolledBack, std::vector<std::string>{c.key()});
    // A completed entry of an ended worker keeps its status.
    t.writeAsEndedWorker(c, Status::completed);
    observer->refresh();
    EXPECT_EQ(job->status(), Status::completed);
}

TEST(ShipItObservedTasks, ARestartReattachesTheRollbackButARemovedJobStaysRemoved) {
    Tasks t;
    auto c = candidate("request one");
    auto d = candidate("request two");
    t.store.write(c, Status::attention, "needs you", std::nullopt, true);
    t.store.write(d, Status::attention, "needs you too", std::nullopt, true);
    t.observer()->refresh();
    ASSERT_EQ(t.center->jobs().size(), 2u);
    std::set<std::string> remove;
    for (const auto& job : t.center->jobs())
        if (job->observedKey == d.key()) remove.insert(job->id);
    t.center->removeFinished(remove);
    t.center->persistHistory();
    ASSERT_EQ(t.center->jobs().size(), 1u);

    // The next launch: the history brings the job back without its action.
    t.center = t.makeCenter();
    auto restored = t.job();
    ASSERT_TRUE(restored);
    auto observer = t.observer();
    observer->refresh();
    ASSERT_EQ(t.center->jobs().size(), 1u) << "the removed job is not brought back";
    ASSERT_TRUE(t.job()->recoveryAction()) << "the restored job gets its rollback back";
    // Nothing new: a second refresh applies nothing.
    t.job()->recoveryAction()();
    observer->refresh();
    EXPECT_EQ(t.rolledBack.size(), 1u);
    EXPECT_EQ(t.defaults.object(ShipItTaskObserver::appliedKey)->dictionaryValue()->size(), 2u)
        << "applied revisions are kept for every key, the removed one's included";
}
