// The folder naming card's consolidation over a real task center: a job
// refused for a conflicting one leaves the card idle and inspecting again,
// names changed between the inspection and the run make the job plan
// again, a consolidation that skipped running applications needs attention
// with its summary, and only the newest inspection delivers.
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "tests/ui/tasks/TaskViewsFixture.hpp"
#include "ui/settings/FolderNamingModel.hpp"

#include <atomic>
#include <mutex>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Plan = ExternalDirectoryConsolidationService::ConsolidationPlan;
using Link = ExternalDirectoryConsolidationService::LinkCandidate;

// Replaces the file work behind the card with made-up plans and reports, while the task center,
// the busy state and the defaults stay real. Each inspection is counted and each plan carried out
// is recorded, so a test can tell what the job really received.
class FolderConsolidationTest : public TaskViewsTest {
protected:
    // The plan an inspection finds names the folder it would move to, as configured at that moment.
    Plan planFor(const std::string& root) {
        Plan plan;
        plan.externalRoot = root;
        Link link;
        link.displayName = "Conda";
        link.slot = ExternalDirectorySlot::custom;
        link.localPath = dir / "home/.conda";
        link.currentExternalPath = root + "/Moorwick_Custom/.conda";
        // The current path stays under Moorwick_Custom while the target follows the defaults. With
        // no configured name both are the same path; once the name is Other_Data, the target
        // becomes the root plus /Other_Data/.conda. That difference is what makes an older plan
        // stale.
        link.targetExternalPath =
            root + "/" + ExternalDirectoryNaming::configuredName(ExternalDirectorySlot::custom, *defaults).value_or("Moorwick_Custom") + "/.conda";
        plan.readyLinks = {link};
        return plan;
    }

    // The plan is built at the moment of the call, on the thread that runs the inspection, so a
    // name changed in between shows up in the next plan.
    SettingsNamingServices naming() {
        SettingsNamingServices s;
        s.inspect = [this](const std::string& root) {
            ++inspections;
            return planFor(root);
        };
        s.consolidate = [this](const Plan& plan, const ExternalDirectoryConsolidationService::ProgressHandler&) {
            {
                // Held only for the append, since the job calls this away from the test's thread
                // while the test may look at the list.
                std::lock_guard lock(consolidatedMutex);
                consolidated.push_back(plan);
            }
            ExternalDirectoryConsolidationService::ConsolidationReport report;
            // All or nothing: the one ready link is either reported as skipped with a count of 0,
            // or counted as 1 with nothing skipped.
            if (skipRunning) report.skippedLinks = plan.readyLinks;
            else report.consolidatedCount = static_cast<int>(plan.readyLinks.size());
            return report;
        };
        return s;
    }

    // Hands back a card whose first inspection has finished, so callers can read its plan at once.
    // The drafts are loaded before the inspection is asked for.
    std::unique_ptr<FolderNamingModel> model(std::string root) {
        auto m = std::make_unique<FolderNamingModel>(*defaults, naming(), *center, state, runInBackground, root);
        m->loadDrafts();
        m->refreshConsolidationPlan();
        EXPECT_TRUE(waitUntil([&] { return !m->isInspecting(); }));
        return m;
    }

    // Only a name for the plans to use; no test here creates the folder.
    std::string root() { return dir / "Volumes/外置"; }

    std::atomic<int> inspections{0};
    // Guards the list of plans, which the job writes and the tests read.
    std::mutex consolidatedMutex;
    std::vector<Plan> consolidated;
    // Read by the job without a lock, so set it before the consolidation starts.
    bool skipRunning = false;
};

