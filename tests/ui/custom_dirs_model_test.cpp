// The custom folder screen's rules without widgets: which sides each pane
// lists, what each bulk button would act on and its title, the stale-safe
// refresh, the migration road's refusals and advisory, the writer check
// before a job, the link removal's wait for the lock, and the unlock.
#include "tests/ui/UiTest.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/custom-dirs/CustomDirsModel.hpp"

#include <atomic>
#include <deque>
#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;
using Carrier = CustomDirConfig::Carrier;

// Pads the number to twelve digits, so uuid(3) ends in 000000000003. The result is 36 characters
// long, and the 37th byte of the buffer holds the terminator.
std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The model runs against lambdas that read the fields below at the moment they are called. A test
// therefore sets statuses, writers or failures first and then drains the queues. Changing a field
// has no effect on the panes until another refresh has run.
class CustomDirsModelTest : public UiTest {
protected:
    // The base class goes first, because the paths and the stores below are built from its dir and
    // defaults.
    void SetUp() override {
        UiTest::SetUp();
        home = dir / "Home";
        external = dir / "Ext";
        for (const char* name : {"docs", "songs", "pics", "Documents", "code"}) fs::create_directories(home + "/" + name);
        fs::create_directories(external);
        store = std::make_unique<CustomDirConfigStore>(*defaults);
        journal = std::make_unique<ContainerMountStore>(dir / "Moorwick/container-mounts.plist");
        // The lock factory copies the path instead of capturing the fixture. It names the same
        // file as makeOperationLock in services(), so jobs and link removals compete for one lock.
        center = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(dir / "history.json"), &operations,
            [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
    }
    // The order matters: the gate opens first so that held jobs can end, and the model goes before
    // the wait because it keeps raw pointers to the task center and the stores. With the gate
    // still shut, waitForWorkers would sit behind a held job.
    void TearDown() override {
        *jobsMayEnd = true;
        model.reset();
        center->waitForWorkers();
        UiTest::TearDown();
    }

    // Passes raw pointers to objects the fixture owns, so a model must not outlive the store,
    // journal or center it was opened with.
    CustomDirsModel::Services services() {
        CustomDirsModel::Services s;
        s.taskCenter = center.get();
        s.operationState = &operations;
        s.configStore = store.get();
        s.mountStore = journal.get();
        s.defaults = defaults.get();
        s.homeDirectory = home;
        s.jobs.store = journal.get();
        s.jobs.selectedExternalFolder = [this] { return storageTarget; };
        // Work is held until the test lets it finish; posted steps run when the queue is drained.
        s.run = [this](std::function<void()> work, std::function<void()> then) {
            pending.push_back({std::move(work), std::move(then)});
        };
        // Steps may be posted from another thread while the test drains the queue, hence the
        // mutex. The pending queue has none, so run must be called on the test's own thread.
        s.post = [this](std::function<void()> step) {
            std::lock_guard lock(postedMutex);
            posted.push_back(std::move(step));
        };
        // Each pair starts as pendingMigration makes it, and only a pair with an entry in statuses
        // gets its two sides overwritten. The counter and the last force flag let tests tell
        // whether and how a scan ran.
        s.scan = [this](const std::vector<CustomDirConfig>& configs, bool force) {
            ++scans;
            lastForce = force;
            std::vector<CustomDirPair> out;
            for (const auto& c : configs) {
                auto p = CustomDirPair::pendingMigration(c);
                if (auto s = statuses.find(c.id); s != statuses.end()) {
                    p.local.status = s->second.first;
                    p.external.status = s->second.second;
                }
                out.push_back(p);
            }
            return out;
        };
        // The counter rises before the throw, so a failing read is counted too.
        s.inspectJournal = [this] {
            ++journalReads;
            if (journalFailure) throw Error("Test", 1, *journalFailure);
            return inspection;
        };
        // The folder is noted before the failure is thrown, so checkedFolders also holds a folder
        // whose check failed. A folder without an entry in writers counts as free.
        s.detectWriters = [this](const std::string& folder) {
            checkedFolders.push_back(folder);
            if (failingFolder == folder) throw Error("Test", 2, "lsof failed");
            return writers.count(folder) ? writers[folder] : std::vector<WriterProcess>{};
        };
        // Stands in for the panel and answers at once, inside the call, with whatever
        // proceedWithWriters says.
        s.resolveWriters = [this](const std::string& folder, std::vector<WriterProcess>, std::function<void(bool)> done) {
            resolvedFolders.push_back(folder);
            done(proceedWithWriters);
        };
        s.listVolumes = [this] { return candidates; };
        // Only destinations that begin with /Volumes/Photos are reported as a disk without file
        // owners; the others bring no advisory.
        s.ownership = [this](const std::string& destination) -> std::optional<OwnershipStorageAdvisory::Limitation> {
            if (destination.rfind("/Volumes/Photos", 0) == 0)
                return OwnershipStorageAdvisory::Limitation{OwnershipStorageAdvisory::Limitation::Kind::noFileOwners, "exfat"};
            return std::nullopt;
        };
        s.makeOperationLock = [this] { return std::make_unique<OperationLock>(dir / "operation.lock", [] {}); };
        // Long enough that the removal surely still waits when the test looks at it.
        s.lockWaitSeconds = 2;
        return s;
    }

    // A job that runs until the test lets it end (at the latest when the test ends).
    MigrationJob::Operation heldJob() {
        // The job keeps its own share of the flag, so reading it does not depend on the fixture
        // still being there.
        return [gate = jobsMayEnd](DataTransferProgress&) {
            EXPECT_TRUE(eventually([&] { return gate->load(); })) << "the test never let the job end";
            return std::optional<std::string>();
        };
    }
    // One flag serves all held jobs of a test. Once it is true it stays so, and a job submitted
    // afterwards ends without being held.
    std::shared_ptr<std::atomic<bool>> jobsMayEnd = std::make_shared<std::atomic<bool>>(false);

    // Runs the held work and the posted steps until nothing is left.
    void settle() {
        // The outer loop is needed because work can post steps and a step can queue new work. It
        // stops only when both queues are empty at the same time.
        while (!pending.empty() || hasPosted()) {
            while (!pending.empty()) {
                // The entry is taken out before it runs, since running it may push onto the same
                // queue. The follow-up comes directly after its work, so nothing can slip between
                // the two here; tests that need a gap take the queue away instead.
                auto job = std::move(pending.front());
                pending.pop_front();
                if (job.first) job.first();
                if (job.second) job.second();
            }
            while (auto step = nextPosted()) (*step)();
        }
    }
    // Hands the step out so that it runs with the mutex released. A step that posts another one
    // would otherwise lock a mutex its own thread already holds.
    std::optional<std::function<void()>> nextPosted() {
        std::lock_guard lock(postedMutex);
        if (posted.empty()) return std::nullopt;
        auto step = std::move(posted.front());
        posted.pop_front();
        return step;
    }
    bool hasPosted() {
        std::lock_guard lock(postedMutex);
        return !posted.empty();
    }
    // A pair saved as an earlier version could have saved it, past the checks of today's store.
    void saveRaw(const std::vector<CustomDirConfig>& configs) {
        // Writes straight to the defaults and then builds a new store over them. An open model
        // still points to the old store, so call this before open() or reset the model first.
        CustomDirConfig::saveConfigs(*defaults, configs);
        store = std::make_unique<CustomDirConfigStore>(*defaults);
    }

    // Goes through the store's insert with the test's home folder, so the folder has to pass the
    // store's checks. Without a base the pair points to the fixture's external folder, and without
    // a carrier it counts as never moved.
    CustomDirConfig add(int n, const std::string& folder, std::optional<Carrier> carrier = std::nullopt,
                        const std::string& base = {}) {
        CustomDirConfig c{uuid(n), home + "/" + folder, base.empty() ? external : base, 0, carrier};
        store->insert(c, home);
        return c;
    }
    // Drains the queues after the first appearance, so statuses and journal records set before
    // this call are already in the panes when it returns.
    void open() {
        model = std::make_unique<CustomDirsModel>(services());
        model->appear(true);
        settle();
    }

    std::string home, external;
    std::unique_ptr<CustomDirConfigStore> store;
    std::unique_ptr<ContainerMountStore> journal;
    AppOperationState operations;
    std::unique_ptr<MigrationTaskCenter> center;
    std::unique_ptr<CustomDirsModel> model;
    // Each entry is the held work and the follow-up that takes its result to the model.
    std::deque<std::pair<std::function<void()>, std::function<void()>>> pending;
    std::deque<std::function<void()>> posted;
    std::mutex postedMutex;
    std::map<std::string, std::pair<std::string, std::string>> statuses;  // config id -> local, external status
    ContainerMountInspection inspection;
    std::optional<std::string> journalFailure;
    std::vector<external_volume_catalog::Candidate> candidates;
    std::optional<std::string> storageTarget;
    std::map<std::string, std::vector<WriterProcess>> writers;
    std::optional<std::string> failingFolder;
    bool proceedWithWriters = true;
    std::vector<std::string> checkedFolders, resolvedFolders;
    int scans = 0, journalReads = 0;
    bool lastForce = false;
};

// Cuts the 24 characters that all test ids share and keeps the last twelve digits with the side,
// for example 000000000001-local.
std::vector<std::string> ids(const std::vector<CustomDirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id().substr(24));
    return out;
}

