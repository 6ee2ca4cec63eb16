// State, errors and texts of the data-volume migrator, and the journal
// helpers every operation of it shares.
#include "platform/portable/TextKey.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <mutex>
#include <sys/stat.h>

namespace moorwick {

namespace {

// Four cases share this text: mountPointConflict, rollbackIncomplete, restoreRecordRecovery and
// cleanupRecordStillMounted. It has no placeholder, so their paths and reasons reach the user only
// through the extra lines that errorDescription() adds.
const char* const cannotSwitchSafely = "数据入口无法安全切换，现有数据已保留。";

// Joins with a line break between parts and none at the end. An empty part still takes its line:
// {"a", "", "b"} gives "a", a blank line, then "b". Callers that want no gap must leave the part
// out.
std::string lines(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
    return out;
}

}  // namespace

// A wrapped error is kept as a plain Error; one that composes its own text
// (wrapped errors, sizes, lines) keeps that text, which a plain copy would lose.
// The errors a caller tests by type after unwrapping (a journal change inside
// an ownership put-back, the put-back failure itself) keep their type.
std::shared_ptr<const Error> ContainerVolumeMigrator::Volumes::keepError(const Error& error) {
    // The two type tests come before the text test below. An error of either type that composes
    // its own text would otherwise be flattened to a plain Error, and a later dynamic_cast on the
    // kept copy would fail.
    if (const auto* changed = dynamic_cast<const RecoveryJournalChanged*>(&error))
        return std::make_shared<const RecoveryJournalChanged>(*changed);
    // The copy shares the nested errors through their shared pointers, so a whole chain of wrapped
    // failures stays reachable from the outermost one.
    if (const auto* migration = dynamic_cast<const MigrationError*>(&error))
        return std::make_shared<const MigrationError>(*migration);
    // An empty result means the error composes nothing itself, and its source text and arguments
    // are copied as they are. Otherwise the composed text becomes the new source text, in the
    // language in force at the moment of wrapping.
    const std::string composed = error.errorDescription();
    if (composed.empty()) return std::make_shared<const Error>(error);
    return std::make_shared<const Error>(Error(error.domain(), error.code(), composed));
}

// ---- MigrationError -----------------------------------------------------------

ContainerVolumeMigrationError::ContainerVolumeMigrationError(Case c, std::string sourceText,
                                                             std::vector<std::string> arguments)
    : Error(domain, static_cast<int>(c), std::move(sourceText), std::move(arguments)), case_(c) {}

using MigrationError = ContainerVolumeMigrator::MigrationError;

namespace {

// The errors a failure wraps are kept as the migrator keeps them.
std::shared_ptr<const Error> keepError(const Error& error) {
    return ContainerVolumeMigrator::Volumes::keepError(error);
}

}  // namespace

MigrationError MigrationError::sourceNotDirectory(const std::string& path) {
    // The text shows only the folder's name while subject_ keeps the whole path: "/Users/a/Data"
    // reads as "Data" in the message. Most other cases put the full path in both.
    MigrationError e(Case::sourceNotDirectory, "该路径不是真实目录，无法挂载迁移：%@", {path_components::lastComponent(path)});
    e.subject_ = path;
    return e;
}
MigrationError MigrationError::alreadyManaged(const std::string& path) {
    MigrationError e(Case::alreadyManaged, "该目录已经是挂载迁移项：%@", {path_components::lastComponent(path)});
    e.subject_ = path;
    return e;
}
MigrationError MigrationError::externalNotAPFS(const std::string& path) {
    MigrationError e(Case::externalNotAPFS, "外部存储不是 APFS 格式，无法创建挂载卷：%@", {path});
    e.subject_ = path;
    return e;
}
MigrationError MigrationError::unexpectedMountedVolume(const std::string& path) {
    MigrationError e(Case::unexpectedMountedVolume, "此目录挂载的卷与迁移记录不一致，已停止操作并保留数据：%@", {path});
    e.subject_ = path;
    return e;
}
MigrationError MigrationError::volumeCreationFailed(const std::string& reason) {
    MigrationError e(Case::volumeCreationFailed, "创建外置卷失败：%@", {reason});
    // There is no path in this case, so subject_ carries the reason here. Code that reads the
    // subject must look at the case first.
    e.subject_ = reason;
    return e;
}
MigrationError MigrationError::mountFailed(const std::string& path, const std::string& reason) {
    MigrationError e(Case::mountFailed, "挂载到容器目录失败：%@\n%@", {path, reason});
    e.subject_ = path;
    e.detail_ = reason;
    return e;
}
MigrationError MigrationError::mountVerificationFailed(const std::string& path) {
    MigrationError e(Case::mountVerificationFailed, "挂载后校验失败，该路径不是挂载点：%@", {path});
    e.subject_ = path;
    return e;
}
MigrationError MigrationError::mountPointNotEmpty(const std::string& path) {
    MigrationError e(Case::mountPointNotEmpty, "挂载点目录不为空，为避免覆盖数据已停止操作：%@", {path});
    e.subject_ = path;
    return e;
}
MigrationError MigrationError::mountPointConflict(const std::string& path, const std::string& reason) {
    // The path and reason are not arguments of the text; errorDescription() puts each on a line of
    // its own below it.
    MigrationError e(Case::mountPointConflict, cannotSwitchSafely, {});
    e.subject_ = path;
    e.detail_ = reason;
    return e;
}
MigrationError MigrationError::unmountFailed(const std::string& path, const std::string& reason) {
    MigrationError e(Case::unmountFailed, "卸载失败，可能有应用正在使用该目录：%@\n%@", {path, reason});
    e.subject_ = path;
    e.detail_ = reason;
    return e;
}
MigrationError MigrationError::volumeUnavailable(const std::string& volumeName) {
    MigrationError e(Case::volumeUnavailable, "找不到外置卷「%@」，请确认外部存储已连接", {volumeName});
    e.subject_ = volumeName;
    return e;
}
MigrationError MigrationError::insufficientSpace(int64_t required, int64_t available) {
    // The arguments are plain byte counts in digits, so 1500 becomes "1500". The numbers are also
    // kept as integers because errorDescription() needs them to write sizes with units.
    MigrationError e(Case::insufficientSpace, "空间不足：需要约 %@ 可用空间，目前只有 %@。未做任何改动。",
                     {std::to_string(required), std::to_string(available)});
    e.required_ = required;
    e.available_ = available;
    return e;
}
MigrationError MigrationError::copyFailed(const Error& underlying) {
    // The argument fixes the cause's description now, while first_ keeps the cause itself, so
    // errorDescription() can describe it again in the language current when the message is read.
    MigrationError e(Case::copyFailed, "复制失败：%@", {underlying.description()});
    e.first_ = keepError(underlying);
    return e;
}
MigrationError MigrationError::switchFailed(const Error& underlying) {
    MigrationError e(Case::switchFailed, "切换挂载点失败，数据已紧急还原：%@", {underlying.description()});
    e.first_ = keepError(underlying);
    return e;
}
MigrationError MigrationError::rollbackIncomplete(const std::string& backupPath, const std::string& volumeName,
                                                  const std::string& volumeUUID, const Error& underlying) {
    MigrationError e(Case::rollbackIncomplete, cannotSwitchSafely, {});
    // The fields are reused for this case: the subject is the backup's path and the detail is the
    // volume's name. errorDescription() prints backup path, volume name, volume UUID and cause in
    // that order.
    e.subject_ = backupPath;
    e.detail_ = volumeName;
    e.volumeUUID_ = volumeUUID;
    e.first_ = keepError(underlying);
    return e;
}
MigrationError MigrationError::restoreIncomplete(const std::string& stagingPath, const Error& underlying) {
    MigrationError e(Case::restoreIncomplete,
                     "还原没有完成：外置卷上的数据和迁移记录保持不变，已复制到本机的副本保留在「%@」。%@",
                     {stagingPath, underlying.description()});
    e.subject_ = stagingPath;
    e.first_ = keepError(underlying);
    return e;
}
MigrationError MigrationError::restoreRecordRecovery(const std::string& stagingPath, const Error& underlying) {
    MigrationError e(Case::restoreRecordRecovery, cannotSwitchSafely, {});
    e.subject_ = stagingPath;
    e.first_ = keepError(underlying);
    return e;
}
MigrationError MigrationError::ownershipRollbackFailed(const std::string& mountPoint, const Error& operation,
                                                       const Error& rollback) {
    MigrationError e(Case::ownershipRollbackFailed,
                     "自动恢复暂未完成，已保留恢复记录；再次操作时会继续检查实际数据位置。", {});
    e.subject_ = mountPoint;
    // first_ is the failure that started the put-back and second_ is the failure of the put-back
    // itself. The order matters to errorDescription(), which prints them as cause and then
    // consequence.
    e.first_ = keepError(operation);
    e.second_ = keepError(rollback);
    return e;
}
MigrationError MigrationError::cleanupRecordLocalUnavailable(const std::string& path) {
    // The text ends in a colon because errorDescription() appends the path directly behind it, on
    // the same line.
    MigrationError e(Case::cleanupRecordLocalUnavailable, "未确认本地还原目录，未移除记录：", {});
    e.subject_ = path;
    return e;
}
MigrationError MigrationError::cleanupRecordStillMounted(const std::string& path) {
    MigrationError e(Case::cleanupRecordStillMounted, cannotSwitchSafely, {});
    e.subject_ = path;
    return e;
}
MigrationError MigrationError::cleanupRecordStagingExists(const std::string& path) {
    MigrationError e(Case::cleanupRecordStagingExists, "暂存对象归属无法确认，已保留。", {});
    e.subject_ = path;
    return e;
}
MigrationError MigrationError::encryptedDestination() {
    return MigrationError(Case::encryptedDestination, "请先为新数据卷设置加密密码，原数据尚未改动。", {});
}

// For a real MigrationError the case alone decides, and the domain comparison is never reached.
// The second test relies on the constructor storing the case's number as the error code, so both
// must keep using the same conversion.
bool MigrationError::matches(const Error& error, Case c) {
    if (auto* m = dynamic_cast<const MigrationError*>(&error)) return m->case_ == c;
    // A copy kept as a plain error on its way to the interface keeps its
    // domain and case number.
    return error.domain() == domain && error.code() == static_cast<int>(c);
}

// Only the cases that need formatted sizes, nested errors or extra lines compose text here. The
// others return an empty string, the same sign for "nothing composed" that keepError() reads from
// other errors. A new case with wrapped errors or extra fields needs its own branch, or those
// details are not shown.
std::string MigrationError::errorDescription() const {
    // Nested errors are localized when the message is read, not when the failure was made. A
    // missing one gives an empty string, which lines() still shows as a blank line.
    auto described = [](const std::shared_ptr<const Error>& e) { return e ? localizedDescription(*e) : std::string(); };
    switch (case_) {
    case Case::insufficientSpace:
        return localizedFormat(sourceText(), {LocalizedByteCountFormatter::string(required_),
                                              LocalizedByteCountFormatter::string(available_)});
    case Case::copyFailed:
    case Case::switchFailed: return localizedFormat(sourceText(), {described(first_)});
    case Case::restoreIncomplete: return localizedFormat(sourceText(), {subject_, described(first_)});
    case Case::mountPointConflict: return lines({localized(sourceText()), subject_, detail_});
    case Case::rollbackIncomplete:
        return lines({localized(sourceText()), subject_, detail_, volumeUUID_, described(first_)});
    case Case::restoreRecordRecovery: return lines({localized(sourceText()), subject_, described(first_)});
    case Case::ownershipRollbackFailed:
        return lines({localized(sourceText()), subject_, described(first_), described(second_)});
    case Case::cleanupRecordLocalUnavailable: return localized(sourceText()) + subject_;
    case Case::cleanupRecordStillMounted:
    case Case::cleanupRecordStagingExists: return lines({localized(sourceText()), subject_});
    default: return {};
    }
}

// ---- CleanupWarning -----------------------------------------------------------

std::string ContainerVolumeMigrator::CleanupWarning::message() const {
    // The presence of a transfer ID picks between two messages: a short sentence followed by the
    // details, or a listing that names the folder and volume so the leftover can be identified.
    if (transferOperationID) {
        // Only restoredVolume selects the restore sentence; each other kind of cleanup is worded
        // as a finished migration.
        const char* text = cleanup.kind == ContainerCleanupRecord::Kind::restoredVolume
                               ? "数据已还原到本地，但旧副本尚未全部清理。%@"
                               : textKey("迁移已完成，但旧副本尚未全部清理。%@");
        // A resumed restore's warning carries the resume's whole text, which
        // already opens with this sentence: it is shown once.
        const std::string opening = localizedFormat(text, {"\n"});
        const std::string sourceOpening = std::string(text).substr(0, std::string(text).size() - 3) + "\n";
        if (details.starts_with(opening) || details.starts_with(sourceOpening)) return details;
        // The line break travels inside the placeholder's value, so the sentence and the details
        // stay on separate lines in any translation that keeps the placeholder at its end.
        return localizedFormat(text, {"\n" + details});
    }
    std::vector<std::string> parts{
        localized("旧版操作的安全收尾尚未完成，数据已保留。Moorwick 会继续检查；当前未完成的原因："),
        cleanup.localPath,
        "APFS \u00B7 " + cleanup.mountRecord.volumeName + " \u00B7 " + cleanup.mountRecord.volumeUUID,
    };
    if (cleanup.restoreStagingPath) parts.push_back(*cleanup.restoreStagingPath);
    // Empty details are left out rather than passed on, since lines() would otherwise end the
    // message with a line break.
    if (!details.empty()) parts.push_back(details);
    return lines(parts);
}

// ---- construction -------------------------------------------------------------

namespace {

// Guards only the function object below it, not the synchronization's run.
std::mutex defaultAgentSynchronizationLock;
std::function<void(ContainerMountStore&)> installedAgentSynchronization;

// Reads the installed synchronization when it runs, so that a migrator made
// before the program installed it still follows it.
std::function<void(ContainerMountStore&)> defaultAgentSynchronization() {
    return [](ContainerMountStore& store) {
        // The function is copied under the lock and called after the lock is released. Calling it
        // while locked would block other migrators for the whole run, and would deadlock if the
        // synchronization installed a new one.
        std::function<void(ContainerMountStore&)> synchronize;
        {
            std::lock_guard guard(defaultAgentSynchronizationLock);
            synchronize = installedAgentSynchronization;
        }
        // Before anything is installed the copy is empty, and calling an empty std::function would
        // throw std::bad_function_call.
        if (synchronize) synchronize(store);
    };
}

}  // namespace

void ContainerVolumeMigrator::setDefaultAgentSynchronization(std::function<void(ContainerMountStore&)> synchronize) {
    // A run already under way keeps its own copy, so replacing the function affects later runs
    // only. Passing an empty function turns the synchronization off again.
    std::lock_guard guard(defaultAgentSynchronizationLock);
    installedAgentSynchronization = std::move(synchronize);
}

namespace {

// A separate lock from the agent synchronization's, so installing or reading one hook never waits
// for the other.
std::mutex defaultDataShortcutUpdateLock;
std::function<void(const ContainerMountRecord&, bool)> installedDataShortcutUpdate;

// As the agent synchronization: read when it runs, so that every migrator
// of the process, the disk maintenance agent's included, keeps the data
// shortcuts in step with the volumes.
std::function<void(const ContainerMountRecord&, bool)> defaultDataShortcutUpdate() {
    return [](const ContainerMountRecord& record, bool removing) {
        // Copied out under the lock and run without it, for the same reasons as the agent
        // synchronization.
        std::function<void(const ContainerMountRecord&, bool)> update;
        {
            std::lock_guard guard(defaultDataShortcutUpdateLock);
            update = installedDataShortcutUpdate;
        }
        if (update) update(record, removing);
    };
}

}  // namespace

void ContainerVolumeMigrator::setDefaultDataShortcutUpdate(
    std::function<void(const ContainerMountRecord&, bool removing)> update) {
    std::lock_guard guard(defaultDataShortcutUpdateLock);
    installedDataShortcutUpdate = std::move(update);
}

// The configuration is taken by value and emptied field by field. Each initializer reads only its
// own field, so the order in which the members are declared cannot make one read a field another
// has already moved. The store is held as a plain pointer and is not owned: it must outlive this
// object.
ContainerVolumeMigrator::Volumes::Volumes(Configuration c)
    : disk_(c.disk ? std::move(c.disk) : std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180)),
      store_(c.store ? c.store : &ContainerMountStore::shared()),
      isMountPoint_(std::move(c.isMountPoint)),
      mountedVolumePath_(c.mountedVolumePath ? std::move(c.mountedVolumePath)
                                             : [](const std::string& p) { return DiskUtility::mountedVolumePath(p); }),
      mountedVolumeUUID_(c.mountedVolumeUUID ? std::move(c.mountedVolumeUUID)
                                             : [](const std::string& p) { return DiskUtility::mountedVolumeUUID(p); }),
      volumeUUIDMarker_(std::move(c.volumeUUIDMarker)),
      synchronizeAgent_(c.synchronizeAgent ? std::move(c.synchronizeAgent) : defaultAgentSynchronization()),
      availableCapacity_(c.availableCapacity ? std::move(c.availableCapacity)
                                             : [](const std::string& p) { return DiskUtility::availableCapacity(p); }),
      mountFlags_(c.mountFlags ? std::move(c.mountFlags)
                               : [](const std::string& p) { return DiskUtility::mountFlags(p); }),
      stagingMountRootPath_(c.stagingMountRootPath ? *c.stagingMountRootPath
                                                 : user_paths::applicationSupport() + "/mounts"),
      automaticMountRootPath_(volume_facts::standardizedPath(c.automaticMountRootPath)),
      homeDirectory_(c.homeDirectory ? *c.homeDirectory : user_paths::home()),
      partialWeChatMigrationEnabled_(c.partialWeChatMigrationEnabled),
      weChatContainerIdentifier_(std::move(c.weChatContainerIdentifier)),
      makeMountPointLease_(c.makeMountPointLease ? std::move(c.makeMountPointLease)
                                                 : [](const std::string& p) -> std::unique_ptr<MountPointLeasing> {
          return std::make_unique<MountPointLease>(p);
      }),
      synchronizeCleanupParent_(c.synchronizeCleanupParent
                                    ? std::move(c.synchronizeCleanupParent)
                                    : [](const std::string& p) { DurableFileIO::syncDirectory(p, false); }),
      updateDataShortcut_(c.updateDataShortcut ? std::move(c.updateDataShortcut) : defaultDataShortcutUpdate()),
      encryption_(std::move(c.encryption)),
      allowsAdministratorPrompt_(c.allowsAdministratorPrompt) {
    // The default is set here rather than in the initializer list because it needs several steps.
    // It asks DiskUtility directly, so a configuration that replaces only mountedVolumePath does
    // not change the answer of this probe.
    if (!isMountPoint_) {
        isMountPoint_ = [](const std::string& path) {
            auto mounted = DiskUtility::mountedVolumePath(path);
            if (!mounted) return false;
            // The path counts as a mount point only if the volume found is mounted at one of the
            // path's equivalent spellings. For "/a/b", a volume reported at "/a" contains the
            // folder but is not mounted on it, so the answer is false.
            for (const auto& equivalent : DiskUtility::equivalentPaths(path))
                if (equivalent == *mounted) return true;
            return false;
        };
    }
    // Callers get the same empty answer for a missing marker and for one that cannot be read or
    // decoded, so no value must be taken as "not identified", not as "no marker file".
    if (!volumeUUIDMarker_) {
        volumeUUIDMarker_ = [](const std::string& root) -> std::optional<std::string> {
            try {
                auto bytes = plist::Value::tryReadFile(root + "/" + MountMetadataMarker::fileName);
                if (!bytes) return std::nullopt;
                return MountMetadataMarker::decode(*bytes).volumeUUID;
            } catch (const Error&) {
                return std::nullopt;  // an unreadable marker names no volume
            }
        };
    }
    // safetyRunner was not touched by the initializer list, so it is still intact here. This
    // runner is separate from the one inside disk_, and replacing one in the configuration leaves
    // the other at its default.
    auto runner = c.safetyRunner ? std::move(c.safetyRunner) : std::make_shared<ProcessCommandRunner>();
    // Built last because it needs the resolved home folder and store, not the optional fields of
    // the configuration. It therefore checks against the same journal this migrator writes.
    safety_ = std::make_shared<DataOperationSafety>(homeDirectory_, store_, partialWeChatMigrationEnabled_,
                                                    weChatContainerIdentifier_, std::move(runner));
}

