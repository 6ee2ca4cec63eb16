// The road of a migration of custom pairs: from the add sheet (the pair is
// stored and its job submitted at once) or from the bulk button (the
// carrier choice, the protected-folder check, the disk of every volume, the
// ownership advisory), to one job per pair.
#include "ui/custom-dirs/CustomDirsModel.hpp"

#include "core/log/AppLogger.hpp"
#include "core/l10n/Localization.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/custom/CustomDirValidator.hpp"
#include "ui/custom-dirs/CustomDirsModelSupport.hpp"
#include "ui/kit/DocumentationLink.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace moorwick {

using custom_dirs_support::standardized;

// Gives nullopt once the pair is stored and otherwise a text for the user. A missing store and a
// refused insert both come back this way, so no Error leaves the call and nothing needs undoing.
std::optional<std::string> CustomDirsModel::addConfig(const CustomDirConfig& config) {
    if (!services_.configStore) return localized("其他操作正在进行，请稍后重试。");
    try {
        services_.configStore->insert(config, services_.homeDirectory);
    } catch (const Error& error) {
        return localizedDescription(error);
    }
    return std::nullopt;
}

namespace {

// Ties the carrier to the outcome function by value, because the function is kept with the
// submitted jobs and is called after the submitting method has returned.
custom_directory_jobs::PairOutcome folderMovedOutcome(CustomDirConfig::Carrier carrier) {
    return [carrier](const CustomDirPair& pair, const DataTransferProgress& progress) {
        return custom_directory_jobs::movedOutcome(pair, carrier, progress);
    };
}

}  // namespace

// The pair is stored before its job is submitted, and a failed insert ends the call, so no job
// runs for a pair the store doesn't hold. Nullopt means stored and handed over, not moved: what
// happens to the folder later shows in the job. No step before submission is passed, so unlike
// startMigration this road never calls updateCarrier.
std::optional<std::string> CustomDirsModel::addAndMigrateConfig(const CustomDirConfig& config, Carrier carrier) {
    if (auto message = addConfig(config)) return message;
    const auto jobs = services_.jobs;
    // The volume's disk is found when the job runs: the sheet chose it, the job confirms it.
    submitDirectoryTasks(DisplayText::translated("迁移目录"), {CustomDirPair::pendingMigration(config)}, std::nullopt, {}, {},
                         [jobs, carrier](const CustomDirPair& pair, const custom_directory_jobs::ProgressHandler& progress) {
                             return custom_directory_jobs::migratePair(pair, carrier, std::nullopt, progress, jobs);
                         },
                         false, folderMovedOutcome(carrier));
    return std::nullopt;
}

// Only builds the content of the sheet and changes nothing in the model. What each button does
// comes entirely from the three callbacks, which are moved into the request.
WarningSheetRequest CustomDirsModel::makeCarrierChoiceRequest(std::function<void()> onLink,
                                                              std::function<void()> onVolume,
                                                              std::function<void()> onCancel) {
    WarningSheetRequest r;
    r.title = localized("选择迁移方式");
    r.icon = "externaldrive.badge.plus";
    r.tint = "accent";
    r.intro = localized("为选中的目录选择迁移承载方式。");
    r.bullets = {{uuid_text::random(), "link", localized("符号链接：轻量且无卷数限制，但同一份数据会有两个路径")},
                 {uuid_text::random(), "externaldrive.fill.badge.plus",
                  localized("卷挂载：在外置盘上创建按需扩容的 APFS 卷，路径保持唯一")},
                 {uuid_text::random(), "info.circle", localized("卷挂载仅支持 APFS 格式外部存储，可在事后随时卸载还原")}};
    r.documentationURL = DocumentationLink::pageURL("datamigrae/baseinfo");
    r.cancelTitle = localized("取消");
    r.onCancel = std::move(onCancel);
    r.actions = {{localized("符号链接"), WarningActionStyle::normal, false, false, false, std::move(onLink)},
                 {localized("卷挂载"), WarningActionStyle::preferred, true, false, false, std::move(onVolume)}};
    return r;
}

// First step of the bulk road. The pairs are parked in pendingCarrierPairs_ while the sheet is
// open, so a selection changed in the meantime doesn't alter what will be moved. With nothing
// migratable, no sheet is shown.
void CustomDirsModel::migrateSelected() {
    auto pairs = migratablePairs();
    if (pairs.empty()) return;
    pendingCarrierPairs_ = std::move(pairs);
    std::weak_ptr<Alive> alive = alive_;
    // Builds one button callback per carrier. beginMigration resets carrierChoiceRequest, which
    // holds this very callback, so calling it directly could destroy the closure while it still
    // runs. Posting lets the button handler return first, and the weak pointer drops the step if
    // the model has gone by then.
    auto later = [this, alive](Carrier carrier) {
        // After the sheet has finished handling its button.
        return [this, alive, carrier] {
            services_.post([alive, carrier] {
                if (auto a = alive.lock()) a->model->beginMigration(carrier);
            });
        };
    };
    carrierChoiceRequest = makeCarrierChoiceRequest(later(Carrier::link), later(Carrier::volume), [this] {
        pendingCarrierPairs_.clear();
        changed();
    });
    changed();
}

