// The task page over a real task center: rows newest first, what the
// selection can do, clearing completed records, the rows' own buttons and
// times, and the pending-cleanup count read from a real journal.
#include "tests/ui/tasks/TaskViewsFixture.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/tasks/DataMigrationTaskRecoveryView.hpp"
#include "ui/tasks/MigrationTaskList.hpp"
#include "ui/tasks/MigrationTaskRow.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The list is driven through its selection and its buttons, and the rows are read back as shown.
// Effects that only need announcements delivered use settle, while those that depend on a job's
// work or a journal read are waited for with waitUntil.
class TaskListTest : public TaskViewsTest {
protected:
    // Lets the center's announcements reach the list.
    void settle() {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
    // Reads the title buttons in the order of the rows, so a comparison checks the order as well
    // as the texts.
    std::vector<std::string> titles(const MigrationTaskList& list) {
        std::vector<std::string> shown;
        for (auto* row : list.rows()) shown.push_back(row->titleButton()->text().toStdString());
        return shown;
    }
};

TEST_F(TaskListTest, WithoutJobsNothingCanBeDone) {
    MigrationTaskList list(services());
    list.show();
    EXPECT_TRUE(list.emptyState()->isVisible());
    // The cast is unchecked, so the empty state has to remain a QLabel for this line to be valid.
    EXPECT_EQ(static_cast<QLabel*>(list.emptyState())->text().toStdString(), "暂无迁移任务");
    for (auto* button : {list.selectAllButton(), list.clearButton(), list.pauseButton(), list.resumeButton(),
                         list.cancelButton()})
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
}

// Three jobs, one completed, one failed and one running, are put through changing selections.
// Pause, resume and cancel must follow the running one alone, and clearing must take the completed
// one alone.
TEST_F(TaskListTest, TheSelectionActsOnlyOnRunningJobsOfItsOwn) {
    auto done = ended("正在迁移 A", MigrationCategory::appData);
    auto failed = ended("迁移 B", MigrationCategory::appData, "磁盘已满");
    auto work = running("迁移 C");
    MigrationTaskList list(services());
    list.show();
    settle();
    EXPECT_EQ(titles(list), (std::vector<std::string>{"迁移 C", "迁移 B", "迁移 A"})) << "newest first, without 正在";

    list.setSelection({done->id, failed->id});
    EXPECT_FALSE(list.pauseButton()->isEnabled());
    EXPECT_FALSE(list.cancelButton()->isEnabled()) << "finished jobs cannot be acted on";

    // The finished job in the selection must not keep the running one from being acted on.
    list.setSelection({done->id, work->id});
    work->control->setCriticalSection(true);
    // The flag was changed on the job's control directly. Setting the same selection again makes
    // the list work out its buttons anew.
    list.setSelection(list.selection());
    EXPECT_FALSE(list.pauseButton()->isEnabled()) << "every selected active job is in its critical section";
    EXPECT_FALSE(list.resumeButton()->isEnabled());
    // A critical section rules out pausing but not asking for a cancel.
    EXPECT_TRUE(list.cancelButton()->isEnabled());
    work->control->setCriticalSection(false);
    list.setSelection(list.selection());
    QTest::mouseClick(list.pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(work->control->state().pauseRequested);
    QTest::mouseClick(list.resumeButton(), Qt::LeftButton);
    // The control's state is read straight after each click, as the request is set at once and
    // does not depend on the job reaching a pause point.
    EXPECT_FALSE(work->control->state().pauseRequested);

    EXPECT_EQ(list.selectAllButton()->text().toStdString(), "全选");
    QTest::mouseClick(list.selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(list.selection().size(), 3u);
    EXPECT_EQ(list.selectAllButton()->text().toStdString(), "取消全选");

    // Clearing takes the completed record only; a removed job leaves the selection.
    ASSERT_TRUE(list.clearButton()->isEnabled());
    QTest::mouseClick(list.clearButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(titles(list), (std::vector<std::string>{"迁移 C", "迁移 B"}));
    // The selection held all three jobs; the cleared one drops out by itself and leaves two,
    // without a new call to setSelection.
    EXPECT_EQ(list.selection(), (std::set<std::string>{failed->id, work->id}));
    EXPECT_FALSE(list.clearButton()->isEnabled()) << "attention jobs are not cleared";

    // The failed job is still selected too, but only the running one can be cancelled. Its end is
    // waited for, since the work must first notice the request.
    QTest::mouseClick(list.cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return work->status() == MigrationJob::Status::cancelled; }));
}

// One running job and one that waits behind it are enough to follow a row through waiting,
// running, paused and finished, up to the removal of its record.
TEST_F(TaskListTest, RowsShowTheirJobAndOfferWhatFitsIt) {
    // A job that waits behind a running one with the same claim never started.
    auto work = running("迁移 A");
    // The title differs, yet the id of the running job comes back: a job is recognised by what it
    // works on, not by its title.
    const auto waitingID = center->submit("迁移 A 再次", MigrationCategory::tools, resources("迁移 A", {"k"}), false,
                                          std::nullopt, {}, [](DataTransferProgress&) { return std::optional<std::string>(); },
                                          {});
    ASSERT_EQ(waitingID, work->id) << "a job doing the same work is not queued twice";
    // This job claims the key of all file operations, so it has to wait while the first job runs,
    // and its row shows one that has not started.
    const auto other = center->submit("整理工具", MigrationCategory::tools,
                                      MigrationResources({}, {MigrationResources::allFileOperationsKey}), false,
                                      std::nullopt, {}, [](DataTransferProgress&) { return std::optional<std::string>(); });
    MigrationTaskList list(services());
    list.show();
    settle();
    // Finds a row by its job's id and gives null when there is none, which is also how the removal
    // is checked at the end.
    auto rowOf = [&](const std::string& id) -> MigrationTaskRow* {
        for (auto* row : list.rows())
            if (row->job()->id == id) return row;
        return nullptr;
    };
    MigrationTaskRow* queued = rowOf(other);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->timeText().toStdString(), "尚未开始");
    EXPECT_EQ(queued->durationText().toStdString(), "处理时间：0:00");
    EXPECT_EQ(queued->iconSymbol(), "wrench.and.screwdriver.fill");
    EXPECT_TRUE(queued->isRefreshing()) << "an unfinished row is drawn again twice a second";

    MigrationTaskRow* live = rowOf(work->id);
    work->control->setCriticalSection(true);
    // Refreshing by hand shows the changed flag now instead of at the row's next timed redraw.
    live->refresh();
    EXPECT_FALSE(live->pauseButton()->isEnabled());
    EXPECT_EQ(live->pauseButton()->toolTip().toStdString(), "当前处于切换关键阶段，暂不支持暂停");
    work->control->setCriticalSection(false);
    live->refresh();
    QTest::mouseClick(live->pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(work->control->state().pauseRequested);
    EXPECT_EQ(live->pauseButton()->accessibleName().toStdString(), "继续") << "before the job reached a pause point";
    EXPECT_FALSE(live->removeButton()->isVisible());

    // The title opens the detail; the row of a finished job removes its record.
    QTest::mouseClick(live->titleButton(), Qt::LeftButton);
    EXPECT_EQ(center->detailID(), work->id);
    // The same button now withdraws the request. This comes before the gate is opened, so that a
    // pending pause cannot hold back the end of the job.
    QTest::mouseClick(live->pauseButton(), Qt::LeftButton);
    EXPECT_FALSE(work->control->state().pauseRequested);
    gates.front()->open();
    ASSERT_TRUE(waitUntil([&] { return MigrationJob::isFinished(work->status()); }));
    // The row is looked up again because the list may have built new rows when the job changed.
    live = rowOf(work->id);
    ASSERT_NE(live, nullptr);
    EXPECT_TRUE(waitUntil([&] { return live->removeButton()->isVisible(); }));
    EXPECT_FALSE(live->pauseButton()->isVisible());
    EXPECT_FALSE(live->isRefreshing());
    QTest::mouseClick(live->removeButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(rowOf(work->id), nullptr);
    // The record is gone from the center as well, not merely hidden in the list.
    EXPECT_EQ(center->job(work->id), nullptr);
}

// The size is compared in points, not pixels: a picture of 40 by 40 pixels with a ratio of 2
// counts as 20 by 20.
TEST_F(TaskListTest, AnApplicationsIconFillsTheRowsTwentyPoints) {
    running("Tally.app", MigrationCategory::apps);
    MigrationTaskList list(services());
    list.show();
    settle();
    ASSERT_EQ(list.rows().size(), 1u);
    MigrationTaskRow* row = list.rows().front();
    // Lets the loader finish its pending work first, so the wait below is only for the row to take
    // up the picture.
    AppIconLoader::shared().drain();
    // The row is refreshed in each round until it has a picture and no symbol name. An empty name
    // tells the application's icon from the symbol a row can show instead.
    ASSERT_TRUE(waitUntil([&] {
        row->refresh();
        return !row->icon()->pixmap().isNull() && row->iconSymbol().empty();
    }));
    // The loader's picture carries a pixel ratio of its own: fitted to the
    // label's pixels it would show at a fraction of the row's icon size.
    EXPECT_EQ(row->icon()->pixmap().deviceIndependentSize(), QSizeF(20, 20));
}

// An observed job is reported to the center under a key and has no work of its own there, so the
// list can show it but not pause or cancel it. Once it is reported as completed, its record can be
// removed like any other.
TEST_F(TaskListTest, ObservedJobsShowTheirMessageAndCannotBePaused) {
    auto observed = center->updateObserved("shipit:com.example.notes", "接手更新 · Notes", resources("Notes.app"),
                                           MigrationJob::Status::running, "正在等待更新完成", std::nullopt, {});
    MigrationTaskList list(services());
    list.show();
    settle();
    auto* row = list.rows().front();
    EXPECT_EQ(row->messageText().toStdString(), "正在等待更新完成");
    EXPECT_FALSE(row->showsProgress());
    EXPECT_FALSE(row->pauseButton()->isVisible());
    EXPECT_FALSE(row->removeButton()->isVisible());
    list.setSelection({observed->id});
    EXPECT_FALSE(list.cancelButton()->isEnabled()) << "work followed from outside is never acted on here";

    // The same key is used again, so the report moves the known job to its end.
    center->updateObserved("shipit:com.example.notes", "接手更新 · Notes", resources("Notes.app"),
                           MigrationJob::Status::completed, "已接手", MigrationJob::ObservedResult::recovered, {});
    settle();
    EXPECT_TRUE(list.rows().front()->removeButton()->isVisible());
}

TEST_F(TaskListTest, ThePendingCountFollowsTheJournal) {
    auto keep = retainedTransfer(dir / "Containers/a", opA, 100);
    // A record marked to be kept still counts as pending but does not ask for attention, as the
    // two checks below show.
    keep.cleanupDisposition = DataTransferRecord::CleanupDisposition::keep;
    Document document = journalWith({keep});
    journal.writeDocument(document);
    ASSERT_FALSE(journal.store.recordsForInspection().validationError);
    MigrationTaskList list(services());
    list.show();
    ASSERT_TRUE(waitUntil([&] { return list.pendingSummary().count == 1; }));
    EXPECT_FALSE(list.pendingSummary().attention);
    EXPECT_EQ(list.pendingBadge()->text().toStdString(), "1");

    // A journal change announced through the busy state is read again.
    document.transfers.push_back(retainedTransfer(dir / "Containers/b", opB, 200));
    journal.writeDocument(document);
    // Posted only after the journal is written. The notification causes the new read, and one sent
    // earlier could still find the old contents.
    notifications.post(ContainerMountStore::recordsDidChangeNotification);
    ASSERT_TRUE(waitUntil([&] { return list.pendingSummary().count == 2; }));
    // The added record is not marked to be kept, and that one record is enough to raise the
    // attention flag for the whole count.
    EXPECT_TRUE(list.pendingSummary().attention);

    // The sheet of every pending item opens in all-items mode.
    QTest::mouseClick(list.pendingButton(), Qt::LeftButton);
    auto* sheet = dynamic_cast<DataMigrationTaskRecoveryView*>(list.pendingSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->model().showingAll());
    ASSERT_TRUE(waitUntil([&] { return !sheet->model().loading(); }));
    // Both records are listed, the kept one included, in agreement with the count on the badge.
    EXPECT_EQ(sheet->model().selection().transfers.size(), 2u);
    sheet->close();
    // The list must let go of the sheet once it is closed, which may take a few rounds of the
    // event loop. The sheet pointer is not used after this.
    EXPECT_TRUE(waitUntil([&] { return list.pendingSheet() == nullptr; }));
}

}  // namespace