ContainerVolumeMigrator::ContainerVolumeMigrator() : ContainerVolumeMigrator(Configuration{}) {}

std::unique_ptr<ContainerVolumeMigrator> ContainerVolumeMigrator::retainedMountService() {
    return std::make_unique<ContainerVolumeMigrator>();
}

// ---- state and shared helpers -------------------------------------------------

const std::set<std::string>& ContainerVolumeMigrator::volumeSystemArtifacts() {
    // Built once on first use, which C++ makes thread-safe, and then shared by reference. Names
    // are matched exactly, including case. Adding a name here makes
    // holdsOnlyVolumeSystemArtifacts() overlook it, so user data must never be able to carry it.
    static const std::set<std::string> names{
        MountMetadataMarker::fileName,  ".metadata_never_index",   ".fseventsd",
        ".Spotlight-V100",              ".Trashes",                ".TemporaryItems",
        ".DocumentRevisions-V100",      ".PKInstallSandboxManager", ".PKInstallSandboxManager-SystemSoftware",
    };
    return names;
}

// Looks at names only, never into the entries. An empty root gives true; {".fseventsd",
// "Documents"} gives false at the second name.
bool ContainerVolumeMigrator::Volumes::holdsOnlyVolumeSystemArtifacts(const std::vector<std::string>& rootEntries) {
    for (const auto& name : rootEntries)
        if (!volumeSystemArtifacts().count(name)) return false;
    return true;
}

