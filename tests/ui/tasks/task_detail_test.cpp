// One job's detail over a real task center: the live layout with its
// controls turning into the result when the job ends, the result actions
// and where they lead, the blocked application's retry, and the two
// recovery sheets with the jobs they submit.
#include "apps/transfer/AppMigrationStartBlockError.hpp"
#include "tests/ui/tasks/TaskViewsFixture.hpp"
#include "ui/tasks/AppMigrationTaskRecoveryView.hpp"
#include "ui/tasks/DataCleanupResolutionHost.hpp"
#include "ui/tasks/DataMigrationTaskRecoveryView.hpp"
#include "ui/tasks/MigrationTaskDetail.hpp"
#include "ui/tasks/TaskProgressViews.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Each test builds a view over the fixture's task center and services and drives it as a user
// would, with mouse clicks on buttons found by their shown title. A changed title therefore fails
// these tests even when the behaviour is the same.
class TaskDetailTest : public TaskViewsTest {
protected:
    // fromStdString reads the literal as UTF-8, which keeps the Chinese button titles intact.
    QString text(const char* source) { return QString::fromStdString(source); }
};

// One panel is kept for the whole life of the job, so the change from the live to the finished
// layout has to happen in place and not by opening a new detail.
TEST_F(TaskDetailTest, ALiveJobTurnsIntoItsResult) {
    auto job = running("正在迁移数据 · Notes");
    MigrationTaskDetail detail(job, services());
    detail.show();
    EXPECT_EQ(detail.shownLayout(), task_detail::Layout::live);
    ASSERT_NE(detail.progressBlock(), nullptr);
    QTest::mouseClick(detail.button(text("暂停")), Qt::LeftButton);
    // Only the request is checked, right after the click and without a wait. Whether the job has
    // already reached a point where it stops does not matter here.
    EXPECT_TRUE(job->control->state().pauseRequested);
    ASSERT_NE(detail.button(text("继续")), nullptr) << "a requested pause offers to continue";
    QTest::mouseClick(detail.button(text("继续")), Qt::LeftButton);
    EXPECT_FALSE(job->control->state().pauseRequested);

    // "加入后台" closes the panel and leaves the job running.
    center->setDetailID(job->id);
    QTest::mouseClick(detail.button(text("加入后台")), Qt::LeftButton);
    // The id was set to this job just before the click, so an empty id here can only come from the
    // button.
    EXPECT_EQ(center->detailID(), std::nullopt);
    EXPECT_EQ(job->status(), MigrationJob::Status::running);

    // The fixture's gate holds the job's work. Opening it lets the job end, and since the panel
    // hears of that later, the layout is waited for and not checked at once.
    gates.front()->open();
    ASSERT_TRUE(waitUntil([&] { return detail.shownLayout() == task_detail::Layout::finished; }));
    EXPECT_EQ(detail.stateText().toStdString(), "已完成");
    ASSERT_NE(detail.overallProgress(), nullptr);
    EXPECT_EQ(detail.overallProgress()->fraction(), 1);
    EXPECT_EQ(detail.button(text("处理异常")), nullptr);
    QTest::mouseClick(detail.button(text("任务列表")), Qt::LeftButton);
    EXPECT_TRUE(center->showsList());
}

