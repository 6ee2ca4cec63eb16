// Sample screens of the custom folder page: the two panes with pairs in
// their states, the page without pairs, the add sheet for a link and for a
// volume, the carrier choice and the ownership advisory. The page with pairs
// and the volume sheet are a real run in the sandbox world: folders of a home
// moved by link and onto a volume of a drive plugged in through the world's
// bench, by the real movers and task center, then scanned as the page does.
// The other pages' saved pairs live in a settings domain of the renderer's
// own, with what a scan of them and a read of the journal would give.
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "ui/custom-dirs/AddCustomDirSheet.hpp"
#include "ui/custom-dirs/CustomDirsView.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

namespace moorwick {
namespace {

const std::string home = "/Users/tester";
const std::string drive = "/Volumes/Moorwick External";

std::string id(int n) { return "5A3C0000-0000-4000-8000-00000000000" + std::to_string(n); }

// Pairs as they were saved, in a domain of the screen's own; the store lives
// as long as `owner`, which must outlive every view that reads the store.
CustomDirConfigStore* savedPairs(QObject* owner, const std::string& name, const std::vector<CustomDirConfig>& configs) {
    const std::string folder = ScreenCatalog::shared().sampleFolder("custom-dirs-" + name, "/tmp/moorwick-screens-custom-dirs-" + name);
    auto* defaults = new UserDefaults(folder + "/defaults.plist");
    CustomDirConfig::saveConfigs(*defaults, configs);
    auto* store = new CustomDirConfigStore(*defaults);
    QObject::connect(owner, &QObject::destroyed, [store, defaults] {
        delete store;
        delete defaults;
    });
    return store;
}

// What a scan of pairs not moved yet finds.
std::vector<CustomDirPair> scanned(const std::vector<CustomDirConfig>& configs) {
    std::vector<CustomDirPair> pairs;
    for (const auto& c : configs) pairs.push_back(CustomDirPair::pendingMigration(c));
    return pairs;
}

CustomDirsModel::Services services(CustomDirConfigStore* store) {
    CustomDirsModel::Services s;
    s.configStore = store;
    s.homeDirectory = home;
    s.run = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    s.post = [](std::function<void()> step) { step(); };
    s.scan = [](const std::vector<CustomDirConfig>& configs, bool) { return scanned(configs); };
    s.inspectJournal = [] { return ContainerMountInspection{}; };
    s.detectWriters = [](const std::string&) { return std::vector<WriterProcess>{}; };
    s.listVolumes = [] {
        return std::vector<external_volume_catalog::Candidate>{
            {"disk4", "Moorwick External", 1'000'204'886'016, 612'340'000'000, drive, false},
            {"disk6", "Photos Drive", 500'107'862'016, 120'500'000'000, "/Volumes/Photos Drive", false},
            {"disk8", "Vault", 256'060'514'304, 80'000'000'000, "/Volumes/Vault", true}};
    };
    s.ownership = [](const std::string& destination) -> std::optional<OwnershipStorageAdvisory::Limitation> {
        if (destination.rfind("/Volumes/Photos Drive", 0) == 0)
            return OwnershipStorageAdvisory::Limitation{OwnershipStorageAdvisory::Limitation::Kind::noFileOwners, "exfat"};
        return std::nullopt;
    };
    s.jobs.selectedExternalFolder = []() -> std::optional<std::string> { return drive + "/Moorwick Library"; };
    return s;
}

QWidget* emptyPage() {
    // A plain owner of the store, deleted after the page (whose model reads the store).
    auto* owner = new QObject();
    auto* store = savedPairs(owner, "empty", {});
    auto* holder = new QWidget();
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new CustomDirsView(services(store), holder);
    QObject::connect(view, &QObject::destroyed, owner, [owner] { owner->deleteLater(); });
    layout->addWidget(view);
    holder->resize(1120, 620);
    return holder;
}

QWidget* addSheet(bool volume) {
    auto* holder = new QWidget();
    holder->setAutoFillBackground(true);
    auto* store = savedPairs(holder, volume ? "add-volume" : "add-link", {});
    const auto s = services(store);
    AddCustomDirModel::Services sheet;
    sheet.homeDirectory = home;
    sheet.selectedExternalFolder = s.jobs.selectedExternalFolder;
    sheet.listVolumes = s.listVolumes;
    sheet.ownership = s.ownership;
    sheet.run = s.run;
    auto model = std::make_shared<AddCustomDirModel>(std::vector<CustomDirConfig>{}, nullptr, sheet);
    auto* view = new AddCustomDirSheet(model, holder);
    // The folders as the user chose them in the panels.
    if (volume) {
        model->setChosenFolders(home + "/Projects", std::nullopt);
        model->setCarrier(CustomDirConfig::Carrier::volume);
    } else {
        model->setChosenFolders(home + "/Projects", std::string("/Volumes/Photos Drive/Pairs"));
    }
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    model->appeared();
    return holder;
}

QWidget* carrierChoice() {
    return WarningSheet::makeDialog(CustomDirsModel::makeCarrierChoiceRequest([] {}, [] {}, [] {}));
}

// The advisory as the migration road raises it for a drive that keeps no owners.
QWidget* ownershipAdvisory() {
    auto* holder = new QWidget();
    auto configs = std::vector<CustomDirConfig>{{id(7), home + "/Pictures/Scans", "/Volumes/Photos Drive/Pairs", 0, std::nullopt}};
    auto* store = savedPairs(holder, "advisory", configs);
    CustomDirsModel model(services(store));
    model.appear(true);
    model.setSelectedLocalIDs({id(7) + "-local"});
    model.migrateSelected();
    if (model.carrierChoiceRequest) model.carrierChoiceRequest->actions.at(0).handler();
    WarningSheetRequest request = model.ownershipAdvisoryRequest.value_or(WarningSheetRequest{});
    auto* dialog = WarningSheet::makeDialog(request);
    QObject::connect(dialog, &QObject::destroyed, holder, [holder] { holder->deleteLater(); });
    return dialog;
}


// --- A real run ---------------------------------------------------------------------

// A home with folders of the user's, a drive with a folder for the pairs, the
// journal, the task center and the page's services over them. The pairs are
// made once per process, as a person would make them on the page.
class PairsRun {
public:
    PairsRun() {
        auto bench = screen_bench::installed();
        if (!bench || !bench->attachPhysical || !bench->sampleFile) throw std::runtime_error("the pairs' screens need the sandbox world's bench");
        base_ = user_paths::temporary() + "/moorwick-screens-pairs-" + uuid_text::random();
        // The world's own home, as the page shows it.
        home_ = user_paths::home();
        for (const char* folder : {"Documents/Manuscripts/Drafts", "Music/Music Library/Albums", "Projects/notes",
                                   "Movies/Renders"})
            user_paths::createDirectories(home_ + "/" + folder);
        bench->sampleFile(home_ + "/Documents/Manuscripts/Drafts/chapter-1.txt", 180);
        bench->sampleFile(home_ + "/Music/Music Library/Albums/side-a.m4a", 2048);
        bench->sampleFile(home_ + "/Projects/notes/todo.txt", 40);
        bench->sampleFile(home_ + "/Movies/Renders/take-3.mov", 1024);
        user_paths::createDirectories(base_ + "/Moorwick");
        user_paths::createDirectories(base_ + "/mounts");
        drive_ = bench->attachPhysical("Pairs Drive", "512M");
        pairsFolder_ = drive_ + "/Pairs";
        user_paths::createDirectories(pairsFolder_);
        defaults_ = std::make_unique<UserDefaults>(base_ + "/defaults.plist");
        defaults_->set("ExternalDrivePath", drive_);
        store_ = std::make_unique<CustomDirConfigStore>(*defaults_);
        journal_ = std::make_unique<ContainerMountStore>(base_ + "/Moorwick/container-mounts.plist");
        center_ = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(base_ + "/history.json"), &operations_,
            [lock = base_ + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
        screen_bench::atEnd([this] {
            center_->waitForWorkers();
        });

        CustomDirsModel model(services());
        model.appear(true);
        waitFor(model, "the first scan");
        using C = CustomDirConfig::Carrier;
        // As the add sheet makes them: with the carrier chosen in it.
        auto pair = [&](int n, const std::string& folder, const std::string& externalBase, std::optional<C> carrier) {
            return CustomDirConfig{id(n), home_ + "/" + folder, externalBase, 0, carrier};
        };
        // Moved by link, onto a volume of its own, added without moving yet,
        // and moved by link whose local link was then removed.
        check(model.addAndMigrateConfig(pair(1, "Documents/Manuscripts", pairsFolder_, C::link), C::link));
        waitFor(model, "the link move", id(1), true, CustomDirStatus::linked);
        check(model.addAndMigrateConfig(pair(2, "Music/Music Library", drive_, C::volume), C::volume));
        waitFor(model, "the volume move", id(2), true, CustomDirStatus::mounted);
        check(model.addConfig(pair(3, "Projects", pairsFolder_, std::nullopt)));
        check(model.addAndMigrateConfig(pair(4, "Movies/Renders", pairsFolder_, C::link), C::link));
        waitFor(model, "the second link move", id(4), true, CustomDirStatus::linked);
        bool removed = false;
        for (const auto& entry : model.localEntries())
            if (entry.config.id == id(4)) {
                model.deleteLocalLink(entry);
                removed = true;
            }
        if (!removed) throw std::runtime_error("the second linked pair is not listed");
        waitFor(model, "the link removal", id(4), false, CustomDirStatus::awaitingReconnect);
        for (const auto& job : center_->jobs())
            if (job->status() != MigrationJob::Status::completed)
                throw std::runtime_error("a pair's job did not complete: " + job->title + ": " + job->message());
    }

    CustomDirsModel::Services services() {
        CustomDirsModel::Services s;
        s.taskCenter = center_.get();
        s.operationState = &operations_;
        s.configStore = store_.get();
        s.mountStore = journal_.get();
        s.defaults = defaults_.get();
        s.homeDirectory = home_;
        ContainerMountStore* journal = journal_.get();
        const std::string home = home_, staging = base_ + "/mounts";
        s.jobs.makeMover = [journal, home] {
            DataDirMover::Configuration c;
            c.homeDir = home;
            c.store = journal;
            return std::make_unique<DataDirMover>(std::move(c));
        };
        s.jobs.makeMigrator = [journal, home, staging] {
            ContainerVolumeMigrator::Configuration c;
            c.store = journal;
            c.stagingMountRootURL = staging;
            c.homeDirectory = home;
            return std::make_unique<ContainerVolumeMigrator>(std::move(c));
        };
        // Nobody writes in the world's folders: the panel would let the move go on.
        s.resolveWriters = [](const std::string&, std::vector<WriterProcess>, std::function<void(bool)> done) { done(true); };
        s.makeOperationLock = [lock = base_ + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); };
        return CustomDirsModel::Services::live(std::move(s));
    }

    const std::string& home() const { return home_; }

    // Every job ended, the page's refresh after it has landed and the pair `id`
    // shows `status` on its `side` (none: only the refresh).
    void waitFor(CustomDirsModel& model, const char* what, const std::string& pairID = {}, bool localSide = true,
                 const char* status = nullptr) {
        QElapsedTimer timer;
        timer.start();
        auto shows = [&] {
            if (!status) return true;
            for (const auto& pair : model.pairs())
                if (pair.config.id == pairID) return (localSide ? pair.local.status : pair.external.status) == status;
            return false;
        };
        auto done = [&] {
            for (const auto& job : center_->jobs())
                if (!MigrationJob::isFinished(job->status())) return false;
            return !model.isScanning() && !model.linkRemovalTask() && shows();
        };
        while (!done()) {
            if (model.showError) throw std::runtime_error("the pairs' run failed: " + model.errorMessage);
            if (timer.elapsed() > 120'000) {
                std::string jobs;
                for (const auto& job : center_->jobs()) jobs += "; " + job->title + ": " + job->message();
                throw std::runtime_error(std::string("the pairs' run waited too long for ") + what + jobs);
            }
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    }

private:
    static void check(const std::optional<std::string>& failure) {
        if (failure) throw std::runtime_error("a pair could not be added: " + *failure);
    }

    std::string base_, home_, drive_, pairsFolder_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<CustomDirConfigStore> store_;
    std::unique_ptr<ContainerMountStore> journal_;
    AppOperationState operations_;
    std::unique_ptr<MigrationTaskCenter> center_;
};

PairsRun& pairsRun() {
    static PairsRun* run = new PairsRun();  // lives as long as the process, as its jobs' records do
    return *run;
}

QWidget* realPage() {
    PairsRun& run = pairsRun();
    auto* holder = new QWidget();
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new CustomDirsView(run.services(), holder);
    layout->addWidget(view);
    holder->resize(1120, 620);
    view->model().appear(true);
    run.waitFor(view->model(), "the page's scan", id(4), false, CustomDirStatus::awaitingReconnect);
    view->clickRow(true, id(3) + "-local");
    view->clickRow(false, id(1) + "-external");
    return holder;
}

// The volume sheet over the disks the world lists now.
QWidget* realVolumeSheet() {
    PairsRun& run = pairsRun();
    const auto s = run.services();
    auto* holder = new QWidget();
    holder->setAutoFillBackground(true);
    AddCustomDirModel::Services sheet;
    sheet.homeDirectory = run.home();
    sheet.selectedExternalFolder = s.jobs.selectedExternalFolder;
    sheet.listVolumes = s.listVolumes;
    sheet.ownership = s.ownership;
    sheet.run = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    auto model = std::make_shared<AddCustomDirModel>(s.configStore->configs(), nullptr, sheet);
    auto* view = new AddCustomDirSheet(model, holder);
    model->setCarrier(CustomDirConfig::Carrier::volume);
    model->setChosenFolders(run.home() + "/Projects", std::nullopt);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    model->appeared();
    return holder;
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(CustomDirsScreens) {
    catalog.add({"custom-dirs-empty", emptyPage});
    catalog.add({"custom-dirs-add-link", [] { return addSheet(false); }});
    auto real = [&](const char* name, std::function<QWidget*()> build) {
        ScreenEntry entry{name, std::move(build)};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    };
    real("custom-dirs", realPage);
    real("custom-dirs-add-volume", realVolumeSheet);
    catalog.add({"custom-dirs-carrier-choice", [] { return carrierChoice(); }});
    catalog.add({"custom-dirs-ownership-advisory", [] { return ownershipAdvisory(); }});
}
