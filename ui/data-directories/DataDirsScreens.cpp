// The screens of the data page, made in the sandbox world from a real run:
// applications with data folders in the world's Library, a drive whose
// volume is encrypted, the real scanner, mover, volume migrator, keychain and
// task center. Inkwell's support folder moves onto an encrypted data volume
// of its own (its password kept in the keychain), its caches by link, and its
// web storage lies on the drive where the person put it by hand, waiting to
// be linked back; Quillbox's volume is locked with its password kept
// nowhere; Penwell's volume lies on a drive that has been pulled; Sparkly
// Notes came home from a drive gone read-only, which kept the old copy; a
// tool folder of the home moves by link. The states come from what a person
// does on the page: choosing an application or none, a status filter that
// matches nothing, the display options, a scan caught while it runs, Full
// Disk Access withheld, a container the system refuses to read, an
// application whose Info.plist has gone, a home without tool folders. The
// dialogs are the page's own answers to its buttons: a move's confirmation,
// the volume guidance on an APFS drive and on an exFAT card, a restore, the
// recovery of a mount that waits for its password and of one whose drive is
// gone, and the alert of a refused operation (the link of a container, which
// is restored before it moves again). The progress card follows a real move held while it copies; the
// sheet of retained copies lists the copy the restore could not clean up.
//
// The run is laid out once per process; each screen then only looks at it
// (the dialogs are asked for again in the language being drawn). The
// screen's posted work is delivered only when a screen asks, so that a
// picture never changes while it is drawn.
#include "apps/scanner/AppScanner.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/data-browser/DataDirProgressContent.hpp"
#include "ui/data-directories/AppDataPane.hpp"
#include "ui/data-directories/CleanupResolutionSheet.hpp"
#include "ui/data-directories/DataDirsScreen.hpp"
#include "ui/data-directories/DataDirsView.hpp"
#include "ui/data-directories/ToolDirsPane.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/WorldWindow.hpp"
#include "ui/readiness/ReadinessCheckSheet.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/volume-password/VolumePasswordSheet.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>


#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>