// Two panels are opened over the same failed job, one before and one after the journal holds a
// record carrying the job's id. Only that record makes the difference between no recovery button
// and one that opens the data sheet.
TEST_F(TaskDetailTest, AFailedDataJobOffersRecoveryOnlyForRecordsOfItsOwn) {
    auto job = ended("迁移数据 · Notes", MigrationCategory::appData, "磁盘已满");
    {
        MigrationTaskDetail detail(job, services());
        detail.show();
        // The absence of a button cannot be waited for. Twenty rounds of the event loop give a
        // late journal answer the chance to add it wrongly before the check.
        for (int i = 0; i < 20; ++i) QApplication::processEvents();
        EXPECT_EQ(detail.button(text("处理异常")), nullptr) << "the journal holds nothing of this job";
    }
    auto record = retainedTransfer(dir / "Containers/n", opA, 100);
    // This id is what makes the record the job's own; the sheet's selection of exactly one
    // transfer further down rests on it.
    record.migrationTaskID = job->id;
    journal.writeDocument(journalWith({record}));
    ASSERT_FALSE(journal.store.recordsForInspection().validationError) << "a valid journal, with a record of the job";
    MigrationTaskDetail detail(job, services());
    detail.show();
    // The button depends on what the journal holds, so it may come after the panel is shown.
    ASSERT_TRUE(waitUntil([&] { return detail.button(text("处理异常")) != nullptr; }));
    QTest::mouseClick(detail.button(text("处理异常")), Qt::LeftButton);
    // The cast gives null both for a missing sheet and for a sheet of another kind, so the
    // assertion below covers both.
    auto* sheet = dynamic_cast<DataMigrationTaskRecoveryView*>(detail.recoverySheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->model().showingAll());
    // The selection is filled by the load, so it is read only once loading has ended.
    ASSERT_TRUE(waitUntil([&] { return !sheet->model().loading(); }));
    ASSERT_EQ(sheet->model().selection().transfers.size(), 1u);
    EXPECT_EQ(sheet->model().title(), "迁移数据 · Notes");

    // Retrying the one record is a job of all file operations for that operation.
    maintenanceTexts = {"已清理旧副本。", "仍有一项等待挂载。"};
    sheet->model().submitRetry(std::string(opA));
    // The new job is reached through the center's detail, not through a return value, so the retry
    // has to make itself the shown detail before submitRetry returns.
    auto retry = center->detail();
    ASSERT_NE(retry, nullptr) << "the retry's detail is shown at once";
    EXPECT_EQ(retry->title(), "继续处理");
    EXPECT_EQ(retry->resources.dataOperationIDs, (std::set<std::string>{opA}));
    ASSERT_TRUE(waitUntil([&] { return MigrationJob::isFinished(retry->status()); }));
    // The texts the maintenance reports are joined with an empty line between them, in their
    // order.
    EXPECT_EQ(retry->message(), "已清理旧副本。\n\n仍有一项等待挂载。");
    // One run for the one operation, although two texts came back.
    EXPECT_EQ(maintenanceRuns, (std::vector<std::string>{opA}));
}

// The journal holds work, but nothing in it is given this job's id. The same sheet must therefore
// explain that the job has nothing, and then show the records once it is switched to all items.
TEST_F(TaskDetailTest, TheDataSheetExplainsAnEmptyJobAndSwitchesToEverything) {
    auto job = ended("正在整理 · Tools", MigrationCategory::tools, "失败");
    Document document = journalWith({retainedTransfer(dir / "Containers/x", opB, 100)});
    document.mounts = {mountRecord(dir / "Containers/m")};
    document.remountInterventions = {{volumeX, "请重新连接外置盘"}};
    journal.writeDocument(document);
    // An invalid journal would make the waits and counts below fail for a reason of its own, so
    // the test stops here first.
    ASSERT_FALSE(journal.store.recordsForInspection().validationError);
    DataMigrationTaskRecoveryView sheet(job, services());
    sheet.show();
    ASSERT_TRUE(waitUntil([&] { return !sheet.model().loading(); }));
    EXPECT_EQ(sheet.explanationText().toStdString(), "没有可确认属于此任务的待处理记录。");
    for (const char* title : {"刷新", "查看全部待处理项", "工具目录", "关闭"})
        EXPECT_NE(sheet.button(text(title)), nullptr) << title;

    QTest::mouseClick(sheet.button(text("查看全部待处理项")), Qt::LeftButton);
    // Switching the mode loads again, so the selection of the first load must not be read as the
    // new one.
    ASSERT_TRUE(waitUntil([&] { return !sheet.model().loading(); }));
    EXPECT_EQ(sheet.model().title(), "全部待处理项");
    EXPECT_EQ(sheet.model().selection().remountInterventions, (std::vector<std::string>{"请重新连接外置盘"}));
    PendingRecordsList* list = nullptr;
    // The list is searched by its C++ type among all child widgets, at any depth, because the
    // sheet is asked for no accessor here.
    for (auto* widget : sheet.findChildren<QWidget*>())
        if (auto* found = dynamic_cast<PendingRecordsList*>(widget)) list = found;
    ASSERT_NE(list, nullptr) << "until the data screen installs its sheet, the records are listed";
    // One transfer and one mount record make the two lines; the remount message is held in a list
    // of its own, checked above.
    EXPECT_EQ(list->recordLines().size(), 2);

    // The category button hands the job to its screen.
    DataMigrationTaskRecoveryView again(job, services());
    // A fresh sheet is used because the first one has been switched to all items, while the
    // category button was seen in the job's own mode.
    again.show();
    ASSERT_TRUE(waitUntil([&] { return !again.model().loading(); }));
    QTest::mouseClick(again.button(text("工具目录")), Qt::LeftButton);
    EXPECT_EQ(center->recoveryJobID(), job->id);
}

