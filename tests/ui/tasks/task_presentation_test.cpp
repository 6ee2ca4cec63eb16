// How the task views write and decide about a job, without widgets: titles,
// running times, icons, the six data steps, the pending-cleanup summary and
// the detail panel's choice of result action.
#include "tests/ui/tasks/TaskViewsFixture.hpp"
#include "ui/tasks/DataTaskRecoveryModel.hpp"
#include "ui/tasks/TaskDetailModel.hpp"
#include "ui/tasks/TaskListModel.hpp"
#include "ui/tasks/TaskPresentation.hpp"
#include "ui/tasks/TaskProgressViews.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Snapshot = DataTransferProgress::Snapshot;

// How long a task took is written in the digits of the language, as the
// sizes and counts beside it are: "١:١٥" in Arabic, not "1:15".
TEST_F(TaskViewsTest, ATasksTimeIsWrittenInTheDigitsOfItsLanguage) {
    setLanguage("ar");
    EXPECT_EQ(task_presentation::taskDuration(75), "١:١٥");
    EXPECT_EQ(task_presentation::taskDuration(3725), "١:٠٢:٠٥");
    // The same 3725 seconds are asked for again after the language changes, so the digits have to
    // be chosen at each call. A text or digit set kept from the Arabic calls would fail here.
    setLanguage("zh-Hans");
    EXPECT_EQ(task_presentation::taskDuration(3725), "1:02:05");
}

