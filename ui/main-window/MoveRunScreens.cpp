// The screens of real moves, made in the sandbox world through the window's
// own model and the real relocation service and task center: the program's
// own bundle picked with another application, which alone moves; an application
// moving out (held mid-copy, so its card shows the bytes and the file it is
// at), moved out, moving back and moved back; a drive pulled during a move,
// then plugged back in and the interrupted move settled by the maintenance
// pass, another application moved out and a third held while it copies.
// The task page and a job's details show that run's task center: the move
// the pulled drive interrupted, the moves that finished, the one held. An
// application moved out to an exFAT drive and back, asked on both ways about
// what the drive cannot keep; a move asked about while the person has App
// Management turned off for the program. Each story
// runs once per language, step by step, as its screens ask for its steps in
// order; a screen that asks for an earlier step, or in another language,
// starts the story afresh on a new drive.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/model/AppBodyMigrationPolicy.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppTransferTransaction.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/privacy/PrivacyPreflight.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/ApplicationTransferMaintenance.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/ProgressOverlay.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/MainWindowState.hpp"
#include "ui/main-window/MoveFlow.hpp"
#include "ui/main-window/MoveProgress.hpp"
#include "ui/sidebar/StorageSamples.hpp"
#include "ui/tasks/MigrationTaskDetail.hpp"
#include "ui/tasks/MigrationTaskList.hpp"
#include "ui/tasks/TaskViewServices.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace moorwick {
namespace {


// One real run: a local folder of applications, a drive with the chosen
// folder on it, the journal, the task center and the window's move model.
class RealRun {
public:
    // `localApps`: the folder of applications on this Mac, when not one of the run's own;
    // `format`: the drive's file system, when not the one a new drive has.
    RealRun(const std::string& drive, const std::string& size, bool populatedDrive, const std::string& localApps = {},
            const std::string& format = {})
        : drive_(drive) {
        base_ = user_paths::temporary() + "/moorwick-screens-" + uuid_text::random();
        apps_ = localApps.empty() ? base_ + "/Applications" : localApps;
        user_paths::createDirectories(apps_);
        defaults_ = std::make_unique<UserDefaults>(base_ + "/defaults.plist");
        listCache_ = std::make_unique<AppListCacheStore>(base_ + "/lists");
        sizeCache_ = std::make_unique<AppSizeCacheStore>(base_ + "/sizes.json");
        journal_ = std::make_unique<AppTransferStore>(base_ + "/journal");
        center_ = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(base_ + "/history.json"), &operations_,
            [lock = base_ + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
        volume_ = format.empty() ? screen_bench::required("the screens of a real run").attach(drive, size) : screen_bench::required("the screens of a real run").attachFormatted(drive, size, format);
        if (populatedDrive) screen_bench::required("the screens of a real run").populateExternal(volume_);
        library_ = volume_ + "/Moorwick Library";
        // The folder the user chose on the drive.
        user_paths::createDirectories(library_);
        defaults_->set(main_window_keys::externalDrivePath, library_);
        state_.externalDrivePath = library_;
        MoveFlow::Host host;
        host.state = &state_;
        host.taskCenter = center_.get();
        host.defaults = defaults_.get();
        // The moves this run makes are held part-way; the window's own and the maintenance's are not.
        host.relocationOptions = [this] { return relocationOptions(true); };
        host.localAppsPath = apps_;
        host.post = [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
        };
        host.changed = [] {};
        host.showError = [this](const std::string& title, const std::string& message) {
            errors_ += localized(title) + ": " + message + "\n";
        };
        flow_ = std::make_unique<MoveFlow>(std::move(host));
    }
    RealRun(const RealRun&) = delete;
    RealRun& operator=(const RealRun&) = delete;
    // A world holds only so many drives at once, and every language tells a
    // story afresh on a drive of its own: the drive of a run told goes.
    ~RealRun() {
        end();
        try {
            screen_bench::required("the screens of a real run").pull(drive_);
        } catch (const std::exception&) {
            // Pulled already by the story itself.
        }
    }

    // What is still running is cancelled and waited for.
    void end() {
        std::set<std::string> unfinished;
        for (const auto& job : center_->jobs())
            if (!MigrationJob::isFinished(job->status())) unfinished.insert(job->id);
        if (!unfinished.empty()) center_->cancel(unfinished);
        center_->waitForWorkers();
        pumpUntil([] { return true; }, 0);
    }

    const std::string& apps() const { return apps_; }
    const std::string& library() const { return library_; }
    const std::string& drive() const { return drive_; }
    MigrationTaskCenter& center() { return *center_; }

    AppMigrationService::Options relocationOptions(bool heldPartWay = false) {
        AppMigrationService::Options o;
        o.transferStore = journal_.get();
        o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
        // The world has no Dock to tell.
        o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
        o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
        o.writerAdmissionCheck = [] {};
        if (heldPartWay) o.transferHooks = holdingHooks();
        return o;
    }

    // A move is held part-way by its own worker: watched from this thread
    // alone, a busy machine could let the whole copy pass between two looks.
    // Once the move has its first staging folder (the copy's; a later one
    // holds the portal), every checkpoint of the job's threads (each
    // inherits the binding made here) compares the bytes copied, and the
    // first one past two fifths asks for the pause it then waits in.
    AppTransferHooks holdingHooks() {
        AppTransferHooks hooks = AppTransferHooks::defaults();
        hooks.checkpoint = [held = heldMoves_](AppTransferHooks::Checkpoint point, const AppTransferRecord&) {
            if (point != AppTransferHooks::Checkpoint::stageCreated) return;
            TaskContext& context = TaskContext::current();
            const auto control = context.control;
            const auto progress = context.progress;
            if (!control || !progress) return;
            {
                std::lock_guard lock(held->mutex);
                if (!held->controls.insert(control).second) return;
            }
            auto armed = std::make_shared<std::atomic<bool>>(true);
            context.externalCancellationCheck = [control, progress, armed, earlier = context.externalCancellationCheck] {
                if (armed->load()) {
                    const auto p = progress->snapshot();
                    if (p.totalBytes > 0 && p.copiedBytes * 5 >= p.totalBytes * 2 && armed->exchange(false))
                        control->requestPause();
                }
                return earlier && earlier();
            };
        };
        return hooks;
    }

    // The window of this run, as the program opens it.
    ContentView* window() {
        ContentViewServices s;
        s.taskCenter = center_.get();
        s.operationState = &operations_;
        s.defaults = defaults_.get();
        s.listCache = listCache_.get();
        s.sizeCache = sizeCache_.get();
        s.runningApplications = [] { return AppRunningState::workspaceApplications(); };
        s.alert = [](const std::string&, const std::string&) {};
        s.confirm = [](const std::string&, const std::string&, const std::string&) { return true; };
        s.relocationOptions = [this] { return relocationOptions(); };
        s.localAppsPath = apps_;
        s.pages = window_samples::pages();
        auto* view = new ContentView(s);
        view->resize(1120, 640);
        return view;
    }

    // What the task page and a job's details reach in this run, as the
    // window gives it to them: its task center and busy state; the journals
    // and services behind their buttons are the program's.
    TaskViewServices taskServices() {
        TaskViewServices s;
        s.center = center_.get();
        s.operationState = &operations_;
        return s;
    }

    // Runs the work the model posted and the interface's events until `done`, for at most `seconds`.
    bool pumpUntil(const std::function<bool()>& done, int seconds) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            std::deque<std::function<void()>> work;
            {
                std::lock_guard lock(mutex_);
                work.swap(posted_);
            }
            for (auto& w : work) w();
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (done()) return true;
            if (timer.elapsed() > seconds * 1000) return false;
            QThread::msleep(5);
        }
    }