TEST_F(CustomDirsModelTest, PanesListEachSideWhereItLivesAndButtonsCountWhatTheyWouldDo) {
    const auto docs = add(1, "docs");
    const auto music = add(2, "songs", Carrier::volume);
    const auto photos = add(3, "pics", Carrier::volume);
    const auto code = add(4, "code");
    // The four pairs cover different states, local side first: docs is local with an external
    // folder waiting to be relinked, songs is mounted, pics is local with nothing outside, and
    // code is linked on both sides.
    statuses[docs.id] = {"本地", "待接回"};
    statuses[music.id] = {"已挂载", "未找到"};
    statuses[photos.id] = {"本地", "未找到"};
    statuses[code.id] = {"已链接", "已链接"};
    // The journal shows docs came back and kept its external copy.
    DataTransferRecord restore;
    restore.operationID = "R";
    restore.mode = DataTransferRecord::Mode::symlink;
    restore.direction = DataTransferRecord::Direction::restore;
    restore.phase = DataTransferRecord::Phase::awaitingUserVerification;
    restore.originalPath = docs.localPath;
    // The backup path equals docs's external folder. That match is what turns its external row
    // from waiting to be relinked into a retained copy, while the pair from the scan is left
    // alone.
    restore.backupPath = docs.externalDestinationPath();
    inspection.transfers = {restore};
    open();

    EXPECT_EQ(ids(model->localEntries()), (std::vector<std::string>{"000000000001-local", "000000000003-local",
                                                                    "000000000004-local"}))
        << "a mounted volume pair lives in the external pane";
    const auto externals = model->externalEntries();
    // The mounted songs pair keeps the id of its local side even in this pane, so it ends in
    // -local. The pics pair has no row here, being a volume pair that is not mounted.
    EXPECT_EQ(ids(externals), (std::vector<std::string>{"000000000001-external", "000000000002-local",
                                                        "000000000004-external"}));
    EXPECT_EQ(externals[0].status, "保留副本");
    EXPECT_EQ(model->pairs()[0].external.status, "待接回") << "the pair itself keeps its own status";

    model->setSelectedLocalIDs({docs.id + "-local", photos.id + "-local", code.id + "-local"});
    // Of the three selected, docs and pics are local and can move; code is already linked and is
    // not counted.
    EXPECT_EQ(model->migratablePairs().size(), 2u);
    EXPECT_EQ(model->migrateButtonTitle(), "迁移 2 个文件夹");
    model->setSelectedExternalIDs({docs.id + "-external", music.id + "-local", code.id + "-external"});
    EXPECT_TRUE(model->relinkablePairs().empty()) << "a retained copy is not relinked";
    // With nothing to act on, the title carries no number.
    EXPECT_EQ(model->relinkButtonTitle(), "接回文件夹");
    EXPECT_EQ(model->volumeRestorablePairs().size(), 1u);
    EXPECT_EQ(model->restorablePairs().size(), 1u);
    // The title adds both kinds: the mounted songs volume and the linked code folder make two. The
    // retained copy of docs belongs to neither.
    EXPECT_EQ(model->restoreButtonTitle(), "还原 2 个文件夹");
    EXPECT_EQ(model->pairCountSubtitle(), "4 个目录");

    // The search: trimmed, any letter case, by name or either path; the selection still counts.
    model->setSearchText("  DOCS \n");
    EXPECT_EQ(ids(model->localEntries()), std::vector<std::string>{"000000000001-local"});
    EXPECT_EQ(model->migrateButtonTitle(), "迁移 2 个文件夹");
    model->setSearchText("   ");
    // A search of blanks alone is no filter, so all three local rows are back.
    EXPECT_EQ(model->localEntries().size(), 3u);

    // A job on a pair leaves it out of every list.
    center->submit("busy", MigrationCategory::directories, MigrationResources({photos.localPath}), false, std::nullopt, {},
                   heldJob());
    // The selection is unchanged. The held job on pics takes it out of the earlier two, and docs
    // remains.
    EXPECT_EQ(model->migratablePairs().size(), 1u);
    EXPECT_TRUE(model->busyJob(photos));
}

