// The road every data operation of the screen ends on: the job that already
// works on a folder, the checks before a job (the associated application has
// quit, no process writes into the folder, the program runs from an
// Applications folder), the submission of each operation's job (its claims
// and its body are `data_folder_jobs`'), what its end and its failure bring
// back to the screen, and the retry of the operations still pending.
#include "ui/data-directories/DataDirsJobs.hpp"

#include "ui/data-directories/DataDirsScans.hpp"

#include "apps/running/AppRunningState.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "tasks/DataFolderJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/PendingItems.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace moorwick {
namespace {

// The failure as it was thrown: a copy made from the reference would keep
// only its base, and with it lose what a kind of failure carries (the volume
// a locked one waits for). The task center hands it over from within its
// handler, where the exception being handled is this very object.
std::exception_ptr asThrown(const Error& error) {
    // The exception being handled is rethrown just to get a reference to it. Comparing addresses,
    // not contents, tells whether it is the object passed in; if another one is being handled, or
    // none, the copy at the end is what remains.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const Error& handled) {
            if (&handled == &error) return current;
        } catch (...) {
        }
    }
    return std::make_exception_ptr(error);
}

// The longest wait for the applications to quit. With a pause of 100 ms between two looks it
// allows about 80 looks at the list of running applications.
constexpr double quitWaitSeconds = 8;

std::vector<AppRunningState::RunningApplication> runningSnapshot(
    const std::vector<workspace::RunningApplication>& running) {
    // Path and identifier are what the running test compares. The process id and start time are
    // dropped here, so the wait for an exit works on the workspace's own list instead.
    std::vector<AppRunningState::RunningApplication> out;
    for (const auto& app : running) out.push_back({app.bundlePath, app.bundleIdentifier});
    return out;
}

// `title` is a key translated here, while `intro` must come already localized, because callers
// fill names into it. The caller adds the actions; cancelling does nothing beyond closing the
// question.
WarningSheetRequest plainRequest(const std::string& title, const std::string& intro) {
    WarningSheetRequest r;
    r.title = localized(title);
    r.icon = "questionmark.circle.fill";
    r.tint = "blue";
    r.intro = intro;
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    return r;
}

WarningAction preferred(const std::string& title, std::function<void()> handler) {
    WarningAction a;
    a.title = localized(title);
    a.style = WarningActionStyle::preferred;
    a.isDefault = true;
    a.handler = std::move(handler);
    return a;
}

}  // namespace

// The paths under which a job may concern this row. A folder A with split members A/x and A/y and
// a link target E gives A, A/x, A/y, E, so a job on one member or on the external side is looked
// for as well.
std::vector<std::string> DataDirsJobs::subjectPaths(const DataDirItem& item) const {
    std::vector<std::string> paths{item.path};
    for (const auto& member : item.weChatSplitMembers) paths.push_back(member.path);
    if (item.linkedDestination) paths.push_back(*item.linkedDestination);
    return paths;
}

std::shared_ptr<MigrationJob> DataDirsJobs::activeJob(const DataDirItem& item) const {
    return services_.taskCenter->activeJob(subjectPaths(item), false);
}

void DataDirsJobs::openJob(const MigrationJob& job) { services_.taskCenter->openJobDetail(job); }



// Any thread: reads nothing of the screen's state.
static std::optional<std::string> runningNameOf(const DataDirsServices& services, const DataDirItem& item,
                                         const std::optional<AppItem>& app) {
    // Without an application there is nothing that could be running, and the caller goes on as if
    // the test had passed.
    if (!app) return std::nullopt;
    const AppRunningState::Snapshot snapshot(runningSnapshot(services.runningApplications()));
    const std::string url = app->bundlePath.value_or(app->path);
    if (!AppRunningState::isRunning(url, snapshot)) return std::nullopt;
    AppLogger::shared().logContext("拒绝操作：关联应用正在运行",
                                   {{"app_name", app->displayName()}, {"app_path", url}, {"item_name", item.name}},
                                   LogLevel::warn);
    return app->displayName();
}

// The same test as in submitDataTask, on the same effective application, but answered at once on
// the caller's thread. It lets a question be refused early; the submission tests again, since the
// application may be started while the question is open.
std::optional<std::string> DataDirsJobs::runningAssociatedAppName(const DataDirItem& item,
                                                                  const std::optional<AppItem>& associatedApp) const {
    return runningNameOf(services_, item, effectiveApp(associatedApp));
}