    void rescan() {
        AppScanner scanner;
        state_.localApps = scanner.scanLocalApps(apps_, {}, library_, {});
        state_.externalApps =
            scanner.scanExternalApps(library_, apps_, AppScanner::ExternalGrouping::byIdentity, {}, {});
    }

    // Presses "Move to External" for the local application `name`, answers
    // every question as a person who wants to go on, and returns its job.
    std::string moveOut(const std::string& name) { return moveOut(std::vector<std::string>{name}); }
    // The same with these applications picked together.
    std::string moveOut(const std::vector<std::string>& names) {
        lookAtWindow();
        rescan();
        state_.selectedLocalApps.clear();
        for (const auto& name : names) state_.selectedLocalApps.insert(rowID(state_.localApps, name));
        const auto earlier = jobIDs(false);
        flow_->moveOutSelection();
        return submittedJob(earlier);
    }
    // The same with "Move Back to This Mac" for the application on the drive.
    std::string moveBack(const std::string& name) {
        lookAtWindow();
        rescan();
        state_.selectedExternalApps = {rowID(state_.externalApps, name)};
        const auto earlier = jobIDs(false);
        flow_->performBatchMoveBack();
        return submittedJob(earlier);
    }

    // Presses "Move to External" for these applications, answers as a
    // person who wants to go on until the question of this (source) title
    // comes up, and cancels that one: nothing of it moves.
    void askMovingOut(const std::vector<std::string>& names, const char* title) {
        lookAtWindow();
        rescan();
        state_.selectedLocalApps.clear();
        for (const auto& name : names) state_.selectedLocalApps.insert(rowID(state_.localApps, name));
        const size_t before = center_->jobs().size();
        flow_->moveOutSelection();
        cancelWhenAsked(title, before);
    }

