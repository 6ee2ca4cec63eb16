// What the progress card shows of the moves, without widgets: the first
// unfinished job of the batch it follows with that job's own progress, the
// card hidden and shown again, cancelling, and one result once all ended.
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/main-window/MoveProgress.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class MoveProgressTest : public ::testing::Test {
protected:
    MoveProgressTest()
        : center(MigrationTaskHistoryStore(dir.path() + "/history.json"), &operations,
                 [lock = dir.path() + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                 nullptr) {}
    ~MoveProgressTest() override { center.waitForWorkers(); }

    // A move that reports 10 of 100 bytes and waits for `release`, then ends as it says.
    std::string move(const std::string& name, std::shared_future<std::optional<std::string>> release) {
        return center.submit("迁移应用 · " + name, MigrationCategory::apps, MigrationResources({dir.path() + "/" + name}),
                             false, std::nullopt, {}, [release](DataTransferProgress& progress) {
                                 FileCopyProgress copied;
                                 copied.copiedBytes = 10;
                                 copied.totalBytes = 100;
                                 copied.currentFile = "Contents/Info.plist";
                                 progress.update(copied);
                                 if (auto failure = release.get()) throw Error(error_domain::posix, 5, *failure);
                                 return std::optional<std::string>();
                             });
    }

    TempDir dir;
    AppOperationState operations;
    MigrationTaskCenter center;
};

TEST_F(MoveProgressTest, TheCardFollowsTheBatchJobByJobAndTellsOneResultAtTheEnd) {
    std::promise<std::optional<std::string>> first, second;
    const auto a = move("A.app", first.get_future().share());
    const auto b = move("B.app", second.get_future().share());
    MoveProgress progress(&center);
    EXPECT_FALSE(progress.values());
    progress.follow({a, b});
    ASSERT_TRUE(eventually([&] { return progress.values() && progress.values()->copiedBytes == 10; }));
    auto v = *progress.values();
    EXPECT_EQ(v.title, "迁移应用 · A.app");
    EXPECT_EQ(v.current, 1);
    EXPECT_EQ(v.total, 2);
    EXPECT_EQ(v.totalBytes, 100);
    EXPECT_EQ(v.currentFile, "Contents/Info.plist");
    EXPECT_FALSE(v.phase.empty());
    EXPECT_FALSE(progress.takeResult()) << "nothing to tell while the batch runs";

    // Hidden, then asked for again for the second job: it comes first.
    progress.hide();
    EXPECT_FALSE(progress.values());
    progress.show(b);
    ASSERT_TRUE(progress.values());
    EXPECT_EQ(progress.values()->title, "迁移应用 · B.app");

    // B fails, A is cancelled from the card: one result names both.
    second.set_value(std::string("disk gone"));
    ASSERT_TRUE(eventually([&] { return MigrationJob::isFinished(center.job(b)->status()); }));
    ASSERT_TRUE(progress.values());
    EXPECT_EQ(progress.values()->title, "迁移应用 · A.app") << "the next unfinished job";
    progress.cancelShown();
    first.set_value(std::nullopt);
    ASSERT_TRUE(eventually([&] { return MigrationJob::isFinished(center.job(a)->status()); }));
    auto result = progress.takeResult();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->succeeded);
    EXPECT_EQ(result->title, "操作未完成");
    EXPECT_NE(result->message.find("迁移应用 · A.app"), std::string::npos);
    EXPECT_NE(result->message.find("disk gone"), std::string::npos) << result->message;
    EXPECT_FALSE(progress.takeResult()) << "told once";
    EXPECT_FALSE(progress.isFollowing());

    // A batch that succeeds says so.
    std::promise<std::optional<std::string>> third;
    third.set_value(std::nullopt);
    progress.follow({move("C.app", third.get_future().share())});
    ASSERT_TRUE(eventually([&] { return !progress.shownJob(); }));
    result = progress.takeResult();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->succeeded);
    EXPECT_EQ(result->title, "操作已完成");
    EXPECT_EQ(result->message.rfind("迁移应用 · C.app：已完成", 0), 0u)
        << "a move and its outcome joined as the language joins them: " << result->message;
}

