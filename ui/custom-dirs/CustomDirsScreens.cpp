// Sample screens of the custom folder page: the two panes with pairs in
// their states, the page without pairs, the add sheet for a link and for a
// volume, the carrier choice and the ownership advisory. All are real runs in
// the sandbox world: folders of its home paired with folders of drives
// plugged in through the world's bench (one of them exFAT, which keeps no
// file owners), moved by the real movers and task center, scanned as the
// page does; the sheets and confirmations are the ones the page's own flows
// raise over those pairs.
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

std::string id(int n) { return "5A3C0000-0000-4000-8000-00000000000" + std::to_string(n); }

// --- Real runs ------------------------------------------------------------------------

screen_bench::Bench worldBenchForPairs() {
    auto bench = screen_bench::installed();
    if (!bench || !bench->attachPhysical || !bench->attachFormatted || !bench->sampleFile)
        throw std::runtime_error("the pairs' screens need the sandbox world's bench");
    return *bench;
}

// The world's home, a pair store, the journal, the task center and the
// page's services over them, as the program has them; `name` keeps the
// run's own files apart from the other runs'. Each run lives as long as the
// process, as its jobs' records do.
class PairsRun {
public:
    explicit PairsRun(const std::string& name) {
        bench_ = worldBenchForPairs();
        base_ = user_paths::temporary() + "/moorwick-screens-" + name + "-" + uuid_text::random();
        // The world's own home, as the page shows it.
        home_ = user_paths::home();
        user_paths::createDirectories(base_ + "/Moorwick");
        user_paths::createDirectories(base_ + "/mounts");
        defaults_ = std::make_unique<UserDefaults>(base_ + "/defaults.plist");
        store_ = std::make_unique<CustomDirConfigStore>(*defaults_);
        journal_ = std::make_unique<ContainerMountStore>(base_ + "/Moorwick/container-mounts.plist");
        center_ = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(base_ + "/history.json"), &operations_,
            [lock = base_ + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
        screen_bench::atEnd([this] { center_->waitForWorkers(); });
    }

    // The four pairs of the page, made as a person would make them on it.
    void makeSamplePairs() {
        for (const char* folder : {"Documents/Manuscripts/Drafts", "Music/Music Library/Albums", "Projects/notes",
                                   "Movies/Renders"})
            user_paths::createDirectories(home_ + "/" + folder);
        bench_.sampleFile(home_ + "/Documents/Manuscripts/Drafts/chapter-1.txt", 180);
        bench_.sampleFile(home_ + "/Music/Music Library/Albums/side-a.m4a", 2048);
        bench_.sampleFile(home_ + "/Projects/notes/todo.txt", 40);
        bench_.sampleFile(home_ + "/Movies/Renders/take-3.mov", 1024);
        const std::string drive = useDrive(bench_.attachPhysical("Pairs Drive", "512M"));
        const std::string pairsFolder = drive + "/Pairs";
        user_paths::createDirectories(pairsFolder);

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
        check(model.addAndMigrateConfig(pair(1, "Documents/Manuscripts", pairsFolder, C::link), C::link));
        waitFor(model, "the link move", id(1), true, CustomDirStatus::linked);
        check(model.addAndMigrateConfig(pair(2, "Music/Music Library", drive, C::volume), C::volume));
        waitFor(model, "the volume move", id(2), true, CustomDirStatus::mounted);
        check(model.addConfig(pair(3, "Projects", pairsFolder, std::nullopt)));
        check(model.addAndMigrateConfig(pair(4, "Movies/Renders", pairsFolder, C::link), C::link));
        waitFor(model, "the second link move", id(4), true, CustomDirStatus::linked);
        bool removed = false;
        for (const auto& entry : model.localEntries())
            if (entry.config.id == id(4)) {
                model.deleteLocalLink(entry);
                removed = true;
            }
        if (!removed) throw std::runtime_error("the second linked pair is not listed");
        waitFor(model, "the link removal", id(4), false, CustomDirStatus::awaitingReconnect);
        checkJobsCompleted();
    }

    // An exFAT drive, which keeps no file owners, as the storage target, and
    // a pair of a folder of the home with a folder on it, added and not moved.
    void makeOwnerlessPair() {
        photos_ = useDrive(bench_.attachFormatted("Photos Drive", "128M", "exfat"));
        user_paths::createDirectories(photos_ + "/Pairs");
        user_paths::createDirectories(home_ + "/Pictures/Scans/2026");
        bench_.sampleFile(home_ + "/Pictures/Scans/2026/receipt-014.png", 320);
        CustomDirsModel model(services());
        model.appear(true);
        waitFor(model, "the first scan");
        check(model.addConfig(CustomDirConfig{id(7), home_ + "/Pictures/Scans", photos_ + "/Pairs", 0, std::nullopt}));
        waitFor(model, "the new pair's scan", id(7), true, CustomDirStatus::local);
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
            c.stagingMountRootPath = staging;
            c.homeDirectory = home;
            return std::make_unique<ContainerVolumeMigrator>(std::move(c));
        };
        // Nobody writes in the world's folders: the panel would let the move go on.
        s.resolveWriters = [](const std::string&, std::vector<WriterProcess>, std::function<void(bool)> done) { done(true); };
        s.makeOperationLock = [lock = base_ + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); };
        return CustomDirsModel::Services::live(std::move(s));
    }

    // The add sheet's services over this run's: the disks the world lists
    // now, the storage target of the run's settings, and a folder panel in
    // which the person picks `picks` in turn.
    AddCustomDirModel::Services sheetServices(std::vector<std::string> picks = {}) {
        const auto s = services();
        AddCustomDirModel::Services sheet;
        sheet.operationState = &operations_;
        sheet.homeDirectory = home_;
        sheet.selectedExternalFolder = s.jobs.selectedExternalFolder;
        sheet.listVolumes = s.listVolumes;
        sheet.ownership = s.ownership;
        sheet.run = [](std::function<void()> work, std::function<void()> then) {
            work();
            then();
        };
        auto queue = std::make_shared<std::vector<std::string>>(std::move(picks));
        sheet.chooseDirectory = [queue](const std::string&, const std::optional<std::string>&,
                                        const std::optional<CustomDirLocalOpenPanelGuard>&) -> std::optional<std::string> {
            if (queue->empty()) return std::nullopt;
            std::string next = queue->front();
            queue->erase(queue->begin());
            return next;
        };
        return sheet;
    }

    const std::string& home() const { return home_; }
    const std::string& photosDrive() const { return photos_; }
    CustomDirConfigStore& store() { return *store_; }
    const screen_bench::Bench& bench() const { return bench_; }

    // Every job ended, the program idle again, the page's refresh after it has
    // landed and the pair `id` shows `status` on its `side` (none: only the
    // refresh). A job reads as ended a moment before the task center lets the
    // program go: the next step's operation would be refused in between.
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
            return !operations_.isBusy() && !model.isScanning() && !model.linkRemovalTask() && shows();
        };
        while (!done()) {
            if (model.showError) throw std::runtime_error("the pairs' run failed: " + model.errorMessage);
            if (timer.elapsed() > 300'000) {
                std::string jobs;
                for (const auto& job : center_->jobs()) jobs += "; " + job->title() + ": " + job->message();
                throw std::runtime_error(std::string("the pairs' run waited too long for ") + what + jobs);
            }
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    }

    void checkJobsCompleted() const {
        for (const auto& job : center_->jobs())
            if (job->status() != MigrationJob::Status::completed)
                throw std::runtime_error("a pair's job did not complete: " + job->title() + ": " + job->message());
    }