TEST_F(FolderConsolidationTest, ARefusedJobLeavesTheCardIdleAndInspectsAgain) {
    // An unfinished job that takes every file operation for itself.
    auto gate = std::make_shared<Gate>();
    gates.push_back(gate);
    center->submit("迁移 X", MigrationCategory::appData,
                   MigrationResources({dir / "x"}, {MigrationResources::allFileOperationsKey}), false, std::nullopt, {},
                   gate->work());
    // The job must already be running when the card asks for its own, or there would be nothing to
    // conflict with.
    ASSERT_TRUE(waitUntil([&] { return gate->started(); }));

    auto card = model(root());
    ASSERT_TRUE(card->consolidationPlan() && FolderNamingModel::hasWork(*card->consolidationPlan()));
    // The first inspection is already counted here, so any larger number means a new one was
    // begun.
    const int before = inspections;
    // The refusal is known when this call returns, which is why the next check does not wait.
    card->startConsolidation();
    EXPECT_FALSE(card->isConsolidating()) << "no completion will come for a refused job";
    EXPECT_TRUE(waitUntil([&] { return inspections > before && !card->isInspecting(); })) << "the plan is read again";
    EXPECT_TRUE(card->canStartConsolidation() == false) << "the busy job still keeps the button off";
    // Only the blocking job is listed; the refused one left no entry.
    EXPECT_EQ(center->jobs().size(), 1u);
    // The blocking job ends before the check that nothing was consolidated.
    gate->open();
    EXPECT_TRUE(waitUntil([&] { return MigrationJob::isFinished(center->jobs().front()->status()); }));
    {
        std::lock_guard lock(consolidatedMutex);
        EXPECT_TRUE(consolidated.empty());
    }
}

TEST_F(FolderConsolidationTest, NamesChangedBeforeTheRunMakeTheJobPlanAgain) {
    auto card = model(root());
    // A copy, because the card replaces its plan when it inspects again.
    const Plan inspected = *card->consolidationPlan();
    // Renamed elsewhere in the program after the inspection, before the job runs.
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName(std::string("Other_Data"), ExternalDirectorySlot::custom, *defaults));
    card->startConsolidation();
    EXPECT_TRUE(card->isConsolidating());
    ASSERT_TRUE(waitUntil([&] { return !card->isConsolidating(); }));
    std::lock_guard lock(consolidatedMutex);
    // Exactly one run: the stale plan was not carried out first and then corrected.
    ASSERT_EQ(consolidated.size(), 1u);
    EXPECT_NE(consolidated[0], inspected) << "the stale plan was carried out";
    EXPECT_EQ(consolidated[0].readyLinks.at(0).targetExternalPath, root() + "/Other_Data/.conda");
}

TEST_F(FolderConsolidationTest, TheJobsOutcomeReachesTheTaskListAndTheCard) {
    // Both rounds use the same task center, so the second finds the first one's job still listed.
    // That is why the job count is compared with its earlier value and the last job is the one
    // examined.
    for (bool skipped : {false, true}) {
        skipRunning = skipped;
        auto card = model(root());
        const auto jobsBefore = center->jobs().size();
        card->startConsolidation();
        // Waits for the inspection as well as the job, so the card has settled before its notice
        // is read.
        ASSERT_TRUE(waitUntil([&] { return !card->isConsolidating() && !card->isInspecting(); }));
        ASSERT_EQ(center->jobs().size(), jobsBefore + 1);
        auto job = center->jobs().back();
        ASSERT_TRUE(card->consolidationNotice().has_value());
        EXPECT_EQ(job->status(), skipped ? MigrationJob::Status::attention : MigrationJob::Status::completed);
        // The task list and the card show the same summary text.
        if (skipped) EXPECT_EQ(job->message(), *card->consolidationNotice());
        EXPECT_TRUE(card->shouldShowConsolidationBlock());
    }
}

