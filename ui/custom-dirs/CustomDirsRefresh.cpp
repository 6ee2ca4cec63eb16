// The refresh of the custom folder screen: a scan of the saved pairs and a
// read of the data journal, both away from the interface thread, applied
// only while the screen is visible, the request is the latest and the saved
// pairs are still the ones it started from; and the reactions that start or
// abandon it.
#include "ui/custom-dirs/CustomDirsModel.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "records/DataPathTopology.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/custom-dirs/CustomDirsModelSupport.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <variant>

namespace moorwick {

using custom_dirs_support::standardized;

// A call without a change is silent, so a refresh that replaces a running one does not announce a
// second start.
void CustomDirsModel::setScanning(bool scanning) {
    if (isScanning_ == scanning) return;
    isScanning_ = scanning;
    if (onScanningChanged) onScanningChanged(scanning);
}

// Both flags are set before refresh, which returns at once while the screen is not visible.
void CustomDirsModel::appear(bool isActive) {
    isActive_ = isActive;
    isVisible_ = isActive;
    refresh(false);
    changed();
}

void CustomDirsModel::disappear() {
    isVisible_ = false;
    invalidateRefresh();
    // Said even when no scan was running, a case in which setScanning(false) keeps silent.
    if (onScanningChanged) onScanningChanged(false);
    changed();
}

void CustomDirsModel::setActive(bool isActive) {
    if (isActive == isActive_) return;
    isActive_ = isActive;
    isVisible_ = isActive;
    if (isActive)
        refresh(false);
    else
        invalidateRefresh();
    changed();
}

// A request made during a scan or a blocking operation is dropped, not queued.
void CustomDirsModel::refreshTriggered() {
    if (isActive_ && !isScanning_ && !blocksInteraction()) refresh(true);
}

void CustomDirsModel::addTriggered() {
    if (!isActive_ || blocksInteraction()) return;
    showAddSheet = true;
    changed();
}

void CustomDirsModel::ejectionChanged() {
    if (!services_.ejection || !services_.configStore) return;
    // A drive going away: a scan must not touch it. Nothing new is started.
    for (const auto& config : services_.configStore->configs()) {
        // The base folder and the destination are both asked about, and one match is enough:
        // invalidating ends the refresh for all pairs at once.
        if (services_.ejection->suppressesVolumeAccess(standardized(config.externalBasePath)) ||
            services_.ejection->suppressesVolumeAccess(config.externalDestinationPath())) {
            invalidateRefresh();
            changed();
            return;
        }
    }
}

bool CustomDirsModel::pairLivesOn(const std::string& volumePath) const {
    if (volumePath.empty() || !services_.configStore) return false;
    std::string root = standardized(volumePath);
    // A path like /Volumes/Disk/ loses its last slash, while a bare / stays as it is and does not
    // become empty.
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    for (const auto& config : services_.configStore->configs())
        if (DiskEjectionController::pathIsWithin(standardized(config.externalBasePath), root) ||
            DiskEjectionController::pathIsWithin(config.externalDestinationPath(), root))
            return true;
    return false;
}

void CustomDirsModel::volumeWillUnmount(const std::string& volumePath) {
    if (!pairLivesOn(volumePath)) return;
    invalidateRefresh();
    changed();
}

void CustomDirsModel::volumeMountChanged(const std::string& volumePath) {
    // A drive being ejected by the program is not touched until it is gone.
    if (!pairLivesOn(volumePath) || !isVisible_) return;
    // Both conditions are needed: suppressed and still mounted means the ejection is under way.
    // Once no mounted root is found, the refresh goes on even if access is still suppressed.
    if (services_.ejection && services_.ejection->suppressesVolumeAccess(standardized(volumePath)) &&
        DiskEjectionController::mountedExternalVolumeRoot(standardized(volumePath)))
        return;
    refresh(false);
}

// Cancelling stops the work's results, and the cleared ID equals no request's ID, so a completion
// already queued is refused as well. The pairs and selections stay as last scanned.
void CustomDirsModel::invalidateRefresh() {
    if (directoryRefresh_) directoryRefresh_->cancel();
    if (recordRefresh_) recordRefresh_->cancel();
    refreshRequestID_.reset();
    setScanning(false);
}

// Starts two independent jobs under one request ID, the folder scan and the journal read. Each
// replaces its own part of the state when it completes, in either order, so the scanning flag may
// fall while the records are still being read.
void CustomDirsModel::refresh(bool forceSizeRefresh) {
    if (!isVisible_) return;
    if (directoryRefresh_) directoryRefresh_->cancel();
    if (recordRefresh_) recordRefresh_->cancel();
    const std::string requestID = uuid_text::random();
    // The whole saved list is kept for the later comparison, apart from the valid part that is
    // worked on. With three pairs saved and one damaged, two are scanned, but all three must be
    // unchanged for the result to count.
    const std::vector<CustomDirConfig> stored =
        services_.configStore ? services_.configStore->configs() : std::vector<CustomDirConfig>{};
    // Only the pairs that keep the rules of adding one are looked at.
    const std::vector<CustomDirConfig> configs = CustomDirValidator::validateSaved(stored, services_.homeDirectory).valid;
    refreshRequestID_ = requestID;
    setScanning(true);
    std::weak_ptr<Alive> alive = alive_;
    // The result belongs to the screen only while nothing made it stale.
    auto current = [alive, requestID, stored]() -> CustomDirsModel* {
        // The weak pointer keeps a late completion from reaching a model that is gone.
        auto a = alive.lock();
        if (!a) return nullptr;
        CustomDirsModel* self = a->model;
        if (!self->isVisible_ || self->refreshRequestID_ != requestID) return nullptr;
        if (!self->services_.configStore || self->services_.configStore->configs() != stored) return nullptr;
        return self;
    };

    directoryRefresh_ = TaskCancellation::make();
    auto scanCancellation = directoryRefresh_;
    auto scanned = std::make_shared<std::vector<CustomDirPair>>();
    auto scan = services_.scan;
    services_.run(
        [=] {
            // The scan function takes no token as a parameter, so the token travels in the
            // worker's task context while the scope lasts.
            TaskContext context = TaskContext::capture();
            context.cancellation = scanCancellation;
            TaskContextScope scope(std::move(context));
            if (scan) *scanned = scan(configs, forceSizeRefresh);
        },
        [=] {
            // A cancelled scan may have left a partial list. The scanning flag is not touched
            // here: invalidateRefresh has cleared it, or a newer refresh now owns it.
            if (scanCancellation->isCancelled()) return;
            CustomDirsModel* self = current();
            if (!self) return;
            self->pairs_ = *scanned;
            std::set<std::string> locals, externals;
            for (const auto& pair : self->pairs_) {
                locals.insert(pair.local.id());
                externals.insert(pair.external.id());
                // The external pane lists the local side of a volume pair.
                if (pair.config.carrier == Carrier::volume) externals.insert(pair.local.id());
            }
            std::set<std::string> keptLocal, keptExternal;
            // Selections shrink to rows that still exist: with A and B selected and only A in the
            // new scan, A alone stays selected.
            for (const auto& id : self->selectedLocalIDs_)
                if (locals.count(id)) keptLocal.insert(id);
            for (const auto& id : self->selectedExternalIDs_)
                if (externals.count(id)) keptExternal.insert(id);
            self->selectedLocalIDs_ = std::move(keptLocal);
            self->selectedExternalIDs_ = std::move(keptExternal);
            self->setScanning(false);
            self->changed();
        });

    // Without valid pairs no record could match, so the journal is not read. The scan started
    // above still completes and ends the scanning state.
    if (configs.empty()) {
        managedLinks_.clear();
        retainedTransfers_.clear();
        changed();
        return;
    }
    recordRefresh_ = TaskCancellation::make();
    auto recordCancellation = recordRefresh_;
    using Records = std::pair<std::vector<ManagedDataLinkRecord>, std::vector<DataTransferRecord>>;
    // The monostate remains when no journal reader is set; the completion then takes neither
    // branch and leaves the former records in place.
    auto outcome = std::make_shared<std::variant<std::monostate, Records, std::string>>();
    auto inspect = services_.inspectJournal;
    services_.run(
        [=] {
            try {
                if (!inspect) return;
                const auto inspection = inspect();
                // A journal that was read but does not validate ends as a message in the outcome,
                // like one that could not be read.
                if (inspection.validationError) throw *inspection.validationError;
                auto saved = [&](const std::string& path) {
                    for (const auto& config : configs)
                        if (DataPathTopology::relationship(path, standardized(config.localPath)) ==
                            DataPathTopology::Relationship::same)
                            return true;
                    return false;
                };
                Records records;
                for (const auto& link : inspection.managedLinks)
                    if (saved(link.originalPath)) records.first.push_back(link);
                for (const auto& transfer : inspection.transfers)
                    if (saved(transfer.originalPath)) records.second.push_back(transfer);
                *outcome = std::move(records);
            } catch (const Error& error) {
                *outcome = localizedDescription(error);
            } catch (const std::exception& error) {
                *outcome = std::string(error.what());
            }
        },
        [=] {
            // This token is not handed to the journal reader, so a cancelled read may run to its
            // end and is dropped here.
            if (recordCancellation->isCancelled()) return;
            CustomDirsModel* self = current();
            if (!self) return;
            if (auto* records = std::get_if<Records>(outcome.get())) {
                self->managedLinks_ = records->first;
                self->retainedTransfers_ = records->second;
                self->changed();
            } else if (auto* failure = std::get_if<std::string>(outcome.get())) {
                // No pair is offered for a restore through records nobody could read.
                self->managedLinks_.clear();
                self->retainedTransfers_.clear();
                self->fail(*failure);
            }
        });
    // Redraws without waiting for either job.
    changed();
}

}  // namespace moorwick
