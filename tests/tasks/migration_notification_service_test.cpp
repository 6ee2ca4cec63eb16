// Notifications of finished jobs: what they say, when permission is asked,
// and, in the world, delivery to the desktop's notification service and a
// click coming back.
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/notifications/UserNotificationCenter.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tasks/MigrationJob.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using Service = MigrationNotificationService;
using Status = MigrationJob::Status;

namespace {

// Plays the desktop's side of the service in memory. A test sets the permission state and the
// answers beforehand, lets the service run, then reads how often permission was asked and what was
// delivered.
class FakeDeliverer : public Service::Delivering {
public:
    Service::AuthorizationStatus status = Service::AuthorizationStatus::authorized;
    bool grants = false;
    int requests = 0;
    bool failDelivery = false;
    std::vector<Service::Payload> delivered;

    Service::AuthorizationStatus authorizationStatus() override { return status; }
    bool requestAuthorization() override {
        ++requests;
        // A grant changes the stored status as well, so a later status query agrees with the
        // answer. A refusal leaves the status as it was.
        if (grants) status = Service::AuthorizationStatus::authorized;
        return grants;
    }
    void deliver(const Service::Payload& payload) override {
        // The throw comes before the payload is recorded, so `delivered` holds just the payloads
        // that went through.
        if (failDelivery) throw Error("Test", 1, "通知服务不在");
        delivered.push_back(payload);
    }
};

// Jobs finish through a real task center, as they do in the program.
class Jobs {
public:
    // The factory makes a new lock object on the same file at each call. Its admission check is
    // empty, so no job here is refused as a writer.
    explicit Jobs(const TempDir& dir)
        : center_(MigrationTaskHistoryStore(dir / "history.json"), &state_,
                  [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr) {}

    // A job that ends with `text` as its warning (none: completed).
    std::shared_ptr<MigrationJob> finished(const std::string& title, std::optional<std::string> text = std::nullopt) {
        // The counter gives each job a path of its own, /jobs/0, then /jobs/1, so none is taken
        // for a duplicate of another or made to wait for it.
        auto id = center_.submit(title, MigrationCategory::apps, MigrationResources({"/jobs/" + std::to_string(n_++)}),
                                 false, std::nullopt, {}, [text](DataTransferProgress&) { return text; });
        auto job = center_.job(id);
        // After this the job has its final status and message, which the notification texts are
        // built from.
        center_.waitForWorkers();
        return job;
    }
    std::shared_ptr<MigrationJob> cancelled(const std::string& title) {
        auto blocker = std::make_shared<std::atomic<bool>>(false);
        // Both jobs claim the key k, so the second stays queued while the first runs. The cancel
        // therefore meets a job that has not begun, and the blocker is let go only afterwards.
        auto first = center_.submit("blocker", MigrationCategory::apps, MigrationResources({}, {"k"}), false,
                                    std::nullopt, {}, [blocker](DataTransferProgress&) {
                                        // The wait has a limit, so a test that goes wrong reports
                                        // a failure here and does not hang in waitForWorkers.
                                        EXPECT_TRUE(eventually([&] { return blocker->load(); }))
                                            << "the test never let the blocker end";
                                        return std::optional<std::string>();
                                    });
        auto id = center_.submit(title, MigrationCategory::apps, MigrationResources({}, {"k"}), false, std::nullopt,
                                 {}, [](DataTransferProgress&) { return std::optional<std::string>(); });
        center_.cancel({id});
        *blocker = true;
        center_.waitForWorkers();
        (void)first;
        return center_.job(id);
    }

private:
    // The order of these members matters: the state refers to the notification center and the task
    // center points to the state. They are built in this order and destroyed in reverse, so
    // neither outlives what it uses.
    NotificationCenter notifications_;
    AppOperationState state_{notifications_};
    MigrationTaskCenter center_;
    int n_ = 0;
};

std::string logText() {
    // Draining first puts entries that are still pending into the file; without it a search could
    // miss a line that was already logged.
    AppLogger::shared().drain();
    return readFile(AppLogger::shared().logFilePath());
}

class NotificationTest : public ::testing::Test {
protected:
    // The service shares the fixture's deliverer, so a test can change the permission or make
    // delivery fail after the service has been built.
    std::shared_ptr<Service> service(std::function<void(const std::string&)> open = {}) {
        return std::make_shared<Service>(defaults, deliverer, std::move(open));
    }
    // Declared first because the defaults file, the history and the lock live in it, so it is also
    // removed last.
    TempDir dir;
    UserDefaults defaults{dir / "defaults.plist"};
    std::shared_ptr<FakeDeliverer> deliverer = std::make_shared<FakeDeliverer>();
    Jobs jobs{dir};
};

}  // namespace

TEST_F(NotificationTest, TheTextsOfACompletedAndOfAnAttentionJob) {
    auto s = service();
    auto done = jobs.finished("正在迁移 Sample");
    auto p = s->payload(*done);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, localized("迁移任务已完成"));
    // The leading 正在, which marks work in progress, is dropped from the title, since the job is
    // over by the time the text is read.
    EXPECT_EQ(p->body, "迁移 Sample");
    EXPECT_EQ(p->identifier, "moorwick-migration-" + done->id + "-done");