// The same button leads to two places. With a recovery action from the submitter the center is
// told which job to recover and no sheet opens; the application job, submitted without one, opens
// its own sheet.
TEST_F(TaskDetailTest, ResultActionsLeadWhereTheJobSays) {
    // A data job with a recovery action of its submitter goes back to its screen.
    const auto id = center->submit(
        "迁移数据", MigrationCategory::appData, resources("d"), false, std::nullopt,
        [](const Error&, const MigrationJob::RetryToken&) {},
        [](DataTransferProgress&) -> std::optional<std::string> { throw Error(error_domain::posix, 5, "失败"); });
    // The recovery action passed to submit does nothing when called; the test only needs the job
    // to have one. The work throws, which is how the job comes to need attention.
    auto data = center->job(id);
    ASSERT_TRUE(waitUntil([&] { return data->status() == MigrationJob::Status::attention; }));
    MigrationTaskDetail detail(data, services());
    detail.show();
    // No wait stands before this check, unlike for a job whose button depends on journal records:
    // the answer is known from the job itself.
    ASSERT_NE(detail.button(text("处理异常")), nullptr) << "offered at once";
    QTest::mouseClick(detail.button(text("处理异常")), Qt::LeftButton);
    EXPECT_EQ(center->recoveryJobID(), data->id);
    EXPECT_EQ(detail.recoverySheet(), nullptr);

    // An application job opens its recovery sheet.
    auto app = ended("迁移应用 · Notes", MigrationCategory::apps, "Operation not permitted");
    MigrationTaskDetail appDetail(app, services());
    appDetail.show();
    QTest::mouseClick(appDetail.button(text("处理异常")), Qt::LeftButton);
    EXPECT_NE(dynamic_cast<AppMigrationTaskRecoveryView*>(appDetail.recoverySheet()), nullptr);
}