    // Where a move out puts the local application `name` on the drive.
    std::string destinationOf(const std::string& name) {
        rescan();
        for (const auto& row : state_.localApps)
            if (row.displayName() == name) return AppSearchExclusionService::destination(row, library_);
        throw std::runtime_error("no row " + name + " in the list of the screens' real run");
    }

    // The window as the person sees it before pressing a button: it scans,
    // and keeps the lists it shows while a move runs.
    void lookAtWindow() {
        std::unique_ptr<ContentView> view(window());
        view->show();
        view->appear();
        pumpUntil([&] {
            const auto& s = view->state();
            return !s.localScanState.isScanning && !s.externalScanState.isScanning;
        }, 60);
    }

    // Holds the job at its first checkpoint once it has copied a good part.
    // The job holds itself (see holdingHooks); the center is asked for the
    // pause as well, so that the window hears of it as of a person's.
    void holdWhileCopying(const std::string& id) {
        auto job = center_->job(id);
        pumpUntil([&] { return job->control->state().paused || MigrationJob::isFinished(job->status()); }, 300);
        center_->pause({id});
        pumpUntil([] { return true; }, 0);
        if (MigrationJob::isFinished(job->status()) || job->progress->snapshot().copiedBytes <= 0)
            fail("the move could not be held while it copied");
    }
    void resume(const std::string& id) { center_->resume({id}); }
    // Waits for the job to end, as it should.
    void waitFor(const std::string& id, MigrationJob::Status expected) {
        auto job = center_->job(id);
        if (!pumpUntil([&] { return MigrationJob::isFinished(job->status()); }, 300)) fail("the move did not end");
        pumpUntil([] { return true; }, 0);
        if (job->status() != expected) fail("the move ended otherwise than expected");
    }

    // The drive comes back (once nothing holds the pulled one any more) and
    // the maintenance pass settles what the pull interrupted, as the window's
    // own pass does when it hears the drive.
    void plugBackAndSettle() {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            try {
                screen_bench::required("the screens of a real run").attach(drive_, "");
                break;
            } catch (const std::exception&) {
                if (timer.elapsed() > 60'000) throw;
                QThread::msleep(200);
            }
        }
        const auto stages = OperationMaintenance::installedStages();
        ApplicationTransferMaintenance::install([this] { return AppMigrationService(relocationOptions()); },
                                                center_.get());
        OperationMaintenance maintenance({}, &operations_);
        maintenance.run(0);
        OperationMaintenance::installStages(stages);
        pumpUntil([] { return true; }, 0);
        if (!journal_->inventory().records.empty()) fail("the interrupted move was not settled");
    }

    // The question of this (source) title that the run's moves asked last, as
    // its sheet showed it; its buttons start nothing any more.
    WarningSheetRequest asked(const char* title) const {
        const auto found = asked_.find(localized(title));
        if (found == asked_.end()) {
            std::string instead;
            for (const auto& [shown, request] : asked_) instead += "\n  " + shown;
            throw std::runtime_error(std::string("the screens' real run was never asked ") + title +
                                     (instead.empty() ? std::string(" (nor anything else)") : "; it was asked:" + instead));
        }
        WarningSheetRequest shown = found->second;
        for (auto& action : shown.actions) action.handler = [] {};
        shown.onCancel = [] {};
        return shown;
    }

    std::vector<std::string> jobIDs(bool observedOnly) const {
        std::vector<std::string> ids;
        for (const auto& job : center_->jobs())
            if (!observedOnly || job->observedKey) ids.push_back(job->id);
        return ids;
    }

private:
    static std::string rowID(const std::vector<AppItem>& rows, const std::string& name) {
        for (const auto& row : rows)
            if (row.displayName() == name) return row.id();
        throw std::runtime_error("no row " + name + " in the list of the screens' real run");
    }