    const std::string longLine(200, 'x');
    // The detail starts with an empty line, a line of spaces and a tab. These are skipped, the
    // first line with text is cut from 200 to 120 characters with an ellipsis, and the second line
    // is left out.
    auto attention = jobs.finished("清理缓存", "\n   \n\t" + longLine + "\nsecond line");
    p = s->payload(*attention);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, localized("迁移任务需要处理"));
    EXPECT_EQ(p->body, "清理缓存\n" + std::string(120, 'x') + "…");
    EXPECT_EQ(p->identifier, "moorwick-migration-" + attention->id + "-attention");
    // At exactly 120 characters the detail passes whole and gets no ellipsis.
    EXPECT_EQ(s->payload(*jobs.finished("清理缓存", std::string(120, 'z')))->body, "清理缓存\n" + std::string(120, 'z'));
    EXPECT_FALSE(s->notify(jobs.cancelled("取消的任务"))) << "a cancelled job is not announced";
    defaults.set(Service::enabledKey, false);
    EXPECT_FALSE(s->notify(done)) << "switched off";
    defaults.set(Service::enabledKey, std::string("yes"));
    EXPECT_TRUE(s->isEnabled()) << "a value that is not a boolean means on";
}

TEST(MigrationNotificationSummary, CutsTheFirstLineInWholeCharacters) {
    EXPECT_FALSE(Service::summarizeDetail(std::nullopt));
    // U+2028, the Unicode line separator, counts as blank too, so a text made of nothing but white
    // space gives no summary.
    EXPECT_FALSE(Service::summarizeDetail(std::string(" \n\u2028\t ")));
    EXPECT_EQ(Service::summarizeDetail(std::string(120, 'y')), std::string(120, 'y')) << "exactly 120: no cut";
    // A character made of a letter and a combining accent counts once.
    std::string accented;
    // Each accented letter takes three bytes and two code points. Cutting at 120 bytes would keep
    // 40 letters and cutting at 120 code points would keep 60; the expected result keeps 120 of
    // the 121.
    for (int i = 0; i < 121; ++i) accented += "e\xCC\x81";
    std::string expected;
    for (int i = 0; i < 120; ++i) expected += "e\xCC\x81";
    EXPECT_EQ(Service::summarizeDetail(accented), expected + "…");
    // The carriage return, line feed and no-break space in front are trimmed, and U+0085, the
    // next-line control, ends the first line.
    EXPECT_EQ(Service::summarizeDetail(std::string("\r\n\u00a0first\u0085second")), "first");
}

TEST_F(NotificationTest, PermissionIsAskedOnceWhenUndeterminedAndADeclineIsLogged) {
    auto s = service();
    auto done = jobs.finished("任务");
    deliverer->status = Service::AuthorizationStatus::notDetermined;
    // The permission question and the delivery run behind what notify returns, so the wait must
    // come before the deliverer's fields are read. `grants` is false, which makes this a refusal.
    s->notify(done)->wait();
    EXPECT_EQ(deliverer->requests, 1);
    EXPECT_TRUE(deliverer->delivered.empty());
    EXPECT_NE(logText().find("用户未授予系统通知权限"), std::string::npos);

    deliverer->status = Service::AuthorizationStatus::denied;
    s->notify(done)->wait();
    EXPECT_EQ(deliverer->requests, 1) << "a denial is not asked again";
    EXPECT_EQ(s->authorizationStatus(), Service::AuthorizationStatus::denied);

    deliverer->status = Service::AuthorizationStatus::authorized;
    // Permission is fine this time and deliver itself throws. The failure ends as a log entry and
    // does not reach the caller.
    deliverer->failDelivery = true;
    s->notify(done)->wait();
    EXPECT_NE(logText().find("发送系统通知失败"), std::string::npos);
}

