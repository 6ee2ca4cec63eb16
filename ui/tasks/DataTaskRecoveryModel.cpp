/*
 * Lists unfinished data-journal records and turns a choice made on one of them into journal work
 * or a task-center job. load() runs select() through services_.run and publishes the outcome, from
 * which content() and explanation() derive what is shown. Actions on a listed item look it up in
 * selection_.items first, so they reach only what the last finished load listed. Those that change
 * the journal or a folder pair reload on success, while a failure goes into errorMessage_ and
 * hides the records until the next load.
 */
#include "ui/tasks/DataTaskRecoveryModel.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/ShownFailure.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/portable/TextKey.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "tasks/AppRecoveryJobs.hpp"
#include "tasks/DataFolderJobs.hpp"
#include "tasks/InterruptedDataJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/tasks/TaskPresentation.hpp"

#include <algorithm>

namespace moorwick {

// showingAll_ is computed from the member job_, not from the moved-from parameter. That relies on
// job_ being declared before showingAll_ in the class.
DataTaskRecoveryModel::DataTaskRecoveryModel(std::shared_ptr<MigrationJob> job, TaskViewServices services)
    : job_(std::move(job)), services_(services.completed()), showingAll_(!job_) {}

// Completions share ownership of this flag, so they can still read it after the model is gone and
// return before using `this`.
DataTaskRecoveryModel::~DataTaskRecoveryModel() { *alive_ = false; }

DataTaskRecoveryScope DataTaskRecoveryModel::scope(const MigrationJob& job) { return interrupted_data_jobs::scope(job); }

// Static and free of model state, because load() calls it from the background work. With `all`
// false and no scope, no record is selected.
DataTaskRecoveryModel::Selection DataTaskRecoveryModel::select(const ContainerMountInspection& inspection,
                                                               const std::optional<DataTaskRecoveryScope>& scope,
                                                               bool all, const ContainerMountStore& store,
                                                               const std::vector<AppTransferRecord>& applications,
                                                               const pending_items::Measure& measure,
                                                               const std::optional<std::vector<CustomDirConfig>>& savedPairs) {
    // Thrown before anything is picked, so an invalid journal never yields a partial list.
    if (inspection.validationError) throw *inspection.validationError;
    std::set<std::string> ids;
    // The same ids filter the transfers, the materials and the unreadable records. They stay empty
    // in all-items mode, where `all` lets each loop pass without them.
    if (!all && scope) ids = scope->operationIDs(inspection.transfers, inspection.preservedMaterials);
    Selection s;
    for (const auto& transfer : inspection.transfers)
        if (!transfer.retainedCopyRemovedAt && (all || ids.count(transfer.operationID))) s.transfers.push_back(transfer);
    for (const auto& material : inspection.preservedMaterials)
        if (all || ids.count(material.id)) s.preservedMaterials.push_back(material);
    // Has to follow the transfer loop, since it works on the filtered list.
    s.currentDataPaths = DataCleanupResolution::currentDataPaths(s.transfers, store);
    // These two kinds are not matched against a job's ids, so a job's own view leaves them out.
    if (all) {
        s.pendingCleanups = inspection.cleanups;
        for (const auto& [volume, reason] : inspection.remountInterventions) s.remountInterventions.push_back(reason);
        // Only the reason is kept, not its volume, so the list is ordered by the text that is
        // shown.
        std::sort(s.remountInterventions.begin(), s.remountInterventions.end());
    }
    for (const auto& u : inspection.unreadableTransfers)
        if (all || ids.count(u.operationID)) s.unreadable.push_back(u);
    // This assigns the list and the code below appends to it; moved further down, it would discard
    // the folder and unreadable items.
    s.items = pending_items::list(s.transfers, all ? applications : std::vector<AppTransferRecord>{}, measure);
    // The condition also guards the dereferences of scope below: whenever `all` is false here,
    // scope is set.
    if (all || scope) {
        // A job's own: the folders it was refused for.
        const auto links = all ? inspection.managedLinks
                               : pending_items::touchedBy(inspection.managedLinks, scope->subjectPaths);
        // Found before the unpaired links so that they can be subtracted from them. If A and B
        // both lack a pair and A was also replaced, unpairedLinks keeps only B, and the items gain
        // B as unpaired, then A as replaced.
        s.replacedLinks = pending_items::replacedLinks(links);
        s.unpairedLinks =
            pending_items::without(pending_items::unpairedFolderLinks(links, savedPairs), s.replacedLinks);
        for (const auto& link : s.unpairedLinks) s.items.push_back(pending_items::unpairedFolderItem(link));
        for (const auto& replaced : s.replacedLinks) s.items.push_back(pending_items::replacedLinkItem(replaced));
        // Mounts are searched over the whole journal first and narrowed to the job's subject paths
        // afterwards.
        s.unpairedVolumes = pending_items::unpairedFolderVolumes(inspection.mounts, savedPairs);
        if (!all) s.unpairedVolumes = pending_items::touchedBy(s.unpairedVolumes, scope->subjectPaths);
        for (const auto& mount : s.unpairedVolumes) s.items.push_back(pending_items::unpairedFolderItem(mount));
    }
    for (const auto& u : s.unreadable) s.items.push_back(pending_items::unreadableItem(u));
    return s;
}

std::string DataTaskRecoveryModel::title() const {
    // showAll() keeps job_, so the flag has to be tested too; otherwise the job's title would stay
    // above the full list.
    if (!showingAll_ && job_) return task_presentation::displayTitle(job_->title());
    return localized("全部待处理项");
}

DataTaskRecoveryModel::Content DataTaskRecoveryModel::content() const {
    if (loading_) return Content::loading;
    // Unreadable records, links and volumes need no test of their own, because select() adds an
    // item for each of them.
    const bool any = !selection_.transfers.empty() || !selection_.pendingCleanups.empty() ||
                     !selection_.preservedMaterials.empty() || !selection_.remountInterventions.empty() ||
                     !selection_.items.empty();
    // An error wins over records: a failed action shows its message even though selection_ is
    // still filled.
    return !errorMessage_ && any ? Content::records : Content::explanation;
}

std::string DataTaskRecoveryModel::explanation() const {
    if (errorMessage_) return *errorMessage_;
    if (showingAll_) return localized("未找到待处理的迁移记录，可能已由后台完成收尾。请关闭窗口后刷新应用列表。");
    return localized("没有可确认属于此任务的待处理记录。");
}

void DataTaskRecoveryModel::load() {
    // The old selection stays in place during the read; loading_ alone keeps content() from
    // showing it.
    loading_ = true;
    errorMessage_.reset();
    changed();
    // Captured by value as the mode of this read. If showAll() is called while a job's read is
    // running, that read returns with all=false against a current mode of true and is dropped, and
    // the second load fills the lists.
    const bool all = showingAll_ || !job_;
    std::optional<DataTaskRecoveryScope> jobScope;
    if (job_) jobScope = scope(*job_);
    // The background work writes only into these two shared values, and the completion moves them
    // into the model. The work captures the store pointer and copies of the service functions,
    // never `this`, so the model may be destroyed meanwhile, but the store must outlive the work.
    auto result = std::make_shared<Selection>();
    auto failure = std::make_shared<std::optional<std::string>>();
    ContainerMountStore* store = services_.store;
    auto pendingTransfers = services_.pendingTransfers;
    services_.run(
        [store, pendingTransfers, savedPairs = services_.savedPairs, jobScope, all, result, failure] {
            try {
                std::vector<AppTransferRecord> applications;
                // Application transfers belong to no data job, so they are read only for the full
                // list.
                if (all) applications = pendingTransfers().records;
                const std::optional<std::vector<CustomDirConfig>> pairs = savedPairs();
                *result = select(store->recordsForInspection(), jobScope, all, *store, applications, {}, pairs);
            } catch (const ContainerMountStoreError& error) {
                // The journal as a whole: shown with its cause, nothing in it to forget.
                *failure = pending_items::unreadableJournalText(error);
            } catch (const std::exception& error) {
                *failure = shown_failure::describe(error, store->filePath());
            }
        },
        [this, alive = alive_, all, result, failure] {
            // A result belongs to the mode it was read for; the lists never mix the two.
            if (!*alive || all != (showingAll_ || !job_)) return;
            // On failure selection_ keeps its former content, which errorMessage_ hides in
            // content().
            if (*failure) {
                errorMessage_ = *failure;
            } else {
                selection_ = std::move(*result);
            }
            // Cleared only by an accepted result: after a dropped one the sheet goes on loading
            // until the read for the current mode arrives.
            loading_ = false;
            changed();
        });
}

void DataTaskRecoveryModel::showAll() {
    if (showingAll_) return;
    showingAll_ = true;
    load();
}

void DataTaskRecoveryModel::submitRetry(const std::optional<std::string>& operationID) {
    // No operation ID means every pending operation, which a sheet limited to one job must not
    // start.
    if (!operationID && !showingAll_) return;
    std::set<std::string> operations;
    if (operationID) operations.insert(*operationID);
    // The key for all file operations is claimed in both cases; the operation set is empty when
    // everything is retried.
    MigrationResources resources({}, {MigrationResources::allFileOperationsKey}, std::nullopt, operations);
    services_.center->submit(
        localized("继续处理"), job_ ? job_->category : MigrationCategory::appData, resources, true, std::nullopt, {},
        data_folder_jobs::pendingOperationsBody(services_.runDataMaintenance, operationID, true));
}

// The pointer leads into selection_.items and is valid only until a load replaces the selection.
// The ID is not always an operation's: for a mounted volume it is the mount point path, for an
// unreadable record its key.
const PendingItem* DataTaskRecoveryModel::item(const std::string& operationID) const {
    for (const auto& item : selection_.items)
        if (item.operationID == operationID) return &item;
    return nullptr;
}

void DataTaskRecoveryModel::retryApplication(const std::string& operationID) {
    const auto* listed = item(operationID);
    // Application transfers are resumed by retryTransfer, not by data maintenance, so items of
    // another source are turned away here.
    if (!listed || listed->source != PendingItem::Source::application) return;
    app_recovery_jobs::Resumption resumption;
    resumption.title = DisplayText::translated("继续处理");
    resumption.resources = MigrationResources({}, {MigrationResources::allFileOperationsKey});
    resumption.operationID = operationID;
    app_recovery_jobs::submitResumption(*services_.center, std::move(resumption), services_.retryTransfer);
}

void DataTaskRecoveryModel::removeOldCopy(const std::string& operationID) {
    const auto* listed = item(operationID);
    if (!listed || !listed->allows(PendingItem::Action::remove)) return;
    // Passing one ID keeps the removal available in a job's own view, where a retry of everything
    // is refused.
    submitRetry(operationID);
}

void DataTaskRecoveryModel::keepOldCopy(const std::string& operationID) {
    const auto* listed = item(operationID);
    if (!listed || !listed->allows(PendingItem::Action::keep)) return;
    // The whole record is copied, not just its ID: the decision is made on the record as it was
    // listed, and a reload may replace selection_ while the work runs.
    std::optional<DataTransferRecord> expected;
    for (const auto& transfer : selection_.transfers)
        if (transfer.operationID == operationID) expected = transfer;
    if (!expected) return;
    auto decide = services_.decideCleanup;
    auto failure = std::make_shared<std::optional<std::string>>();
    services_.run(
        [decide, record = *expected, failure] {
            try {
                decide(DataTransferRecord::CleanupDisposition::keep, record);
            } catch (const std::exception& error) {
                *failure = shown_failure::describe(error, record.originalPath);
            }
        },
        [this, alive = alive_, failure] {
            if (!*alive) return;
            if (*failure) {
                // loading_ stays false, so content() switches to the explanation with this text;
                // the next load() clears it.
                errorMessage_ = *failure;
                changed();
                return;
            }
            load();
        });
}

void DataTaskRecoveryModel::restorePair(const std::string& operationID) {
    const auto* listed = item(operationID);
    if (!listed || !listed->allows(PendingItem::Action::restorePair)) return;
    const auto link = std::find_if(selection_.unpairedLinks.begin(), selection_.unpairedLinks.end(),
                                   [&](const ManagedDataLinkRecord& l) { return l.operationID == operationID; });
    // A volume's item carries its mount point path in place of an operation ID, so that is what is
    // compared.
    const auto mount = std::find_if(selection_.unpairedVolumes.begin(), selection_.unpairedVolumes.end(),
                                    [&](const ContainerMountRecord& m) { return m.mountPointPath == operationID; });
    std::optional<CustomDirConfig> pair;
    // A link is preferred over a volume if both match; with neither, the item is of another kind
    // and nothing is saved.
    if (link != selection_.unpairedLinks.end()) {
        pair = pending_items::pairOf(*link);
    } else if (mount != selection_.unpairedVolumes.end()) {
        pair = pending_items::pairOf(*mount);
    } else {
        return;
    }
    if (!pair) {
        errorMessage_ = localizedFormat(textKey("无法恢复目录配对：外部存储上的文件夹与本机文件夹不同名：%@"),
                                        {link->destinationPath});
        changed();
        return;
    }
    // Called directly and not through services_.run, so its exception is caught here and the
    // reload can follow at once.
    try {
        services_.readoptPair(*pair);
    } catch (const std::exception& error) {
        errorMessage_ = shown_failure::describe(error, pair->localPath);
        changed();
        return;
    }
    load();
}

void DataTaskRecoveryModel::closeReplacedLink(const std::string& operationID) {
    const auto* listed = item(operationID);
    if (!listed || !listed->allows(PendingItem::Action::closeLink)) return;
    const auto replaced =
        std::find_if(selection_.replacedLinks.begin(), selection_.replacedLinks.end(),
                     [&](const pending_items::ReplacedLink& r) { return r.link.operationID == operationID; });
    // The item alone is not enough: the service needs the full replaced-link entry, which is
    // copied into the work below.
    if (replaced == selection_.replacedLinks.end()) return;
    auto close = services_.closeReplacedLink;
    auto failure = std::make_shared<std::optional<std::string>>();
    services_.run(
        [close, chosen = *replaced, failure] {
            try {
                close(chosen);
            } catch (const std::exception& error) {
                *failure = shown_failure::describe(error, chosen.link.originalPath);
            }
        },
        [this, alive = alive_, failure] {
            if (!*alive) return;
            if (*failure) {
                errorMessage_ = *failure;
                changed();
                return;
            }
            load();
        });
}

// Only prepares the question; the journal is untouched until its callback runs. Both the item,
// which supplies the text, and the stored record, which is what gets forgotten, have to be found.
void DataTaskRecoveryModel::forgetRecord(const std::string& key) {
    const auto* listed = item(key);
    const auto* record = pending_items::unreadableWithKey(selection_.unreadable, key);
    if (!listed || !listed->allows(PendingItem::Action::forgetRecord) || !record) return;
    // The view takes this request out of the model, so the callback may outlive it; the weak
    // pointer then fails to lock and nothing happens. `expected` is the record the question was
    // asked about, even if the list was reloaded since.
    forgetConfirmation_ = pending_items::forgetConfirmation(
        *listed, [this, alive = std::weak_ptr<bool>(alive_), expected = *record] {
            const auto live = alive.lock();
            if (!live || !*live) return;
            ContainerMountStore* store = services_.store;
            auto failure = std::make_shared<std::optional<std::string>>();
            services_.run(
                [store, expected, failure] {
                    try {
                        store->forgetUnreadableTransfer(expected);
                    } catch (const std::exception& error) {
                        *failure = shown_failure::describe(error, expected.originalPath);
                    }
                },
                [this, alive, failure] {
                    const auto live = alive.lock();
                    if (!live || !*live) return;
                    if (*failure) {
                        errorMessage_ = *failure;
                        changed();
                        return;
                    }
                    load();
                });
        });
    // Tells the view that a question is waiting, since nothing else on the sheet has changed.
    changed();
}

void DataTaskRecoveryModel::handToScreen() {
    if (job_) services_.center->setRecoveryJobID(job_->id);
}

void DataTaskRecoveryModel::openFullDiskAccessSettings() {
    services_.openPermissionSettings(FullDiskAccessGuide::Action::fullDiskAccess, {});
}

void DataTaskRecoveryModel::changed() {
    if (onChange) onChange();
}

}  // namespace moorwick