    // The questions before a move, answered to go on.
    static const std::map<std::string, std::string>& goOn() {
        static const std::map<std::string, std::string> answers{{textKey("迁移目标无法保存部分应用信息"), textKey("仍要迁移")},
                                                                {textKey("自更新应用迁移"), textKey("Unlocked Move")},
                                                                {textKey("应用本体迁移需要确认"), textKey("无视风险迁移")},
                                                                {textKey("外部存储上的应用包可能已降级"), textKey("仍要还原")},
                                                                {textKey("Moorwick 需要保留在本机"), textKey("仅迁移其他应用")}};
        return answers;
    }

    // The job the move just handed to the task center, once its questions are answered.
    std::string submittedJob(const std::vector<std::string>& earlierJobs) {
        const std::set<std::string> earlier(earlierJobs.begin(), earlierJobs.end());
        const size_t before = earlier.size();
        for (int asked = 0; asked < 8 && center_->jobs().size() == before; ++asked) {
            pumpUntil([&] { return center_->jobs().size() > before || hasQuestion(); }, 60);
            if (center_->jobs().size() > before) break;
            if (!answerQuestion(goOn())) fail("a question the screens' real run cannot answer");
        }
        for (const auto& job : center_->jobs())
            if (!earlier.count(job->id)) return job->id;
        fail("the move did not start");
    }

    // Answers every question to go on until the one of `title`, which is cancelled as its sheet's Cancel does.
    void cancelWhenAsked(const char* title, size_t jobsBefore) {
        for (int asked = 0; asked < 8; ++asked) {
            pumpUntil([&] { return center_->jobs().size() > jobsBefore || hasQuestion(); }, 60);
            if (center_->jobs().size() > jobsBefore) break;
            auto& s = flow_->questions();
            for (auto* slot : {&s.appMigrationRiskRequest, &s.protectedAppsRequest, &s.storageLimitationRequest,
                               &s.appReplacementRequest, &s.degradedRestoreRequest}) {
                if (!*slot || (*slot)->title != localized(title)) continue;
                auto request = **slot;
                slot->reset();
                asked_.insert_or_assign(request.title, request);
                if (request.onCancel) request.onCancel();
                pumpUntil([] { return true; }, 0);
                return;
            }
            if (!answerQuestion(goOn())) fail(std::string("a question the screens' real run cannot answer before ") + title);
        }
        fail(std::string("the move was never asked ") + title);
    }

    bool hasQuestion() {
        auto& s = flow_->questions();
        return s.appMigrationRiskRequest || s.protectedAppsRequest || s.storageLimitationRequest ||
               s.appReplacementRequest || s.degradedRestoreRequest || s.updateProtectionSelection;
    }
    // Answers the question shown as its sheet does: the slot empties, then the answer runs.
    bool answerQuestion(const std::map<std::string, std::string>& answers) {
        auto& s = flow_->questions();
        if (s.updateProtectionSelection) {
            const auto shown = move_requests::updateProtectionRequest(*s.updateProtectionSelection, {});
            asked_.insert_or_assign(shown.title, shown);
            auto choice = s.updateProtectionSelection->onChoice;
            s.updateProtectionSelection.reset();
            choice(false);
            return true;
        }
        for (auto* slot : {&s.appMigrationRiskRequest, &s.protectedAppsRequest, &s.storageLimitationRequest,
                           &s.appReplacementRequest, &s.degradedRestoreRequest}) {
            if (!*slot) continue;
            auto request = **slot;
            slot->reset();
            asked_.insert_or_assign(request.title, request);
            for (const auto& [title, action] : answers)
                if (localized(title) == request.title)
                    for (const auto& a : request.actions)
                        if (a.title.rfind(localized(action), 0) == 0) {
                            a.handler();
                            return true;
                        }
            return false;
        }
        return false;
    }

    [[noreturn]] void fail(const std::string& what) {
        std::string text = what + " (" + drive_ + "):\n";
        for (const auto& job : center_->jobs())
            text += job->title() + " [" + MigrationJob::rawValue(job->status()) + "] " + job->message() + "\n";
        throw std::runtime_error(text + errors_);
    }

    std::string drive_, base_, apps_, volume_, library_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<AppListCacheStore> listCache_;
    std::unique_ptr<AppSizeCacheStore> sizeCache_;
    std::unique_ptr<AppTransferStore> journal_;
    AppOperationState operations_;
    std::unique_ptr<MigrationTaskCenter> center_;
    MainWindowState state_;
    std::unique_ptr<MoveFlow> flow_;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    // The jobs whose copy was held once already (the hooks run on their workers).
    struct HeldMoves {
        std::mutex mutex;
        std::set<std::shared_ptr<MigrationTaskControl>> controls;
    };
    std::shared_ptr<HeldMoves> heldMoves_ = std::make_shared<HeldMoves>();
    std::string errors_;
    std::map<std::string, WarningSheetRequest> asked_;
};