TEST_F(CustomDirsModelTest, RefreshAppliesOnlyTheLatestResultOfTheSavedPairs) {
    const auto docs = add(1, "docs");
    open();
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(journalReads, 1);
    ASSERT_EQ(model->pairs().size(), 1u);
    // No saved pair has the id uuid(9); it is planted here to see the next applied scan remove it
    // from the selection.
    model->setSelectedLocalIDs({docs.id + "-local", uuid(9) + "-local"});

    // Two refreshes in quick succession: only the second one's scan is applied.
    statuses[docs.id] = {"已链接", "已链接"};
    model->refresh(false);
    // Takes the first refresh's work out of the queue unrun, so that it can finish after the
    // second one. Clearing afterwards makes sure the moved-from queue is empty.
    auto first = std::move(pending);
    pending.clear();
    statuses[docs.id] = {"本地", "未找到"};
    model->refresh(true);
    settle();
    // Has to be checked before the held first refresh runs, because a scan without force would set
    // the flag back to false.
    EXPECT_TRUE(lastForce);
    for (auto& job : first) {
        job.first();
        job.second();
    }
    EXPECT_EQ(model->pairs()[0].local.status, "本地") << "the earlier scan, finishing later, is dropped";
    EXPECT_EQ(model->selectedLocalIDs(), std::set<std::string>{docs.id + "-local"}) << "a removed pair's id is dropped";

    // A change of the saved pairs during a scan drops that scan; the change's own refresh shows the new pair.
    model->refresh(false);
    auto stale = std::move(pending);
    pending.clear();
    // Saving a pair starts a refresh of its own, which settle() runs. The held scan knows only one
    // pair, and applying it afterwards would take songs out of the panes again.
    add(2, "songs");
    settle();
    for (auto& job : stale) {
        job.first();
        job.second();
    }
    EXPECT_EQ(model->pairs().size(), 2u);

    // Hidden behind another page: nothing runs; active again: a refresh.
    model->setActive(false);
    const int before = scans;
    model->refresh(false);
    settle();
    EXPECT_EQ(scans, before);
    EXPECT_FALSE(model->isScanning());
    model->setActive(true);
    settle();
    // Becoming active is enough to start a scan; the test does not ask for one itself.
    EXPECT_EQ(scans, before + 1);

    // The refresh trigger does nothing while a scan runs.
    model->refresh(false);
    model->refreshTriggered();
    // One refresh queues two pieces of work. A trigger that was not ignored would have added more.
    EXPECT_EQ(pending.size(), 2u);
    settle();

    // A journal that fails empties the record lists and says why, once.
    journalFailure = "日志无法读取";
    model->refresh(false);
    settle();
    EXPECT_TRUE(model->showError);
    // The text thrown by the journal read reaches the user unchanged.
    EXPECT_EQ(model->errorMessage, "日志无法读取");
    EXPECT_TRUE(model->managedLinks().empty());
}

