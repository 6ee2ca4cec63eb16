// The custom folder page as a person uses it, through the real services of
// the world: a pair added for a folder of the user's choice moves by link
// onto an external drive and back, then onto a volume of its own and back;
// and saved pairs that cannot be read stay as they are.
#include "tests/ui/ListButtonPixels.hpp"
#include "tests/ui/SheetLook.hpp"
#include "core/jobs/TransferOutcome.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppListPrimaryButton.hpp"
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/running/AppRunningState.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/WorldDisks.hpp"
#include "ui/custom-dirs/AddCustomDirSheet.hpp"
#include "ui/custom-dirs/CustomDirsView.hpp"
#include "ui/data-browser/CustomDirRowView.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/MainSidebar.hpp"
#include "ui/tasks/DataTaskRecoveryModel.hpp"
#include "tests/data/links/FailureText.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;

class CustomDirsFlow : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
        static int disks = 0;
        diskName = "Pairs Disk " + std::to_string(++disks);
        drive = attachPhysicalWorldDisk(diskName, "512M");
        home = dir / "Home";
        local = home + "/Projects";
        fs::create_directories(local + "/notes");
        writeFile(local + "/notes/todo.txt", "water the plants");
        writeFile(local + "/big.bin", std::string(64 * 1024, 'x'));
        base = drive + "/Pairs";
        fs::create_directories(base);
        fs::create_directories(dir / "Moorwick");
        fs::create_directories(dir / "mounts");
        store = std::make_unique<CustomDirConfigStore>(*defaults);
        journal = std::make_unique<ContainerMountStore>(dir / "Moorwick/container-mounts.plist");
        center = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(dir / "history.json"), &operations,
            [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);

        view = std::make_unique<CustomDirsView>(pageServices());
        view->resize(1100, 640);
        view->show();
        ASSERT_TRUE(waitUntil([&] { return !view->model().isScanning(); }));
    }
    // The page's services over this test's world, with the movers the program uses.
    CustomDirsModel::Services pageServices() {
        CustomDirsModel::Services s;
        s.taskCenter = center.get();
        s.operationState = &operations;
        s.configStore = store.get();
        s.mountStore = journal.get();
        s.defaults = defaults.get();
        s.homeDirectory = home;
        ContainerMountStore* journalStore = journal.get();
        const std::string homeFolder = home;
        const std::string staging = dir / "mounts";
        s.jobs.makeMover = [journalStore, homeFolder] {
            DataDirMover::Configuration c;
            c.homeDir = homeFolder;
            c.store = journalStore;
            return std::make_unique<DataDirMover>(std::move(c));
        };
        s.jobs.makeMigrator = [journalStore, homeFolder, staging] {
            ContainerVolumeMigrator::Configuration c;
            c.store = journalStore;
            c.stagingMountRootPath = staging;
            c.homeDirectory = homeFolder;
            return std::make_unique<ContainerVolumeMigrator>(std::move(c));
        };
        s.jobs.selectedExternalFolder = [this]() -> std::optional<std::string> { return drive; };
        s.resolveWriters = [](const std::string&, std::vector<WriterProcess>, std::function<void(bool)> done) { done(true); };
        s.makeOperationLock = [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); };
        // The page's reads away from the interface thread, counted until their answers are in.
        s.run = [this](std::function<void()> work, std::function<void()> then) {
            ++backgroundWork;
            runInBackground(std::move(work), [this, then = std::move(then)] {
                if (then) then();
                --backgroundWork;
            });
        };
        return CustomDirsModel::Services::live(s);
    }
    void TearDown() override {
        // Their answers name this fixture: none may come after it.
        EXPECT_TRUE(waitUntil([&] { return backgroundWork == 0; }));
        view.reset();
        if (center) center->waitForWorkers();
        if (!diskName.empty()) detachWorldDisk(diskName);
        UiTest::TearDown();
    }

    CustomDirRowView* row(bool localPane) {
        auto rows = localPane ? view->localRows() : view->externalRows();
        return rows.empty() ? nullptr : rows.front();
    }
    std::string localStatus() { return view->model().pairs().empty() ? "" : view->model().pairs()[0].local.status; }
    // Every job ended and the screen's refresh after it has landed.
    bool settled(const std::string& status) {
        return waitUntil([&] {
            for (const auto& job : center->jobs())
                if (!MigrationJob::isFinished(job->status())) return false;
            return !view->model().isScanning() && localStatus() == status;
        });
    }
    // What the done card of the job that ended last says.
    std::string lastDoneCard() {
        MigrationTaskCenter::JobPointer last;
        for (const auto& job : center->jobs())
            if (job->state().finishedAt && (!last || *job->state().finishedAt > *last->state().finishedAt)) last = job;
        return last ? last->message() : std::string();
    }
    // "已移到「…」，本机释放了 …。" or "已移回「…」，在本机占用 …。" for the place.
    void expectDoneCard(const std::string& template_, const std::string& place) {
        const std::string card = lastDoneCard();
        const std::string opening = template_.substr(0, template_.find("%@")) + transfer_outcome::shown(place) + "」，";
        EXPECT_EQ(card.rfind(opening, 0), 0u) << card << " (expected to open with " << opening << ")";
        EXPECT_NE(card.find_first_of("0123456789"), std::string::npos) << card << ": the space is told";
    }
    // The services of the list of all pending items after a restart: the
    // saved pairs and the journal as read from disk (`journalAfterRestart`),
    // its background work counted in `work`.
    TaskViewServices pendingItemsServices(ContainerMountStore& journalAfterRestart, std::atomic<int>& work) {
        TaskViewServices services;
        services.center = center.get();
        services.operationState = &operations;
        services.store = &journalAfterRestart;
        services.pendingTransfers = [] { return AppTransferStore::Inventory{}; };
        services.savedPairs = [defaults = defaults.get()]() -> std::optional<std::vector<CustomDirConfig>> {
            return CustomDirConfig::loadSavedConfigs(*defaults);
        };
        services.readoptPair = [this](const CustomDirConfig& pair) { store->readopt(pair, home); };
        services.homeDirectory = home;
        services.run = [&work](std::function<void()> body, std::function<void()> then) {
            ++work;
            runInBackground(std::move(body), [&work, then = std::move(then)] {
                if (then) then();
                --work;
            });
        };
        return services;
    }
    static std::optional<PendingItem> listedPair(const DataTaskRecoveryModel& sheet) {
        for (const auto& item : sheet.selection().items)
            if (item.source == PendingItem::Source::folderPair) return item;
        return std::nullopt;
    }
    std::string jobMessages() {
        std::string out;
        for (const auto& job : center->jobs()) out += job->title() + ": " + job->message() + "\n";
        return out;
    }

    std::string diskName, drive, home, local, base;
    std::unique_ptr<CustomDirConfigStore> store;
    std::unique_ptr<ContainerMountStore> journal;
    AppOperationState operations;
    std::unique_ptr<MigrationTaskCenter> center;
    std::unique_ptr<CustomDirsView> view;
    std::atomic<int> backgroundWork{0};
};