// A story told in steps: its screens ask for the step they show.
class Story {
public:
    using Step = std::function<void(RealRun&, std::map<std::string, std::string>& jobs)>;
    Story(std::string drive, std::string size, bool populatedDrive, std::vector<Step> steps, std::string localApps = {},
          std::string format = {})
        : drive_(std::move(drive)),
          size_(std::move(size)),
          localApps_(std::move(localApps)),
          format_(std::move(format)),
          populatedDrive_(populatedDrive),
          steps_(std::move(steps)) {
        stories().push_back(this);
        screen_bench::atEnd([this] {
            if (run_) run_->end();
        });
        screen_bench::whenLettingGo([this] {
            if (!run_) return;
            run_->end();
            run_.reset();
        });
    }

    // The run after its first `count` steps.
    // A job keeps the title and the messages of the language it ran in: a
    // story is told afresh in each language, as a person of that language
    // would live it.
    RealRun& reach(size_t count) {
        const std::string language = LanguageManager::shared().language();
        if (!run_ || count < reached_ || language != language_) {
            // A move another story holds would hold this one's too: the stories of the
            // language drawn before end first.
            if (language != language_)
                for (Story* other : stories())
                    if (other != this && other->run_ && other->language_ != language) {
                        other->run_->end();
                        other->run_.reset();
                    }
            language_ = language;
            if (run_) run_->end();
            run_ = std::make_unique<RealRun>(drive_ + (fresh_++ ? " " + std::to_string(fresh_) : std::string()), size_,
                                             populatedDrive_, localApps_, format_);
            jobs_.clear();
            reached_ = 0;
        }
        while (reached_ < count) steps_[reached_++](*run_, jobs_);
        return *run_;
    }
    const std::string& job(const std::string& name) const { return jobs_.at(name); }

private:
    static std::vector<Story*>& stories() {
        static std::vector<Story*> all;
        return all;
    }

    std::string drive_, size_, localApps_, format_;
    bool populatedDrive_;
    std::vector<Step> steps_;
    std::unique_ptr<RealRun> run_;
    std::map<std::string, std::string> jobs_;
    size_t reached_ = 0;
    int fresh_ = 0;
    std::string language_;
};

const char* const movedApp = "Sparkly Notes.app";
const char* const pulledApp = "TextPad.app";
const char* const laterApp = "Sparkly Notes.app";
const char* const heldApp = "Chatterbox.app";
const char* const ownApp = "Moorwick.app";
const char* const storeApp = "Numbers Deluxe.app";
const char* const keptApp = "Tauri Studio.app";

// Out and back: the application with 64 MB of content, so that its copy can be held part-way.
Story& outAndBack() {
    static Story* story = new Story(
        "Moorwick External", "512M", false,
        {[](RealRun& run, auto& jobs) {
             screen_bench::required("the screens of a real run").copyApplication(movedApp, run.apps(), 64);
             screen_bench::required("the screens of a real run").copyApplication("TextPad.app", run.apps(), 0);
             jobs["out"] = run.moveOut(movedApp);
             run.holdWhileCopying(jobs["out"]);
         },
         [](RealRun& run, auto& jobs) {
             run.resume(jobs["out"]);
             run.waitFor(jobs["out"], MigrationJob::Status::completed);
         },
         [](RealRun& run, auto& jobs) {
             jobs["back"] = run.moveBack(movedApp);
             run.holdWhileCopying(jobs["back"]);
         },
         [](RealRun& run, auto& jobs) {
             run.resume(jobs["back"]);
             run.waitFor(jobs["back"], MigrationJob::Status::completed);
         }});
    return *story;
}

