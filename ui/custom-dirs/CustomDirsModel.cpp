/*
 * Fills in the services of the custom folder page, keeps the model in step with the stores it
 * observes, and derives from the scanned pairs what the page shows and offers. Changes in the
 * config store or the journal lead to a refresh, while job changes only notify the view. Lists,
 * button titles and counts are computed anew on every call from pairs_, the two selections, the
 * search text and the retained transfers, so nothing derived has to be invalidated. Background and
 * posted steps reach the model through the shared alive_ token, which the destructor clears.
 */
#include "ui/custom-dirs/CustomDirsModel.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/custom/CustomDirRecoveryEligibility.hpp"
#include "data/custom/CustomDirScanner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/journal/DataTransferGroup.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/custom-dirs/CustomDirsModelSupport.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <QString>

#include <algorithm>

namespace moorwick {

using custom_dirs_support::standardized;

// Completes a partly filled set of services: whatever the caller has set is kept, and only empty
// slots get the shared objects or standard functions. The order counts, because later defaults
// capture earlier ones: the mount store, the defaults and the home folder must be in place before
// the functions that use them are built.
CustomDirsModel::Services CustomDirsModel::Services::live(Services s) {
    if (!s.taskCenter) s.taskCenter = &MigrationTaskCenter::shared();
    if (!s.operationState) s.operationState = &AppOperationState::shared();
    if (!s.configStore) s.configStore = &CustomDirConfigStore::shared();
    if (!s.ejection) s.ejection = &DiskEjectionController::shared();
    if (!s.mountStore) s.mountStore = &ContainerMountStore::shared();
    if (!s.defaults) s.defaults = &UserDefaults::standard();
    if (s.homeDirectory.empty()) s.homeDirectory = standardized(user_paths::home());
    if (!s.jobs.store) s.jobs.store = s.mountStore;
    if (!s.jobs.selectedExternalFolder) {
        UserDefaults* defaults = s.defaults;
        // Captures the defaults pointer and not s, which is a local that is gone after the return.
        // The setting is read at every call, so a newly chosen disk is seen without rebuilding the
        // services; an empty value counts as none chosen.
        s.jobs.selectedExternalFolder = [defaults]() -> std::optional<std::string> {
            auto stored = defaults->string("ExternalDrivePath");
            if (!stored || stored->empty()) return std::nullopt;
            return stored;
        };
    }
    ContainerMountStore* store = s.mountStore;
    if (!s.scan)
        s.scan = [store](const std::vector<CustomDirConfig>& configs, bool force) {
            // A fresh scanner per refresh: no volume state is carried over.
            CustomDirScanner scanner(*store);
            return scanner.scan(configs, true, force);
        };
    if (!s.inspectJournal) s.inspectJournal = [store] { return store->recordsForInspection(); };
    const std::string home = s.homeDirectory;
    if (!s.detectWriters)
        s.detectWriters = [home, store](const std::string& folder) {
            return DataOperationSafety(home, store).detectWriterProcessesForOperation(folder);
        };
    // This copy must be taken after jobs.store and jobs.selectedExternalFolder are filled above.
    // Taken earlier, the volume listing would work with empty slots.
    const custom_directory_jobs::Services jobs = s.jobs;
    if (!s.listVolumes) s.listVolumes = [jobs] { return custom_directory_jobs::availableVolumes(jobs); };
    if (!s.ownership)
        s.ownership = [](const std::string& destination) { return OwnershipStorageAdvisory().limitation(destination); };
    if (!s.makeOperationLock) s.makeOperationLock = [] { return std::make_unique<OperationLock>(); };
    if (!s.volumeIsLocked)
        s.volumeIsLocked = [](const std::string& uuid) { return DiskUtility(nullptr, 180).volumeInfo(uuid).isLocked; };
    if (!s.unlockVolume)
        s.unlockVolume = [](const std::string& uuid, const std::string& passphrase) {
            DiskUtility(nullptr, 180).unlockVolume(uuid, passphrase);
        };
    if (!s.verifyPassphrase)
        s.verifyPassphrase = [](const std::string& uuid, const std::string& passphrase) {
            DiskUtility(nullptr, 180).verifyPassphrase(uuid, passphrase);
        };
    if (!s.saveCredentials)
        s.saveCredentials = [](const APFSVolumeEncryption::Credentials& credentials, const std::string& uuid) {
            APFSVolumeEncryption::save(credentials, uuid);
        };
    if (!s.resolveWriters)
        s.resolveWriters = [](const std::string& folder, std::vector<WriterProcess> processes,
                              std::function<void(bool)> done) {
            WriterInterventionPanel::shared().present(folder, std::move(processes), std::move(done));
        };
    return s;
}

// Registers for changes and keeps each observer's handle for the destructor. It doesn't start a
// refresh itself, so the lists stay empty until a refresh is run.
CustomDirsModel::CustomDirsModel(Services services)
    : services_(std::move(services)), alive_(std::make_shared<Alive>(Alive{this})) {
    std::weak_ptr<Alive> alive = alive_;
    // Turns a step on the model into a posted one. The token is looked up when the step runs and
    // not when it is posted, so a step still waiting when the model is destroyed does nothing.
    auto onMain = [this, alive](std::function<void(CustomDirsModel&)> step) {
        services_.post([alive, step = std::move(step)] {
            if (auto a = alive.lock()) step(*a->model);
        });
    };
    if (services_.configStore)
        storeObserver_ = services_.configStore->addObserver([this] { refresh(false); });
    if (services_.operationState) {
        // Read before the observer is added, so a record change after this point differs from the
        // stored revision and leads to a refresh.
        lastRecordsRevision_ = services_.operationState->recordsRevision();
        operationObserver_ = services_.operationState->addObserver([onMain] {
            onMain([](CustomDirsModel& self) {
                const uint64_t revision = self.services_.operationState->recordsRevision();
                // The journal changed: its records decide what is offered.
                if (revision != self.lastRecordsRevision_) {
                    self.lastRecordsRevision_ = revision;
                    self.refresh(false);
                }
                self.changed();
            });
        });
    }
    if (services_.taskCenter)
        taskObserver_ = services_.taskCenter->addObserver([onMain] { onMain([](CustomDirsModel& self) { self.changed(); }); });
    if (services_.ejection) ejectionObserver_ = services_.ejection->addObserver([this] { ejectionChanged(); });
}

// The token is cleared first, so steps already posted find no model from here on. Then running
// refreshes are cancelled and the observers removed; a handle is only given back if its service
// exists and the registration was made.
CustomDirsModel::~CustomDirsModel() {
    alive_->model = nullptr;
    alive_.reset();
    if (directoryRefresh_) directoryRefresh_->cancel();
    if (recordRefresh_) recordRefresh_->cancel();
    if (services_.configStore && storeObserver_) services_.configStore->removeObserver(storeObserver_);
    if (services_.operationState && operationObserver_) services_.operationState->removeObserver(operationObserver_);
    if (services_.taskCenter && taskObserver_) services_.taskCenter->removeObserver(taskObserver_);
    if (services_.ejection && ejectionObserver_) services_.ejection->removeObserver(ejectionObserver_);
}

void CustomDirsModel::changed() {
    if (onChange) onChange();
}

// Message and flag are both set before the single notification, so the view never sees one without
// the other. A second failure replaces the text of the first.
void CustomDirsModel::fail(const std::string& message) {
    errorMessage = message;
    showError = true;
    changed();
}

// The one form of the local path used for searching and for finding busy jobs, so two spellings of
// the same folder don't lead to different answers.
std::string CustomDirsModel::localPathOf(const CustomDirConfig& config) const { return standardized(config.localPath); }

void CustomDirsModel::setSelectedLocalIDs(std::set<std::string> ids) {
    selectedLocalIDs_ = std::move(ids);
    changed();
}

void CustomDirsModel::setSelectedExternalIDs(std::set<std::string> ids) {
    selectedExternalIDs_ = std::move(ids);
    changed();
}

void CustomDirsModel::setSearchText(std::string text) {
    searchText_ = std::move(text);
    changed();
}

bool CustomDirsModel::blocksInteraction() const {
    return services_.operationState && services_.operationState->blocksInteraction();
}

// Nullopt both when the store reports no damage and when there is no store.
std::optional<std::string> CustomDirsModel::storeDamage() const {
    return services_.configStore ? services_.configStore->damage() : std::nullopt;
}

// Validates the saved configurations afresh at each call, independently of pairs_, so a damaged
// pair is reported whether or not a scan has listed it.
std::vector<CustomDirValidator::DamagedPair> CustomDirsModel::damagedPairs() const {
    if (!services_.configStore) return {};
    return CustomDirValidator::validateSaved(services_.configStore->configs(), services_.homeDirectory).damaged;
}

// --- Derived lists ----------------------------------------------------------------------------

std::vector<CustomDirPair> CustomDirsModel::filteredPairs() const {
    // A query that trims to nothing shows every pair. Otherwise one match is enough, in the local
    // path or the external destination, and case is ignored: "lib" finds a pair whose folder is
    // named Library.
    const std::string query = custom_dirs_support::trimmed(searchText_);
    if (query.empty()) return pairs_;
    std::vector<CustomDirPair> kept;
    for (const auto& pair : pairs_) {
        const std::string local = localPathOf(pair.config);
        if (custom_dirs_support::containsIgnoringCase(path_components::lastComponent(local), query) ||
            custom_dirs_support::containsIgnoringCase(local, query) ||
            custom_dirs_support::containsIgnoringCase(pair.config.externalDestinationPath(), query))
            kept.push_back(pair);
    }
    return kept;
}

namespace {
// A pair without a recorded carrier compares unequal here, so it is treated like a link throughout
// the lists below.
bool isVolume(const CustomDirConfig& config) { return config.carrier == CustomDirConfig::Carrier::volume; }
bool isMountStatus(const std::string& status) { return CustomDirStatus::mountStatuses().count(status) != 0; }
}  // namespace

// A volume pair is shown on one side only: here while its status is not a mount status, in
// externalEntries once it is. Both methods use the same two tests, and changing one alone would
// make such pairs appear twice or not at all. Other pairs appear on both sides.
std::vector<CustomDirEntry> CustomDirsModel::localEntries() const {
    std::vector<CustomDirEntry> entries;
    for (const auto& pair : filteredPairs())
        if (!(isVolume(pair.config) && isMountStatus(pair.local.status))) entries.push_back(pair.local);
    return entries;
}

// Groups are rebuilt from the retained transfers at every call, which is why callers fetch them
// once before their loop.
std::vector<DataTransferGroup> CustomDirsModel::retainedGroups() const {
    return DataTransferGroup::groups(retainedTransfers_);
}

std::vector<CustomDirEntry> CustomDirsModel::externalEntries() const {
    const auto groups = retainedGroups();
    std::vector<CustomDirEntry> entries;
    for (const auto& pair : filteredPairs()) {
        if (isVolume(pair.config)) {
            // For a mounted volume the local entry is the one that carries the mount status, so it
            // stands in for the external one.
            if (isMountStatus(pair.local.status)) entries.push_back(pair.local);
            continue;
        }
        // A copy, so the status changed for display stays out of pairs_. The action lists below
        // read the scanned status and would otherwise decide by a display label.
        CustomDirEntry shown = pair.external;
        // The retained copy is tested first and wins. Example: local folder present, external side
        // notFound and a carrier recorded gives restoredToLocal; the same pair without a carrier
        // was never moved and keeps notFound.
        if (pair.local.status == CustomDirStatus::local &&
            custom_dir_recovery_eligibility::isRetainedExternalCopy(pair.config, groups))
            shown.status = CustomDirStatus::retainedCopy;
        // A pair that was moved once (it has its carrier) and whose folder is
        // on this Mac with nothing outside came back: not a folder gone missing.
        else if (pair.local.status == CustomDirStatus::local && pair.external.status == CustomDirStatus::notFound &&
                 pair.config.carrier)
            shown.status = CustomDirStatus::restoredToLocal;
        entries.push_back(std::move(shown));
    }
    return entries;
}

std::vector<CustomDirPair> CustomDirsModel::selectedLocalPairs() const {
    std::vector<CustomDirPair> selected;
    // Walks all pairs and not the filtered ones, so a selected pair still counts while the search
    // hides it. Ids that no longer match a pair are simply passed over.
    for (const auto& pair : pairs_)
        if (selectedLocalIDs_.count(pair.local.id())) selected.push_back(pair);
    return selected;
}

std::vector<CustomDirPair> CustomDirsModel::selectedExternalPairs() const {
    std::vector<CustomDirPair> selected;
    // Mounted volumes are listed outside by their local entry, so their selection arrives under
    // the local id. Without the second test a selected volume would never be found, and could not
    // be restored.
    for (const auto& pair : pairs_)
        if (selectedExternalIDs_.count(pair.external.id()) ||
            (isVolume(pair.config) && selectedExternalIDs_.count(pair.local.id())))
            selected.push_back(pair);
    return selected;
}

// Asks with both ends of the pair. Without a task center there is no job to find and no pair
// counts as busy.
std::shared_ptr<MigrationJob> CustomDirsModel::busyJob(const CustomDirConfig& config) const {
    if (!services_.taskCenter) return nullptr;
    return services_.taskCenter->activeJob({localPathOf(config), config.externalDestinationPath()}, false);
}

bool CustomDirsModel::isBusy(const CustomDirConfig& config) const { return busyJob(config) != nullptr; }

std::vector<CustomDirPair> CustomDirsModel::migratablePairs() const {
    std::vector<CustomDirPair> list;
    // The status test leaves out selected folders that are already linked or mounted; the busy
    // test keeps a second job from being offered for a pair that has one.
    for (const auto& pair : selectedLocalPairs())
        if (pair.local.status == CustomDirStatus::local && !isBusy(pair.config)) list.push_back(pair);
    return list;
}

std::vector<CustomDirPair> CustomDirsModel::relinkablePairs() const {
    const auto groups = retainedGroups();
    std::vector<CustomDirPair> list;
    // For links whose outside data waits to be connected again. A retained copy is left out,
    // although its status may be the same, because the groups mark it as a copy that was kept and
    // not as the folder's only data.
    for (const auto& pair : selectedExternalPairs())
        if (!isBusy(pair.config) && !isVolume(pair.config) && pair.external.status == CustomDirStatus::awaitingReconnect &&
            !custom_dir_recovery_eligibility::isRetainedExternalCopy(pair.config, groups))
            list.push_back(pair);
    return list;
}

std::vector<CustomDirPair> CustomDirsModel::volumeRestorablePairs() const {
    std::vector<CustomDirPair> list;
    for (const auto& pair : selectedExternalPairs())
        if (!isBusy(pair.config) && isVolume(pair.config) && pair.local.status == CustomDirStatus::mounted)
            list.push_back(pair);
    return list;
}

// The counterpart for pairs that are not volumes. A linked pair always qualifies; one awaiting
// reconnection does so only if the managed links allow its missing source to be restored. Such a
// pair can be in relinkablePairs as well, so both actions may be offered for it.
std::vector<CustomDirPair> CustomDirsModel::restorablePairs() const {
    std::vector<CustomDirPair> list;
    for (const auto& pair : selectedExternalPairs()) {
        if (isBusy(pair.config) || isVolume(pair.config)) continue;
        if (pair.external.status == CustomDirStatus::linked ||
            (pair.external.status == CustomDirStatus::awaitingReconnect &&
             custom_dir_recovery_eligibility::canRestoreMissingSource(pair.config, managedLinks_)))
            list.push_back(pair);
    }
    return list;
}

namespace {
// Zero has its own title without a number, so the button still reads well with nothing to act on.
// With a count of 3 the migrate button reads "迁移 3 个文件夹".
std::string localizedCountTitle(size_t count, const char* none, const char* some) {
    if (count == 0) return localized(none);
    return localizedFormat(some, {std::to_string(count)});
}
}  // namespace

std::string CustomDirsModel::migrateButtonTitle() const {
    return localizedCountTitle(migratablePairs().size(), "迁移文件夹", "迁移 %lld 个文件夹");
}

std::string CustomDirsModel::restoreButtonTitle() const {
    // The two lists can't share a pair, since one takes only volumes and the other skips them. One
    // volume and two links therefore make 3, with nothing counted twice.
    return localizedCountTitle(volumeRestorablePairs().size() + restorablePairs().size(), "还原文件夹", "还原 %lld 个文件夹");
}

std::string CustomDirsModel::relinkButtonTitle() const {
    return localizedCountTitle(relinkablePairs().size(), "接回文件夹", "接回 %lld 个文件夹");
}

std::string CustomDirsModel::pairCountSubtitle() const {
    // Counts the saved configurations and not pairs_, so neither the search text nor an unfinished
    // scan changes the number.
    const size_t count = services_.configStore ? services_.configStore->configs().size() : 0;
    return localizedFormat("%lld 个目录", {std::to_string(count)});
}

void CustomDirsModel::openJobDetail(const MigrationJob& job) {
    if (services_.taskCenter) services_.taskCenter->openJobDetail(job);
}

}  // namespace moorwick
