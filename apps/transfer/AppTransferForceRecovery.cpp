/*
 * Ends a stuck transfer in one of two ways. Without restore, only the record is archived. With it,
 * the external application is copied into a marked stage beside the local path, and the staged
 * copy is then exchanged with the local entry, or moved there if none exists. The identities of
 * both parent folders and the running state are checked before the copy and again after it,
 * because either can change while it runs. The record is archived just before the switch, and the
 * stage is removed only when nothing but its marker is left.
 */
#include "apps/transfer/AppTransferForceRecovery.hpp"

#include "platform/portable/FolderNames.hpp"
#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppTransferRename.hpp"
#include "apps/transfer/AppTransferTransaction.hpp"
#include "core/copier/FileCopier.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

constexpr const char* kPlaceChanged = textKey("原磁盘或目录位置已改变，请连接迁移时使用的磁盘后重试。");

bool within(const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// `at` is the path shown to the user and may differ from the one checked: after the copy it is the
// stage.
void requireIdentity(const std::string& path, const DataPathIdentity& recorded, const char* text, const std::string& at) {
    if (!recorded.matchesFilesystemObject(DataPathIdentity::capture(path))) throw AppTransferError(text, at);
}

// A folder that cannot be listed counts as empty, so the leftover cleanup removes nothing there
// and the last check in run keeps the stage.
std::vector<std::string> names(const std::string& folder) {
    auto listed = folder_names::list(folder);
    return listed ? std::move(*listed) : std::vector<std::string>{};
}

void report(DataTransferStage stage, const std::string& detail) {
    if (auto progress = DataTransferSession::progress()) progress->begin(stage, localized(detail));
}

}  // namespace

AppTransferForceRecovery::AppTransferForceRecovery(
    AppTransferStore& store, std::function<std::vector<AppRunningState::RunningApplication>()> runningApplications,
    const AppSearchRecordStore* records)
    : store_(store),
      runningApplications_(std::move(runningApplications)),
      records_(records ? *records : AppSearchRecordStore::shared()) {
    // Calling an empty std::function throws, so a missing source is replaced by one that reports
    // no applications.
    if (!runningApplications_) runningApplications_ = [] { return std::vector<AppRunningState::RunningApplication>{}; };
}

std::string AppTransferForceRecovery::archiveIncomplete(const std::string& operationID) {
    auto folder = store_.archive(operationID, true);
    if (!folder) throw AppTransferError("未找到需要归档的迁移记录。", store_.directoryPath());
    return *folder + "/" + operationID + ".plist";
}

bool AppTransferForceRecovery::isRunning(const std::string& external, const std::string& local) const {
    auto running = runningApplications_();
    AppRunningState::Snapshot snapshot(running);
    std::optional<std::string> identifier;
    if (auto info = plist::Value::tryReadFile(external + "/Contents/Info.plist"))
        identifier = info->string("CFBundleIdentifier");
    if (AppRunningState::isRunning(external, snapshot) || AppRunningState::isRunning(local, snapshot)) return true;
    // Without a readable identifier the two paths alone decide.
    if (!identifier) return false;
    // The path checks miss the same application started from a third place, so an equal bundle
    // identifier counts as running too.
    for (const auto& app : running) {
        if (app.bundleIdentifier == identifier) return true;
    }
    return false;
}

void AppTransferForceRecovery::removeLeftoverStages(const std::string& operationID, const std::string& localParent) {
    // A stage of this very transfer left by a crashed recovery holds only an
    // unverified copy of the external application, which stays where it is:
    // nothing is lost by removing it before the copy is made again.
    for (const auto& name : names(localParent)) {
        if (name.rfind(stagePrefix, 0) != 0) continue;
        std::string stage = path_components::appending(localParent, name);
        try {
            // The marker ties a stage to its transfer. A stage of another operation, or one whose
            // marker cannot be read, stays where it is.
            if (plist::Value::readFile(stage + "/" + markerName).string("operationID") != operationID) continue;
        } catch (const Error&) {
            continue;
        }
        SignatureSnapshot::remove(stage);
    }
}