namespace moorwick {
namespace {

screen_bench::Bench dataRunBench() {
    auto installed = screen_bench::installed();
    if (!installed || !installed->attachEncrypted || !installed->attachFormatted || !installed->lockVolume ||
        !installed->remountReadOnly || !installed->writeFile || !installed->move || !installed->copy || !installed->setMode)
        throw std::runtime_error("the data page's screens need the sandbox world's bench");
    return *installed;
}

// A file of `bytes` bytes of a repeated letter, with its folders.
void dataRunFile(const std::string& path, size_t bytes, char fill = 'd') {
    dataRunBench().writeFile(path, std::string(bytes, fill));
}

// An application bundle in `folder`: the renderer's sample bundle (with its
// icon) when it makes them, else a plain one.
void dataRunApplication(const std::string& folder, const std::string& name, const std::string& identifier) {
    auto bench = dataRunBench();
    const std::string bundle = folder + "/" + name + ".app";
    const std::string made = ScreenCatalog::shared().sampleApplication(name + ".app", identifier, "");
    if (!made.empty()) {
        bench.copy(made, bundle);
        return;
    }
    bench.writeFile(bundle + "/Contents/Info.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                    "<key>CFBundleName</key><string>" + name + "</string>"
                    "<key>CFBundleExecutable</key><string>" + name + "</string>"
                    "<key>CFBundlePackageType</key><string>APPL</string></dict></plist>\n");
    bench.writeFile(bundle + "/Contents/MacOS/" + name, "#!/bin/sh\nexec sleep 600\n");
    bench.setMode(bundle + "/Contents/MacOS/" + name, 0755);
}

const char* const dataRunDrivePassphrase = "screens drive passphrase";

// What every page of the run shares: the task center, the journal, the caches.
class DataRunWorld {
public:
    DataRunWorld() {
        base_ = user_paths::temporary() + "/moorwick-screens-data-" + uuid_text::random();
        user_paths::createDirectories(base_ + "/support/mounts");
        center_ = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(base_ + "/history.json"), &operations_,
            [lock = base_ + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
        store_ = std::make_unique<ContainerMountStore>(base_ + "/support/container-mounts.plist");
        toolCache_ = ToolDirectorySizeCacheStore::atPath(base_ + "/tool-sizes.json");
        appDataCache_ = ToolDirectorySizeCacheStore::atPath(base_ + "/app-data-sizes.json");
    }

    const std::string& base() const { return base_; }
    MigrationTaskCenter& center() { return *center_; }
    ContainerMountStore& store() { return *store_; }

    DataDirsScreen::Services services(UserDefaults* defaults, const std::string& home) {
        DataDirsScreen::Services s;
        ContainerMountStore* journal = store_.get();
        s.taskCenter = center_.get();
        s.operationState = &operations_;
        s.ejection = &ejection_;
        s.defaults = defaults;
        s.toolSizeCache = toolCache_.get();
        s.appDataSizeCache = appDataCache_.get();
        s.volumeNotifications = &volumes_;
        s.store = store_.get();
        s.homeDirectory = home;
        s.makeMover = [journal, home] {
            DataDirMover::Configuration c;
            c.store = journal;
            c.homeDir = home;
            return std::make_unique<DataDirMover>(std::move(c));
        };
        s.migratorConfiguration = [journal, home, staging = base_ + "/support/mounts"] {
            ContainerVolumeMigrator::Configuration c;
            c.store = journal;
            c.stagingMountRootPath = staging;
            c.homeDirectory = home;
            return c;
        };
        // The renderer lies in no Applications folder; the program would.
        s.isInstalled = [] { return true; };
        s.preparation.bundlePath = [] { return std::optional<std::string>("/Applications/Moorwick.app"); };
        // The check before a move rescans with this run's journal.
        s.preparation.scan = [journal](DataDirScanner::Options options, const AppItem& app,
                                       const std::optional<std::string>& root) {
            options.mountStore = journal;
            return DataDirScanner(options).scanLibraryDirsWithDiagnostics(app, root);
        };
        s.openURL = [](const std::string&) { return true; };
        return s;
    }

    // A job after the last one waited for has started, every job has ended
    // (or is held), and the newest ended as `expected`. `problem` names what
    // went wrong on the page meanwhile (empty: nothing).
    void waitForJobs(const std::function<void()>& pump, const std::function<std::string()>& problem,
                     MigrationJob::Status expected, const char* what) {
        QElapsedTimer timer;
        timer.start();
        auto finished = [&] {
            const auto jobs = center_->jobs();
            if (jobs.size() <= seen_) return false;
            for (const auto& job : jobs)
                if (!MigrationJob::isFinished(job->status()) && !job->control->state().paused) return false;
            return true;
        };
        while (!finished()) {
            if (timer.elapsed() > 240'000) throw std::runtime_error(std::string("the data page's run waited too long for ") + what);
            pump();
            if (const std::string p = problem(); !p.empty())
                throw std::runtime_error(std::string("the data page's run: ") + what + ": " + p);
            QThread::msleep(5);
        }
        pump();
        const auto jobs = center_->jobs();
        seen_ = jobs.size();
        const auto& last = jobs.back();
        if (last->status() != expected)
            throw std::runtime_error(std::string("the data page's run: ") + what + " ended as " +
                                     MigrationJob::rawValue(last->status()) + ": " + last->message());
    }
    size_t jobCount() { return center_->jobs().size(); }

private:
    std::string base_;
    AppOperationState operations_;
    DiskEjectionController ejection_;
    NotificationCenter volumes_;
    std::unique_ptr<MigrationTaskCenter> center_;
    std::unique_ptr<ContainerMountStore> store_;
    std::unique_ptr<ToolDirectorySizeCacheStore> toolCache_;
    std::unique_ptr<ToolDirectorySizeCacheStore> appDataCache_;
    size_t seen_ = 0;
};

// One data page of the run: the screen over the world's services, its
// settings of its own, the panes drawn over it now.
class DataRunPage {
public:
    DataRunPage(DataRunWorld& world, const std::string& name, const std::string& home) : world_(world) {
        defaults_ = std::make_unique<UserDefaults>(world.base() + "/" + name + ".plist");
        DataDirsScreen::Host host;
        host.post = [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
        };
        host.changed = [this] { changed_ = true; };
        // The signature actions are the main window's; the page offers them when they exist.
        host.onRepairSignature = [](const AppItem&) {};
        host.onRestoreSignature = [](const AppItem&) {};
        host.onResignApp = [](const AppItem&) {};
        host.resolveRealAppPath = [](const AppItem& app) { return app.bundlePath.value_or(app.path); };
        screen_ = std::make_unique<DataDirsScreen>(std::move(host), world.services(defaults_.get(), home), true);
    }
    ~DataRunPage() { screen_->waitForWorkers(); }

    DataDirsScreen& screen() { return *screen_; }
    DataDirsState& state() { return screen_->state(); }
    UserDefaults* defaults() { return defaults_.get(); }

    // Delivers what the screen's workers posted and redraws the panes up now.
    void pump() {
        for (int round = 0; round < 4; ++round) {
            std::deque<std::function<void()>> work;
            {
                std::lock_guard lock(mutex_);
                work.swap(posted_);
            }
            if (work.empty()) break;
            for (auto& w : work) w();
        }
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (changed_) {
            changed_ = false;
            if (appPane_) appPane_->refresh();
            if (toolPane_) toolPane_->refresh();
        }
    }
    // Until no worker of the screen runs and nothing it posted waits.
    void settle() {
        for (int i = 0; i < 6; ++i) {
            screen_->waitForWorkers();
            pump();
        }
    }
    void settleUntil(const std::function<bool()>& done, const char* what) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            settle();
            if (done()) return;
            if (timer.elapsed() > 120'000)
                throw std::runtime_error(std::string("the data page's run waited too long for ") + what);
            QThread::msleep(10);
        }
    }
    void waitForJobs(MigrationJob::Status expected, const char* what) {
        world_.waitForJobs([this] { pump(); },
                           [this]() -> std::string {
                               if (state().showError) return state().errorMessage;
                               if (state().confirmRequest) return "asked: " + state().confirmRequest->title;
                               if (state().mountMigrationRequest) return "asked: " + state().mountMigrationRequest->title;
                               return {};
                           },
                           expected, what);
        settle();
    }

    // The newest job of the world once it has ended, its recovery pressed in
    // the task center, as a person does after a volume job went wrong.
    void pressRecoveryOfNewestJob(size_t before) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            pump();
            const auto jobs = world_.center().jobs();
            if (jobs.size() > before && MigrationJob::isFinished(jobs.back()->status())) {
                auto recovery = jobs.back()->recoveryAction();
                if (!recovery)
                    throw std::runtime_error("the volume job offers no recovery: " + jobs.back()->message());
                recovery();
                return;
            }
            if (timer.elapsed() > 120'000) throw std::runtime_error("the volume job did not end");
            QThread::msleep(5);
        }
    }

    const DataDirItem& row(const std::string& path) {
        for (const auto& item : state().libraryItems)
            if (item.path == path) return item;
        for (const auto& item : state().dotFolderItems)
            if (item.path == path) return item;
        std::string listed;
        for (const auto& item : state().libraryItems) listed += "\n  " + item.path + " [" + item.status + "]";
        for (const auto& item : state().dotFolderItems) listed += "\n  " + item.path + " [" + item.status + "]";
        throw std::runtime_error("the data page lists no folder " + path + "; it lists:" + listed);
    }
    const AppItem& app(const std::string& name) {
        for (const auto& a : state().localApps)
            if (a.displayName() == name || a.displayName() == name + ".app") return a;
        std::string listed;
        for (const auto& a : state().localApps) listed += " " + a.displayName();
        throw std::runtime_error("the data page lists no application " + name + "; it lists:" + listed);
    }
    // Chooses the application (none: no application) and waits for its scan.
    void choose(const std::optional<std::string>& name) {
        screen_->selectApp(name ? std::optional(app(*name)) : std::nullopt);
        settleUntil([this] { return !state().isScanning; }, "the folders of the chosen application");
    }
    void rescan() {
        screen_->scans().invalidateAppDataCaches();
        screen_->scans().reloadCurrentTab(true, false);
        settleUntil([this] { return !state().isScanning; }, "a scan of the page");
    }