TEST_F(CustomDirsFlow, APairMovesByLinkAndOntoAVolumeAndBack) {
    EXPECT_TRUE(view->localEmptyState());
    // With nothing listed the footers cannot act, and do not look as if they
    // could: secondary text on the control background, in either form.
    for (QPushButton* footer : {view->migrateButton(), view->restoreButton(), view->relinkButton()}) {
        auto* button = dynamic_cast<AppListPrimaryButton*>(footer);
        ASSERT_TRUE(button) << footer->text().toStdString();
        EXPECT_FALSE(button->isEnabled());
        EXPECT_EQ(button->isSecondary(), button == view->restoreButton()) << "restoring is the quieter action";
        EXPECT_EQ(test::listButtonPixels(button).face, SystemColors::controlBackground().resolve(button))
            << button->text().toStdString();
    }
    // The user adds a pair for a folder of their choice, by link.
    std::vector<std::optional<std::string>> answers{local, base};
    view->chooseDirectory = [&](const std::string&, const std::optional<std::string>&,
                                const std::optional<CustomDirLocalOpenPanelGuard>&) {
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    };
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->addSheet() != nullptr; }));
    AddCustomDirSheet* sheet = view->addSheet();
    {
        // Framed as every other sheet of the program is.
        WarningSheetRequest sample;
        sample.title = "Sample";
        std::unique_ptr<QWidget> panel(WarningSheet::makePanel(sample));
        panel->show();
        QApplication::processEvents();
        EXPECT_EQ(test::sheetLook(*view->addDialog()), test::sheetLook(*panel));
    }
    EXPECT_FALSE(sheet->migrateButton()->isEnabled());
    QTest::mouseClick(sheet->chooseLocalButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->chooseExternalButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->model().finalDestination(), base + "/Projects");
    ASSERT_TRUE(sheet->migrateButton()->isEnabled()) << sheet->model().errorMessage().value_or("");
    QTest::mouseClick(sheet->migrateButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !view->addDialog(); })) << "the sheet closes on success";
    ASSERT_TRUE(settled("已链接")) << jobMessages() << localStatus();
    EXPECT_EQ(center->jobs().front()->title(), "迁移目录 · Projects");
    // Its done card says where the folder went and the space it freed.
    expectDoneCard("已移到「%@」，本机释放了 %@。", base + "/Projects");
    EXPECT_EQ(fs::read_symlink(local), fs::path(base + "/Projects"));
    EXPECT_EQ(readFile(base + "/Projects/notes/todo.txt"), "water the plants");
    ASSERT_EQ(store->configs().size(), 1u);
    EXPECT_EQ(store->configs()[0].carrier, CustomDirConfig::Carrier::link);

    // Back from the external pane.
    ASSERT_TRUE(row(false));
    view->clickRow(false, row(false)->model().entry.id());
    ASSERT_TRUE(view->restoreButton()->isEnabled());
    QTest::mouseClick(view->restoreButton(), Qt::LeftButton);
    // Asked first, as a data folder's restore is.
    ASSERT_TRUE(waitUntil([&] { return view->confirmations()->sheetView() != nullptr; })) << "the restore asks first";
    QTest::mouseClick(view->confirmations()->sheetView()->actionButton(0), Qt::LeftButton);  // 继续
    ASSERT_TRUE(settled("本地")) << jobMessages() << localStatus();
    expectDoneCard("已移回「%@」，在本机占用 %@。", local);
    EXPECT_FALSE(fs::is_symlink(local));
    EXPECT_EQ(readFile(local + "/notes/todo.txt"), "water the plants");

    // Onto a volume of its own: chosen in the carrier sheet.
    view->clickRow(true, row(true)->model().entry.id());
    ASSERT_TRUE(view->migrateButton()->isEnabled());
    QTest::mouseClick(view->migrateButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->sheets()->sheetView() != nullptr; }));
    QTest::mouseClick(view->sheets()->sheetView()->actionButton(1), Qt::LeftButton);  // 卷挂载
    ASSERT_TRUE(settled("已挂载")) << jobMessages() << localStatus();
    expectDoneCard("已移到「%@」，本机释放了 %@。", base);
    EXPECT_EQ(store->configs()[0].carrier, CustomDirConfig::Carrier::volume);
    EXPECT_EQ(readFile(local + "/notes/todo.txt"), "water the plants");
    EXPECT_TRUE(view->localRows().empty()) << "a mounted volume pair is listed in the external pane";
    ASSERT_TRUE(row(false));
    EXPECT_EQ(row(false)->model().entry.kind, CustomDirEntryKind::local);

    // And back from its volume.
    view->clickRow(false, row(false)->model().entry.id());
    ASSERT_TRUE(view->restoreButton()->isEnabled());
    QTest::mouseClick(view->restoreButton(), Qt::LeftButton);
    // Asked first, as a data folder's restore is.
    ASSERT_TRUE(waitUntil([&] { return view->confirmations()->sheetView() != nullptr; })) << "the restore asks first";
    QTest::mouseClick(view->confirmations()->sheetView()->actionButton(0), Qt::LeftButton);  // 继续
    ASSERT_TRUE(settled("本地")) << jobMessages() << localStatus();
    expectDoneCard("已移回「%@」，在本机占用 %@。", local);
    EXPECT_EQ(readFile(local + "/notes/todo.txt"), "water the plants");
    EXPECT_EQ(readFile(local + "/big.bin"), std::string(64 * 1024, 'x'));
}