TEST_F(CustomDirsModelTest, AVolumeGoingAwayStopsTheScanOfItsPairs) {
    // Saved past the store's checks because the pair lies on a volume path that the test does not
    // create.
    saveRaw({{uuid(1), home + "/docs", "/Volumes/Backup/Data", 0, std::nullopt}});
    open();
    // Left undrained on purpose: the scan must still be under way when the volumes go.
    model->refresh(false);
    ASSERT_TRUE(model->isScanning());
    // Shares the beginning of the pair's path but is a different volume, so a plain prefix
    // comparison would stop the scan wrongly. The call after it adds a trailing slash, which must
    // still match.
    model->volumeWillUnmount("/Volumes/BackupOld");
    EXPECT_TRUE(model->isScanning());
    model->volumeWillUnmount("/Volumes/Backup/");
    EXPECT_FALSE(model->isScanning());
    const auto shown = model->pairs();
    // The held work runs only now, after the scan was stopped, and its result must not reach the
    // panes.
    settle();
    EXPECT_EQ(model->pairs(), shown) << "the panes keep the last state";

    // With no pairs the journal is not read.
    store->remove(uuid(1));
    // Taken after the removal but before the queue is drained, so a journal read started by the
    // removal would show up in the comparison.
    const int reads = journalReads;
    settle();
    EXPECT_EQ(journalReads, reads);
    EXPECT_TRUE(model->pairs().empty());
}