    // Answers the request in the slot as its sheet does: the preferred
    // action, or the one of this (source) title.
    static void answer(std::optional<WarningSheetRequest>& slot, const char* title = nullptr) {
        if (!slot) throw std::runtime_error(std::string("the data page asked nothing to answer with ") + (title ? title : "its action"));
        const WarningSheetRequest request = *slot;
        slot.reset();
        for (const auto& action : request.actions)
            if (title ? action.title == localized(title) : action.style == WarningActionStyle::preferred) {
                action.handler();
                return;
            }
        throw std::runtime_error("no such action in the data page's request " + request.title);
    }

    // The panes drawn over the screen now (they are refreshed by `pump`).
    void attach(AppDataPane* pane) { appPane_ = pane; }
    void attach(ToolDirsPane* pane) { toolPane_ = pane; }

private:
    DataRunWorld& world_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<DataDirsScreen> screen_;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    bool changed_ = false;
    QPointer<AppDataPane> appPane_;
    QPointer<ToolDirsPane> toolPane_;
};

// The applications of the run and where their folders lie.
struct DataRunPaths {
    std::string home, apps, drive, exfatDrive;
    std::string support, container, group, storages, caches, logs;
    std::string quillbox, penwell, pocketQuest, sparkly, scribe, tool, textPadCaches, textPadSupport;
};

// The whole run, laid out on first use.
class DataRun {
public:
    DataRun() {
        auto bench = dataRunBench();
        p_.home = volume_facts::standardizedPath(user_paths::home());
        p_.apps = world_.base() + "/Applications";
        user_paths::createDirectories(p_.apps);
        // The world laid out as a Mac in use (its home's tool folders among it), the first time.
        bench.copyApplication("TextPad.app", world_.base() + "/World Sample", 0);
        const std::string library = p_.home + "/Library";
        // The applications' own data in the Library, as some weeks of use leave it.
        p_.support = library + "/Application Support/Inkwell";
        dataRunFile(p_.support + "/Notebooks.sqlite", 900 * 1024);
        dataRunFile(p_.support + "/Drafts/Chapter 1.inkwell", 240 * 1024);
        p_.container = library + "/Containers/com.example.inkwell";
        dataRunFile(p_.container + "/Data/Library/Application Support/state.db", 640 * 1024);
        dataRunFile(p_.container + "/Data/Documents/Sketchbook.inkwell", 1200 * 1024);
        p_.group = library + "/Group Containers/group.com.example.inkwell";
        dataRunFile(p_.group + "/Library/Caches/shared.cache", 180 * 1024);
        p_.storages = library + "/HTTPStorages/com.example.inkwell";
        dataRunFile(p_.storages + "/httpstorages.sqlite", 96 * 1024);
        p_.caches = library + "/Caches/com.example.inkwell";
        dataRunFile(p_.caches + "/Cache.db", 420 * 1024);
        p_.logs = library + "/Logs/Inkwell";
        dataRunFile(p_.logs + "/inkwell.log", 36 * 1024);
        // A folder the application made and never filled.
        user_paths::createDirectories(library + "/WebKit/com.example.inkwell");
        p_.quillbox = library + "/Application Support/Quillbox";
        dataRunFile(p_.quillbox + "/library.db", 300 * 1024);
        p_.penwell = library + "/Application Support/Penwell";
        dataRunFile(p_.penwell + "/pens.db", 200 * 1024);
        p_.pocketQuest = library + "/Containers/com.example.pocketquest";
        dataRunFile(p_.pocketQuest + "/Data/Documents/save-1.quest", 96 * 1024);
        p_.scribe = library + "/Application Support/Scribe";
        for (int i = 1; i <= 48; ++i) dataRunFile(p_.scribe + "/Takes/take-" + std::to_string(i) + ".raw", 1024 * 1024, 's');
        dataRunFile(p_.home + "/.bun/install/cache/react@18.3.1/index.js", 180 * 1024);
        dataRunFile(p_.home + "/.bun/install/cache/typescript@5.6.3/lib/typescript.js", 620 * 1024);
        p_.textPadSupport = library + "/Application Support/TextPad";
        dataRunFile(p_.textPadSupport + "/Documents.db", 128 * 1024);
        // TextPad's caches, moved into a folder of the person's by hand and linked back: a link the program did not make.
        p_.textPadCaches = library + "/Caches/com.example.textpad";
        dataRunFile(p_.home + "/Archive/TextPad Caches/Cache.db", 64 * 1024);
        bench.link(p_.textPadCaches, p_.home + "/Archive/TextPad Caches");
        p_.sparkly = library + "/Application Support/Sparkly Notes";
        dataRunFile(p_.sparkly + "/notes.sqlite", 512 * 1024);
        dataRunFile(p_.sparkly + "/Attachments/sketch.png", 40 * 1024);
        for (const auto& [name, identifier] : std::vector<std::pair<std::string, std::string>>{
                 {"Inkwell", "com.example.inkwell"},
                 {"Penwell", "com.example.penwell"},
                 {"Pocket Quest", "com.example.pocketquest"},
                 {"Quillbox", "com.example.quillbox"},
                 {"Scribe", "com.example.scribe"},
                 {"Sparkly Notes", "com.example.sparklynotes"},
                 {"TextPad", "com.example.textpad"}})
            dataRunApplication(p_.apps, name, identifier);

        p_.drive = bench.attachEncrypted("Data Drive", "768M", dataRunDrivePassphrase);
        main_ = std::make_unique<DataRunPage>(world_, "main", p_.home);
        AppScanner scanner;
        main_->screen().setLocalApps(scanner.scanLocalApps(p_.apps, {}, std::nullopt, {}));
        main_->screen().setExternalDrivePath(p_.drive);
        main_->screen().appear();
        main_->settle();
        screen_bench::atEnd([this] { end(); });

        auto& m = *main_;
        auto& s = m.screen();
        // Inkwell: its support folder onto an encrypted data volume of its
        // own (its password kept in the keychain), its caches by link; its
        // web storage was moved onto the drive by hand, to the place the page
        // would give it, and nothing is left at home.
        m.choose("Inkwell");
        moveOntoVolume(m, p_.support, "Inkwell's volume secret", true);
        m.rescan();
        s.actions().askMigrate(m.row(p_.caches));
        m.settle();
        DataRunPage::answer(m.state().confirmRequest, "继续");
        m.waitForJobs(MigrationJob::Status::completed, "the caches' move by link");
        m.rescan();
        const std::string byHand = s.links().suggestedDestinationPath(m.row(p_.storages), p_.drive);
        bench.move(p_.storages, byHand);
        m.rescan();

        // Quillbox: onto a data volume whose password is not kept, then
        // unmounted and locked, as a restart leaves it.
        m.choose("Quillbox");
        moveOntoVolume(m, p_.quillbox, "Quillbox's volume secret", false);
        const auto record = world_.store().record(p_.quillbox);
        if (!record) throw std::runtime_error("Quillbox's volume has no record");
        quillboxVolume_ = record->volumeUUID;
        m.rescan();
        s.actions().performUnmount(m.row(p_.quillbox));
        m.waitForJobs(MigrationJob::Status::completed, "Quillbox's unmount");
        bench.lockVolume(quillboxVolume_);
        APFSVolumeEncryption::forgetTransientPassphrase(quillboxVolume_);
        m.rescan();

        // Penwell: onto a data volume of a second drive, unmounted, and that
        // drive's cable pulled.
        const std::string spare = bench.attachEncrypted("Spare Drive", "768M", dataRunDrivePassphrase);
        s.setExternalDrivePath(spare);
        m.choose("Penwell");
        moveOntoVolume(m, p_.penwell, "Penwell's volume secret", true);
        m.rescan();
        s.actions().performUnmount(m.row(p_.penwell));
        m.waitForJobs(MigrationJob::Status::completed, "Penwell's unmount");
        s.setExternalDrivePath(p_.drive);
        m.settle();
        bench.pull("Spare Drive");
        m.rescan();

        // Sparkly Notes: moved by link onto a drive of its own, which the
        // system then mounts read-only; the restore brings the data home but
        // cannot clean up the copy on the drive.
        const std::string notesDrive = bench.attach("Notes Drive", "256M");
        s.setExternalDrivePath(notesDrive);
        m.choose("Sparkly Notes");
        m.rescan();
        s.actions().askMigrate(m.row(p_.sparkly));
        m.settle();
        DataRunPage::answer(m.state().confirmRequest, "继续");
        m.waitForJobs(MigrationJob::Status::completed, "Sparkly Notes' move by link");
        bench.remountReadOnly(notesDrive);
        m.rescan();
        s.actions().askRestore(m.row(p_.sparkly));
        m.settle();
        DataRunPage::answer(m.state().confirmRequest, "继续");
        // Home again, the copy left on the drive: the job asks for attention.
        m.waitForJobs(MigrationJob::Status::attention, "Sparkly Notes' restore");
        s.setExternalDrivePath(p_.drive);
        m.settle();

        // A developer tool's folder of the home by link.
        s.setSelectedTab(DataDirsTab::toolDirs);
        m.settleUntil([&] { return !m.state().isScanning && !m.state().dotFolderItems.empty(); }, "the tool folders");
        // Bun's package cache, which the person's projects filled (the world's own tool folders stay).
        p_.tool = p_.home + "/.bun";
        s.actions().askMigrate(m.row(p_.tool));
        m.settle();
        DataRunPage::answer(m.state().confirmRequest, "继续");
        m.waitForJobs(MigrationJob::Status::completed, "the tool folder's move by link");
        s.setSelectedTab(DataDirsTab::appDirs);
        m.settle();

        // A page of another home where no tool has left a folder.
        user_paths::createDirectories(world_.base() + "/Fresh Home");
        emptyHome_ = std::make_unique<DataRunPage>(world_, "fresh-home", world_.base() + "/Fresh Home");
        emptyHome_->screen().setExternalDrivePath(p_.drive);
        emptyHome_->screen().setSelectedTab(DataDirsTab::toolDirs);
        emptyHome_->screen().appear();
        emptyHome_->settle();

        // A page on which no external folder has been chosen yet.
        unchosen_ = std::make_unique<DataRunPage>(world_, "no-folder", p_.home);
        unchosen_->screen().setLocalApps(main_->state().localApps);
        unchosen_->screen().appear();
        unchosen_->choose("Inkwell");

        // A drive formatted exFAT, chosen in the guidance of a volume move.
        p_.exfatDrive = bench.attachFormatted("Camera Card", "256M", "exfat");

        // Scribe's takes move by link, held while they copy (a task center of their own, so that
        // nothing waits behind the held move).
        held_ = std::make_unique<DataRunWorld>();
        scribePage_ = std::make_unique<DataRunPage>(*held_, "held", p_.home);
        scribePage_->screen().setLocalApps(main_->state().localApps);
        scribePage_->screen().setExternalDrivePath(p_.drive);
        scribePage_->screen().appear();
        scribePage_->choose("Scribe");
    }