// Walks from the record back through its prior transfers and returns the IDs found, its own
// included. If C names B and B names A, the result for C is {C, B, A}. Every link must also
// continue from the location the prior one left, or the walk throws a conflict.
std::set<std::string> ContainerVolumeMigrator::Volumes::transferAncestors(
    const DataTransferRecord& record, const std::vector<DataTransferRecord>& transfers) {
    std::set<std::string> result{record.operationID};
    // Points first at the caller's record and then into the transfers list; neither changes during
    // the walk, so the pointer stays valid.
    const DataTransferRecord* current = &record;
    while (current->priorOperationID) {
        const std::string& priorID = *current->priorOperationID;
        const DataTransferRecord* prior = nullptr;
        for (const auto& t : transfers)
            if (t.operationID == priorID) {
                prior = &t;
                break;
            }
        // A prior that is not in the list ends the walk without an error, and its ID is not in the
        // result. With A absent from the list, the example above gives {C, B}.
        if (!prior) break;
        // An ID that is already in the set means the chain loops, for example A to B and back to
        // A, or a record naming itself. Throwing here is also what guarantees that the loop ends.
        if (!result.insert(priorID).second || !current->followsLocation(*prior))
            throw DataOperationSafetyFailure::conflict(record.originalPath);
        current = prior;
    }
    return result;
}