TEST_F(CustomDirsModelTest, MigrationRefusesProtectedFoldersAndDisksThatCannotTakeAVolume) {
    const auto docs = add(1, "docs");
    const auto code = add(2, "code");
    open();
    model->setSelectedLocalIDs({docs.id + "-local", code.id + "-local"});
    model->migrateSelected();
    ASSERT_TRUE(model->carrierChoiceRequest);
    EXPECT_EQ(model->pendingCarrierPairs().size(), 2u);
    EXPECT_EQ(model->carrierChoiceRequest->actions.at(1).title, "卷挂载");
    // The second action is the volume and the one offered by default; the first is the link.
    EXPECT_TRUE(model->carrierChoiceRequest->actions.at(1).isDefault);
    // Cancelling leaves nothing pending; a choice after that does nothing.
    model->carrierChoiceRequest->onCancel();
    EXPECT_TRUE(model->pendingCarrierPairs().empty());
    // No disk or target is set yet, so a migration that really began would end in the alert of the
    // first case below. The absence of an error shows that it stopped for lack of pending pairs.
    model->beginMigration(Carrier::volume);
    settle();
    EXPECT_FALSE(model->showError);

    // The first alert asks the user to choose a target storage, the second says volumes cannot be
    // created on an encrypted disk. In the second case the target folder lies below the
    // candidate's mount point.
    struct Case {
        const char* what;
        std::vector<external_volume_catalog::Candidate> disks;
        std::optional<std::string> target;
        const char* alert;
    } cases[] = {
        {"no disk at all", {}, std::nullopt, "尚未选择目标存储，请先在侧栏的目标存储里选一块外置盘。"},
        {"the storage target on an encrypted disk",
         {{"disk4", "Locked", 100, 50, "/Volumes/Locked", true}},
         std::string("/Volumes/Locked/Library"),
         "加密磁盘暂不支持创建卷"},
    };
    for (const auto& c : cases) {
        candidates = c.disks;
        storageTarget = c.target;
        // Cleared for each case, or the alert of the case before would satisfy the check.
        model->showError = false;
        // The selection made at the start outlasts both the cancel and a refusal, so each round
        // gets a new carrier question.
        model->migrateSelected();
        model->carrierChoiceRequest->actions.at(1).handler();
        settle();
        EXPECT_TRUE(model->showError) << c.what;
        EXPECT_EQ(model->errorMessage, c.alert) << c.what;
        EXPECT_TRUE(center->jobs().empty()) << c.what << ": nothing submitted";
    }

    // A protected folder of the home folder, saved by hand, is a damaged
    // pair when read: named as such, never listed or acted on.
    model.reset();
    const CustomDirConfig documents{uuid(3), home + "/Documents", external, 0, std::nullopt};
    // Needs the model gone first, as the store it points to is replaced here. The healthy docs and
    // code pairs are saved along with the damaged one to show that only that one is set apart.
    saveRaw({documents, docs, code});
    open();
    const auto damaged = model->damagedPairs();
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].config, documents);
    EXPECT_EQ(damaged[0].why.failureCase(), CustomDirValidationError::Case::localProtectedBySystem);
    for (const auto& pair : model->filteredPairs()) EXPECT_NE(pair.config.id, documents.id) << "a damaged pair is listed";
    model->setSelectedLocalIDs({documents.id + "-local"});
    model->carrierChoiceRequest.reset();
    model->migrateSelected();
    settle();
    EXPECT_FALSE(model->carrierChoiceRequest) << "a damaged pair is offered for migration";
    EXPECT_TRUE(center->jobs().empty());
}