TEST(TaskPresentation, TitlesDurationsAndIcons) {
    // The cut takes only the prefix and leaves the rest as it stands, the separator and the
    // application's name included. A title that is nothing but the prefix therefore becomes empty;
    // it doesn't fall back to the uncut text.
    EXPECT_EQ(task_presentation::displayTitle("正在迁移应用 · Notes"), "迁移应用 · Notes");
    EXPECT_EQ(task_presentation::displayTitle("迁移正在进行"), "迁移正在进行") << "only a leading 正在 goes";
    EXPECT_EQ(task_presentation::displayTitle("正在"), "");

    // Seconds are cut, not rounded: 3599.9 stays at 59:59, where rounding would jump to 1:00:00.
    // Minutes get two digits only once there is an hour before them (3725 = 1 h 2 min 5 s gives
    // 1:02:05), and hours run on past a day, so 90000 reads 25:00:00. Negative times and NaN both
    // read as zero.
    const std::pair<double, const char*> durations[] = {
        {0, "0:00"}, {75, "1:15"}, {3599.9, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"},
        {90000, "25:00:00"}, {-4, "0:00"}, {std::nan(""), "0:00"}};
    for (const auto& [seconds, text] : durations) EXPECT_EQ(task_presentation::taskDuration(seconds), text) << seconds;
    // Infinity only has to yield some text, and which text is left open. It is tried because
    // converting an infinite double to an integer is undefined in C++, so it must be caught before
    // the hours are worked out.
    EXPECT_FALSE(task_presentation::taskDuration(std::numeric_limits<double>::infinity()).empty());

    // A std::set hands out its paths in sorted order, so A.app comes first although it is written
    // second. The icon is thus the same for the same paths, whatever order they were added in.
    const std::set<std::string> apps = {"/Applications/B.app", "/Applications/A.app", "/Users/u/Library/x"};
    EXPECT_EQ(task_presentation::appIconPath(MigrationCategory::apps, apps), "/Applications/A.app");
    EXPECT_EQ(task_presentation::appIconPath(MigrationCategory::appData, {"/Applications/Shout.APP"}),
              "/Applications/Shout.APP") << "the extension test ignores case";
    // The category is decided before the paths are looked at: the very set that gave an icon for
    // apps gives none for tools, which show the symbol of their category checked below.
    EXPECT_EQ(task_presentation::appIconPath(MigrationCategory::tools, apps), std::nullopt);
    EXPECT_EQ(task_presentation::appIconPath(MigrationCategory::apps, {"/Users/u/.app"}), std::nullopt)
        << "a hidden file named .app has no extension";
    EXPECT_EQ(task_presentation::categorySymbol(MigrationCategory::tools), "wrench.and.screwdriver.fill");
}

TEST(TaskPresentation, TheStepOfADataOperation) {
    // The flags default to false so that a case spells out only those it depends on. They are
    // positional: copied, tracks, inSwitch, inCleanup. A cleanup case must therefore write out the
    // two switch flags before its own.
    auto snapshot = [](DataTransferStage stage, bool copied, bool tracks = false, bool inSwitch = false,
                       bool inCleanup = false) {
        Snapshot s;
        s.stage = stage;
        s.hasStartedCopy = copied;
        s.tracksEntrySwitchBoundaries = tracks;
        s.hasEnteredEntrySwitch = inSwitch;
        s.hasEnteredCleanup = inCleanup;
        return s;
    };
    // Two rules are easy to break here. Having entered cleanup outweighs the stage: verifying
    // after a copy is step 3, but step 5 once cleanup was entered, and 0 if nothing was copied.
    // Switching counts as step 4 on the stage alone only when no boundaries are reported; when
    // they are, the step stays at 3 until the switch is really entered.
    struct Case {
        const char* what;
        Snapshot snapshot;
        int step;
    } cases[] = {
        {"scanning before any copy", snapshot(DataTransferStage::scanning, false), 1},
        {"a pure verification pass", snapshot(DataTransferStage::verifying, false), 0},
        {"verifying a copy", snapshot(DataTransferStage::verifying, true), 3},
        {"cleanup entered without a copy", snapshot(DataTransferStage::cleaning, false, false, false, true), 0},
        {"cleanup after a copy", snapshot(DataTransferStage::verifying, true, false, false, true), 5},
        {"switching, boundaries reported, not yet inside", snapshot(DataTransferStage::switching, true, true), 3},
        {"switching, boundaries reported, inside", snapshot(DataTransferStage::switching, true, true, true), 4},
        {"switching without boundaries", snapshot(DataTransferStage::switching, true), 4},
        {"synchronizing a copy", snapshot(DataTransferStage::synchronizing, true), 2},
        {"recovering", snapshot(DataTransferStage::recovering, true), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TaskDirectorySteps::currentStep(c.snapshot), c.step) << c.what;
}

TEST(TaskPresentation, ThePendingCleanupSummary) {
    // The summary pairs a count with whether something waits for the user. Both transfers here are
    // settled, one by the choice to keep its copy and one by the date its copy was removed, and
    // only the first still has a copy to count.
    ContainerMountInspection kept;
    auto keep = symlinkMigration("/Users/u/Library/Containers/a", "/Volumes/E/a", opA);
    keep.cleanupDisposition = DataTransferRecord::CleanupDisposition::keep;
    auto removed = symlinkMigration("/Users/u/Library/Containers/b", "/Volumes/E/b", opB);
    removed.retainedCopyRemovedAt = at(30);
    kept.transfers = {keep, removed};
    EXPECT_EQ(task_list::pendingSummary(kept), (task_list::PendingSummary{1, false}))
        << "a copy the user keeps counts without the orange mark; a removed one not at all";

    // Built on the settled journal, so the count is a sum: 1 kept copy + 1 deferred cleanup + 1
    // remount intervention = 3. The deferred copy and the intervention arrive together, so this
    // check does not tell which of them sets the mark.
    auto waiting = kept;
    auto deferred = symlinkMigration("/Users/u/Library/Containers/c", "/Volumes/E/c", opC);
    deferred.cleanupDisposition = DataTransferRecord::CleanupDisposition::deferred;
    waiting.transfers.push_back(deferred);
    waiting.remountInterventions["X"] = "reconnect";
    EXPECT_EQ(task_list::pendingSummary(waiting), (task_list::PendingSummary{3, true}));

    // A folder linked outside whose pair was removed needs a decision, once
    // the saved pairs are known; an application's data folder never does.
    auto unpaired = kept;
    ManagedDataLinkRecord folder;
    folder.operationID = opA;
    folder.originalPath = "/Users/u/Projects";
    folder.destinationPath = "/Volumes/E/Pairs/Projects";
    folder.dataDirType = "自定义";
    // Copied once the folder's fields are filled in, so the two links differ only in original path
    // and type. With an empty list of pairs the folder adds 1 to the kept copy, giving 2; had the
    // application's link counted as well, the result would be 3.
    ManagedDataLinkRecord appData = folder;
    appData.originalPath = "/Users/u/Library/Application Support/a";
    appData.dataDirType = "Application Support";
    unpaired.managedLinks = {folder, appData};
    // An empty list and no list mean different things: the first says that no pair is saved, so
    // the folder has lost its own, while std::nullopt says that the pairs could not be learned,
    // and then only the kept copy counts.
    EXPECT_EQ(task_list::pendingSummary(unpaired, std::vector<CustomDirConfig>{}), (task_list::PendingSummary{2, true}));
    EXPECT_EQ(task_list::pendingSummary(unpaired, std::nullopt), (task_list::PendingSummary{1, false}))
        << "with the saved pairs unknown no folder is taken for one without its pair";

    // Starts from the journal that gave 3 with the mark, so an empty summary can only come from
    // the validation error. Records that failed validation are not counted at all, not even in
    // part.
    auto invalid = waiting;
    invalid.validationError = ContainerMountStoreError::missingTransfer(opA);
    EXPECT_EQ(task_list::pendingSummary(invalid), task_list::PendingSummary{});
    EXPECT_EQ(task_list::pendingSummary(std::nullopt), task_list::PendingSummary{}) << "an unreadable journal";
    // The dashes keep the numbers apart: without them 3 and 12 would give the same key as 31 and
    // 2.
    EXPECT_EQ(task_list::summaryKey(3, 12, false), "3-12-false");
}

// Adds nothing to its base; it gives the decision tests a suite name of their own while they keep
// using the inherited center, journal, state and directory.
class TaskDecisionsTest : public TaskViewsTest {};

TEST_F(TaskDecisionsTest, TheResultActionFollowsTheJob) {
    // The flag passed to resultAction says whether records are pending. A failed data job depends
    // on it, which is why needsPendingCheck is true for that job, while a failed application job
    // offers its action even with the flag false and needs no lookup.
    auto data = ended("迁移数据", MigrationCategory::appData, "磁盘已满");
    EXPECT_EQ(task_detail::resultAction(*data, false), task_detail::ResultAction::none)
        << "a data job without records of its own offers nothing";
    EXPECT_EQ(task_detail::resultAction(*data, true), task_detail::ResultAction::handleProblem);
    EXPECT_EQ(task_detail::problemTarget(*data), task_detail::ProblemTarget::dataRecovery);
    EXPECT_TRUE(task_detail::needsPendingCheck(*data));

    auto app = ended("迁移应用", MigrationCategory::apps, "复制失败");
    EXPECT_EQ(task_detail::resultAction(*app, false), task_detail::ResultAction::handleProblem);
    EXPECT_EQ(task_detail::problemTarget(*app), task_detail::ProblemTarget::applicationRecovery);
    EXPECT_FALSE(task_detail::needsPendingCheck(*app));

    auto done = ended("迁移完成", MigrationCategory::appData);
    // Passing true shows that the outcome comes first: a job that succeeded offers no action even
    // when records are said to be pending.
    EXPECT_EQ(task_detail::resultAction(*done, true), task_detail::ResultAction::none);
    EXPECT_EQ(task_detail::layoutOf(*done), task_detail::Layout::finished);
    // The key opens with the job's id and carries its state, so two jobs, or one job in two
    // states, do not share a key.
    EXPECT_EQ(task_detail::pendingCheckKey(*done), done->id + "-completed-false");
}

TEST_F(TaskDecisionsTest, AnUnreadableJournalCountsAsPendingForAnEndedDataJob) {
    auto job = ended("迁移数据", MigrationCategory::appData, "磁盘已满");
    const auto scope = DataTaskRecoveryModel::scope(*job);
    // Not being able to read the journal is no proof that nothing is left, so the answer leans
    // towards pending. An unknown list of pairs leans the other way, as the folder tests below
    // show.
    EXPECT_TRUE(task_detail::hasPendingRecords(std::nullopt, scope));
    ContainerMountInspection unrelated;
    unrelated.transfers = {symlinkMigration("/Users/u/Library/Containers/a", "/Volumes/E/a", opA)};
    EXPECT_FALSE(task_detail::hasPendingRecords(unrelated, scope));
    ContainerMountInspection own = unrelated;
    // Only the job's id is added to the transfer that was just refused, so ownership rests on that
    // id and not on there being a transfer in the journal.
    own.transfers[0].migrationTaskID = job->id;
    EXPECT_TRUE(task_detail::hasPendingRecords(own, scope));
    own.transfers[0].retainedCopyRemovedAt = at(40);
    EXPECT_FALSE(task_detail::hasPendingRecords(own, scope)) << "its retained copy is gone";
}

// A move of a folder refused by the record of its removed folder pair has
// no record of its own, but the record that refused it is its problem: the
// job leads to it. A folder the job did not touch, or one of a saved pair,
// does not; nor does any while the saved pairs cannot be read.
TEST_F(TaskDecisionsTest, AFolderOfTheJobWhosePairWasRemovedIsItsPendingRecord) {
    // The scope is filled in by hand with an id and a path. The link record carries no job id, so
    // the path it shares with the job is all that can connect the two.
    DataTaskRecoveryScope scope;
    scope.jobID = "job";
    scope.subjectPaths = {"/Users/u/Projects"};
    ManagedDataLinkRecord folder;
    folder.operationID = opA;
    folder.originalPath = "/Users/u/Projects";
    folder.destinationPath = "/Volumes/E/Pairs/Projects";
    folder.dataDirType = "自定义";
    ContainerMountInspection links;
    links.managedLinks = {folder};
    const std::vector<CustomDirConfig> none;
    // The pair names the parent folder outside: /Volumes/E/Pairs with the folder's own name,
    // Projects, is the destination held in the record. That makes it the pair of this link, and
    // the link is no longer an open matter.
    const std::vector<CustomDirConfig> paired{
        {"1B2C3D4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E", "/Users/u/Projects", "/Volumes/E/Pairs", 0, std::nullopt}};
    EXPECT_TRUE(task_detail::hasPendingRecords(links, scope, none));
    EXPECT_FALSE(task_detail::hasPendingRecords(links, scope, paired));
    EXPECT_FALSE(task_detail::hasPendingRecords(links, scope, std::nullopt));
    auto other = scope;
    other.subjectPaths = {"/Users/u/Documents"};
    EXPECT_FALSE(task_detail::hasPendingRecords(links, other, none));

    // Its sheet lists that folder with the way back to its pair.
    const auto selected = DataTaskRecoveryModel::select(links, scope, false, journal.store, {}, {}, none);
    ASSERT_EQ(selected.items.size(), 1u);
    EXPECT_EQ(selected.items[0].location, "/Users/u/Projects");
    EXPECT_TRUE(selected.items[0].allows(PendingItem::Action::restorePair));
    EXPECT_TRUE(DataTaskRecoveryModel::select(links, other, false, journal.store, {}, {}, none).items.empty());
}

// A move of a folder refused by the record of a link the person replaced by
// a real folder leads there too, its pair saved or not: its sheet lists the
// folder as what it now is, with the way to end the record. Once a link
// stands there again, nothing is pending.
TEST_F(TaskDecisionsTest, AFolderOfTheJobWhoseLinkWasReplacedIsItsPendingRecord) {
    namespace fs = std::filesystem;
    // These are real folders in the test's directory, because the outcome depends on what stands
    // at the original path: a real folder here, a link at the end.
    const std::string local = dir / "Projects";
    const std::string external = dir / "Pairs/Projects";
    fs::create_directories(local);
    fs::create_directories(external);
    DataTaskRecoveryScope scope;
    scope.jobID = "job";
    scope.subjectPaths = {local};
    ManagedDataLinkRecord folder;
    folder.operationID = opA;
    folder.originalPath = local;
    folder.destinationPath = external;
    // The identity is read from the disk, so the outer folder has to be created before this line.
    folder.destinationIdentity = DataPathIdentity::capture(external);
    folder.dataDirType = "自定义";
    ContainerMountInspection links;
    links.managedLinks = {folder};
    const std::vector<CustomDirConfig> none;
    const std::vector<CustomDirConfig> paired{{"1B2C3D4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E", local, dir / "Pairs", 0, std::nullopt}};
    // Both lists must give the same single item. Without its pair the link of the test before
    // offered restorePair; here closing the record is the only action in either round, since the
    // path no longer holds a link.
    for (const auto& pairs : {none, paired}) {
        SCOPED_TRACE(pairs.empty() ? "without its pair" : "with its pair");
        EXPECT_TRUE(task_detail::hasPendingRecords(links, scope, pairs));
        const auto selected = DataTaskRecoveryModel::select(links, scope, false, journal.store, {}, {}, pairs);
        ASSERT_EQ(selected.items.size(), 1u);
        EXPECT_EQ(selected.items[0].source, PendingItem::Source::replacedLink);
        EXPECT_EQ(selected.items[0].actions, std::vector<PendingItem::Action>{PendingItem::Action::closeLink});
    }
    // The order matters: the link cannot be created while the folder occupies the path. fs::remove
    // deletes a directory only when it is empty, which this one is.
    fs::remove(local);
    fs::create_directory_symlink(external, local);
    // Asked with the pair saved on purpose: without it the restored link would be pending for the
    // other reason, its removed pair, and the check would say nothing about the replaced folder.
    EXPECT_FALSE(task_detail::hasPendingRecords(links, scope, paired));
    EXPECT_TRUE(DataTaskRecoveryModel::select(links, scope, false, journal.store, {}, {}, paired).items.empty());
}

TEST_F(TaskDecisionsTest, TheRunControlsOfALiveJob) {
    auto job = running("迁移数据");
    // A default RunControls is what a job that simply runs must give, so the later checks read as
    // departures from it.
    EXPECT_EQ(task_detail::runControls(*job), task_detail::RunControls{});
    job->control->setCriticalSection(true);
    auto critical = task_detail::runControls(*job);
    EXPECT_FALSE(critical.pauseEnabled);
    EXPECT_TRUE(critical.cancelEnabled);
    EXPECT_FALSE(critical.pauseHelp.empty());
    ASSERT_TRUE(critical.note);
    // The critical section is left before the pause is asked for, so that the next controls
    // reflect the request alone.
    job->control->setCriticalSection(false);
    center->pause({job->id});
    auto requested = task_detail::runControls(*job);
    EXPECT_TRUE(requested.pauseResumes) << "the middle control reads 继续 as soon as a pause is asked";
    EXPECT_EQ(requested.note, job->stateTitle());
    // The cancel comes on top of the pause request. Once it is asked for, its own control is
    // switched off, so it cannot be asked for a second time.
    center->cancel({job->id});
    EXPECT_FALSE(task_detail::runControls(*job).cancelEnabled);
}

TEST_F(TaskDecisionsTest, EveryServiceAViewMayCallIsFilledIn) {
    // A view given only its center, busy state and journal reaches the
    // program for the rest: no call it makes may find an empty function.
    TaskViewServices own;
    own.center = center.get();
    own.operationState = &state;
    own.store = &journal.store;
    const TaskViewServices s = own.completed();
    EXPECT_EQ(s.center, center.get()) << "what was given stays";
    // Each entry is only tested for being set and none is called, so no settings open and nothing
    // quits during the test. The list is kept by hand: a function added to the services is covered
    // only once it has a row here.
    const std::pair<const char*, bool> filled[] = {
        {"runDataMaintenance", bool(s.runDataMaintenance)},
        {"pendingTransfers", bool(s.pendingTransfers)},
        {"retryTransfer", bool(s.retryTransfer)},
        {"recoverTransfer", bool(s.recoverTransfer)},
        {"decideCleanup", bool(s.decideCleanup)},
        {"appManagementState", bool(s.appManagementState)},
        {"openPermissionSettings", bool(s.openPermissionSettings)},
        {"revealInFileViewer", bool(s.revealInFileViewer)},
        {"blockIsRunning", bool(s.blockIsRunning)},
        {"quitAndWait", bool(s.quitAndWait)},
        {"run", bool(s.run)},
    };
    for (const auto& [name, present] : filled) EXPECT_TRUE(present) << name;
}

}  // namespace