TEST_F(CustomDirsFlow, FromTheWindowAPairMovesByLinkAndBack) {
    view.reset();
    AppListCacheStore listCache(dir / "lists");
    AppSizeCacheStore sizeCache(dir / "sizes.json");
    ContentViewServices s;
    s.taskCenter = center.get();
    s.operationState = &operations;
    s.defaults = defaults.get();
    s.listCache = &listCache;
    s.sizeCache = &sizeCache;
    s.runningApplications = [] { return AppRunningState::workspaceApplications(); };
    s.alert = [](const std::string&, const std::string&) {};
    s.confirm = [](const std::string&, const std::string&, const std::string&) { return false; };
    std::vector<std::optional<std::string>> answers{local, base};
    s.pages[MainTab::customDirs] = [&](ContentView&, QWidget* parent) -> QWidget* {
        auto* page = new CustomDirsView(pageServices(), parent);
        page->chooseDirectory = [&answers](const std::string&, const std::optional<std::string>&,
                                           const std::optional<CustomDirLocalOpenPanelGuard>&) {
            auto answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        };
        return page;
    };
    ContentView window(s);
    window.resize(1200, 780);
    window.show();
    QTest::mouseClick(window.parts().sidebar->tabButton(3), Qt::LeftButton);
    auto* page = dynamic_cast<CustomDirsView*>(window.parts().pages[MainTab::customDirs]);
    ASSERT_TRUE(page) << "the sidebar opens the custom folder page";
    ASSERT_TRUE(waitUntil([&] { return !page->model().isScanning(); }));
    auto status = [&] { return page->model().pairs().empty() ? std::string() : page->model().pairs()[0].local.status; };
    auto settledOn = [&](const std::string& wanted) {
        return waitUntil([&] {
            for (const auto& job : center->jobs())
                if (!MigrationJob::isFinished(job->status())) return false;
            return !page->model().isScanning() && status() == wanted;
        });
    };

    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->addSheet() != nullptr; }));
    AddCustomDirSheet* sheet = page->addSheet();
    QTest::mouseClick(sheet->chooseLocalButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->chooseExternalButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->migrateButton()->isEnabled(); }));
    QTest::mouseClick(sheet->migrateButton(), Qt::LeftButton);
    ASSERT_TRUE(settledOn("已链接")) << jobMessages() << status();
    EXPECT_EQ(fs::read_symlink(local), fs::path(base + "/Projects"));

    ASSERT_FALSE(page->externalRows().empty());
    page->clickRow(false, page->externalRows().front()->model().entry.id());
    QTest::mouseClick(page->restoreButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->confirmations()->sheetView() != nullptr; })) << "the restore asks first";
    QTest::mouseClick(page->confirmations()->sheetView()->actionButton(0), Qt::LeftButton);  // 继续
    ASSERT_TRUE(settledOn("本地")) << jobMessages() << status();
    EXPECT_FALSE(fs::is_symlink(local));
    EXPECT_EQ(readFile(local + "/notes/todo.txt"), "water the plants");
}