TEST_F(CustomDirsModelTest, OwnershipAdvisoryAndWriterChecksComeBeforeTheJobs) {
    const CustomDirConfig a{uuid(1), home + "/docs", "/Volumes/Photos", 0, std::nullopt};
    const CustomDirConfig b{uuid(2), home + "/code", "/Volumes/Photos", 0, std::nullopt};
    saveRaw({a, b});
    open();
    model->setSelectedLocalIDs({a.id + "-local", b.id + "-local"});
    model->migrateSelected();
    model->carrierChoiceRequest->actions.at(0).handler();  // link
    settle();
    ASSERT_TRUE(model->ownershipAdvisoryRequest);
    EXPECT_EQ(model->ownershipAdvisoryRequest->title, "这块磁盘不保存文件所有者");
    EXPECT_NE(model->ownershipAdvisoryRequest->intro->find("「Photos」"), std::string::npos);
    // Both pairs go to the same drive. Messages for several drives would be separated by a blank
    // line, so its absence proves the two were merged.
    EXPECT_EQ(model->ownershipAdvisoryRequest->intro->find("\n\n"), std::string::npos) << "one message for one drive";
    EXPECT_TRUE(center->jobs().empty());

    // Writers in the first folder: the user goes on; the second folder's check fails: nothing is submitted.
    writers[a.localPath] = {WriterProcess{42, "Editor", {a.localPath + "/x"}}};
    failingFolder = b.localPath;
    model->ownershipAdvisoryRequest->actions.at(0).handler();
    settle();
    EXPECT_EQ(resolvedFolders, std::vector<std::string>{a.localPath});
    EXPECT_TRUE(model->showError);
    // The alert names the folder that could not be checked and leaves out the text of the thrown
    // error.
    EXPECT_EQ(model->errorMessage, "无法检查目录是否被占用，已停止操作：" + b.localPath);
    EXPECT_TRUE(center->jobs().empty());
    EXPECT_FALSE(store->configs()[0].carrier) << "the carrier is recorded only when the jobs are submitted";

    // Both checks pass: the carrier is recorded and one job per pair is submitted, the first one shown.
    failingFolder.reset();
    writers.clear();
    model->setSelectedLocalIDs({a.id + "-local", b.id + "-local"});
    model->migrateSelected();
    model->carrierChoiceRequest->actions.at(0).handler();
    settle();
    model->ownershipAdvisoryRequest->actions.at(0).handler();
    settle();
    ASSERT_EQ(center->jobs().size(), 2u);
    EXPECT_EQ(center->jobs()[0]->title(), "迁移目录 · docs");
    EXPECT_EQ(center->detailID(), center->jobs()[0]->id);
    // Unset after the failed attempt above, the carrier is now saved for both pairs, together with
    // the submission.
    EXPECT_EQ(store->configs()[0].carrier, Carrier::link);
    EXPECT_EQ(store->configs()[1].carrier, Carrier::link);
}

TEST_F(CustomDirsModelTest, UserWhoDeclinesTheWriterPanelGetsNoJob) {
    const auto docs = add(1, "docs");
    open();
    statuses[docs.id] = {"已链接", "已链接"};
    // The statuses changed after open(), so without this refresh the pair would still be shown as
    // not linked and there would be nothing to restore.
    model->refresh(false);
    settle();
    writers[docs.localPath] = {WriterProcess{7, "Player", {}}};
    proceedWithWriters = false;
    model->setSelectedExternalIDs({docs.id + "-external"});
    model->restoreSelected();
    ASSERT_TRUE(model->restoreConfirmRequest);
    model->restoreConfirmRequest->actions.at(0).handler();
    settle();
    EXPECT_EQ(resolvedFolders.size(), 1u);
    EXPECT_TRUE(center->jobs().empty());
    // Declining is the user's decision, not a failure, so no alert appears.
    EXPECT_FALSE(model->showError);
}