    DataRunPage& main() { return *main_; }
    DataRunPage& emptyHome() { return *emptyHome_; }
    DataRunPage& noFolderChosen() { return *unchosen_; }
    DataRunPage& scribe() { return *scribePage_; }
    DataRunWorld& world() { return world_; }
    DataRunWorld& heldWorld() { return *held_; }
    const DataRunPaths& paths() const { return p_; }
    const std::string& quillboxVolume() const { return quillboxVolume_; }

    // Full Disk Access withheld while `look` runs: the world's privacy
    // database cannot be read, as the system refuses it then.
    void withoutFullDiskAccess(const std::function<void()>& look) {
        const std::string database = p_.home + "/Library/Application Support/com.apple.TCC/TCC.db";
        auto bench = dataRunBench();
        bench.setMode(database, 0);
        try {
            look();
        } catch (...) {
            bench.setMode(database, 0644);
            throw;
        }
        bench.setMode(database, 0644);
    }
    // Pocket Quest's container as the system keeps it from the program while `look` runs.
    void withUnreadableContainer(const std::function<void()>& look) {
        const std::string data = p_.pocketQuest + "/Data";
        auto bench = dataRunBench();
        bench.setMode(data, 0);
        try {
            look();
        } catch (...) {
            bench.setMode(data, 0755);
            throw;
        }
        bench.setMode(data, 0755);
    }
    // TextPad's Info.plist gone (as a damaged copy leaves it) while `look` runs.
    void withoutInfoPlist(const std::function<void()>& look) {
        const std::string info = p_.apps + "/TextPad.app/Contents/Info.plist";
        const std::string aside = world_.base() + "/TextPad-Info.plist";
        auto bench = dataRunBench();
        bench.move(info, aside);
        try {
            look();
        } catch (...) {
            bench.move(aside, info);
            throw;
        }
        bench.move(aside, info);
    }

private:
    void moveOntoVolume(DataRunPage& m, const std::string& path, const std::string& secret, bool keep) {
        m.rescan();
        m.screen().actions().askMountMigrate(m.row(path));
        m.settleUntil([&] { return m.state().mountMigrationRequest.has_value(); }, "the volume guidance");
        DataRunPage::answer(m.state().mountMigrationRequest);
        m.settleUntil([&] { return m.state().encryptedMigrationRequest.has_value(); }, "the volume password");
        const EncryptedMigrationRequest request = *m.state().encryptedMigrationRequest;
        // The password sheet's confirmation runs on a worker, as the sheet runs it.
        std::exception_ptr failed;
        std::thread confirm([&] {
            try {
                m.screen().confirmEncryptedRequest(request, {secret, keep});
            } catch (...) {
                failed = std::current_exception();
            }
        });
        confirm.join();
        if (failed) std::rethrow_exception(failed);
        m.waitForJobs(MigrationJob::Status::completed, "a move onto a data volume");
    }