TEST_F(CustomDirsFlow, AnExternalFolderOnTheStartupDiskIsRefused) {
    // A folder of the disk the system runs from, outside the home folder.
    const std::string onStartupDisk = "/Library";
    std::vector<std::optional<std::string>> answers{local, onStartupDisk, base};
    view->chooseDirectory = [&](const std::string&, const std::optional<std::string>&,
                                const std::optional<CustomDirLocalOpenPanelGuard>&) {
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    };
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->addSheet() != nullptr; }));
    AddCustomDirSheet* sheet = view->addSheet();
    QTest::mouseClick(sheet->chooseLocalButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->chooseExternalButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->model().errorMessage().has_value(); }));
    EXPECT_EQ(sheet->model().errorMessage(), "外部目标必须位于外置磁盘上：放在启动磁盘上腾不出空间");
    EXPECT_FALSE(sheet->model().externalBasePath());
    EXPECT_FALSE(sheet->migrateButton()->isEnabled());
    // A folder of the drive is taken.
    QTest::mouseClick(sheet->chooseExternalButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return backgroundWork == 0; })) << "the startup disk's check answers";
    EXPECT_FALSE(sheet->model().errorMessage());
    EXPECT_EQ(sheet->model().externalBasePath(), base);
    EXPECT_TRUE(sheet->migrateButton()->isEnabled());
    EXPECT_TRUE(store->configs().empty());
}

// Every choice of the add sheet is there for the keyboard: Tab reaches both
// carriers and the disks of a volume, Space chooses, and the focus stays on
// what it chose though the sheet makes its controls again at every change.
TEST_F(CustomDirsFlow, TheAddSheetsChoicesAreMadeFromTheKeyboard) {
    using Carrier = AddCustomDirModel::Carrier;
    // A second drive, so that the disk of the volume is a choice.
    const std::string spare = diskName + " Spare";
    attachPhysicalWorldDisk(spare, "256M");
    struct Detach {
        std::string name;
        ~Detach() { detachWorldDisk(name); }
    } detach{spare};
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->addSheet() != nullptr; }));
    AddCustomDirSheet* sheet = view->addSheet();
    auto focused = [&] { return sheet->window()->focusWidget(); };
    for (Carrier carrier : {Carrier::link, Carrier::volume})
        EXPECT_TRUE(sheet->carrierButton(carrier)->focusPolicy() & Qt::TabFocus) << "a Tab stop";
    sheet->carrierButton(Carrier::volume)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(sheet->carrierButton(Carrier::volume), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return sheet->model().carrier() == Carrier::volume; }));
    EXPECT_EQ(focused(), sheet->carrierButton(Carrier::volume)) << "the new segment keeps the focus";
    ASSERT_TRUE(waitUntil([&] { return sheet->volumeRows().size() >= 2; })) << "both drives of this test are listed";
    const auto& candidates = sheet->model().volumeCandidates();
    const auto unselected = std::find_if(candidates.begin(), candidates.end(),
                                         [&](const auto& c) { return !sheet->model().isSelected(c); });
    ASSERT_NE(unselected, candidates.end());
    const std::string chosen = unselected->deviceIdentifier;
    QWidget* disk = sheet->volumeRows()[size_t(unselected - candidates.begin())];
    EXPECT_TRUE(disk->focusPolicy() & Qt::TabFocus);
    disk->setFocus(Qt::TabFocusReason);
    QTest::keyClick(disk, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] {
        const auto target = sheet->model().volumeTarget();
        return target && target->deviceIdentifier == chosen;
    }));
    const auto now = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const auto& c) { return c.deviceIdentifier == chosen; });
    ASSERT_NE(now, candidates.end());
    EXPECT_EQ(focused(), sheet->volumeRows()[size_t(now - candidates.begin())]) << "the chosen disk keeps the focus";
    // And back to a link, from the keyboard as well.
    sheet->carrierButton(Carrier::link)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(sheet->carrierButton(Carrier::link), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return sheet->model().carrier() == Carrier::link; }));
    EXPECT_EQ(focused(), sheet->carrierButton(Carrier::link));
}

