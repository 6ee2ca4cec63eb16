/*
 * Reads the exclusion status of the chosen external folder, or runs the pass that changes it, in
 * the background, and posts the report back. The status read claims nothing, while the pass first
 * claims an operation from the shared operation state and gives it back at its end. Both capture
 * the record store as a plain pointer, so the store has to outlive the work.
 */
#include "ui/main-window/SearchExclusionFlow.hpp"

#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/search/SearchExclusionPass.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/main-window/AppListFlow.hpp"

namespace moorwick {

SearchExclusionFlow::SearchExclusionFlow(Host host) : host_(std::move(host)) {}

// Expires the weak pointer a running pass holds; the pass then finishes its operation and answers
// without touching the host.
SearchExclusionFlow::~SearchExclusionFlow() { alive_.reset(); }

AppSearchExclusionReport SearchExclusionFlow::busyReport() {
    AppSearchExclusionReport report;
    report.operationError = localized("正在执行其他应用操作，请稍后重试。");
    return report;
}

void SearchExclusionFlow::loadStatus(Answer answer) {
    const auto folder = host_.externalFolder();
    if (!folder) {
        host_.post([answer = std::move(answer)] { answer({}); });
        return;
    }
    const auto folders = host_.lists->localFolders();
    const AppSearchRecordStore* store = &host_.lists->searchRecords();
    host_.runInBackground([root = *folder, folders, store, post = host_.post, answer = std::move(answer)] {
        auto report = search_exclusion_pass::status(root, folders, *store);
        post([answer, report = std::move(report)] { answer(report); });
    });
}

void SearchExclusionFlow::exclude(Answer answer) {
    auto busy = [this](Answer answer) { host_.post([answer = std::move(answer)] { answer(busyReport()); }); };
    AppOperationState* operations = host_.operationState;
    const auto folder = host_.externalFolder();
    // A missing folder, a missing operation state and a pending termination all get the same busy
    // report.
    if (!folder || !operations || operations->hasPendingTermination()) return busy(std::move(answer));
    auto operation = operations->beginOperation();
    if (!operation) return busy(std::move(answer));
    const std::string id = *operation;
    const std::string root = *folder;

    // The lists are scanned afresh once the pass is over.
    host_.lists->abandonScans();
    const auto folders = host_.lists->localFolders();
    auto options = host_.relocationOptions;
    const AppSearchRecordStore* store = &host_.lists->searchRecords();
    std::weak_ptr<bool> alive = alive_;
    task_ = operations->startTask(id, [this, alive, post = host_.post, operations, id, root, folders, options, store,
                                       answer] {
        auto report = search_exclusion_pass::exclusion(
            root, folders, *store, [] { return TaskContext::isTaskCancelled(); },
            [options, store](const AppItem& row, const std::string& externalRoot, const std::vector<std::string>& locals) {
                const AppMigrationService service = options ? AppMigrationService(options()) : AppMigrationService();
                return service.excludeFromSearch(row, externalRoot, locals, *store);
            });
        // The operation ends and the sheet hears back whether or not the window is still there.
        post([this, alive, operations, id, root, answer, report] {
            operations->finish(id, true);
            // The expiry test comes first because host_ goes with this object. If the folder
            // changed from A to B during the pass, the result for A restarts nothing for B, but
            // the answer is still given.
            if (!alive.expired() && host_.externalFolder() == root) {
                if (host_.passEnded) host_.passEnded();
                host_.lists->requestFullRescan();
            }
            answer(report);
        });
    });
    // Without a task the posted finish never comes, so the claimed operation is given back here.
    if (!task_) {
        operations->finish(id, false);
        busy(answer);
    }
}

}  // namespace moorwick