bool ContainerVolumeMigrator::Volumes::verifiedResumeEntryExists(const std::string& path) {
    struct stat st{};
    // lstat does not follow a symbolic link, so a link counts as an entry even when its target is
    // gone.
    if (files::lstat(path.c_str(), &st) == 0) return true;
    // Only ENOENT proves absence. Any other failure, such as a denied permission, throws, because
    // taking it for "nothing there" could let a caller act on an entry it never saw.
    if (errno == ENOENT) return false;
    throw DataOperationSafetyFailure::inspection(path);
}

// True for an empty journal. Both sides are uppercased, so "ab12" and "AB12" name the same volume;
// a case-sensitive test could report a volume as unnamed while a record still refers to it.
bool ContainerVolumeMigrator::RetainedCleanup::noRecordNamesVolume(const std::vector<ContainerMountRecord>& records,
                                                                   const std::string& volumeUUID) {
    for (const auto& r : records)
        if (ascii_case::uppercased(r.volumeUUID) == ascii_case::uppercased(volumeUUID)) return false;
    return true;
}

std::string ContainerVolumeMigrator::Remount::makeLogOperationID(const std::string& prefix) {
    // Eight characters are the first group of a UUID, enough to tell log entries apart: the prefix
    // "mount" gives something like "mount-1A2B3C4D".
    return prefix + "-" + uuid_text::random().substr(0, 8);
}