// The work throws a start block on its first run and succeeds on its second. Between the two, the
// button's first press meets an application that refuses to quit, and the second press one that
// quits, after which the job must run again under the same id.
TEST_F(TaskDetailTest, TheBlockedApplicationIsAskedToQuitAndTheMoveRetried) {
    std::atomic<int> attempts{0};
    const auto id = center->submit("迁移应用 · Notes", MigrationCategory::apps, resources("Notes.app"), false,
                                   std::nullopt, {}, [&](DataTransferProgress&) -> std::optional<std::string> {
                                       // The old value is compared: the first run sees 0 and
                                       // throws, the second sees 1 and ends normally.
                                       if (attempts++ == 0) {
                                           AppMigrationStartBlock block;
                                           block.source = "/Applications/Notes.app";
                                           block.identifiers = {"com.example.notes"};
                                           throw AppMigrationStartBlockError(block);
                                       }
                                       return std::nullopt;
                                   });
    auto job = center->job(id);
    ASSERT_TRUE(waitUntil([&] { return job->status() == MigrationJob::Status::attention; }));
    // Three flags play the application: appRuns answers whether it is running, refuses decides how
    // a quit request ends, and answers holds that request open until the test has seen the waiting
    // button.
    std::atomic<bool> appRuns{true};
    std::atomic<bool> refuses{true};
    std::atomic<bool> answers{false};
    auto s = services();
    s.blockIsRunning = [&](const AppMigrationStartBlock&) { return appRuns.load(); };
    s.quitAndWait = [&](const AppMigrationStartBlock&) {
        // This blocks until the test sets answers, which it does only after seeing the button
        // wait. The call must therefore run off the test's own thread, or the test could never get
        // that far.
        EXPECT_TRUE(eventually([&] { return answers.load(); })) << "the test never let the application answer";
        // A refusal returns with appRuns still true, so the application goes on counting as
        // running.
        if (refuses) return false;
        // Cleared before returning true, so that a running check made after the quit already finds
        // the application gone.
        appRuns = false;
        return true;
    };
    MigrationTaskDetail detail(job, s);
    detail.show();
    auto* button = detail.blockedButton();
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(waitUntil([&] { return button->text().toStdString() == "退出应用并继续"; }));

    // An application that refuses leaves the button ready for another press.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return button->isWaiting(); }));
    // While one quit request is open the button takes no press, so a second request cannot start
    // beside it.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text().toStdString(), "等待应用退出");
    answers = true;
    ASSERT_TRUE(waitUntil([&] { return !button->isWaiting() && button->isEnabled(); }));
    // Still the first run only: a refused quit must not start the move again.
    EXPECT_EQ(attempts.load(), 1);

    // The answers flag stays true from the first press, so this quit is answered without being
    // held back.
    refuses = false;
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return attempts.load() == 2; })) << "the move starts again once the application quit";
    auto retried = center->job(id);
    // The job is asked for by id in every round, so the check holds whether the retry reuses the
    // job object or puts another in its place.
    ASSERT_TRUE(waitUntil([&] { return retried && center->job(id)->status() == MigrationJob::Status::completed; }));
}