void DataDirsJobs::submitDataTask(const DataDirItem& item, const DisplayText& title,
                                  const std::vector<std::string>& destinations,
                                  const std::optional<AppItem>& associatedApp, bool mount, bool requireAppStopped,
                                  const std::optional<MigrationJob::RetryToken>& retrying, Recovery recovery,
                                  Operation operation) {
    // Settled once, before the background step, so that the running test, the identifier and the
    // submission all speak of the same application.
    const auto app = effectiveApp(associatedApp);
    // The running test and the bundle identifier read the application's
    // bundle, which may lie on a slow drive: away from the interface thread.
    struct Facts {
        std::optional<std::string> runningName;
        std::optional<std::string> bundleIdentifier;
    };
    // Filled by the background step and read by the step after it; shared ownership keeps it alive
    // between the two.
    auto facts = std::make_shared<Facts>();
    background(
        [this, facts, item, app, requireAppStopped] {
            // When the operation does not require a stopped application the name stays empty, and
            // the second step reads that as nothing in the way.
            if (requireAppStopped) facts->runningName = runningNameOf(services_, item, app);
            if (app) facts->bundleIdentifier = context_.resolvedBundleIdentifier(*app);
            // The identifier recorded with the folder stands in when there is no application or
            // its bundle yields none.
            if (!facts->bundleIdentifier) facts->bundleIdentifier = item.associatedBundleIdentifier;
        },
        [=, this] {
            // The refusal comes before anything is submitted, so no job is left behind and no
            // recovery is called.
            if (facts->runningName) {
                showError(localizedFormat("「%@」正在运行中，请先退出应用。", {*facts->runningName}));
                return;
            }
            data_folder_jobs::Submission submission;
            submission.item = item;
            submission.title = title;
            submission.destinations = destinations;
            // A folder without an application leaves both paths unset. An application that carries
            // no separate bundle path uses its own path for both.
            if (app) {
                submission.appPath = app->path;
                submission.appBundlePath = app->bundlePath.value_or(app->path);
            }
            submission.bundleIdentifier = facts->bundleIdentifier;
            submission.mount = mount;
            // The requirement travels with the job, together with the lock folder and the running
            // test, because the check above says nothing about an application started after it.
            submission.requireAppStopped = requireAppStopped;
            submission.lockFolder = data_folder_jobs::launchLockFolder(*services_.store);
            submission.isApplicationRunning = services_.isApplicationRunning;
            data_folder_jobs::submit(*services_.taskCenter, std::move(submission), retrying,
                                     recoveredOnMain(std::move(recovery)), std::move(operation), reloadWhenEnded());
        });
}

MigrationJob::RecoveryHandler DataDirsJobs::recoveredOnMain(Recovery recovery) const {
    // No recovery gives an empty handler, not a wrapper that would end up calling an empty
    // function.
    if (!recovery) return {};
    auto alive = context_.alive();
    auto post = host_.post;
    // The views may call a recovery from another thread: it runs on the interface thread.
    return [recovery, alive, post](const Error& error, const MigrationJob::RetryToken& token) {
        // Taken now, while the failure is still being handled: the reference need not outlive this
        // call, and the posted step runs later.
        auto kept = std::make_shared<std::exception_ptr>(asThrown(error));
        post([recovery, alive, kept, token] {
            // The screen may have closed between the failure and this turn, and the recovery would
            // then reach into objects that are gone.
            if (!*alive) return;
            try {
                // Rethrowing gives the recovery a reference to the object with its full type, so
                // it can still tell a special kind of failure from a plain one.
                std::rethrow_exception(*kept);
            } catch (const Error& e) {
                recovery(e, token);
            }
        });
    };
}

MigrationJob::Completion DataDirsJobs::reloadWhenEnded() const {
    auto alive = context_.alive();
    auto post = host_.post;
    DataDirsScans* scans = &scans_;
    // The scans are captured as a bare pointer, good only while the screen lives. The flag is
    // therefore tested inside the posted step, right before the use, and not when the job ends.
    return [alive, post, scans] {
        post([alive, scans] {
            if (*alive) scans->reloadCurrentTab(false, false);
        });
    };
}