private:
    static void check(const std::optional<std::string>& failure) {
        if (failure) throw std::runtime_error("a pair could not be added: " + *failure);
    }

    // The drive becomes the storage target, as the sidebar sets it.
    std::string useDrive(const std::string& drive) {
        defaults_->set("ExternalDrivePath", drive);
        return drive;
    }

    screen_bench::Bench bench_;
    std::string base_, home_, photos_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<CustomDirConfigStore> store_;
    std::unique_ptr<ContainerMountStore> journal_;
    AppOperationState operations_;
    std::unique_ptr<MigrationTaskCenter> center_;
};

PairsRun& pairsRun() {
    static PairsRun* run = [] {
        auto* made = new PairsRun("pairs");
        made->makeSamplePairs();
        return made;
    }();
    return *run;
}

// A person who has saved no pair yet.
PairsRun& emptyRun() {
    static PairsRun* run = new PairsRun("no-pairs");
    return *run;
}

PairsRun& ownerlessRun() {
    static PairsRun* run = [] {
        auto* made = new PairsRun("ownerless");
        made->makeOwnerlessPair();
        return made;
    }();
    return *run;
}

QWidget* pageOver(PairsRun& run, const std::string& awaitedID, bool localSide, const char* awaitedStatus) {
    auto* holder = new QWidget();
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new CustomDirsView(run.services(), holder);
    layout->addWidget(view);
    holder->resize(1120, 620);
    view->model().appear(true);
    run.waitFor(view->model(), "the page's scan", awaitedID, localSide, awaitedStatus);
    return holder;
}

QWidget* realPage() {
    auto* holder = pageOver(pairsRun(), id(4), false, CustomDirStatus::awaitingReconnect);
    auto* view = holder->findChild<CustomDirsView*>();
    view->clickRow(true, id(3) + "-local");
    view->clickRow(false, id(1) + "-external");
    return holder;
}