TEST_F(FolderConsolidationTest, OnlyTheNewestInspectionDelivers) {
    std::mutex m;
    std::vector<std::function<void()>> held;
    // Keeps each piece of work with its completion instead of running it, so the test decides when
    // each inspection ends. The index in the list is the order in which the inspections were asked
    // for.
    BackgroundRunner hold = [&](std::function<void()> work, std::function<void()> done) {
        std::lock_guard lock(m);
        held.push_back([work, done] {
            work();
            done();
        });
    };
    // Two spaces before the folder and a line break after it, for the trimming checked below.
    FolderNamingModel card(*defaults, naming(), *center, state, hold, "  " + root() + "\n");
    card.loadDrafts();
    card.refreshConsolidationPlan();
    card.refreshConsolidationPlan();
    // One for each refresh; neither the constructor nor loading the drafts asked for an
    // inspection.
    ASSERT_EQ(held.size(), 2u);
    // The older inspection finishes while the newer is still pending, so its plan must be dropped
    // and the card must go on waiting.
    held[0]();
    EXPECT_TRUE(card.isInspecting()) << "a superseded inspection delivered";
    EXPECT_FALSE(card.consolidationPlan());
    // Names changed while the newest one runs: its result is dropped too.
    ASSERT_TRUE(ExternalDirectoryNaming::setDirectoryName(std::string("Renamed"), ExternalDirectorySlot::tools, *defaults));
    // The latest request, yet it began under the old name. Its result is dropped and the card
    // stays in the inspecting state until another refresh.
    held[1]();
    EXPECT_TRUE(card.isInspecting());
    EXPECT_FALSE(card.consolidationPlan());
    EXPECT_EQ(card.consolidationStatusSummary(), "正在检查外置盘上的旧目录…");
    // This third inspection starts and ends under the same names, so it is the first whose plan is
    // kept.
    card.refreshConsolidationPlan();
    held[2]();
    EXPECT_FALSE(card.isInspecting());
    ASSERT_TRUE(card.consolidationPlan());
    EXPECT_EQ(card.consolidationPlan()->externalRoot, root()) << "the path is trimmed";

    // A blank folder: nothing is inspected and no plan stays.
    card.setExternalDrivePath(" \n");
    // Still the three from before: a folder that trims to nothing queues no inspection.
    EXPECT_EQ(held.size(), 3u);
    EXPECT_FALSE(card.isInspecting());
    EXPECT_FALSE(card.consolidationPlan());
    EXPECT_FALSE(card.shouldShowConsolidationBlock());
}

TEST_F(FolderConsolidationTest, TheStatusAndConfirmationFollowThePlan) {
    FolderNamingModel card(*defaults, {}, *center, state, runInBackground, "");
    struct Case {
        Plan plan;
        bool work;
        std::string summary;
        std::string confirmation;
    };
    // Old directories that still hold something, with no link to move, are not work: the summary
    // reports agreement and the button stays off.
    Plan onlyLegacy;
    onlyLegacy.legacyDirectories = {"/v/Old_Tools"};
    // Empty old directories alone are enough to start a run, and both texts give their number,
    // here 2.
    Plan empties;
    empties.emptyLegacyDirectories = {"/v/A", "/v/B"};
    Plan running;
    Link tool;
    tool.displayName = ".npm";
    tool.slot = ExternalDirectorySlot::tools;
    tool.runningAppName = "Terminal";
    // Keeps the tools slot but has no running application's name, so the confirmation falls back
    // to the display name, Conda.
    Link other = tool;
    other.runningAppName.reset();
    other.displayName = "Conda";
    // Links whose application is running still count as work, so the button is on although they
    // will be skipped. The three links give 3 directories and 0 shortcuts, and the names are
    // listed in order with the repeated Terminal kept.
    running.runningLinks = {tool, other, tool};
    const Case cases[] = {
        {onlyLegacy, false, "外置盘上的专属目录已与当前配置一致。", ""},
        {empties, true, "检测到 2 个可清理的空旧目录。", "将清理 2 个已搬空的旧目录。"},
        {running, true, "检测到旧目录下有 3 个数据目录和 0 个快捷方式可整理到新名称。",
         "以下关联应用正在运行，本次将自动跳过：Terminal、Conda、Terminal\n命令行工具目录归并前，请先停止相关构建或终端任务。"},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderNamingModel::hasWork(c.plan), c.work) << c.summary;
    (void)card;
    // The texts come from a card holding the plan.
    for (const auto& c : cases) {
        SettingsNamingServices s;
        s.inspect = [plan = c.plan](const std::string&) { return plan; };
        // Runs the work and its completion inside the call, so the plan is there as soon as the
        // refresh returns and nothing has to be waited for.
        FolderNamingModel holding(*defaults, s, *center, state, [](auto work, auto done) {
            work();
            done();
        }, "/v");
        holding.loadDrafts();
        holding.refreshConsolidationPlan();
        ASSERT_TRUE(holding.consolidationPlan());
        EXPECT_EQ(holding.consolidationStatusSummary(), c.summary);
        EXPECT_EQ(holding.consolidationConfirmationMessage(), c.confirmation);
        EXPECT_EQ(holding.canStartConsolidation(), c.work);
        // An edited draft that is not saved blocks the start even when the plan has work, as the
        // plan was made with the saved names.
        holding.setDraft(ExternalDirectorySlot::tools, "Edited");
        EXPECT_FALSE(holding.canStartConsolidation()) << "unsaved names first";
    }
}

}  // namespace