// A drive that holds applications moved out earlier, pulled while an
// application moves out to it, then plugged back in.
Story& pulledDrive() {
    static Story* story = new Story(
        "Pulled External", "512M", true,
        {[](RealRun& run, auto& jobs) {
             screen_bench::required("the screens of a real run").copyApplication(pulledApp, run.apps(), 48);
             screen_bench::required("the screens of a real run").link(run.apps() + "/Relocated Notes.app", run.library() + "/Relocated Notes.app");
             jobs["out"] = run.moveOut(pulledApp);
             // Held while it copies, the cable goes; then it copies on, onto nothing.
             run.holdWhileCopying(jobs["out"]);
             screen_bench::required("the screens of a real run").pull(run.drive());
             run.resume(jobs["out"]);
             run.waitFor(jobs["out"], MigrationJob::Status::attention);
         },
         [](RealRun& run, auto&) { run.plugBackAndSettle(); },
         // Back at work on the returned drive: one application moved out, the next held while it copies.
         [](RealRun& run, auto& jobs) {
             screen_bench::required("the screens of a real run").copyApplication(laterApp, run.apps(), 0);
             screen_bench::required("the screens of a real run").copyApplication(heldApp, run.apps(), 48);
             jobs["later"] = run.moveOut(laterApp);
             run.holdWhileCopying(jobs["later"]);
             run.resume(jobs["later"]);
             run.waitFor(jobs["later"], MigrationJob::Status::completed);
             jobs["held"] = run.moveOut(heldApp);
             run.holdWhileCopying(jobs["held"]);
         }});
    return *story;
}

// The program's own bundle picked with another application: it stays on
// this Mac, the other one moves.
Story& ownBundle() {
    static Story* story = new Story(
        "Own Bundle External", "256M", false,
        {[](RealRun& run, auto& jobs) {
             const char* resources = std::getenv("MOORWICK_RESOURCES_DIR");
             if (!resources) throw std::runtime_error("the screens' real run finds no program bundle to copy");
             const std::string bundle =
                 path_components::parent(path_components::parent(path_components::withoutTrailingSlashes(resources)));
             screen_bench::required("the screens of a real run").copy(bundle, run.apps() + "/" + ownApp);
             screen_bench::required("the screens of a real run").copyApplication(movedApp, run.apps(), 0);
             jobs["out"] = run.moveOut(std::vector<std::string>{ownApp, movedApp});
             run.holdWhileCopying(jobs["out"]);
             run.resume(jobs["out"]);
             run.waitFor(jobs["out"], MigrationJob::Status::completed);
         }});
    return *story;
}

// Sets keys of a bundle's Info.plist, as another build of the application has them.
void rewriteInformation(const std::string& bundle, const std::vector<std::pair<std::string, std::string>>& keys) {
    const std::string path = bundle + "/Contents/Info.plist";
    plist::Value information = plist::Value::readFile(path);
    for (const auto& [key, value] : keys) information.set(key, value);
    screen_bench::required("the screens of a real run").writeFile(path, information.serialize(plist::Format::xml));
}

// The questions a move asks before it starts, each read and then cancelled
// as by a person who thinks again, so that nothing moves: over the world's
// /Applications, its App Store application picked with another, and an
// application whose copy of another build lies on the drive where it would
// go, its version one that cannot be compared.
Story& questions() {
    static Story* story = new Story(
        "Questions External", "256M", false,
        {[](RealRun& run, auto&) {
            screen_bench::required("the screens of a real run").populateSample();
            run.askMovingOut({storeApp, pulledApp}, "受保护的应用");
            const std::string there = run.destinationOf(movedApp);
            screen_bench::required("the screens of a real run").copy(run.apps() + "/" + movedApp, there);
            rewriteInformation(there, {{"CFBundleShortVersionString", "5.1 beta"}, {"CFBundleVersion", "5.1b3"}});
            run.askMovingOut({movedApp}, "选择要保留的应用版本");
        }},
        "/Applications");
    return *story;
}

// An application the program keeps on this Mac unless told otherwise,
// picked with another: asked about, then cancelled.
Story& keptOnThisMac() {
    static Story* story = new Story("Kept External", "128M", false, {[](RealRun& run, auto&) {
        screen_bench::required("the screens of a real run").copyApplication(pulledApp, run.apps(), 0);
        const std::string kept = run.apps() + "/" + keptApp;
        screen_bench::required("the screens of a real run").copy(run.apps() + "/" + pulledApp, kept);
        rewriteInformation(kept, {{"CFBundleIdentifier", bundle_identifiers::confirmedTauriApplication},
                                  {"CFBundleName", "Tauri Studio"},
                                  {"CFBundleDisplayName", "Tauri Studio"}});
        run.askMovingOut({keptApp, pulledApp}, "应用本体迁移需要确认");
    }});
    return *story;
}