// With the drive of a linked pair pulled, the page names the drive that is
// missing wherever it speaks of the pair: both sides, as soon as the drive
// is gone, a restore the page still offered from before, and the removal of
// the record, which asks first and keeps it unless told otherwise (without
// it the data would be left on the drive with no pair to bring it back);
// once the drive is back the pair is there to restore.
TEST_F(CustomDirsFlow, APulledDriveIsNamedAndItsPairStaysForTheRestore) {
    CustomDirsModel& model = view->model();
    view->watchVolumes();
    const CustomDirConfig config{"3C9E1A2B-4D5F-4A6B-8C7D-9E0F1A2B3C4D", local, base, 0, std::nullopt};
    ASSERT_FALSE(model.addAndMigrateConfig(config, CustomDirConfig::Carrier::link));
    ASSERT_TRUE(settled("已链接")) << jobMessages() << localStatus();
    const size_t jobsBefore = center->jobs().size();
    const std::string externalID = model.pairs()[0].external.id();
    const std::string missing =
        localizedFormat("「%@」在外部存储「%@」上，它现在没有连接。请连接后重试。", {"Projects", diskName});

    // A second page that has not seen the drive go still shows the pair
    // linked: its restore asks for the drive.
    CustomDirsModel stale(pageServices());
    stale.appear(true);
    ASSERT_TRUE(waitUntil([&] {
        return !stale.isScanning() && !stale.pairs().empty() && stale.pairs()[0].local.status == CustomDirStatus::linked;
    }));
    detachWorldDisk(diskName);
    stale.setSelectedExternalIDs({externalID});
    stale.restoreSelected();
    ASSERT_TRUE(stale.restoreConfirmRequest) << "the restore asks first";
    stale.restoreConfirmRequest->actions.front().handler();
    ASSERT_TRUE(waitUntil([&] { return stale.showError; })) << "the restore said nothing";
    EXPECT_EQ(stale.errorMessage, missing);
    EXPECT_EQ(center->jobs().size(), jobsBefore) << "nothing is submitted without the drive";
    stale.disappear();

    // The page itself sees the drive go: both sides say where the data is,
    // without being refreshed by hand.
    ASSERT_TRUE(waitUntil([&] { return !model.isScanning() && localStatus() == CustomDirStatus::driveMissing; }))
        << localStatus();
    EXPECT_EQ(model.pairs()[0].external.status, CustomDirStatus::driveMissing);
    EXPECT_EQ(CustomDirStatus::localized(model.pairs()[0].local.status), localized("外置盘未连接"));
    model.setSelectedExternalIDs({externalID});
    EXPECT_TRUE(model.restorablePairs().empty()) << "no restore is offered without the drive";

    // Removing its record asks, naming the drive, and keeps it by default.
    model.removeConfig(model.pairs()[0].config);
    ASSERT_TRUE(model.removeConfirmRequest) << "the record is dropped without a question";
    ASSERT_TRUE(model.removeConfirmRequest->intro);
    EXPECT_EQ(*model.removeConfirmRequest->intro,
              localizedFormat("「%@」的数据可能仍在外部存储「%@」上，它现在没有连接。连接后还原这些数据需要这条记录。",
                              {"Projects", diskName}));
    EXPECT_EQ(model.removeConfirmRequest->cancelTitle, localized("保留记录"));
    for (const auto& action : model.removeConfirmRequest->actions) EXPECT_FALSE(action.isDefault) << action.title;
    model.removeConfirmRequest->onCancel();
    EXPECT_FALSE(model.removeConfirmRequest);
    ASSERT_EQ(store->configs().size(), 1u) << "the pair is forgotten";
    ASSERT_TRUE(journal->managedLink(local)) << "the journal still holds the link";

    // The drive is back: the page sees it, the pair is linked, and comes home.
    attachWorldDisk(diskName, "");
    ASSERT_TRUE(waitUntil([&] { return !model.isScanning() && localStatus() == CustomDirStatus::linked; }))
        << localStatus();
    model.setSelectedExternalIDs({externalID});
    model.restoreSelected();
    ASSERT_TRUE(model.restoreConfirmRequest);
    model.restoreConfirmRequest->actions.front().handler();
    ASSERT_TRUE(settled("本地")) << jobMessages() << localStatus();
    expectDoneCard("已移回「%@」，在本机占用 %@。", local);
    EXPECT_FALSE(fs::is_symlink(local));
    EXPECT_EQ(readFile(local + "/notes/todo.txt"), "water the plants");
    EXPECT_FALSE(journal->managedLink(local));
}