namespace {

// What the checks away from the interface thread found for a migration request.
struct MigrationCheck {
    // Index of the first protected pair. The reading side only asks whether it is set, since a
    // single protected folder refuses the whole request.
    std::optional<size_t> protectedPair;
    bool encrypted = false;
    bool unavailable = false;
    // Pair id to the disk its volume goes on. Filled for the volume carrier only, so it stays
    // empty for links.
    std::map<std::string, std::string> targets;
    std::vector<std::pair<std::string, OwnershipStorageAdvisory::Limitation>> limitations;  // destination, limitation
};

// Fixed, untranslated wording for the log. The text the user reads comes from advisoryMessage
// instead.
std::string limitationText(const OwnershipStorageAdvisory::Limitation& l) {
    using Kind = OwnershipStorageAdvisory::Limitation::Kind;
    return std::string(l.kind == Kind::noFileOwners ? "noFileOwners" : "ignoredOwnership") + "(filesystemType: \"" +
           l.filesystemType + "\")";
}

}  // namespace

// Second step of the bulk road: checks run in the background, then one of three ends follows on
// the model: an error, the ownership advisory, or startMigration. Taking the parked pairs out
// first means a second posted choice finds an empty list and returns without starting the same
// pairs again.
void CustomDirsModel::beginMigration(Carrier carrier) {
    auto pairs = std::move(pendingCarrierPairs_);
    pendingCarrierPairs_.clear();
    carrierChoiceRequest.reset();
    changed();
    if (pairs.empty()) return;

    // Shared by both callables below: the first fills it, the second reads it. It is held by
    // shared pointer because this method has returned before they are finished with it.
    auto check = std::make_shared<MigrationCheck>();
    // A copy, so the background part never reaches through the model, which may be destroyed while
    // the checks run.
    const auto services = services_;
    std::weak_ptr<Alive> alive = alive_;
    // The protection flags, the disk tool and statfs are all read away from the interface thread.
    services_.run(
        [check, pairs, carrier, services] {
            // All pairs are checked before any disk is looked up. With three pairs of which the
            // second is protected, protectedPair becomes 1, the work ends here, and none of the
            // three is moved.
            for (size_t i = 0; i < pairs.size(); ++i)
                if (CustomDirValidator::isSystemProtectedDirectory(standardized(pairs[i].config.localPath),
                                                                   services.homeDirectory)) {
                    check->protectedPair = i;
                    return;
                }
            if (carrier == Carrier::volume) {
                // Candidates and the selected folder are read once, so every pair of the batch is
                // resolved against the same picture of the disks.
                const auto candidates = services.listVolumes ? services.listVolumes()
                                                             : std::vector<external_volume_catalog::Candidate>{};
                const auto selected =
                    services.jobs.selectedExternalFolder ? services.jobs.selectedExternalFolder() : std::nullopt;
                for (const auto& pair : pairs) {
                    const auto resolution =
                        external_volume_catalog::resolve(standardized(pair.config.externalBasePath), selected, candidates);
                    using Kind = external_volume_catalog::TargetResolution::Kind;
                    // One encrypted or unavailable disk ends the work for the whole batch. Because
                    // each finding returns at once, at most one of protectedPair, encrypted and
                    // unavailable is set.
                    if (resolution.kind == Kind::encrypted) {
                        check->encrypted = true;
                        return;
                    }
                    if (resolution.kind == Kind::unavailable) {
                        check->unavailable = true;
                        return;
                    }
                    check->targets[pair.config.id] = resolution.url;
                }
            }
            for (const auto& pair : pairs) {
                // The ownership question is put to the place the data will really land on: the
                // resolved disk for a volume, the final folder of the pair for a link. For volumes
                // the loop above has already stored a target for every pair when this point is
                // reached.
                const std::string destination = carrier == Carrier::volume
                                                    ? check->targets.count(pair.config.id)
                                                          ? check->targets.at(pair.config.id)
                                                          : standardized(pair.config.externalBasePath)
                                                    : pair.config.externalDestinationPath();
                if (!services.ownership) continue;
                // A limitation is collected without stopping, since it leads to a question to the
                // user and not to a refusal.
                if (auto limitation = services.ownership(destination))
                    check->limitations.emplace_back(destination, *limitation);
            }
        },
        [alive, check, pairs, carrier] {
            // The model may have been closed during the checks. Then the result is dropped: no
            // error, no sheet and no job.
            auto a = alive.lock();
            if (!a) return;
            CustomDirsModel& self = *a->model;
            if (check->protectedPair)
                return self.fail(localizedDescription(
                    CustomDirValidationError(CustomDirValidationError::Case::localProtectedBySystem)));
            if (check->encrypted) return self.fail(localized("加密磁盘暂不支持创建卷"));
            if (check->unavailable) return self.fail(localized("尚未选择目标存储，请先在侧栏的目标存储里选一块外置盘。"));
            // A set, so pairs that yield the same text are explained once, while the log gets a
            // line per pair. Three pairs with a limitation, two on one disk and one on another,
            // give three log lines and two paragraphs.
            std::set<std::string> messages;
            for (const auto& [destination, limitation] : check->limitations) {
                const std::string drive = MountMigrationGuidance::driveName(destination);
                AppLogger::shared().logContext("目录迁移目标盘不保存文件所有者",
                                               {{"destination", destination},
                                                {"drive_name", drive},
                                                {"carrier", std::string(carrier == Carrier::link ? "link" : "volume")},
                                                {"limitation", limitationText(limitation)}},
                                               LogLevel::warn);
                messages.insert(limitation.advisoryMessage(drive));
            }
            // With no limitation there is nothing to ask, and the jobs start without a further
            // sheet.
            if (messages.empty()) return self.startMigration(pairs, carrier, check->targets);
            std::string intro;
            for (const auto& message : messages) intro += (intro.empty() ? "" : "\n\n") + message;
            WarningSheetRequest r;
            r.title = localized("这块磁盘不保存文件所有者");
            r.icon = "exclamationmark.triangle.fill";
            r.tint = "orange";
            r.intro = intro;
            r.cancelTitle = localized("取消");
            r.onCancel = [] {};
            const auto targets = check->targets;
            // The button may be pressed long after this callback has ended, so it holds its own
            // copies of pairs and targets and looks for the model anew through a weak pointer.
            std::weak_ptr<Alive> weak = self.alive_;
            r.actions = {{localized("继续迁移"), WarningActionStyle::preferred, false, false, false,
                          [weak, pairs, carrier, targets] {
                              if (auto again = weak.lock()) again->model->startMigration(pairs, carrier, targets);
                          }}};
            self.ownershipAdvisoryRequest = std::move(r);
            self.changed();
        });
}