QWidget* realEmptyPage() {
    auto* holder = pageOver(emptyRun(), {}, true, nullptr);
    if (!holder->findChild<CustomDirsView*>()->model().pairs().empty())
        throw std::runtime_error("the page without pairs lists pairs");
    return holder;
}

QWidget* sheetOver(std::shared_ptr<AddCustomDirModel> model) {
    auto* holder = new QWidget();
    holder->setAutoFillBackground(true);
    auto* view = new AddCustomDirSheet(model, holder);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    model->appeared();
    return holder;
}

// The volume sheet over the disks the world lists now.
QWidget* realVolumeSheet() {
    PairsRun& run = pairsRun();
    auto model = std::make_shared<AddCustomDirModel>(run.store().configs(), nullptr, run.sheetServices());
    model->setCarrier(CustomDirConfig::Carrier::volume);
    model->setChosenFolders(run.home() + "/Projects", std::nullopt);
    return sheetOver(model);
}

// The link sheet with a folder of the home and a folder of the exFAT drive
// picked in its two folder panels, checked as the sheet checks them.
QWidget* realLinkSheet() {
    PairsRun& run = ownerlessRun();
    const std::string local = run.home() + "/Pictures/Holidays";
    static const bool laidOut = [&] {
        user_paths::createDirectories(local);
        run.bench().sampleFile(local + "/harbour.jpg", 640);
        return true;
    }();
    (void)laidOut;
    auto model = std::make_shared<AddCustomDirModel>(run.store().configs(), nullptr,
                                                     run.sheetServices({local, run.photosDrive() + "/Pairs"}));
    model->chooseLocalDirectory();
    model->chooseExternalBaseDirectory();
    if (model->errorMessage()) throw std::runtime_error("the add sheet refused the folders: " + *model->errorMessage());
    if (!model->ownershipNotice()) throw std::runtime_error("the add sheet gave no notice for the exFAT drive");
    return sheetOver(model);
}

// A page model over the run, scanned, with `pairID`'s local side selected
// and the bulk migration asked for, as its footer button does.
std::shared_ptr<CustomDirsModel> migrationAskedFor(PairsRun& run, const std::string& pairID) {
    auto model = std::make_shared<CustomDirsModel>(run.services());
    model->appear(true);
    run.waitFor(*model, "the page's scan", pairID, true, CustomDirStatus::local);
    model->setSelectedLocalIDs({pairID + "-local"});
    model->migrateSelected();
    if (!model->carrierChoiceRequest) throw std::runtime_error("the bulk migration asked for no carrier");
    return model;
}

// The dialog of a request the model raised; the model lives as long as the
// dialog, whose buttons call into it.
QWidget* dialogKeeping(std::shared_ptr<CustomDirsModel> model, const WarningSheetRequest& request) {
    auto* dialog = WarningSheet::makeDialog(request);
    QObject::connect(dialog, &QObject::destroyed, [model] { model->disappear(); });
    return dialog;
}

QWidget* realCarrierChoice() {
    auto model = migrationAskedFor(pairsRun(), id(3));
    return dialogKeeping(model, *model->carrierChoiceRequest);
}

// The link chosen for the pair on the exFAT drive: the flow stops at the
// advisory; nothing moves unless its button is pressed.
QWidget* realOwnershipAdvisory() {
    PairsRun& run = ownerlessRun();
    auto model = migrationAskedFor(run, id(7));
    const auto& actions = model->carrierChoiceRequest->actions;
    if (actions.empty()) throw std::runtime_error("the carrier choice offers no carrier");
    actions.front().handler();  // the symbolic link, as the choice lists it first
    QElapsedTimer timer;
    timer.start();
    while (!model->ownershipAdvisoryRequest) {
        if (model->showError) throw std::runtime_error("the migration flow failed: " + model->errorMessage);
        if (timer.elapsed() > 30'000) throw std::runtime_error("the migration flow raised no ownership advisory");
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    run.checkJobsCompleted();
    return dialogKeeping(model, *model->ownershipAdvisoryRequest);
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(CustomDirsScreens) {
    auto real = [&](const char* name, std::function<QWidget*()> build) {
        ScreenEntry entry{name, std::move(build)};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    };
    real("custom-dirs-empty", realEmptyPage);
    real("custom-dirs-add-link", realLinkSheet);
    real("custom-dirs", realPage);
    real("custom-dirs-add-volume", realVolumeSheet);
    real("custom-dirs-carrier-choice", realCarrierChoice);
    real("custom-dirs-ownership-advisory", realOwnershipAdvisory);
}
