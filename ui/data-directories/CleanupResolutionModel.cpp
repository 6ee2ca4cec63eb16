/*
 * Works out what the sheet of retained old copies shows and carries out its decisions. The inputs
 * stay as given; decisions and forgotten records from this sheet are kept beside them in updated_
 * and forgotten_ and laid over them when rows are built. Keeping a copy from its row, or
 * forgetting a record, first puts a question in keepConfirmation_, and the work starts from its
 * confirm handler. Journal changes and the reveal go through services_.run as a pair: a job that
 * catches the failure, and a finish that stores the outcome, clears busy_ and calls onChange.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/data-directories/CleanupResolutionModel.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/ShownFailure.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "platform/workspace/FileViewer.hpp"

#include <algorithm>
#include <set>

namespace moorwick {
namespace {

// An untranslated key: row() passes it through localized() both to show it and to look for it
// inside a reason.
constexpr const char* administratorNote = textKey("旧副本由管理员（root）拥有，需要授权后才能清理。当前数据未受影响。");

// Fills only the members left empty, so a caller can replace one service and keep the others.
// Afterwards the services are called without a null check.
void fillDefaults(CleanupResolutionModel::Services& s) {
    if (!s.decide)
        s.decide = [](DataTransferRecord::CleanupDisposition d, const DataTransferRecord& expected) {
            DataCleanupResolution::decide(d, expected);
        };
    if (!s.retainedPath) s.retainedPath = [](const DataTransferRecord& r) { return DataCleanupResolution::retainedPath(r); };
    // Shown in the file browser, never opened: an old copy may hold programs.
    if (!s.reveal) s.reveal = [](const std::string& path) { return revealInFileViewer({path}); };
    if (!s.requiresAdministrator) s.requiresAdministrator = DataCleanupResolution::requiresAdministrator;
    if (!s.forget)
        s.forget = [](const UnreadableDataTransfer& expected) {
            ContainerMountStore::shared().forgetUnreadableTransfer(expected);
        };
    if (!s.run) s.run = runInBackground;
}

std::string cleanupFailureText(const std::exception_ptr& failure) { return shown_failure::describe(failure); }

}  // namespace

// The constructor is private, which std::make_shared cannot reach, hence the plain new. Ownership
// by a shared_ptr is required: forget, press, decide and openRetained call shared_from_this, which
// throws on an object without such an owner.
std::shared_ptr<CleanupResolutionModel> CleanupResolutionModel::make(Inputs inputs, Services services) {
    return std::shared_ptr<CleanupResolutionModel>(new CleanupResolutionModel(std::move(inputs), std::move(services)));
}

CleanupResolutionModel::CleanupResolutionModel(Inputs inputs, Services services)
    : inputs_(std::move(inputs)), services_(std::move(services)) {
    fillDefaults(services_);
}

void CleanupResolutionModel::changed() {
    if (onChange) onChange();
}

std::vector<DataTransferRecord> CleanupResolutionModel::shownTransfers() const {
    std::vector<DataTransferRecord> out;
    for (const auto& t : inputs_.transfers)
        if (!t.retainedCopyRemovedAt) out.push_back(t);
    return out;
}

// A decision stored from this sheet wins over the one in the record, because the record in inputs_
// is not updated. Once an undecided record is deferred, this returns deferred, so its row gains a
// badge and loses the defer button.
std::optional<DataTransferRecord::CleanupDisposition> CleanupResolutionModel::disposition(
    const DataTransferRecord& record) const {
    auto found = updated_.find(record.operationID);
    if (found != updated_.end()) return found->second;
    return record.cleanupDisposition;
}

CleanupResolutionModel::TransferRow CleanupResolutionModel::row(const DataTransferRecord& record) const {
    using D = DataTransferRecord::CleanupDisposition;
    const auto d = disposition(record);
    const bool admin = services_.requiresAdministrator(record);
    // An empty optional never equals a value, so an undecided record counts as not kept.
    const bool kept = d == D::keep;
    TransferRow r;
    r.operationID = record.operationID;
    r.appName = record.appName;
    if (d) r.badge = localized(*d == D::deferred ? "已暂停自动处理" : "已保留旧副本");
    auto current = inputs_.currentDataPaths.find(record.operationID);
    r.dataText = current != inputs_.currentDataPaths.end() ? localizedFormat("当前数据：%@", {current->second})
                                                            : record.originalPath;
    // The note is left out when the reason already contains its translated text, so the row does
    // not say it twice.
    if (!kept && admin &&
        !(record.recoverableReason && record.recoverableReason->find(localized(administratorNote)) != std::string::npos))
        r.administratorNote = localized(administratorNote);
    if (!kept && record.recoverableReason) r.reason = *record.recoverableReason;
    if (!kept)
        r.statusText = localized(record.isDataSwitchComplete()
                                     ? "数据已切换，旧副本尚未清理完。重试会重新检查，不会强制删除有差异的文件。"
                                     : "数据操作尚未完成，现有文件已保留。请退出关联应用，连接并解锁外置盘后重试。");
    if (record.backupPath) r.retainedText = localizedFormat("保留的旧副本：%@", {*record.backupPath});
    // The need for authorization outranks the kept state in the title. An undecided, fully
    // switched record gets retry, open, keep and defer; a kept one gets retry and open; an
    // undecided one whose switch is incomplete gets retry and defer.
    r.buttons.push_back({ButtonKind::retry, localized(admin ? "授权清理旧副本" : (kept ? textKey("重新尝试清理") : textKey("重试")))});
    if (record.isDataSwitchComplete()) r.buttons.push_back({ButtonKind::open, localized("打开旧副本")});
    if (!kept && record.isDataSwitchComplete()) r.buttons.push_back({ButtonKind::keep, localized("保留副本并结束清理")});
    if (!d) r.buttons.push_back({ButtonKind::defer, localized("稍后处理")});
    return r;
}

std::vector<PendingItem> CleanupResolutionModel::unreadableItems() const {
    std::vector<PendingItem> out;
    for (const auto& record : inputs_.unreadableRecords) {
        PendingItem item = pending_items::unreadableItem(record);
        // The item's operationID is the key that forget() receives and inserts, so a forgotten
        // record disappears without new inputs.
        if (!forgotten_.count(item.operationID)) out.push_back(std::move(item));
    }
    return out;
}

bool CleanupResolutionModel::isEmpty() const {
    return shownTransfers().empty() && inputs_.pendingCleanups.empty() && inputs_.preservedMaterials.empty() &&
           inputs_.remountInterventions.empty() && inputs_.unpairedFolders.empty() && unreadableItems().empty();
}

void CleanupResolutionModel::forget(const std::string& key) {
    if (busy_) return;
    const auto items = unreadableItems();
    // Both lookups must succeed: the listed item supplies the question, the stored record is what
    // the service expects. An unknown or already forgotten key does nothing.
    const auto listed = std::find_if(items.begin(), items.end(), [&](const PendingItem& i) { return i.operationID == key; });
    const auto* record = pending_items::unreadableWithKey(inputs_.unreadableRecords, key);
    if (listed == items.end() || !record) return;
    std::weak_ptr<CleanupResolutionModel> weak = shared_from_this();
    // The handler ends up inside this model's own keepConfirmation_, so a strong pointer here
    // would keep the model alive through itself.
    keepConfirmation_ = pending_items::forgetConfirmation(*listed, [weak, expected = *record, key] {
        auto self = weak.lock();
        if (!self) return;
        self->busy_ = true;
        self->errorMessage_.reset();
        self->changed();
        auto failure = std::make_shared<std::exception_ptr>();
        // The job holds copies of the service and the record, not the model, so it can finish
        // after the sheet is gone; only the reporting is then skipped.
        self->services_.run(
            [failure, forget = self->services_.forget, expected] {
                try {
                    forget(expected);
                } catch (const std::exception&) {
                    *failure = std::current_exception();
                }
            },
            [weak, failure, key] {
                auto self = weak.lock();
                if (!self) return;
                if (*failure) {
                    self->errorMessage_ = cleanupFailureText(*failure);
                } else {
                    // Inserted only on success, so a failed record stays listed beside the error,
                    // and before onChanged, so that callback already finds it gone.
                    self->forgotten_.insert(key);
                    if (self->inputs_.onChanged) self->inputs_.onChanged();
                }
                self->busy_ = false;
                self->changed();
            });
    });
    changed();
}

// Preserved materials count only if one has a recovery record: a single material without one, and
// nothing else pending, gives false. Listed transfers do not count, as each row has its own retry.
bool CleanupResolutionModel::showsRetryAll() const {
    if (!inputs_.onRetryAll) return false;
    const bool recoverable = std::any_of(inputs_.preservedMaterials.begin(), inputs_.preservedMaterials.end(),
                                         [](const DataTransferMaterial& m) { return m.recoveryRecord.has_value(); });
    return !inputs_.pendingCleanups.empty() || !inputs_.remountInterventions.empty() || recoverable;
}

std::vector<std::string> CleanupResolutionModel::otherPaths(const DataTransferMaterial& material) {
    // For paths b, a, b with original path a, the set holds a and b, and the erase leaves b.
    std::set<std::string> paths(material.paths.begin(), material.paths.end());
    paths.erase(material.originalPath);
    return {paths.begin(), paths.end()};
}

WarningSheetRequest CleanupResolutionModel::makeKeepConfirmationRequest(std::function<void()> onConfirm) {
    WarningSheetRequest r;
    r.title = localized("保留副本并结束清理？");
    r.icon = "exclamationmark.triangle.fill";
    r.tint = "orange";
    r.intro = localized("确认将保留旧文件并结束当前自动清理与提醒：");
    r.bullets = {{uuid_text::random(), "internaldrive", localized("所有剩余旧文件会保留在原位置，继续占用磁盘空间")},
                 {uuid_text::random(), "checkmark.shield", localized("不会合并或覆盖当前正在使用的数据")},
                 {uuid_text::random(), "bell.slash",
                  localized("软件将停止自动清理与异常提醒，但你仍可随时在此打开副本或重新尝试清理")}};
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    WarningAction keep;
    keep.title = localized("保留副本");
    keep.style = WarningActionStyle::preferred;
    keep.handler = std::move(onConfirm);
    r.actions.push_back(std::move(keep));
    return r;
}

void CleanupResolutionModel::press(const DataTransferRecord& record, ButtonKind kind,
                                   const std::function<void()>& dismiss) {
    if (busy_) return;
    using D = DataTransferRecord::CleanupDisposition;
    switch (kind) {
        case ButtonKind::retry:
            if (dismiss) dismiss();
            if (inputs_.onRetry) inputs_.onRetry(record.operationID);
            return;
        case ButtonKind::open: openRetained(record); return;
        case ButtonKind::keep: {
            std::weak_ptr<CleanupResolutionModel> weak = shared_from_this();
            // Takes a copy of the record, because the reference passed to press() may no longer be
            // valid when the question is answered.
            keepConfirmation_ = makeKeepConfirmationRequest([weak, record] {
                if (auto self = weak.lock()) self->decide(D::keep, record);
            });
            changed();
            return;
        }
        case ButtonKind::defer: decide(D::deferred, record); return;
    }
}

void CleanupResolutionModel::decide(DataTransferRecord::CleanupDisposition disposition,
                                    const DataTransferRecord& record) {
    busy_ = true;
    errorMessage_.reset();
    changed();
    // For a record given as undecided, deferring and then keeping sends the disposition keep with
    // an expected record that says deferred.
    DataTransferRecord expected = record;
    // A second decision in the same sheet expects what the first one stored.
    if (auto found = updated_.find(record.operationID); found != updated_.end()) expected.cleanupDisposition = found->second;
    auto failure = std::make_shared<std::exception_ptr>();
    std::weak_ptr<CleanupResolutionModel> weak = shared_from_this();
    services_.run(
        [failure, decide = services_.decide, disposition, expected] {
            try {
                decide(disposition, expected);
            } catch (const std::exception&) {
                *failure = std::current_exception();
            }
        },
        [weak, failure, disposition, id = record.operationID] {
            auto self = weak.lock();
            if (!self) return;
            if (*failure) {
                self->errorMessage_ = cleanupFailureText(*failure);
            } else {
                // Reached only when the job did not fail; otherwise the row keeps its former badge
                // and buttons.
                self->updated_[id] = disposition;
                if (self->inputs_.onChanged) self->inputs_.onChanged();
            }
            self->busy_ = false;
            self->changed();
        });
}

void CleanupResolutionModel::openRetained(const DataTransferRecord& record) {
    busy_ = true;
    errorMessage_.reset();
    changed();
    // Separates an exception from a file browser that merely reports false, since each gets its
    // own message.
    struct Answer {
        std::optional<std::string> url;
        std::exception_ptr failure;
        bool revealed = false;
    };
    auto answer = std::make_shared<Answer>();
    std::weak_ptr<CleanupResolutionModel> weak = shared_from_this();
    services_.run(
        [answer, retained = services_.retainedPath, reveal = services_.reveal, record] {
            try {
                answer->url = retained(record);
                // Not reached when the path lookup throws, so nothing is revealed without a path.
                answer->revealed = reveal(*answer->url);
            } catch (const std::exception&) {
                answer->failure = std::current_exception();
            }
        },
        [weak, answer] {
            auto self = weak.lock();
            if (!self) return;
            // The exception is tested first because revealed is also false then, and the general
            // text would hide the specific one. No decision is stored here, so onChanged is not
            // called.
            if (answer->failure) self->errorMessage_ = cleanupFailureText(answer->failure);
            else if (!answer->revealed) self->errorMessage_ = localized("无法打开旧副本，请确认磁盘已连接且有访问权限。");
            self->busy_ = false;
            self->changed();
        });
}

}  // namespace moorwick