// The record of a pair whose drive is pulled, removed all the same: the
// folder stays linked to the drive in the journal, where a new move of it is
// refused. After a restart the list of all pending items shows it, naming
// the missing drive, and brings its pair back, whose page restores the data
// once the drive is there again.
TEST_F(CustomDirsFlow, ARemovedPairIsListedInAllPendingItemsAndRestoredFromThere) {
    CustomDirsModel& model = view->model();
    view->watchVolumes();
    const CustomDirConfig config{"6D1E2F3A-4B5C-4D6E-8F7A-9B0C1D2E3F4A", local, base, 0, std::nullopt};
    ASSERT_FALSE(model.addAndMigrateConfig(config, CustomDirConfig::Carrier::link));
    ASSERT_TRUE(settled("已链接")) << jobMessages() << localStatus();
    detachWorldDisk(diskName);
    ASSERT_TRUE(waitUntil([&] { return !model.isScanning() && localStatus() == CustomDirStatus::driveMissing; }))
        << localStatus();
    model.removeConfig(model.pairs()[0].config);
    ASSERT_TRUE(model.removeConfirmRequest);
    ASSERT_EQ(model.removeConfirmRequest->actions.size(), 1u);
    EXPECT_EQ(model.removeConfirmRequest->actions[0].title, localized("仍然移除"));
    model.removeConfirmRequest->actions[0].handler();
    ASSERT_TRUE(waitUntil([&] { return store->configs().empty(); })) << "removing anyway did nothing";
    ASSERT_TRUE(journal->managedLink(local)) << "the journal still links the folder to the drive";

    // After a restart: the saved pairs and the journal as read from disk.
    ContainerMountStore journalAfterRestart(dir / "Moorwick/container-mounts.plist");
    std::atomic<int> sheetWork{0};
    const TaskViewServices services = pendingItemsServices(journalAfterRestart, sheetWork);
    const std::string missing =
        localizedFormat("「%@」在外部存储「%@」上，它现在没有连接。请连接后重试。", {"Projects", diskName});
    {
        DataTaskRecoveryModel sheet(nullptr, services);
        sheet.load();
        ASSERT_TRUE(waitUntil([&] { return !sheet.loading(); }));
        ASSERT_FALSE(sheet.errorMessage()) << *sheet.errorMessage();
        EXPECT_EQ(sheet.content(), DataTaskRecoveryModel::Content::records) << sheet.explanation();
        const auto item = listedPair(sheet);
        ASSERT_TRUE(item) << "the folder is not listed";
        EXPECT_EQ(item->location, local);
        EXPECT_TRUE(item->allows(PendingItem::Action::restorePair));
        EXPECT_NE(std::find(item->notes.begin(), item->notes.end(), missing), item->notes.end())
            << "the missing drive is not named";
    }

    // The drive is back: the pair comes back from the list, and its page restores the data.
    attachWorldDisk(diskName, "");
    DataTaskRecoveryModel sheet(nullptr, services);
    sheet.load();
    ASSERT_TRUE(waitUntil([&] { return !sheet.loading(); }));
    const auto item = listedPair(sheet);
    ASSERT_TRUE(item);
    EXPECT_EQ(std::find(item->notes.begin(), item->notes.end(), missing), item->notes.end()) << "the drive is there";
    sheet.restorePair(item->operationID);
    ASSERT_TRUE(waitUntil([&] { return !sheet.loading(); }));
    ASSERT_FALSE(sheet.errorMessage()) << *sheet.errorMessage();
    EXPECT_FALSE(listedPair(sheet)) << "a folder with its pair again is the page's, not a pending item";
    ASSERT_EQ(store->configs().size(), 1u);
    EXPECT_EQ(store->configs()[0].externalDestinationPath(), config.externalDestinationPath());
    ASSERT_TRUE(waitUntil([&] { return !model.isScanning() && localStatus() == CustomDirStatus::linked; }))
        << localStatus();
    model.setSelectedExternalIDs({model.pairs()[0].external.id()});
    model.restoreSelected();
    ASSERT_TRUE(model.restoreConfirmRequest);
    model.restoreConfirmRequest->actions.front().handler();
    ASSERT_TRUE(settled("本地")) << jobMessages() << localStatus();
    EXPECT_FALSE(fs::is_symlink(local));
    EXPECT_EQ(readFile(local + "/notes/todo.txt"), "water the plants");
    EXPECT_FALSE(journal->managedLink(local));
    EXPECT_TRUE(waitUntil([&] { return sheetWork == 0; }));
}