// A restore asks first, as a data folder's restore does, naming each folder
// where it comes back to; nothing is checked or started before the answer.
TEST_F(CustomDirsModelTest, ARestoreAsksFirstAndStartsOnlyWhatIsStillRestorable) {
    const auto docs = add(1, "docs", Carrier::link);
    const auto code = add(2, "code", Carrier::link);
    const auto songs = add(3, "songs", Carrier::volume);
    statuses[docs.id] = {"已链接", "已链接"};
    statuses[code.id] = {"已链接", "已链接"};
    statuses[songs.id] = {"已挂载", "未找到"};
    open();
    model->setSelectedExternalIDs({docs.id + "-external", code.id + "-external"});
    model->restoreSelected();
    ASSERT_TRUE(model->restoreConfirmRequest);
    std::vector<std::string> folders;
    for (const auto& bullet : model->restoreConfirmRequest->bullets) folders.push_back(bullet.text);
    // The folders come in the order of the pairs, with the home folder shortened to a tilde.
    EXPECT_EQ(folders, (std::vector<std::string>{"~/docs", "~/code"}));
    EXPECT_TRUE(checkedFolders.empty()) << "no writer check before the answer";
    EXPECT_TRUE(center->jobs().empty());

    model->restoreConfirmRequest->onCancel();
    settle();
    EXPECT_FALSE(model->restoreConfirmRequest);
    EXPECT_TRUE(checkedFolders.empty()) << "declined, nothing is looked at";
    EXPECT_TRUE(center->jobs().empty());

    // Asked again and confirmed after one of the two got busy: only the other goes.
    model->restoreSelected();
    ASSERT_TRUE(model->restoreConfirmRequest);
    // The job starts between the question and the answer. What can be restored is worked out again
    // when the user confirms, so code drops out although the question had named it.
    center->submit("busy", MigrationCategory::directories, MigrationResources({code.localPath}), false, std::nullopt, {},
                   heldJob());
    model->restoreConfirmRequest->actions.at(0).handler();
    settle();
    EXPECT_FALSE(model->restoreConfirmRequest);
    EXPECT_EQ(checkedFolders, std::vector<std::string>{docs.localPath});

    // The row's restore of a mounted volume pair asks the same way.
    model->askRestoreVolumeEntry(model->pairs()[2].local);
    ASSERT_TRUE(model->restoreConfirmRequest);
    ASSERT_EQ(model->restoreConfirmRequest->bullets.size(), 1u);
    EXPECT_EQ(model->restoreConfirmRequest->bullets[0].text, "~/songs");
    model->restoreConfirmRequest->onCancel();
    settle();
    // The one folder is still docs from the confirmed restore; asking about songs and cancelling
    // added none.
    EXPECT_EQ(checkedFolders.size(), 1u);
}

// A folder moved once and restored has nothing outside any more: the external
// pane says it is back on this Mac, not that it went missing. A pair never
// moved still has no external folder to show.
TEST_F(CustomDirsModelTest, ARestoredPairReadsAsBackOnThisMacNotAsMissing) {
    const auto restored = add(1, "docs", Carrier::link);
    const auto added = add(2, "code");
    // Both pairs get the same statuses from the scan, so the recorded carrier is all that tells
    // them apart: the first was moved once as a link, the second has none.
    statuses[restored.id] = {"本地", "未找到"};
    statuses[added.id] = {"本地", "未找到"};
    open();
    const auto externals = model->externalEntries();
    ASSERT_EQ(externals.size(), 2u);
    EXPECT_EQ(externals[0].status, "已还原到本地");
    // The status made up for the pane must also be known to the status translation, not only to
    // the list.
    EXPECT_EQ(CustomDirStatus::localized(externals[0].status), localized("已还原到本地"));
    EXPECT_EQ(externals[1].status, "未找到");
    EXPECT_EQ(model->pairs()[0].external.status, "未找到") << "the pair itself keeps its own status";
}

TEST_F(CustomDirsModelTest, LinkRemovalWaitsForTheOperationLockAndSaysAnotherOperationRuns) {
    const auto docs = add(1, "docs");
    open();
    statuses[docs.id] = {"已链接", "已链接"};
    model->refresh(false);
    settle();
    // Holds the lock file that makeOperationLock uses, so the removal has to wait until its two
    // seconds are over.
    OperationLock other(dir / "operation.lock", [] {});
    ASSERT_TRUE(other.tryAcquire());
    model->deleteLocalLink(model->pairs()[0].local);
    // The operation is marked active at once, before the lock is obtained; that is what turns away
    // the second request below.
    EXPECT_TRUE(operations.isBusy()) << "the removal is the program's active operation";
    // A second request while busy does nothing.
    model->deleteLocalLink(model->pairs()[0].local);
    // The failure arrives only after the lock wait, so the queues are drained again on each
    // attempt. A single settle() could find nothing yet.
    ASSERT_TRUE(eventually([&] {
        settle();
        return model->showError;
    }));
    EXPECT_NE(model->errorMessage.find("磁盘操作锁正被占用"), std::string::npos) << model->errorMessage;
    EXPECT_EQ(model->errorMessage.find("仍在使用数据"), std::string::npos) << "not that processes use the data";
    // The busy mark has to go after a failure too, or later operations would stay blocked.
    EXPECT_FALSE(operations.isBusy());
    other.release();
}

