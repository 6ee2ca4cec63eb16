// The window's side of the search-exclusion sheet: the status of the
// external folder's applications, and the pass that moves those that wait
// into the non-indexed library, run as the program's one active operation.
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/main-window/ContentView.hpp"
#include "apps/search/SearchExclusionPass.hpp"
#include "ui/main-window/SearchExclusionSheet.hpp"

#include <QCoreApplication>
#include <QPointer>

namespace moorwick {
namespace {

using Answer = std::function<void(AppSearchExclusionReport)>;

// The answer is queued on the application object, so it runs on the interface thread from the
// event loop, whichever thread calls this. A caller already on that thread gets its answer only
// after its own function has returned, as it would from a background job.
void answerOnInterfaceThread(Answer answer, AppSearchExclusionReport report) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [answer = std::move(answer), report = std::move(report)] { answer(report); },
        Qt::QueuedConnection);
}

// Sent whenever the pass does not start; only the error text is filled in.
AppSearchExclusionReport busyReport() {
    AppSearchExclusionReport report;
    report.operationError = localized("正在执行其他应用操作，请稍后重试。");
    return report;
}

}  // namespace

// The functions below hand this store's address to work on other threads, so it has to outlive
// those jobs.
const AppSearchRecordStore& ContentView::searchRecords() const {
    return services_.searchRecords ? *services_.searchRecords : AppSearchRecordStore::shared();
}

// Built afresh as a copy, so a job keeps the folders as they were when it started. With two custom
// paths the result has three entries, the standard folder first.
std::vector<std::string> ContentView::searchExclusionLocalDirectories() const {
    std::vector<std::string> folders{services_.localAppsPath};
    folders.insert(folders.end(), state_.customLocalScanPaths.begin(), state_.customLocalScanPaths.end());
    return folders;
}

SearchExclusionSheet* ContentView::searchExclusionSheet() const {
    return qobject_cast<SearchExclusionSheet*>(searchExclusion_.data());
}

void ContentView::presentSearchExclusion() {
    if (!state_.externalDrivePath) return;
    // One sheet at a time: a second request brings the open one forward.
    if (searchExclusion_) {
        searchExclusion_->raise();
        return;
    }
    QPointer<ContentView> self(this);
    auto* sheet = new SearchExclusionSheet(
        [self](Answer answer) {
            if (self) self->loadExternalAppSearchStatus(std::move(answer));
        },
        [self](Answer answer) {
            if (self) self->excludeExternalAppsFromSearch(std::move(answer));
            else answer(busyReport());
        },
        this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    searchExclusion_ = sheet;
    sheet->open();
}

// Root and folders are copied here because the window's state belongs to the interface thread.
// Without an external folder the answer is an empty report, with no error text.
void ContentView::loadExternalAppSearchStatus(Answer answer) {
    if (!state_.externalDrivePath) return answerOnInterfaceThread(std::move(answer), {});
    const std::string root = *state_.externalDrivePath;
    const auto folders = searchExclusionLocalDirectories();
    const AppSearchRecordStore* store = &searchRecords();
    runInBackground([root, folders, store, answer = std::move(answer)] {
        answerOnInterfaceThread(answer, search_exclusion_pass::status(root, folders, *store));
    });
}

void ContentView::excludeExternalAppsFromSearch(Answer answer) {
    AppOperationState* operations = services_.operationState;
    if (!state_.externalDrivePath || !operations || operations->hasPendingTermination())
        return answerOnInterfaceThread(std::move(answer), busyReport());
    // From here the operation is held and has to be finished: by the queued step after the pass,
    // or at the end of this function when no task started.
    auto operation = operations->beginOperation();
    if (!operation) return answerOnInterfaceThread(std::move(answer), busyReport());
    const std::string id = *operation;
    const std::string root = *state_.externalDrivePath;

    // The lists are scanned afresh once the pass is over.
    if (pipeline_) pipeline_->cancel();
    // Rows collected before the pass would show applications where they no longer are, so both
    // lists drop their scan and its leftovers.
    for (AppListScanState* s : {&state_.localScanState, &state_.externalScanState}) {
        s->request.reset();
        s->isScanning = false;
        s->preview.clear();
        s->restoredRows.clear();
        s->pendingIDs.clear();
    }
    const auto folders = searchExclusionLocalDirectories();
    auto options = services_.relocationOptions;
    const AppSearchRecordStore* store = &searchRecords();
    QPointer<ContentView> self(this);
    exclusionTask_ = operations->startTask(id, [self, operations, id, root, folders, options, store, answer] {
        auto report = search_exclusion_pass::exclusion(
            root, folders, *store, [] { return TaskContext::isTaskCancelled(); },
            [options, store](const AppItem& row, const std::string& externalRoot, const std::vector<std::string>& locals) {
                // A new service for each row, with the options read at that moment and not once
                // for the whole pass.
                const AppMigrationService service = options ? AppMigrationService(options()) : AppMigrationService();
                return service.excludeFromSearch(row, externalRoot, locals, *store);
            });
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, operations, id, root, answer, report] {
                // Finished before the window is checked, so the operation is released even if the
                // window has closed, and before the rescan, which would otherwise still find this
                // pass running.
                operations->finish(id, true);
                // The folder may have changed meanwhile: a pass begun on /Volumes/A neither
                // monitors nor rescans once /Volumes/B is chosen, yet its report is still
                // delivered.
                if (self && self->state_.externalDrivePath == root) {
                    self->startExternalMonitoring();
                    self->requestFullRescan();
                }
                answer(report);
            },
            Qt::QueuedConnection);
    });
    // No task means the queued finish never comes, so the operation is given back here. The task's
    // function took a copy of the answer, which is why it can still be called.
    if (!exclusionTask_) {
        operations->finish(id, false);
        answerOnInterfaceThread(answer, busyReport());
    }
}

}  // namespace moorwick