// The selection, the id taken from a file name and the refusal rule are called directly with
// made-up input. Only the last part builds the sheet, to see its guidance box follow the
// permission.
TEST_F(TaskDetailTest, TheApplicationSheetListsTheJobsRecordsAndGuidesToThePermission) {
    auto job = ended("迁移应用 · Notes", MigrationCategory::apps, "Operation not permitted");
    // What the sheet reads comes from the application migration service; its
    // selection and the guidance rule are the sheet's own.
    AppTransferStore::Inventory inventory;
    AppTransferRecord mine;
    mine.operationID = opA;
    mine.appName = "Notes";
    mine.sourcePath = "/elsewhere/Notes.app";
    mine.destinationPath = *job->resources.paths.begin();
    // The copy keeps the application name and the source path, and differs only in operation id
    // and destination. The destination is thus the only thing that can tell the job's record from
    // the other.
    AppTransferRecord other = mine;
    other.operationID = opB;
    other.destinationPath = "/Volumes/E/Other.app";
    inventory.records = {mine, other};
    AppTransferRecordIssue foreign{"/x/app-transfers/" + std::string(opC) + ".plist", "Other", "记录已损坏", {"/Volumes/E/Other.app"}};
    AppTransferRecordIssue named{"/x/app-transfers/not-a-uuid.plist", "Notes", "记录无法读取", {mine.destinationPath}};
    // The two issues are opposites: foreign has a file name that is an operation id but another
    // job's path, named has the job's path but a file name that is no id. One surviving issue thus
    // shows that selection goes by path.
    inventory.issues = {foreign, named};
    const auto loaded = AppTaskRecoveryModel::select(inventory, job->resources.paths);
    ASSERT_EQ(loaded.records.size(), 1u) << "a record whose destination is among the job's paths";
    EXPECT_EQ(loaded.records.front().operationID, opA);
    ASSERT_EQ(loaded.issues.size(), 1u);
    // The message follows the order of the inventory and also includes the issue that the
    // selection dropped.
    EXPECT_EQ(loaded.message, "记录已损坏\n记录无法读取") << "every unreadable record is named in the message";
    // The id is read from the file name without its extension, so "not-a-uuid" gives none while
    // the name built from opC gives opC.
    EXPECT_EQ(AppTaskRecoveryModel::issueOperationID(named), std::nullopt);
    EXPECT_EQ(AppTaskRecoveryModel::issueOperationID(foreign), opC);

    // The phrase matches in any case, but the error code only in capitals: "eperm" is no refusal
    // and "EPERM" is one.
    for (const auto& [text, refused] : std::vector<std::pair<std::string, bool>>{
             {"OPERATION NOT PERMITTED", true}, {"eperm", false}, {"EPERM", true}, {"权限不足", true}, {"失败", false}})
        EXPECT_EQ(AppTaskRecoveryModel::showsRefusal(text), refused) << text;

    // Denied App Management and a refusal in the job's message bring the guidance.
    auto s = services();
    // Set before the sheet is built, so that its first reading already finds the permission
    // denied.
    appManagement = AppManagementPermission::State::denied;
    AppMigrationTaskRecoveryView sheet(job, s);
    sheet.show();
    ASSERT_TRUE(waitUntil([&] { return !sheet.model().loading(); }));
    EXPECT_TRUE(sheet.guidanceBox()->isVisible());
    appManagement = AppManagementPermission::State::granted;
    sheet.model().refreshAppManagementState();
    ASSERT_TRUE(waitUntil([&] { return !sheet.guidanceBox()->isVisible(); })) << "after granting it in System Settings";
}

// A forced recovery is a job of its own. The ended job it was started from changes only when that
// new job succeeds, so the same steps run once with a failing service and once with a working one.
TEST_F(TaskDetailTest, AForcedRecoveryArchivesTheOldJobOnlyWhenItSucceeded) {
    auto job = ended("迁移应用 · Notes", MigrationCategory::apps, "复制失败");
    std::atomic<bool> fails{true};
    auto s = services();
    s.recoverTransfer = [&](const std::string& id, bool restore, DataTransferProgress&) -> std::string {
        if (fails) throw Error(error_domain::posix, 5, "外置盘已断开");
        // The text names the operation and the choice made, so the old job's message can be traced
        // back to this call.
        return id + (restore ? " restored" : " archived");
    };
    // Each call uses a new model, submits through request and confirm, and returns the submitted
    // job once it has finished.
    auto force = [&](bool restore) {
        AppTaskRecoveryModel model(job, s);
        bool closed = false;
        model.onClose = [&] { closed = true; };
        model.requestForcedRecovery({opA, "Notes", restore});
        model.confirmForcedRecovery();
        EXPECT_TRUE(closed) << "the sheet closes once the job is submitted";
        auto submitted = center->detail();
        EXPECT_TRUE(waitUntil([&] { return submitted && MigrationJob::isFinished(submitted->status()); }));
        // The old job may be updated after the new one has finished. These rounds let that arrive
        // before the caller checks it, and in the failing case would let a wrong update show.
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
        return submitted;
    };
    auto failed = force(false);
    EXPECT_EQ(failed->title(), "归档未完成任务 · Notes");
    EXPECT_EQ(job->status(), MigrationJob::Status::attention) << "a failed forced recovery leaves the ended job";

    fails = false;
    auto archived = force(false);
    EXPECT_EQ(archived->status(), MigrationJob::Status::completed);
    EXPECT_EQ(archived->message(), "") << "an archive alone leaves the new job without a message";
    EXPECT_EQ(job->status(), MigrationJob::Status::incomplete);
    // The service's text ends up on the old job, while the new job's message stays empty.
    EXPECT_EQ(job->message(), std::string(opA) + " archived");
}

}  // namespace