std::string AppTransferForceRecovery::run(const std::string& operationID, bool restore) {
    // This branch checks no application path, so it also works while the external disk is absent.
    if (!restore) {
        std::string archived = archiveIncomplete(operationID);
        return localized("已忽略错误，将原任务归档为未完成；已解除迁移记录占用，所有文件保持原样。") + "\n" + archived;
    }
    AppTransferRecord record = store_.record(operationID);
    const bool migrate = record.direction == AppTransferRecord::Direction::migrate;
    // A migrate goes from local to external and a restore the other way, so the record's source
    // and destination swap roles. For a restore the external side is sourcePath, and the parent
    // identities below follow the same choice.
    const std::string external = volume_facts::standardizedPath(migrate ? record.destinationPath : record.sourcePath);
    const std::string local = volume_facts::standardizedPath(migrate ? record.sourcePath : record.destinationPath);
    const DataPathIdentity& externalParent = migrate ? record.destinationParentIdentity : record.sourceParentIdentity;
    const DataPathIdentity& localParent = migrate ? record.sourceParentIdentity : record.destinationParentIdentity;
    // With equal or nested paths, the stage could land inside the tree being copied, or the switch
    // could replace the copy's own source.
    if (external == local || within(local, external) || within(external, local)) throw AppTransferError(kPlaceChanged, external);
    // The same path can lead to another folder once a different disk is mounted there, so both
    // parents must match the identities in the record.
    requireIdentity(path_components::parent(external), externalParent, kPlaceChanged, external);
    requireIdentity(path_components::parent(local), localParent, kPlaceChanged, external);
    if (!AppTransferStore::exists(external)) throw AppTransferError("外置盘上的应用不存在，无法强制回迁。", external);
    if (isRunning(external, local)) throw AppTransferError("请先退出应用，再强制回迁。", local);

    // Must run before the new stage gets its marker, which carries the same operationID and would
    // match as a leftover.
    removeLeftoverStages(operationID, path_components::parent(local));
    // As a sibling of the local path, the stage lets the final switch be a rename within one
    // folder's volume instead of a second copy.
    const std::string stage =
        path_components::appending(path_components::parent(local), std::string(stagePrefix) + uuid_text::random());
    if (files::mkdir(stage.c_str(), 0755) != 0) throw lastPosixError(stage);
    plist::Dictionary marker{{"operationID", operationID},
                             {"externalPath", external},
                             {"localPath", local},
                             {"state", "incomplete-unverified"}};
    // Written before the copy starts, so a crash midway leaves a stage that removeLeftoverStages
    // can recognise.
    DurableFileIO::write(plist::Value(marker).serialize(plist::Format::binary), stage + "/" + markerName);
    const std::string staged = path_components::appending(stage, path_components::lastComponent(local));
    try {
        if (auto progress = DataTransferSession::progress()) progress->setDirectory(external, false);
        report(DataTransferStage::copying, "正在强制回迁，不进行内容校验；外置盘原文件会保留。");
        FileCopier().copyDirectory(external, staged, std::nullopt, false, [](const FileCopyProgress& value) {
            if (auto progress = DataTransferSession::progress()) progress->update(value);
        });
        MigrationExecution::checkpoint();
        // Repeats the checks made before the copy. The errors now name the stage, since that is
        // where the copy remains.
        requireIdentity(path_components::parent(local), localParent, textKey("复制期间目录位置发生变化，已保留副本。"), stage);
        requireIdentity(path_components::parent(external), externalParent, textKey("复制期间目录位置发生变化，已保留副本。"), stage);
        if (isRunning(external, local)) throw AppTransferError("应用正在运行，已保留复制结果，请退出应用后重试。", stage);
        report(DataTransferStage::switching, "正在替换本地入口，并将原迁移记录归档为未完成。");
        // Comes before the switch, so a record that cannot be archived stops the run while the
        // local entry is still as it was.
        archiveIncomplete(operationID);
        if (AppTransferStore::exists(local)) {
            AppTransferRename::exchange(staged, local);
            struct stat st {};
            // After the exchange, `staged` names the old local entry. lstat looks at the entry
            // itself; following a link would show the external application instead and leave the
            // link behind.
            if (files::lstat(staged.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && files::unlink(staged.c_str()) != 0)
                throw lastPosixError(staged);
        } else {
            // Here `staged` is gone afterwards, so the stage holds just its marker.
            AppTransferRename::moveExclusively(staged, local);
        }
        DurableFileIO::syncDirectory(path_components::parent(local));
        report(DataTransferStage::cleaning, "强制回迁已完成，正在更新应用入口记录。");
        // The local place holds the application again; its external copy was never touched.
        records_.markRestored(local, true);
    } catch (const CancellationError&) {
        // Passed on unchanged, because the handler below would turn a cancellation into a refusal.
        // The stage stays until a later forced restore of the same operation clears it.
        throw;
    } catch (...) {
        // The first text is the whole description of the original failure, its own path included
        // when it was a refusal; the second tells where the stage is. Failures after the switch
        // arrive here too, when the local path may already hold the copy.
        throw AppTransferError(std::vector<std::string>{describeError(std::current_exception()),
                                                        localized("已保留复制材料：") + stage},
                               local);
    }
    // The stage goes once the copy stands in the local place; an old entry
    // that was not a link (a stub portal, or an original that was never
    // switched) is not ours to delete and keeps the stage.
    std::string text = localized("强制回迁已完成，未进行内容校验。外置盘原文件已保留，原任务已归档为未完成。");
    // Exactly one entry, the marker, may remain. An old entry still in the stage, or a failed
    // listing, leads to the text that names the stage.
    if (names(stage) == std::vector<std::string>{markerName}) {
        files::unlink((stage + "/" + markerName).c_str());
        // rmdir refuses a folder that is not empty, so an item that appeared after the listing is
        // kept and the stage is reported.
        if (::rmdir(stage.c_str()) == 0) {
            DurableFileIO::syncDirectory(path_components::parent(local));
            return text;
        }
    }
    return text + "\n" + localized("保留材料：") + stage;
}

}  // namespace moorwick