// The answer tells the caller whether to stop: true when the question was put or a retry is no
// longer allowed, false when no matching application runs and the caller may go on itself. True
// does not mean that the application has quit.
bool DataDirsJobs::requestAssociatedAppExit(const DataDirItem& item, const std::optional<AppItem>& associatedApp,
                                            bool useSelectedApp,
                                            const std::optional<MigrationJob::RetryToken>& retrying,
                                            std::function<void()> continuing) {
    // A retry whose token no longer holds stops here without a question. The token is tested again
    // at the click and after the wait, since the retry may be used up while the sheet is open.
    if (retrying && !services_.taskCenter->canRetry(*retrying)) return true;
    std::optional<AppItem> app = associatedApp;
    // The selection counts only on the applications tab; on another tab it would name an
    // application that has nothing to do with this folder.
    if (!app && useSelectedApp && state_.selectedTab == DataDirsTab::appDirs) app = state_.selectedApp;
    std::optional<std::string> targetPath;
    std::optional<std::string> bundleID;
    if (app) {
        try {
            targetPath = host_.resolveRealAppPath ? host_.resolveRealAppPath(*app) : app->bundlePath.value_or(app->path);
        } catch (const std::exception&) {
            // A path that cannot be resolved does not stop the question; the path known for the
            // application is used instead.
            targetPath = app->bundlePath.value_or(app->path);
        }
        bundleID = services_.bundleIdentifier(*targetPath);
    }
    if (!bundleID) bundleID = item.associatedBundleIdentifier;
    std::vector<workspace::RunningApplication> matched;
    // With an application, path and identifier are both given to the match. Without one, the
    // identifier alone decides, and a folder that has none matches nothing. Several processes can
    // match, and each of them is asked to quit.
    for (const auto& running : services_.runningApplications()) {
        const AppRunningState::RunningApplication candidate{running.bundlePath, running.bundleIdentifier};
        if (targetPath ? AppRunningState::matches(*targetPath, bundleID, candidate)
                      : (bundleID && running.bundleIdentifier == bundleID))
            matched.push_back(running);
    }
    if (matched.empty()) return false;
    // Without an application the name comes from the first match: a bundle at
    // /Applications/Foo.app gives "Foo.app", then "Foo". An empty name falls back to the folder's,
    // and a name that is just ".app" is left whole.
    std::string name = app ? app->displayName() : path_components::lastComponent(matched.front().bundlePath);
    if (!app && name.empty()) name = item.name;
    if (!app && name.size() > 4 && name.ends_with(".app")) name.resize(name.size() - 4);

    WarningSheetRequest request = plainRequest(
        "先退出关联应用",
        localizedFormat("「%@」正在使用这些数据。Moorwick 将请求它正常退出，退出后继续本次操作。", {name}));
    auto alive = context_.alive();
    request.actions.push_back(preferred("退出应用并继续", [this, alive, matched, retrying, continuing] {
        if (retrying && !services_.taskCenter->canRetry(*retrying)) return;
        for (const auto& app : matched) services_.quitApplication(app);
        // The applications get their time to save and quit; the window stays usable meanwhile.
        auto stillRunning = std::make_shared<bool>(true);
        background(
            [matched, stillRunning, list = services_.runningApplications] {
                const double until = systemUptime() + quitWaitSeconds;
                for (;;) {
                    bool any = false;
                    const auto running = list();
                    // A process is known by its id and its start time together, since the system
                    // can give a freed id to a new process. An application launched again
                    // meanwhile is another process and does not prolong the wait.
                    for (const auto& m : matched)
                        for (const auto& r : running)
                            if (r.processID == m.processID && r.startSeconds == m.startSeconds &&
                                r.startMicroseconds == m.startMicroseconds)
                                any = true;
                    // Tested after a look, so there is at least one, and the result is that of the
                    // last look: applications gone just at the deadline count as gone. A cancelled
                    // task ends the wait with whatever that look found.
                    if (!any || systemUptime() >= until || TaskContext::isTaskCancelled()) {
                        *stillRunning = any;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            },
            [this, stillRunning, retrying, continuing] {
                if (retrying && !services_.taskCenter->canRetry(*retrying)) return;
                if (!*stillRunning) {
                    continuing();
                    return;
                }
                // The application may be held by a question of its own, such as unsaved work. The
                // person settles it and clicks; `continuing` then runs without another look at the
                // processes here.
                WarningSheetRequest wait = plainRequest("等待应用退出", localized("请先完成关联应用中的保存或退出确认，然后点击继续。"));
                wait.actions.push_back(preferred("继续", continuing));
                state_.confirmRequest = wait;
                changed();
            });
    }));
    state_.confirmRequest = request;
    changed();
    return true;
}

void DataDirsJobs::guardNoWriters(const std::string& path, std::function<void()> proceed,
                                  const std::optional<std::string>& outside) {
    // What the background step found. The second step reads it in order of weight: an absent drive
    // first, then a failed look, then the list of processes.
    struct Found {
        std::vector<WriterProcess> processes;
        std::optional<Error> failure;
        // The data the operation works on is on a drive that is not connected.
        std::optional<std::string> absentDrive;
    };
    auto found = std::make_shared<Found>();
    // Set before the background step and cleared first thing in the step after it, so that every
    // way out below, refusals included, frees the row.
    beginPreparing(path);
    background(
        [found, path, outside, detect = services_.detectWriters] {
            try {
                // The drive comes before the processes: with the data out of reach the operation
                // cannot go on, whoever uses the folder, and the detection is skipped.
                if (outside) {
                    if (auto absent = DataOperationSafety::absentDriveRefusal(path, *outside)) {
                        found->absentDrive = localizedDescription(*absent);
                        return;
                    }
                }
                found->processes = detect(path);
            } catch (const Error& e) {
                // Kept and not thrown on, because it has to be logged and shown in the second
                // step. Other exceptions are wrapped so that both kinds take the same way.
                found->failure = e;
            } catch (const std::exception& e) {
                found->failure = Error("Moorwick.DataDirsScreen", 1, e.what());
            }
        },
        [this, found, path, proceed] {
            endPreparing(path);
            auto& log = AppLogger::shared();
            // The drive, named as such: nothing looked at the folder, nothing blames it.
            if (found->absentDrive) return showError(*found->absentDrive);
            // A look that failed is not an empty result: not knowing whether someone writes stops
            // the operation just as a writer would.
            if (found->failure) {
                LogDetails details{{"path", path}};
                for (auto& d : AppLogger::errorDetails(*found->failure, "error")) details.push_back(d);
                log.logContext("迁移前占用探测失败", details, LogLevel::error);
                showError(localized("无法检查目录是否被占用，已停止迁移：") + path);
                return;
            }
            log.logContext("迁移前的写入者检查", {{"path", path}, {"detected", std::to_string(found->processes.size())}},
                           LogLevel::info);
            if (found->processes.empty()) {
                proceed();
                return;
            }
            // Joined for the log alone: the ids 412 and 977 give "412,977".
            std::string pids;
            for (const auto& p : found->processes) pids += (pids.empty() ? "" : ",") + std::to_string(p.pid);
            log.logContext("迁移前发现目录仍被占用",
                           {{"path", path}, {"count", std::to_string(found->processes.size())}, {"pids", pids}}, LogLevel::warn);
            // The sheet answers whenever the person does, possibly after the screen has closed;
            // `proceed` would then act on a screen that is gone.
            auto alive = context_.alive();
            services_.presentWriters(path, found->processes, [alive, path, proceed](bool cleared) {
                if (!*alive) return;
                if (cleared) {
                    proceed();
                    return;
                }
                AppLogger::shared().logContext("用户取消了迁移：目录仍被占用", {{"path", path}}, LogLevel::info);
            });
        });
}

// One folder at a time is marked: a second call replaces the first.
void DataDirsJobs::beginPreparing(const std::string& path) {
    state_.preparingPath = path;
    changed();
}

void DataDirsJobs::endPreparing(const std::string& path) {
    // After a begin for A and then one for B, the end of A finds B here and leaves it marked; the
    // end of B clears it.
    if (state_.preparingPath != path) return;
    state_.preparingPath.reset();
    changed();
}

bool DataDirsJobs::passesInstallationGate() {
    if (services_.isInstalled()) return true;
    // The log is how a report tells a refused move from one never asked for.
    AppLogger::shared().logContext("数据目录操作未开始：Moorwick 不在“应用程序”文件夹中，已显示安装引导", {}, LogLevel::warn);
    services_.presentInstallationGuidance();
    return false;
}

// --- Pending operations --------------------------------------------------------------------------

void DataDirsJobs::restoreFolderPair(const std::string& operationID) {
    // `operationID` is compared with two kinds of key: the operation id of a link record, and the
    // mount point path of a volume record. A link that matches wins over a volume.
    const auto link = std::find_if(state_.unpairedFolderLinks.begin(), state_.unpairedFolderLinks.end(),
                                   [&](const ManagedDataLinkRecord& l) { return l.operationID == operationID; });
    const auto mount = std::find_if(state_.unpairedFolderVolumes.begin(), state_.unpairedFolderVolumes.end(),
                                    [&](const ContainerMountRecord& m) { return m.mountPointPath == operationID; });
    std::optional<CustomDirConfig> pair;
    if (link != state_.unpairedFolderLinks.end()) {
        pair = pending_items::pairOf(*link);
    } else if (mount != state_.unpairedFolderVolumes.end()) {
        pair = pending_items::pairOf(*mount);
    } else {
        // Neither list holds it, for instance because the lists were loaded again since the row
        // was drawn: nothing to restore and nothing to report.
        return;
    }
    if (!pair)
        return showError(localizedFormat(textKey("无法恢复目录配对：外部存储上的文件夹与本机文件夹不同名：%@"),
                                         {link->destinationPath}));
    try {
        services_.readoptPair(*pair);
    } catch (const Error& error) {
        return showError(localizedDescription(error));
    }
    // Reached only once the pair is saved; the records are read again so that the list shows the
    // new state.
    scans_.refreshOperationRecords();
}

void DataDirsJobs::retryPendingOperations(const std::optional<std::string>& operationID) {
    struct Candidate {
        std::string appName;
        std::optional<std::string> bundleIdentifier;
        std::string path;
    };
    std::vector<Candidate> candidates;
    for (const auto& transfer : state_.dataTransfers) {
        // A given id picks that one transfer whatever its disposition. Without an id, those marked
        // to be kept are passed over.
        const bool selected = operationID ? transfer.operationID == *operationID
                                          : transfer.cleanupDisposition != DataTransferRecord::CleanupDisposition::keep;
        if (selected) candidates.push_back({transfer.appName, transfer.bundleIdentifier, transfer.originalPath});
    }
    // Cleanups and preserved materials join only when everything is retried. A material without a
    // recovery record names no application, so there is none to ask about.
    if (!operationID) {
        for (const auto& cleanup : state_.pendingCleanups)
            candidates.push_back({cleanup.mountRecord.appName, cleanup.mountRecord.bundleIdentifier, cleanup.localPath});
        for (const auto& material : state_.preservedMaterials)
            if (material.recoveryRecord)
                candidates.push_back({material.recoveryRecord->appName, material.recoveryRecord->bundleIdentifier,
                                      material.recoveryRecord->originalPath});
    }
    const auto running = services_.runningApplications();
    for (const auto& candidate : candidates) {
        // Without an identifier a candidate cannot be matched to a running application.
        if (!candidate.bundleIdentifier) continue;
        const bool runs = std::any_of(running.begin(), running.end(), [&](const workspace::RunningApplication& app) {
            return app.bundleIdentifier == candidate.bundleIdentifier;
        });
        if (!runs) continue;
        DataDirItem placeholder;
        placeholder.name = candidate.appName;
        placeholder.path = candidate.path;
        placeholder.type = DataDirType::containers;
        placeholder.priority = DataDirPriority::critical;
        placeholder.associatedBundleIdentifier = candidate.bundleIdentifier;
        placeholder.status = DataDirStatus::local;
        placeholder.isMigratable = true;
        // With no application and no use of the selection, the match goes by identifier alone.
        // After the exit this function starts over from the records, so a second running
        // application gets its own question before the job is submitted.
        if (requestAssociatedAppExit(placeholder, std::nullopt, false, std::nullopt,
                                     [this, operationID] { retryPendingOperations(operationID); }))
            return;
        break;
    }
    data_folder_jobs::submitPendingOperations(*services_.taskCenter, services_.runMaintenance, operationID,
                                              reloadWhenEnded());
}

}  // namespace moorwick