TEST_F(MoveProgressTest, ACancelIsOfferedUntilTheOldCopyIsRemovedAndNotTwice) {
    struct Stage {
        DataTransferStage stage;
        bool cancellable;
    };
    for (const Stage& c : {Stage{DataTransferStage::copying, true}, Stage{DataTransferStage::verifying, true},
                           Stage{DataTransferStage::switching, true}, Stage{DataTransferStage::cleaning, false}}) {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::promise<void> reported;
        const auto id = center.submit("迁移应用 · A.app", MigrationCategory::apps, MigrationResources({dir.path() + "/A.app"}),
                                      false, std::nullopt, {}, [&, c, released](DataTransferProgress& progress) {
                                          progress.begin(c.stage);
                                          reported.set_value();
                                          released.wait();
                                          return std::optional<std::string>();
                                      });
        reported.get_future().wait();
        MoveProgress progress(&center);
        progress.follow({id});
        EXPECT_EQ(progress.canCancelShown(), c.cancellable) << static_cast<int>(c.stage);
        if (c.cancellable) {
            progress.cancelShown();
            EXPECT_FALSE(progress.canCancelShown()) << "a cancel under way is not offered again";
        }
        release.set_value();
        ASSERT_TRUE(eventually([&] { return MigrationJob::isFinished(center.job(id)->status()); }));
    }
}

// A move cancelled while it copies goes back: the card names the partial
// copy the job removes and where it lies (on the drive for a move out, on
// this Mac for a move back), and its counter stays where the copy stopped,
// whatever the removal reports of the bytes. A cancel that reaches a job
// already switching lets it finish, and its removal is the old copy's.
TEST_F(MoveProgressTest, ACancelledCopyNamesThePartialCopyItRemovesAndKeepsItsCounter) {
    struct Case {
        const char* action;
        DataTransferStage cancelledIn;
        std::string phase;  // during the removal after the cancel
        int64_t copied;     // the counter then
    };
    for (const Case& c : {Case{"迁移应用", DataTransferStage::copying, localized("正在移除外部存储上的未完成副本…"), 35},
                          Case{"还原应用", DataTransferStage::copying, localized("正在移除本机上的未完成副本…"), 35},
                          Case{"迁移应用", DataTransferStage::switching, localized("正在清理旧副本..."), 100}}) {
        SCOPED_TRACE(std::string(c.action) + " " + std::to_string(static_cast<int>(c.cancelledIn)));
        std::promise<void> cancelled, removed;
        auto cancelledSeen = cancelled.get_future().share(), removedSeen = removed.get_future().share();
        std::promise<void> copying, removing;
        const auto id = center.submit(
            DisplayText::translated(c.action) + DisplayText(" · A.app"), MigrationCategory::apps,
            MigrationResources({dir.path() + "/A.app"}), false, std::nullopt, {},
            [&, c, cancelledSeen, removedSeen](DataTransferProgress& progress) {
                progress.begin(DataTransferStage::copying);
                FileCopyProgress copied;
                copied.copiedBytes = 35;
                copied.totalBytes = 100;
                copied.currentFile = "Contents/MacOS/A";
                progress.update(copied);
                if (c.cancelledIn != DataTransferStage::copying) progress.begin(c.cancelledIn);
                copying.set_value();
                cancelledSeen.wait();
                // As the copy's end reports it, then the removal.
                copied.copiedBytes = 100;
                progress.update(copied);
                progress.begin(DataTransferStage::cleaning, "", "A.app", "");
                removing.set_value();
                removedSeen.wait();
                return std::optional<std::string>();
            });
        copying.get_future().wait();
        MoveProgress progress(&center);
        progress.follow({id});
        ASSERT_TRUE(progress.values());
        progress.cancelShown();
        cancelled.set_value();
        removing.get_future().wait();
        auto v = progress.values();
        ASSERT_TRUE(v);
        EXPECT_EQ(v->phase, c.phase);
        EXPECT_EQ(v->copiedBytes, c.copied);
        EXPECT_EQ(v->totalBytes, 100);
        removed.set_value();
        ASSERT_TRUE(eventually([&] { return MigrationJob::isFinished(center.job(id)->status()); }));
    }
}

}  // namespace