// Out to an exFAT drive, which keeps no hard links, no forks and no modes,
// and back: each way asks first, and the person goes on. The application
// has no links (the drive cannot hold them) and enough content for its
// copy to be held part-way.
Story& exFATDrive() {
    static Story* story = new Story(
        "ExFAT External", "256M", false,
        {[](RealRun& run, auto& jobs) {
             screen_bench::required("the screens of a real run").copyApplication(pulledApp, run.apps(), 16);
             jobs["out"] = run.moveOut(pulledApp);
             run.holdWhileCopying(jobs["out"]);
             run.resume(jobs["out"]);
             run.waitFor(jobs["out"], MigrationJob::Status::completed);
         },
         [](RealRun& run, auto& jobs) {
             jobs["back"] = run.moveBack(pulledApp);
             run.holdWhileCopying(jobs["back"]);
             run.resume(jobs["back"]);
             run.waitFor(jobs["back"], MigrationJob::Status::completed);
         }},
        {}, "exfat");
    return *story;
}

// A move asked about while the person has App Management turned off for the
// program in the privacy settings, then cancelled; afterwards the choice is
// forgotten again, as a reset of it leaves it, so that every other screen
// meets the world undecided as before.
Story& appManagementOff() {
    static Story* story = new Story("Permission External", "128M", false, {[](RealRun& run, auto&) {
        const std::string decisions = privacy::decisionsFile();
        struct Forgotten {
            std::string file;
            ~Forgotten() {
                try {
                    screen_bench::required("the screens of a real run").writeFile(file, "");
                } catch (const std::exception&) {
                }
            }
        } after{decisions};
        screen_bench::required("the screens of a real run").writeFile(decisions, "kTCCServiceSystemPolicyAppBundles deny\n");
        screen_bench::required("the screens of a real run").copyApplication(pulledApp, run.apps(), 0);
        run.askMovingOut({pulledApp}, "需要「App 管理」权限");
    }});
    return *story;
}