TEST_F(NotificationTest, AClickOpensTheJobNamedInIt) {
    std::mutex mutex;
    std::condition_variable opened;
    std::optional<std::string> openedID;
    // The callback may arrive on another thread, so the identifier is written under the mutex and
    // the waiting side checks it under the same mutex.
    auto s = service([&](const std::string& id) {
        std::lock_guard lock(mutex);
        openedID = id;
        opened.notify_all();
    });
    // The first two carry no usable identifier: one is malformed and the other is missing. Just
    // the third should open a job.
    s->didReceive({{"jobID", "not a uuid"}});
    s->didReceive({});
    s->didReceive({{"jobID", "77777777-7777-7777-7777-77777777abcd"}});
    std::unique_lock lock(mutex);
    ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(30), [&] { return openedID.has_value(); }));
    // The identifier is handed on in upper case, so the abcd sent at the end comes back as ABCD.
    EXPECT_EQ(*openedID, "77777777-7777-7777-7777-77777777ABCD");
}

TEST(SystemMigrationNotificationDeliverer, AProcessThatIsNotTheProgramCannotUseNotifications) {
    EXPECT_FALSE(SystemMigrationNotificationDeliverer::canUseUserNotifications());
    SystemMigrationNotificationDeliverer deliverer;
    EXPECT_EQ(deliverer.authorizationStatus(), Service::AuthorizationStatus::unavailable);
    EXPECT_FALSE(deliverer.requestAuthorization());
    // Without access to notifications, delivery does nothing and raises no error, so callers need
    // no check of their own.
    EXPECT_NO_THROW(deliverer.deliver({"id", "77777777-7777-7777-7777-777777777777", "t", "b"}));

    std::vector<std::string> opened;
    workspace::setURLOpener([&](const std::string& url) {
        opened.push_back(url);
        // Answering false says that the address could not be opened, which makes the caller go on
        // to its second address; that is how both end up in the list, in the order tried.
        return false;
    });
    Service::openSystemNotificationSettings();
    // The opener refers to the local list, so it must be taken out before the list goes away.
    workspace::setURLOpener({});
    EXPECT_EQ(opened, (std::vector<std::string>{"x-apple.systempreferences:com.apple.Notifications-Settings.extension",
                                                "x-apple.systempreferences:com.apple.preference.notifications"}));
}

TEST_F(NotificationTest, TheWorldsNotificationServiceRecordsAndClicksBack) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!std::getenv("MOORWICK_SANDBOX") || !runtime) GTEST_SKIP() << "needs the world's session bus";
    // Built with true, the deliverer reports permission from this test process, where the one
    // built without an argument reports notifications as unavailable.
    auto system = std::make_shared<SystemMigrationNotificationDeliverer>(true);
    EXPECT_EQ(system->authorizationStatus(), Service::AuthorizationStatus::authorized);
    std::mutex mutex;
    std::condition_variable opened;
    std::optional<std::string> openedID;
    auto s = std::make_shared<Service>(defaults, system, [&](const std::string& id) {
        std::lock_guard lock(mutex);
        openedID = id;
        opened.notify_all();
    });
    user_notifications::Center::current().setResponseHandler(
        [s](const std::map<std::string, std::string>& userInfo) { s->didReceive(userInfo); });

    auto job = jobs.finished("正在迁移 Sample");
    s->notify(job)->wait();
    // The same job is announced twice, one after the other, so the second record can be checked
    // for replacing the first.
    s->notify(job)->wait();
    std::ifstream in(std::string(runtime) + "/moorwick-notifications.jsonl");
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["summary"], localized("迁移任务已完成"));
    EXPECT_EQ(records[0]["body"], "迁移 Sample");
    EXPECT_EQ(records[0]["hints"]["x-moorwick-identifier"], "moorwick-migration-" + job->id + "-done");
    EXPECT_EQ(records[0]["hints"]["x-moorwick-jobID"], job->id);
    EXPECT_EQ(records[1]["replaces"], records[0]["id"]) << "the same job and outcome replace the earlier notification";

    // The user clicks it.
    GTEST_LOG_(INFO) << "playing a click";
    // Asks the recording service to invoke the default action of the first notification, as a
    // click would. The click comes back over the bus to the response handler, then through
    // didReceive to the callback above.
    std::string call = "gdbus call --session --dest org.freedesktop.Notifications --object-path "
                       "/org/freedesktop/Notifications --method org.moorwick.NotificationRecorder.Invoke " +
                       records[0]["id"].dump() + " default >/dev/null";
    ASSERT_EQ(shell(call), 0);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(30), [&] { return openedID.has_value(); }));
    EXPECT_EQ(*openedID, job->id);
}