// A long title of an ended job wraps at a word boundary within the sheet; no
// word is cut at its edge.
TEST_F(TaskDetailTest, ALongTitleWrapsInsteadOfBeingCut) {
    setLanguage("en");
    auto job = ended("Move Data · Notes, Mail, Calendar and Reminders Libraries onto a Volume of Their Own",
                     MigrationCategory::appData, "磁盘已满");
    MigrationTaskDetail detail(job, services());
    detail.show();
    // Geometry is read below, so the layout gets a few rounds of the event loop to settle first.
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    auto* title = detail.findChild<QLabel*>(QStringLiteral("detailTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->wordWrap());
    EXPECT_LE(title->geometry().right(), detail.width()) << "the title stays inside the sheet";
    const QFontMetrics metrics(title->font());
    // The bound lies between one line and two: with a line height of 20 it is 30, which one line
    // of 20 stays under and two lines of 40 pass.
    EXPECT_GT(title->height(), metrics.height() * 3 / 2) << "a title wider than the sheet takes a second line";
    // heightForWidth is the height the wrapped text needs at the label's present width; anything
    // less would cut off its last line.
    EXPECT_GE(title->height(), title->heightForWidth(title->width())) << "every line of it is shown";
}

// An ended job's panel is as tall as its report: a short one leaves no empty
// half of a panel, a long one fills the tallest panel and scrolls.
TEST_F(TaskDetailTest, AnEndedJobsPanelIsAsTallAsItsReport) {
    setLanguage("en");
    auto brief = ended("Move Data · Notes", MigrationCategory::appData, "Moved to “/Volumes/Drive/Notes”; 16 KB freed.");
    std::string longReport;
    // Sixty separate lines, far more than the tallest panel can show at once.
    for (int i = 0; i < 60; ++i) longReport += "The folder “/Users/tester/Library/Notes/" + std::to_string(i) + "” was kept.\n";
    auto lengthy = ended("Move Data · Notes", MigrationCategory::appData, longReport);
    // Opens a panel for the job, checks what holds for both reports, and returns its height. The
    // checks on scrolling apply to the short report alone.
    auto heightOf = [&](const std::shared_ptr<MigrationJob>& job) {
        MigrationTaskDetail detail(job, services());
        detail.show();
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
        auto* message = detail.findChild<QLabel*>(QStringLiteral("detailMessage"));
        EXPECT_NE(message, nullptr);
        // The visible region is empty when the label is hidden or wholly clipped by its parents,
        // which isVisible alone would not tell.
        if (message) EXPECT_FALSE(message->visibleRegion().isEmpty()) << "the report is seen";
        auto* scroll = detail.findChild<QAbstractScrollArea*>();
        if (scroll && job == brief) {
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "a short report needs no scroll bar";
            EXPECT_GE(scroll->viewport()->height(), message->heightForWidth(scroll->viewport()->width()))
                << "every line of a short report is seen";
        }
        // Both panels have the same fixed width, so their heights can be compared as a measure of
        // the report's length.
        EXPECT_EQ(detail.width(), MigrationTaskDetail::finishedWidth);
        return detail.height();
    };
    const int shortHeight = heightOf(brief);
    const int longHeight = heightOf(lengthy);
    EXPECT_LT(shortHeight, 330) << "a two-line report in a panel of " << shortHeight;
    // The height is exact here, while the short report only has an upper bound, since its height
    // depends on the font.
    EXPECT_EQ(longHeight, 450) << "a long report fills the tallest panel";
}