// The pair saved again after it was removed, and the link at the folder
// replaced by the person with a real folder of their own: the journal's link
// refuses every new move of the folder until All Pending Items, which shows it
// for what it is, ends its record while that very folder stands there. The
// folder and the copy on the drive stay as they are, and the folder moves again.
TEST_F(CustomDirsFlow, ALinkReplacedByARealFolderIsListedAndEndedAndTheFolderMovesAgain) {
    CustomDirsModel& model = view->model();
    const CustomDirConfig config{"2B8D0F1A-3C4E-4F5A-9B6C-7D8E9F0A1B2C", local, base, 0, std::nullopt};
    ASSERT_FALSE(model.addAndMigrateConfig(config, CustomDirConfig::Carrier::link));
    ASSERT_TRUE(settled("已链接")) << jobMessages() << localStatus();
    const auto link = journal->managedLink(local);
    ASSERT_TRUE(link);
    store->remove(config.id);
    store->readopt(*pending_items::pairOf(*link), home);
    ASSERT_EQ(store->configs().size(), 1u);
    fs::remove(local);
    fs::create_directories(local);
    writeFile(local + "/mine.txt", "the user's own");

    DataDirMover::Configuration c;
    c.homeDir = home;
    c.store = journal.get();
    DataDirMover mover(c);
    DataDirItem item;
    item.name = "Projects";
    item.path = local;
    item.type = DataDirType::custom;
    const std::string again = drive + "/Pairs Again";
    fs::create_directories(again);
    const std::string refused = DataOperationSafetyFailure::conflict(local).description();
    EXPECT_EQ(failureText([&] { mover.migrateAndComplete(item, again, std::nullopt, {}); }), refused);

    TaskViewServices services;
    services.center = center.get();
    services.operationState = &operations;
    services.store = journal.get();
    services.pendingTransfers = [] { return AppTransferStore::Inventory{}; };
    services.savedPairs = [this]() -> std::optional<std::vector<CustomDirConfig>> { return store->configs(); };
    services.closeReplacedLink = [this](const pending_items::ReplacedLink& replaced) {
        pending_items::closeReplacedLink(replaced, *journal, dir / "operation.lock", home);
    };
    services.homeDirectory = home;
    std::atomic<int> sheetWork{0};
    services.run = [&sheetWork](std::function<void()> work, std::function<void()> then) {
        ++sheetWork;
        runInBackground(std::move(work), [&sheetWork, then = std::move(then)] {
            if (then) then();
            --sheetWork;
        });
    };
    const auto listed = [](const DataTaskRecoveryModel& sheet) -> std::optional<PendingItem> {
        for (const auto& item : sheet.selection().items)
            if (item.source == PendingItem::Source::replacedLink) return item;
        return std::nullopt;
    };
    DataTaskRecoveryModel sheet(nullptr, services);
    sheet.load();
    ASSERT_TRUE(waitUntil([&] { return !sheet.loading(); }));
    ASSERT_FALSE(sheet.errorMessage()) << *sheet.errorMessage();
    auto shown = listed(sheet);
    ASSERT_TRUE(shown) << "the replaced link is not listed";
    EXPECT_EQ(shown->location, local);
    EXPECT_EQ(shown->actions, std::vector<PendingItem::Action>{PendingItem::Action::closeLink});
    EXPECT_NE(std::find(shown->notes.begin(), shown->notes.end(),
                        localizedFormat("此处的链接已被换成本机的真实文件夹，迁移记录仍指向外部存储上的副本：%@",
                                        {link->destinationPath})),
              shown->notes.end());

    // Another folder put there after the list was read is not the one shown.
    fs::rename(local, local + " (moved)");
    fs::create_directories(local);
    sheet.closeReplacedLink(shown->operationID);
    ASSERT_TRUE(waitUntil([&] { return sheetWork == 0 && sheet.errorMessage(); }));
    EXPECT_EQ(journal->managedLink(local), link) << "a record was ended for a folder not shown";
    fs::remove(local);
    fs::rename(local + " (moved)", local);

    DataTaskRecoveryModel fresh(nullptr, services);
    fresh.load();
    ASSERT_TRUE(waitUntil([&] { return !fresh.loading(); }));
    shown = listed(fresh);
    ASSERT_TRUE(shown);
    fresh.closeReplacedLink(shown->operationID);
    ASSERT_TRUE(waitUntil([&] { return sheetWork == 0 && !fresh.loading(); }));
    ASSERT_FALSE(fresh.errorMessage()) << *fresh.errorMessage();
    EXPECT_FALSE(journal->managedLink(local)) << "the record was not ended";
    EXPECT_FALSE(listed(fresh)) << "an ended record is still listed";
    EXPECT_EQ(readFile(local + "/mine.txt"), "the user's own");
    EXPECT_EQ(readFile(link->destinationPath + "/notes/todo.txt"), "water the plants") << "the copy on the drive went";

    EXPECT_EQ(failureText([&] { mover.migrateAndComplete(item, again, std::nullopt, {}); }), "no failure");
    EXPECT_TRUE(fs::is_symlink(local));
    EXPECT_EQ(readFile(again + "/Projects/mine.txt"), "the user's own");
}