void settleTaskScreen(QWidget*) {
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

// The task page over the pulled drive's run once it is back at work.
QWidget* taskList() {
    RealRun& run = pulledDrive().reach(3);
    auto* list = new MigrationTaskList(run.taskServices());
    list->resize(820, 560);
    return list;
}

std::shared_ptr<MigrationJob> taskJob(RealRun& run, const std::string& name) {
    auto job = run.center().job(pulledDrive().job(name));
    if (!job) throw std::runtime_error("the task center of the screens' real run has no job " + name);
    return job;
}

// The details of that run's job `name`.
QWidget* taskDetail(const std::string& name) {
    RealRun& run = pulledDrive().reach(3);
    auto* view = new MigrationTaskDetail(taskJob(run, name), run.taskServices());
    view->resize(560, 560);
    return view;
}

// The program's window over that run on its task page, or with the details
// of the job `name` open over it, as the task center asks the window to show them.
QWidget* taskWindow(const std::optional<std::string>& name) {
    RealRun& run = pulledDrive().reach(3);
    ContentView* view = run.window();
    view->selectTab(MainTab::tasks);
    QWidget* window = window_samples::framed(view);
    window->show();
    view->appear();
    if (name) {
        MigrationTaskCenter* center = &run.center();
        center->setDetailID(taskJob(run, *name)->id);
        // Closed with the window, as a click beside the details closes them.
        QObject::connect(window, &QObject::destroyed, [center] { center->setDetailID(std::nullopt); });
        run.pumpUntil([&] { return view->findChild<MigrationTaskDetail*>() != nullptr; }, 10);
    }
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    return window;
}

// The window of a story's run after `steps`, its card following `follow` (job names; "observed": the
// jobs the program ran by itself).
QWidget* windowOf(Story& story, size_t steps, std::vector<std::string> follow) {
    RealRun& run = story.reach(steps);
    ContentView* view = run.window();
    view->setProperty("moorwickRealRunFollows", QString::fromStdString([&] {
                          std::string ids;
                          for (const auto& name : follow) {
                              if (name == "observed")
                                  for (const auto& id : run.jobIDs(true)) ids += id + "\n";
                              else
                                  ids += story.job(name) + "\n";
                          }
                          return ids;
                      }()));
    return view;
}

// The kit's card alone, over the window's canvas, as it shows the move of
// `outAndBack` held while it copies.
QWidget* cardOf(Story& story, size_t steps, const std::string& job) {
    RealRun& run = story.reach(steps);
    MoveProgress progress(&run.center());
    progress.follow({story.job(job)});
    auto values = progress.values();
    if (!values) throw std::runtime_error("the held move shows no progress");
    auto* backdrop = new QWidget();
    backdrop->setAutoFillBackground(true);
    QPalette palette = backdrop->palette();
    palette.setColor(QPalette::Window, AppSurfaceColors::canvas().resolve(appearanceOf(palette)));
    backdrop->setPalette(palette);
    auto* layout = new QVBoxLayout(backdrop);
    layout->setContentsMargins(40, 30, 40, 30);
    auto* card = new ProgressOverlay(*values);
    card->setActions([] {}, [] {});
    layout->addWidget(card, 0, Qt::AlignCenter);
    return backdrop;
}

// The sheet of the question of this (source) title that the story's moves asked in its first `steps`.
QWidget* questionOf(Story& story, size_t steps, const char* title) {
    return new WarningSheet(story.reach(steps).asked(title), [] {});
}

// The window appears and scans as the program's does; then its card follows
// the run's jobs until it shows what they report.
void settle(QWidget* window) {
    auto* view = qobject_cast<ContentView*>(window);
    if (!view) return;
    view->appear();
    QElapsedTimer timer;
    timer.start();
    auto scanning = [&] {
        const auto& s = view->state();
        return s.localScanState.isScanning || s.externalScanState.isScanning;
    };
    while (scanning() && timer.elapsed() < 60'000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::vector<std::string> ids;
    const QString follows = view->property("moorwickRealRunFollows").toString();
    for (const auto& id : follows.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) ids.push_back(id.toStdString());
    view->moveProgress().follow(ids);
    for (int i = 0; i < 200 && !(view->parts().progressCard && view->parts().progressCard->isVisible()); ++i) {
        view->refreshMoveProgress();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    view->render();
    AppIconLoader::shared().drain();
    storage_samples::waitForReadings(window);
    QApplication::processEvents();
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(MoveRunScreens) {
    // A window can be up while its appearance button is pressed; the card alone cannot.
    auto add = [&](const char* name, std::function<QWidget*()> build, bool window = true) {
        ScreenEntry entry{name, std::move(build), true, window ? settle : std::function<void(QWidget*)>(), window};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    };
    // A question before a move, as the run's move asked it.
    auto question = [&](const char* name, Story& (*story)(), size_t steps, const char* title) {
        ScreenEntry entry{name, [story, steps, title] { return questionOf(story(), steps, title); }, true, {}};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    };
    question("move-out-1-own-bundle", ownBundle, 1, "Moorwick 需要保留在本机");
    question("move-out-2-protected", questions, 1, "受保护的应用");
    question("move-out-2-app-management", appManagementOff, 1, "需要「App 管理」权限");
    question("move-out-3-storage-limitation", exFATDrive, 1, "迁移目标无法保存部分应用信息");
    question("move-back-1-degraded", exFATDrive, 2, "外部存储上的应用包可能已降级");
    question("move-out-4-risk", keptOnThisMac, 1, "应用本体迁移需要确认");
    question("move-out-5-update-protection", outAndBack, 1, "自更新应用迁移");
    question("move-out-6-replacement", questions, 1, "选择要保留的应用版本");
    add("kit-progress-overlay", [] { return cardOf(outAndBack(), 1, "out"); }, false);
    add("move-out-7-progress", [] { return windowOf(outAndBack(), 1, {"out"}); });
    add("move-out-8-result", [] { return windowOf(outAndBack(), 2, {"out"}); });
    add("move-back-2-progress", [] { return windowOf(outAndBack(), 3, {"back"}); });
    add("move-back-3-result", [] { return windowOf(outAndBack(), 4, {"back"}); });
    add("move-out-9-drive-pulled", [] { return windowOf(pulledDrive(), 1, {"out"}); });
    add("move-out-10-drive-returned", [] { return windowOf(pulledDrive(), 2, {"observed"}); });
    auto task = [&](const char* name, std::function<QWidget*()> build, std::optional<std::string> job, bool inWindow = true) {
        ScreenEntry entry{name, std::move(build), true, settleTaskScreen};
        entry.fromRealRun = true;
        if (inWindow) entry.live = [job] { return taskWindow(job); };
        catalog.add(std::move(entry));
    };
    task("tasks-list", taskList, std::nullopt);
    // A move the window follows on its card is shown there rather than in details
    // (move-out-7-progress): these details are the task page's, of a held move.
    task("tasks-detail-held", [] { return taskDetail("held"); }, "held", false);
    // The move the pull interrupted, as it stands once the returned drive let it be settled.
    task("tasks-detail-failed", [] { return taskDetail("out"); }, "out");
    task("tasks-detail-finished", [] { return taskDetail("later"); }, "later");
}