    // Scribe's move by link, started and held while it copies.
    void holdScribe() {
        // The move is held from its own workers: watched from this thread
        // alone, a busy machine could let the whole copy pass between two
        // looks. Every write of a worker of this page's jobs compares the
        // bytes its job has copied; the first past a fifth asks for the
        // pause that worker then waits in at its next checkpoint.
        auto asked = std::make_shared<std::atomic<bool>>(false);
        MigrationTaskCenter* heldCenter = &held_->center();
        struct EndWatch {
            std::function<void()> end;
            ~EndWatch() {
                if (end) end();
            }
        } watch{dataRunBench().beforeEveryWrite ? dataRunBench().beforeEveryWrite([asked, heldCenter] {
            const TaskContext& context = TaskContext::current();
            if (asked->load() || !context.control || !context.progress || !context.dataTaskID) return;
            if (!heldCenter->job(*context.dataTaskID)) return;
            const auto p = context.progress->snapshot();
            if (p.totalBytes > 0 && p.copiedBytes * 5 >= p.totalBytes && !asked->exchange(true))
                context.control->requestPause();
        })
                                                                            : std::function<void()>()};
        const size_t before = held_->jobCount();
        scribePage_->rescan();
        scribePage_->screen().actions().askMigrate(scribePage_->row(p_.scribe));
        scribePage_->settle();
        DataRunPage::answer(scribePage_->state().confirmRequest, "继续");
        auto& center = held_->center();
        QElapsedTimer timer;
        timer.start();
        std::shared_ptr<MigrationJob> job;
        while (!job || job->progress->snapshot().totalBytes <= 0 ||
               job->progress->snapshot().copiedBytes * 5 < job->progress->snapshot().totalBytes) {
            scribePage_->pump();
            const auto jobs = center.jobs();
            if (jobs.size() > before) job = jobs.back();
            if (job && MigrationJob::isFinished(job->status())) throw std::runtime_error("Scribe's move ended before it could be held");
            if (timer.elapsed() > 240'000) throw std::runtime_error("Scribe's move never copied");
            QThread::msleep(2);
        }
        center.pause({job->id});
        while (!job->control->state().paused) {
            scribePage_->pump();
            if (MigrationJob::isFinished(job->status())) throw std::runtime_error("Scribe's move ended before it was held");
            if (timer.elapsed() > 240'000) throw std::runtime_error("Scribe's move could not be held");
            QThread::msleep(5);
        }
        heldJob_ = job;
    }

    // What still runs is cancelled and waited for, and the pages go, their
    // scans with them, before the process takes down what they use.
    void end() {
        if (heldJob_) {
            held_->center().cancel({heldJob_->id});
            held_->center().waitForWorkers();
        }
        world_.center().waitForWorkers();
        for (auto* page : {&main_, &emptyHome_, &unchosen_, &scribePage_})
            if (*page) {
                (*page)->settle();
                page->reset();
            }
    }

public:
    // The held move of the language drawn now: a job keeps the title of the
    // language it ran in, so another language lets it end, brings the folder
    // back and moves it afresh.
    std::shared_ptr<MigrationJob> heldJob() {
        const std::string language = LanguageManager::shared().language();
        if (heldJob_ && heldLanguage_ == language) return heldJob_;
        if (heldJob_) {
            held_->center().resume({heldJob_->id});
            held_->waitForJobs([this] { scribePage_->pump(); }, [] { return std::string(); },
                               MigrationJob::Status::completed, "Scribe's move to end");
            scribePage_->rescan();
            scribePage_->screen().actions().askRestore(scribePage_->row(p_.scribe));
            scribePage_->settle();
            DataRunPage::answer(scribePage_->state().confirmRequest, "继续");
            scribePage_->waitForJobs(MigrationJob::Status::completed, "Scribe's folder to come back");
            heldJob_.reset();
        }
        heldLanguage_ = language;
        holdScribe();
        return heldJob_;
    }

private:
    DataRunWorld world_;
    DataRunPaths p_;
    std::unique_ptr<DataRunPage> main_, emptyHome_, unchosen_, scribePage_;
    std::unique_ptr<DataRunWorld> held_;
    std::shared_ptr<MigrationJob> heldJob_;
    std::string heldLanguage_;
    std::string quillboxVolume_;
};

DataRun& dataRun() {
    static DataRun* run = new DataRun();  // lives as long as the process, as its jobs' records do
    return *run;
}

// The canvas the page's panes lie on.
QWidget* dataRunCanvas(const char* objectName) {
    auto* page = new QWidget();
    page->setObjectName(objectName);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(10, 2, 10, 10);
    themed_style::apply(page, [name = QString::fromLatin1(objectName)](Appearance a) {
        return QStringLiteral("#%1 { background: %2; }").arg(name, cssColor(AppSurfaceColors::canvas().resolve(a)));
    });
    page->setAttribute(Qt::WA_StyledBackground);
    return page;
}

// The app-data tab as the page shows it after `look` (which may leave the scan running).
QWidget* dataRunAppPage(DataRunPage& page, const std::function<void(DataRunPage&)>& look) {
    page.settle();
    page.screen().setSelectedTab(DataDirsTab::appDirs);
    page.screen().settings().clearAppDataFilters();
    page.screen().settings().setShowZeroByteDirectories(false);
    page.screen().settings().setShowNonMigratableDirectories(false);
    page.settle();
    look(page);
    auto* canvas = dataRunCanvas("dataRunAppPage");
    auto* pane = new AppDataPane(page.screen(), page.defaults(), canvas);
    canvas->layout()->addWidget(pane);
    page.attach(pane);
    pane->refresh();
    canvas->resize(1000, 620);
    return canvas;
}

QWidget* dataRunToolPage(DataRunPage& page, bool scanning) {
    page.settle();
    page.screen().setSelectedTab(DataDirsTab::toolDirs);
    page.settleUntil([&] { return !page.state().isScanning; }, "the tool folders");
    if (scanning) page.screen().scans().scanDotFolders(true);
    else if (!page.state().dotFolderItems.empty()) page.screen().settings().selectToolRow(page.state().dotFolderItems.front().id());
    auto* canvas = dataRunCanvas("dataRunToolPage");
    auto* pane = new ToolDirsPane(page.screen(), canvas);
    canvas->layout()->addWidget(pane);
    page.attach(pane);
    pane->refresh();
    canvas->resize(900, 520);
    return canvas;
}

// The run's page, settled on its applications' tab.
DataRunPage& dataRunOnAppDirs() {
    DataRunPage& page = dataRun().main();
    page.settle();
    page.screen().setSelectedTab(DataDirsTab::appDirs);
    page.settle();
    return page;
}

// A request of the page as its sheet shows it.
QWidget* dataRunDialog(const WarningSheetRequest& request) { return WarningSheet::makePanel(request); }

// Presses a button of the page through `ask` and shows the request it leaves in `slot`.
QWidget* dataRunAsked(DataRunPage& page, const std::function<void(DataRunPage&)>& ask,
                      std::optional<WarningSheetRequest> DataDirsState::*slot) {
    page.settle();
    page.screen().setSelectedTab(DataDirsTab::appDirs);
    page.settle();
    page.state().*slot = std::nullopt;
    ask(page);
    try {
        page.settleUntil([&] { return (page.state().*slot).has_value(); }, "the page's answer to a button");
    } catch (const std::exception& e) {
        std::string what = e.what();
        if (page.state().showError) what += "; the page shows the error " + page.state().errorMessage;
        if (page.state().encryptedMigrationRequest) what += "; the page asks for a volume password";
        const auto jobs = dataRun().world().center().jobs();
        if (!jobs.empty())
            what += "; its last job " + jobs.back()->title() + " [" + MigrationJob::rawValue(jobs.back()->status()) + "] " +
                    jobs.back()->message();
        throw std::runtime_error(what);
    }
    const WarningSheetRequest request = *(page.state().*slot);
    page.state().*slot = std::nullopt;
    return dataRunDialog(request);
}

QWidget* dataRunCleanupSheet() {
    DataRun& run = dataRun();
    DataRunPage& page = run.main();
    page.settle();
    page.screen().setSelectedTab(DataDirsTab::appDirs);
    page.choose("Sparkly Notes");
    page.screen().refreshOperationRecords();
    page.settle();
    // The sheet as the page puts it up over a folder restored home whose old copy stayed behind,
    // with what the page hands it: the copy the restore could not clean up off the read-only drive.
    page.state().cleanupResolution = CleanupResolution::restored({volume_facts::standardizedPath(run.paths().sparkly)});
    auto in = DataDirsView::cleanupInputs(page.screen(), [](std::function<void(DataDirsScreen&)>) {});
    page.state().cleanupResolution.reset();
    if (in.transfers.empty()) throw std::runtime_error("the restore left no retained copy to list");
    auto* sheet = new CleanupResolutionSheet(CleanupResolutionModel::make(std::move(in), {}), [] {});
    sheet->resize(620, 560);
    return sheet;
}

// The password the page asks for a volume it is to make: the mount guidance
// of a folder, on the drive whose volumes are encrypted, answered with its
// own "Migrate Data". The request is then withdrawn, as the dialog's Cancel
// withdraws it: nothing is made.
QWidget* dataRunPasswordDialog() {
    DataRunPage& page = dataRunOnAppDirs();
    page.choose("Inkwell");
    page.state().mountMigrationRequest = std::nullopt;
    page.screen().actions().askMountMigrate(page.row(dataRun().paths().logs));
    page.settleUntil([&] { return page.state().mountMigrationRequest.has_value(); }, "the mount guidance");
    const WarningSheetRequest guidance = *page.state().mountMigrationRequest;
    page.state().mountMigrationRequest = std::nullopt;
    for (const auto& action : guidance.actions)
        if (action.style == WarningActionStyle::preferred) action.handler();
    page.settleUntil([&] { return page.state().encryptedMigrationRequest.has_value(); }, "the volume's password");
    const bool creating = page.state().encryptedMigrationRequest->isCreating();
    page.screen().cancelEncryptedRequest();
    page.settle();
    if (!creating) throw std::runtime_error("the page asked for the password of a volume that exists");
    auto* dialog = new VolumePasswordDialog(true, [](const APFSVolumeEncryption::Credentials&) {});
    dialog->setObjectName("volumePasswordDialog");
    dialog->setModal(false);
    return dialog;
}

// Mounts Quillbox's locked volume, whose password nothing keeps, and opens
// the failed job's recovery.
void dataRunMountQuillbox(DataRunPage& page) {
    page.choose("Quillbox");
    APFSVolumeEncryption::forgetTransientPassphrase(dataRun().quillboxVolume());
    const size_t before = dataRun().world().jobCount();
    page.screen().actions().performMount(page.row(dataRun().paths().quillbox), std::nullopt);
    page.pressRecoveryOfNewestJob(before);
}

// The password of Quillbox's locked volume, as the recovery of its mount
// asks for it with its own "Unlock Data Volume": a wrong one typed and
// confirmed, which the volume refuses. The request is then withdrawn, as
// the dialog's Cancel withdraws it.
QWidget* dataRunUnlockDialog() {
    DataRunPage& page = dataRunOnAppDirs();
    page.state().confirmRequest = std::nullopt;
    page.state().encryptedMigrationRequest = std::nullopt;
    dataRunMountQuillbox(page);
    page.settleUntil([&] { return page.state().confirmRequest.has_value(); }, "the mount's recovery");
    DataRunPage::answer(page.state().confirmRequest, "解锁数据卷");
    page.settleUntil([&] { return page.state().encryptedMigrationRequest.has_value(); }, "the volume's password");
    const EncryptedMigrationRequest request = *page.state().encryptedMigrationRequest;
    if (request.isCreating()) throw std::runtime_error("the recovery asked for the password of a new volume");
    DataDirsScreen* screen = &page.screen();
    // Answered at once, so that the picture shows the volume's answer.
    BackgroundRunner now = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    auto* dialog = new VolumePasswordDialog(
        false, [screen, request](const APFSVolumeEncryption::Credentials& credentials) {
            screen->confirmEncryptedRequest(request, credentials);
        },
        nullptr, now);
    dialog->setObjectName("volumePasswordDialog");
    dialog->setModal(false);
    auto& model = dialog->sheet()->model();
    model.setPassphrase("not the password");
    model.confirm();
    page.screen().cancelEncryptedRequest();
    page.settle();
    if (!model.errorMessage()) throw std::runtime_error("the locked volume took a wrong password");
    return dialog;
}

// A program of the person's still writing into TextPad's support folder: a
// shell whose helper keeps the folder's log open, started again by the shell
// whenever it is ended. Started once; the run's end ends it.
void dataRunStartTextPadWriter() {
    static const bool started = [] {
        auto bench = screen_bench::installed();
        if (!bench || !bench->keepWriting) throw std::runtime_error("the writer panel needs the sandbox world's bench");
        screen_bench::atEnd(bench->keepWriting(dataRun().paths().textPadSupport + "/session.log"));
        return true;
    }();
    (void)started;
}

// The panel the page puts up when TextPad's support folder is to move while
// its writer runs, asked with the move's own "Continue" and taken out of its
// window, which is then closed as its close button does: nothing moves.
// `endedOnce`: the writer ended with the panel's own button, and back.
QWidget* dataRunWriterPanel(bool endedOnce) {
    dataRunStartTextPadWriter();
    DataRunPage& page = dataRunOnAppDirs();
    page.choose("TextPad");
    page.state().confirmRequest = std::nullopt;
    page.screen().actions().askMigrate(page.row(dataRun().paths().textPadSupport));
    page.settleUntil([&] { return page.state().confirmRequest.has_value(); }, "the move's confirmation");
    DataRunPage::answer(page.state().confirmRequest, "继续");
    auto& panel = WriterInterventionPanel::shared();
    page.settleUntil([&] { return panel.sheet() != nullptr; }, "the writer panel");
    WriterResolutionSheet* sheet = panel.sheet();
    sheet->setParent(nullptr);
    if (panel.window()->onClose) panel.window()->onClose();
    if (endedOnce) {
        sheet->terminateButton()->click();
        page.settleUntil([&] { return !sheet->model().busy(); }, "the writer's end");
        if (!sheet->model().restarted()) throw std::runtime_error("the writer did not come back");
    }
    return sheet;
}

// The readiness sheet the page's "Check Access" puts up over an application
// whose folders it could not read for want of Full Disk Access, which stays
// withheld while the sheet is up (its checks read the world's privacy
// database once shown).
QWidget* dataRunReadinessSheet() {
    DataRunPage& page = dataRunOnAppDirs();
    page.choose(std::nullopt);
    dataRun().withoutFullDiskAccess([&] {
        page.screen().scans().invalidateAppDataCaches();
        page.choose("Inkwell");
    });
    if (!page.state().appDataPermissionIncomplete) throw std::runtime_error("the page read Inkwell's folders in full");
    page.screen().openReadinessCheck();
    page.settle();
    if (!page.state().showReadinessCheck) throw std::runtime_error("the page's Check Access put up no readiness sheet");
    // The sheet as the page presents it; it states the built program's bundle, which this
    // renderer stands in for, as the program run from it states its own.
    std::optional<LaunchReadinessChecker::RunningApplication> program;
    if (const std::string& bundle = ScreenCatalog::shared().programBundle(); !bundle.empty())
        program.emplace(bundle);
    auto* dialog = new ReadinessCheckDialog(nullptr, {}, nullptr, ReadinessCheckView::Services::live(), program);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setModal(false);
    world_window::withoutFullDiskAccessWhileUp(dialog);
    // Closed by the renderer, it is dismissed as its close button dismisses it.
    QObject::connect(dialog, &QObject::destroyed, [] { dataRun().main().screen().readinessCheckDismissed(); });
    return dialog;
}

// The card of the move held while it copies, as its job reports it.
QWidget* dataRunProgressCard() {
    auto job = dataRun().heldJob();
    if (!job) throw std::runtime_error("no move is held");
    const auto snapshot = job->progress->snapshot();
    auto* card = new QWidget();
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new DataDirProgressContent(QString::fromStdString(job->title()), snapshot, snapshot.overallFraction(),
                                                 nullptr, card));
    return card;
}

// The alert of the page's failed operation.
QWidget* dataRunErrorAlert() {
    DataRunPage& page = dataRun().noFolderChosen();
    page.settle();
    page.screen().dismissError();
    // A container linked by an earlier version: its link is no longer tidied up, it is restored first.
    DataDirItem container = page.row(dataRun().paths().logs);
    container.type = DataDirType::containers;
    container.status = DataDirStatus::linked;
    container.linkedDestination = "/Volumes/Data Drive/Containers/" + container.name;
    page.screen().actions().askNormalizeManagedLink(container);
    page.settleUntil([&] { return page.state().showError; }, "the refusal to tidy up a linked container");
    QMessageBox* box = DataDirsView::makeErrorAlert(page.state().errorMessage, nullptr);
    page.screen().dismissError();
    return box;
}

void dataRunSettleIcons(QWidget*) {
    AppIconLoader::shared().drain();
    QApplication::processEvents();
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(DataDirsScreens) {
    auto real = [&](const char* name, std::function<QWidget*()> build, bool page = false) {
        ScreenEntry entry{name, std::move(build), true,
                          page ? std::function<void(QWidget*)>(dataRunSettleIcons) : std::function<void(QWidget*)>(), page};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    };
    auto appPage = [&](const char* name, std::function<void(DataRunPage&)> look) {
        real(name, [look] { return dataRunAppPage(dataRun().main(), look); }, true);
    };
    appPage("data-app-dirs", [](DataRunPage& p) { p.choose("Inkwell"); });
    appPage("data-app-dirs-no-app", [](DataRunPage& p) { p.choose(std::nullopt); });
    // The scan of an application chosen anew, caught while it runs.
    appPage("data-app-dirs-scanning", [](DataRunPage& p) {
        p.choose(std::nullopt);
        p.screen().scans().invalidateAppDataCaches();
        p.screen().selectApp(p.app("Inkwell"));
    });
    appPage("data-app-dirs-permission", [](DataRunPage& p) {
        p.choose(std::nullopt);
        dataRun().withoutFullDiskAccess([&] {
            p.screen().scans().invalidateAppDataCaches();
            p.choose("Inkwell");
        });
    });
    appPage("data-app-dirs-unreadable", [](DataRunPage& p) {
        p.choose(std::nullopt);
        dataRun().withUnreadableContainer([&] {
            p.screen().scans().invalidateAppDataCaches();
            p.choose("Pocket Quest");
        });
    });
    appPage("data-app-dirs-no-match", [](DataRunPage& p) {
        p.choose("Inkwell");
        p.screen().settings().setStatusFilter(DataDirStatus::volumeMissing, true);
        p.settle();
    });
    // The one state no step of the run reaches: the application's signature
    // replaced by the signing service (the main window's re-sign). Its flags
    // are set on the real page's chosen application (its list row keeps its own).
    appPage("data-app-dirs-signature-replaced", [](DataRunPage& p) {
        p.choose("Inkwell");
        p.state().selectedApp->isResigned = true;
        p.state().selectedApp->signatureReplaced = true;
    });
    appPage("data-app-dirs-identity", [](DataRunPage& p) {
        p.choose(std::nullopt);
        dataRun().withoutInfoPlist([&] {
            p.screen().scans().invalidateAppDataCaches();
            p.choose("TextPad");
        });
    });
    appPage("data-app-dirs-display-options", [](DataRunPage& p) {
        p.choose("Inkwell");
        p.screen().settings().setShowZeroByteDirectories(true);
        p.screen().settings().setShowNonMigratableDirectories(true);
        p.settle();
    });
    real("data-tool-dirs", [] { return dataRunToolPage(dataRun().main(), false); }, true);
    real("data-tool-dirs-scanning", [] { return dataRunToolPage(dataRun().main(), true); }, true);
    real("data-tool-dirs-empty", [] { return dataRunToolPage(dataRun().emptyHome(), false); }, true);
    real("data-cleanup-sheet", dataRunCleanupSheet);
    real("data-progress-card", dataRunProgressCard);
    using S = DataDirsState;
    real("data-migrate-confirmation", [] {
        return dataRunAsked(dataRun().main(), [](DataRunPage& p) {
            p.choose("Inkwell");
            p.screen().actions().askMigrate(p.row(dataRun().paths().logs));
        }, &S::confirmRequest);
    });
    real("data-mount-guidance", [] {
        return dataRunAsked(dataRun().main(), [](DataRunPage& p) {
            p.choose("Inkwell");
            p.screen().actions().askMountMigrate(p.row(dataRun().paths().logs));
        }, &S::mountMigrationRequest);
    });
    // The guidance's other folder chosen: a card formatted exFAT.
    real("data-mount-guidance-not-apfs", [] {
        return dataRunAsked(dataRun().main(), [](DataRunPage& p) {
            p.choose("Inkwell");
            p.screen().volumes().checkMountMigrationDestination(p.row(dataRun().paths().logs), dataRun().paths().exfatDrive);
        }, &S::mountMigrationRequest);
    });
    real("data-restore-confirmation", [] {
        return dataRunAsked(dataRun().main(), [](DataRunPage& p) {
            p.choose("Inkwell");
            p.screen().actions().askRestore(p.row(dataRun().paths().caches));
        }, &S::confirmRequest);
    });
    // Taking over the link TextPad's caches were given by hand: the question with its acknowledgement.
    real("data-existing-link-question", [] {
        return dataRunAsked(dataRun().main(), [](DataRunPage& p) {
            p.choose("TextPad");
            p.screen().actions().askManageExistingLink(p.row(dataRun().paths().textPadCaches));
        }, &S::confirmRequest);
    });
    // Mounting the locked volume whose password nothing keeps.
    real("data-volume-waiting-for-unlock", [] { return dataRunAsked(dataRun().main(), dataRunMountQuillbox, &S::confirmRequest); });
    // Mounting a volume whose drive is gone.
    real("data-volume-job-failed", [] {
        return dataRunAsked(dataRun().main(), [](DataRunPage& p) {
            p.choose("Penwell");
            const size_t before = dataRun().world().jobCount();
            p.screen().actions().performMount(p.row(dataRun().paths().penwell), std::nullopt);
            p.pressRecoveryOfNewestJob(before);
        }, &S::confirmRequest);
    });
    real("data-error-alert", dataRunErrorAlert);
    real("kit-volume-password-create", dataRunPasswordDialog);
    real("kit-volume-password-unlock", dataRunUnlockDialog);
    ScreenEntry readiness{"data-readiness-sheet", dataRunReadinessSheet, true, [](QWidget* sheet) {
                              // Its checks are in and drawn.
                              for (auto* widget : sheet->findChildren<QWidget*>())
                                  if (auto* view = dynamic_cast<ReadinessCheckView*>(widget)) view->model().waitUntilIdle();
                              for (int i = 0; i < 3; ++i) QApplication::processEvents();
                          }};
    readiness.fromRealRun = true;
    catalog.add(std::move(readiness));
    real("kit-writer-resolution", [] { return dataRunWriterPanel(false); });
    real("kit-writer-resolution-restarted", [] { return dataRunWriterPanel(true); });
}
