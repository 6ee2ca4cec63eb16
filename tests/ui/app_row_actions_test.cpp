// The rows' actions that are no move, without a window: the Dock repair's
// outcomes as the user hears them, each ending the program's one operation,
// and what neither action does while another operation runs or when the
// question is declined.
#include "core/l10n/Localization.hpp"
#include "platform/portable/Error.hpp"
#include "tasks/AppOperationState.hpp"
#include "tests/ui/PostedWork.hpp"
#include "ui/main-window/AppRowActions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Drives AppRowActions through a Host made of lambdas, so the tests see its effects as plain
// records: titles told, progress titles, and counts of repairs and questions. Work handed to post
// waits in a queue guarded by the mutex until settled() runs it on the test's side. The real
// AppOperationState is shared between the fixture and the actions, which lets a test occupy it
// beforehand or check that it was released.
class AppRowActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.name = "Sparkly Notes.app";
        app.path = "/Applications/Sparkly Notes.app";
        app.bundlePath = app.path;
        AppRowActions::Host h;
        h.operationState = &operations;
        h.repairDock = [this](const AppItem&) -> int64_t {
            ++repairs;
            // Goes through the member rather than a fixed result, so a test can swap the outcome
            // after the actions object is built.
            return repair();
        };
        h.post = [this](std::function<void()> work) {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(work));
        };
        h.setProgress = [this](std::optional<ProgressOverlayValues> values) {
            // An empty optional is recorded as "hidden", so a full run reads as the card's title
            // followed by "hidden".
            progress.push_back(values ? values->title : "hidden");
        };
        h.confirm = [this](const std::string&, const std::string&, const std::string&) {
            ++questions;
            return confirms;
        };
        h.alert = [this](const std::string& title, const std::string&) { told.push_back(title); };
        h.showError = [this](const std::string& title, const std::string&) { told.push_back("error " + title); };
        actions = std::make_unique<AppRowActions>(std::move(h));
    }

    bool settled() {
        // Both conditions are needed: the state may be idle before anything was told, and a
        // message alone does not prove the operation ended.
        return runPostedUntil(mutex, posted, [&] { return !operations.isBusy() && !told.empty(); });
    }

    AppItem app;
    AppOperationState operations;
    std::function<int64_t()> repair = [] { return int64_t{0}; };
    std::atomic<int> repairs{0};
    int questions = 0;
    bool confirms = false;
    std::mutex mutex;
    PostedQueue posted;
    std::vector<std::string> progress;
    std::vector<std::string> told;
    // Declared last, so it is destroyed first, while the state, mutex and queue its callbacks use
    // still exist.
    std::unique_ptr<AppRowActions> actions;
};

TEST_F(AppRowActionsTest, EachDockRepairOutcomeIsToldAndEndsTheOperation) {
    const struct {
        const char* what;
        std::function<int64_t()> repair;
        std::string told;
    } cases[] = {
        {"items re-pointed", [] { return int64_t{2}; }, localized("Dock 图标已修复")},
        {"nothing to re-point", [] { return int64_t{0}; }, localized("Dock 图标无需修复")},
        {"the repair failed", []() -> int64_t { throw Error("Test", 1, "Dock 不可用"); }, "error Dock 图标修复失败"},
    };
    for (const auto& c : cases) {
        repair = c.repair;
        // A message left from the previous case would satisfy settled() too early.
        told.clear();
        progress.clear();
        actions->repairDockShortcuts(app);
        ASSERT_TRUE(settled()) << c.what;
        EXPECT_EQ(told, std::vector<std::string>{c.told}) << c.what;
        EXPECT_EQ(progress, (std::vector<std::string>{localized("修复 Dock 图标"), "hidden"})) << c.what;
        EXPECT_FALSE(operations.isBusy()) << c.what << ": the operation ended";
    }
}

TEST_F(AppRowActionsTest, NothingStartsWhileAnotherOperationRunsOrWhenTheQuestionIsDeclined) {
    auto other = operations.beginOperation();
    ASSERT_TRUE(other);
    actions->repairDockShortcuts(app);
    EXPECT_EQ(repairs, 0);
    EXPECT_TRUE(progress.empty()) << "no card for work that did not start";
    EXPECT_TRUE(operations.isOnlyOperation(*other));
    // Frees the state, so that the idle check after the declined question speaks of the deletion
    // alone.
    operations.finish(*other, false);

    confirms = false;
    actions->confirmAndDeleteLink(app);
    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(operations.isBusy()) << "declined: no removal began";
}

}  // namespace