TEST_F(CustomDirsModelTest, UnlockChecksTheJournalAndDropsARetryThatCannotRun) {
    add(1, "docs");
    open();
    model->unlockRequest = CustomDirsModel::UnlockRequest{"u1", home + "/docs", "VOLUME-1", std::nullopt, {}};
    std::optional<std::string> failure = std::string("unset");
    // The journal has no record of a mounted volume yet, so the unlock is refused with a message
    // that names the volume.
    model->unlock({"secret", false}, [&](std::optional<std::string> f) { failure = f; });
    settle();
    EXPECT_TRUE(failure);
    EXPECT_NE(failure->find("VOLUME-1"), std::string::npos) << "a volume the journal does not know: " << *failure;
    EXPECT_TRUE(model->unlockRequest) << "the sheet stays";

    // A request for a job that can no longer be retried closes without unlocking or retrying.
    bool retried = false;
    model->unlockRequest = CustomDirsModel::UnlockRequest{"u2", home + "/docs", "VOLUME-1",
                                                          MigrationJob::RetryToken{"gone", "gone"},
                                                          [&] { retried = true; }};
    model->unlock({"secret", false}, [&](std::optional<std::string> f) { failure = f; });
    settle();
    // The variable still held the text of the refusal, so finding it empty proves that the
    // callback was called again, this time without a failure.
    EXPECT_FALSE(failure);
    EXPECT_FALSE(model->unlockRequest);
    EXPECT_FALSE(retried);

    // A known volume: unlocked, the credentials kept, the request closed and its retry run afterwards.
    ContainerMountRecord record;
    // Written in lower case while the request uses capitals: volume ids have to match whatever
    // their case.
    record.volumeUUID = "volume-1";
    record.mountPointPath = home + "/docs";
    inspection.mounts = {record};
    std::vector<std::string> calls;
    // A copy, so the replaced unlock functions serve only the direct call below and the model
    // keeps its own.
    auto s = model->services();
    CustomDirsModel::UnlockRequest request{"u3", home + "/docs", "VOLUME-1", std::nullopt, [&] { retried = true; }};
    s.volumeIsLocked = [&](const std::string&) { return true; };
    s.unlockVolume = [&](const std::string& v, const std::string&) { calls.push_back("unlock " + v); };
    s.saveCredentials = [&](const APFSVolumeEncryption::Credentials& c, const std::string& v) {
        calls.push_back("save " + v + (c.saveToKeychain ? " keychain" : ""));
    };
    const auto outcome = CustomDirsModel::performUnlock(s, request, {"secret", true});
    EXPECT_FALSE(outcome.failure);
    // The order is part of the check: the volume is unlocked first and the credentials are saved
    // afterwards.
    EXPECT_EQ(calls, (std::vector<std::string>{"unlock VOLUME-1", "save VOLUME-1 keychain"}));
    model->unlockRequest = request;
    model->unlockFinished(request, outcome);
    EXPECT_FALSE(model->unlockRequest);
    // The retry is queued rather than called from unlockFinished, so the request is already closed
    // when it runs.
    EXPECT_FALSE(retried) << "after the sheet has gone";
    settle();
    EXPECT_TRUE(retried);
}

TEST_F(CustomDirsModelTest, RemovingARecordThatAJobTouchesShowsTheJob) {
    const auto docs = add(1, "docs");
    open();
    center->submit("busy", MigrationCategory::directories, MigrationResources({docs.localPath}), false, std::nullopt, {},
                   heldJob());
    model->removeConfig(docs);
    EXPECT_EQ(store->configs().size(), 1u);
    EXPECT_TRUE(center->detailID());
    *jobsMayEnd = true;
    // Waits until the job has really ended; until then the pair may still count as busy and the
    // second removal would be turned away as well.
    center->waitForWorkers();
    model->removeConfig(docs);
    EXPECT_TRUE(store->configs().empty());
    // No queue has been drained since the removal, so the pair must leave the panes at once and
    // not only with the next scan.
    EXPECT_TRUE(model->pairs().empty());
}

}  // namespace