// Last step of the bulk road, reached directly or through the advisory's button. An entry in
// targets fixes the disk of that pair's volume, as found by the checks.
void CustomDirsModel::startMigration(std::vector<CustomDirPair> pairs, Carrier carrier,
                                     std::map<std::string, std::string> targets) {
    CustomDirConfigStore* store = services_.configStore;
    // Copies pairs into the closure. It has to be made before the submission below, which moves
    // pairs away and would otherwise leave this loop with an empty list.
    auto onBeforeSubmit = [store, pairs, carrier] {
        if (!store) return;
        for (const auto& pair : pairs) {
            try {
                // The try sits inside the loop, so a failed record for one pair doesn't keep the
                // others from being recorded. The stored carrier matters later: the model's lists
                // use it to tell volume pairs from links and to recognise a folder that came back.
                store->updateCarrier(carrier, pair.config.id);
            } catch (const Error& error) {
                // The migration goes on: the carrier is only a record of it.
                LogDetails details{{"local_path", pair.config.localPath}};
                for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(std::move(d));
                AppLogger::shared().logContext("记录承载方式失败", details, LogLevel::error);
            }
        }
    };
    const auto jobs = services_.jobs;
    submitDirectoryTasks(DisplayText::translated("迁移目录"), std::move(pairs), std::nullopt, {}, std::move(onBeforeSubmit),
                         [jobs, carrier, targets](const CustomDirPair& pair,
                                                  const custom_directory_jobs::ProgressHandler& progress) {
                             // For links targets is empty, so the lookup misses and migratePair
                             // gets nullopt, the same as on the add sheet's road.
                             const auto found = targets.find(pair.config.id);
                             const std::optional<std::string> target =
                                 found == targets.end() ? std::nullopt : std::optional<std::string>(found->second);
                             return custom_directory_jobs::migratePair(pair, carrier, target, progress, jobs);
                         },
                         false, folderMovedOutcome(carrier));
}

}  // namespace moorwick