// Derived from the journal's own path, so a migrator given another store works with that store's
// folder instead of the shared one.
std::string ContainerVolumeMigrator::Volumes::dataDirectory() const {
    return path_components::parent(store_->filePath());
}

std::set<std::string> ContainerVolumeMigrator::Volumes::completingPaths() const {
    // Returns a copy made under the lock. It may be out of date as soon as it is returned, so it
    // serves for looking, while claimCompleting() is what decides who may work on a path.
    std::lock_guard guard(mutex_);
    return completingPaths_;
}

std::set<std::string> ContainerVolumeMigrator::Volumes::runningCleanups() const {
    std::lock_guard guard(mutex_);
    return runningCleanups_;
}

ContainerVolumeMigrator::Volumes::Claim ContainerVolumeMigrator::Volumes::claimCompleting(const std::string& path) {
    std::lock_guard guard(mutex_);
    // The insertion is both the test and the claim, in one locked step, so of two threads asking
    // for the same path exactly one passes. The loser throws before a Claim exists. Paths are
    // compared as written, so callers must use one spelling for a folder.
    if (!completingPaths_.insert(path).second) throw DataOperationSafetyFailure::occupied(path);
    return Claim(*this, completingPaths_, path);
}

ContainerVolumeMigrator::Volumes::Claim ContainerVolumeMigrator::Volumes::claimCleanup(const std::string& operationID) {
    std::lock_guard guard(mutex_);
    // Works like claimCompleting(), but on the set of cleanups and keyed by operation ID, so the
    // two kinds of claim never collide with each other.
    if (!runningCleanups_.insert(operationID).second) throw DataOperationSafetyFailure::occupied(operationID);
    return Claim(*this, runningCleanups_, operationID);
}

void ContainerVolumeMigrator::Volumes::recheckWriterAdmission() const { WriterAdmission::recheck(dataDirectory()); }

}  // namespace moorwick