// A pair that moved its folder onto a volume, removed while the volume is
// mounted there: the journal keeps the volume at the folder, All Pending
// Items lists it, and brings its pair back, whose page restores the data.
TEST_F(CustomDirsFlow, ARemovedVolumePairIsListedInAllPendingItemsAndRestoredFromThere) {
    CustomDirsModel& model = view->model();
    const CustomDirConfig config{"7E2F3A4B-5C6D-4E7F-8A9B-0C1D2E3F4A5B", local, base, 0, std::nullopt};
    ASSERT_FALSE(model.addAndMigrateConfig(config, CustomDirConfig::Carrier::volume));
    ASSERT_TRUE(settled("已挂载")) << jobMessages() << localStatus();
    model.removeConfig(model.pairs()[0].config);
    ASSERT_TRUE(waitUntil([&] { return store->configs().empty(); })) << "the pair was not removed";
    ASSERT_TRUE(journal->record(local)) << "the journal still mounts the volume at the folder";

    ContainerMountStore journalAfterRestart(dir / "Moorwick/container-mounts.plist");
    std::atomic<int> sheetWork{0};
    DataTaskRecoveryModel sheet(nullptr, pendingItemsServices(journalAfterRestart, sheetWork));
    sheet.load();
    ASSERT_TRUE(waitUntil([&] { return !sheet.loading(); }));
    ASSERT_FALSE(sheet.errorMessage()) << *sheet.errorMessage();
    const auto item = listedPair(sheet);
    ASSERT_TRUE(item) << "the folder is not listed";
    EXPECT_EQ(item->location, local);
    ASSERT_TRUE(item->allows(PendingItem::Action::restorePair));
    sheet.restorePair(item->operationID);
    ASSERT_TRUE(waitUntil([&] { return !sheet.loading(); }));
    ASSERT_FALSE(sheet.errorMessage()) << *sheet.errorMessage();
    EXPECT_FALSE(listedPair(sheet)) << "a folder with its pair again is the page's, not a pending item";
    ASSERT_EQ(store->configs().size(), 1u);
    EXPECT_EQ(store->configs()[0].carrier, CustomDirConfig::Carrier::volume);

    ASSERT_TRUE(waitUntil([&] { return !model.isScanning() && localStatus() == "已挂载"; })) << localStatus();
    model.setSelectedExternalIDs({model.pairs()[0].local.id()});
    model.restoreSelected();
    ASSERT_TRUE(model.restoreConfirmRequest);
    model.restoreConfirmRequest->actions.front().handler();
    ASSERT_TRUE(settled("本地")) << jobMessages() << localStatus();
    EXPECT_EQ(readFile(local + "/notes/todo.txt"), "water the plants");
    EXPECT_FALSE(journal->record(local));
    EXPECT_TRUE(waitUntil([&] { return sheetWork == 0; }));
}

TEST_F(CustomDirsFlow, SavedPairsThatCannotBeReadStayAsTheyAre) {
    const std::string damaged = R"([{"id":"5A0C1E2F-3B4D-4E5F-8A9B-0C1D2E3F4A5B","localPath":")" + local + R"(","externalBasePath":"/Volumes/Old","createdAt":"yesterday"}])";
    defaults->set(CustomDirConfig::defaultsKey, plist::Value(plist::Data(damaged.begin(), damaged.end())));
    view.reset();
    store = std::make_unique<CustomDirConfigStore>(*defaults);
    CustomDirsModel::Services s;
    s.taskCenter = center.get();
    s.operationState = &operations;
    s.configStore = store.get();
    s.mountStore = journal.get();
    s.defaults = defaults.get();
    s.homeDirectory = home;
    view = std::make_unique<CustomDirsView>(CustomDirsModel::Services::live(s));
    view->show();
    ASSERT_TRUE(waitUntil([&] { return !view->model().isScanning(); }));
    EXPECT_TRUE(view->damageNotice()) << "the page says why it shows no pairs";

    std::vector<std::optional<std::string>> answers{local, base};
    view->chooseDirectory = [&](const std::string&, const std::optional<std::string>&,
                                const std::optional<CustomDirLocalOpenPanelGuard>&) {
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    };
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->addSheet() != nullptr; }));
    AddCustomDirSheet* sheet = view->addSheet();
    QTest::mouseClick(sheet->chooseLocalButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->chooseExternalButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->migrateButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->model().errorMessage(), "已保存的目录配对无法读取，为免丢失其中记录的位置，本次未做更改。");
    EXPECT_TRUE(view->addDialog()) << "the sheet stays open";
    EXPECT_TRUE(center->jobs().empty());
    const auto stored = defaults->object(CustomDirConfig::defaultsKey);
    ASSERT_TRUE(stored && stored->dataValue());
    EXPECT_EQ(std::string(stored->dataValue()->begin(), stored->dataValue()->end()), damaged);
    EXPECT_FALSE(fs::is_symlink(local));
}

}  // namespace
