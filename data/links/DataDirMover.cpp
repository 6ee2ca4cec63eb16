/*
 * Builds the mover's error values, sets up the service from its configuration and keeps the sets
 * that tell which folders and operations are in progress. Errors for a failed step keep their
 * cause and localize its text when the message is read, while the others name the refused path.
 * The four sets share one mutex, held just for a single insert, erase, lookup or copy. A
 * normalization claims its local path, runs the verified move and then tries to remove the old
 * copy, holding the claim until both are over.
 */
#include "data/links/DataDirMover.hpp"
#include "data/links/DataDirMoverSupport.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/ContentDigestMemo.hpp"

namespace moorwick {

// ---- DataDirError -----------------------------------------------------------

DataDirError::DataDirError(Case c, const char* text, std::vector<std::string> arguments, std::string path)
    : Error(domain, static_cast<int>(c), text, std::move(arguments)), case_(c), path_(std::move(path)) {
    // Tests the member, since the parameter of the same meaning has already been moved from. A
    // wrapping case passes no path and so attaches none.
    if (!path_.empty()) withPath(path_);
}

DataDirError DataDirError::wrapping(Case c, const char* text, const std::exception& cause) {
    const auto* error = dynamic_cast<const Error*>(&cause);
    DataDirError wrapped(c, text, {error ? error->description() : std::string(cause.what())}, {});
    // A program error is kept whole, so that its own text can still be localized when shown. Any
    // other exception leaves only its what() text, because the reference to it is not valid beyond
    // the handler that caught it.
    if (error) {
        wrapped.withUnderlying(*error);
        wrapped.causeText_.clear();
    } else {
        wrapped.causeText_ = cause.what();
    }
    return wrapped;
}

// Composes a text for wrapping cases alone. A std::runtime_error("disk full") passed to copyFailed
// has no underlying program error, so causeText_ fills the placeholder and the untranslated
// message reads "复制失败：disk full". A path case returns an empty string here, as does a foreign
// exception whose what() is empty.
std::string DataDirError::errorDescription() const {
    if (path_.empty() && (underlying() || !causeText_.empty()))
        return localizedFormat(sourceText(), {underlying() ? localizedDescription(*underlying()) : causeText_});
    return {};
}

DataDirError DataDirError::permissionDenied(const std::string& path) {
    return DataDirError(Case::permissionDenied, "没有写入权限：%@", {path}, path);
}
DataDirError DataDirError::destinationExists(const std::string& path) {
    return DataDirError(Case::destinationExists, "目标路径已存在真实目录，无法覆盖：%@", {path_components::lastComponent(path)},
                        path);
}
DataDirError DataDirError::deletionFailed(const std::exception& cause) {
    return wrapping(Case::deletionFailed, textKey("删除原目录失败：%@"), cause);
}
DataDirError DataDirError::symlinkFailed(const std::exception& cause) {
    return wrapping(Case::symlinkFailed, textKey("创建符号链接失败：%@"), cause);
}
DataDirError DataDirError::copyFailed(const std::exception& cause) {
    return wrapping(Case::copyFailed, textKey("复制失败：%@"), cause);
}
DataDirError DataDirError::metadataWriteFailed(const std::exception& cause) {
    return wrapping(Case::metadataWriteFailed, textKey("写入 Moorwick 链接标记失败：%@"), cause);
}
DataDirError DataDirError::notASymlink(const std::string& path) {
    return DataDirError(Case::notASymlink, "该目录不是符号链接，无法还原：%@", {path_components::lastComponent(path)}, path);
}
DataDirError DataDirError::invalidSymlink(const std::string& path) {
    return DataDirError(Case::invalidSymlink, "无法读取符号链接目标：%@", {path_components::lastComponent(path)}, path);
}
DataDirError DataDirError::externalNotFound(const std::string& path) {
    return DataDirError(Case::externalNotFound, "外部存储目录不存在：%@", {path}, path);
}
DataDirError DataDirError::destinationEscapesRoot(const std::string& path) {
    return DataDirError(Case::destinationEscapesRoot, "外置目标目录「%@」指向了所选外置存储之外或不可用，已阻止操作。",
                        {path_components::lastComponent(path)}, path);
}
DataDirError DataDirError::externalStorageNotConnected(const std::string& path) {
    return DataDirError(Case::externalStorageNotConnected, "外部存储未连接，请连接后重试。", {}, path);
}
DataDirError DataDirError::unsupportedFileSystem(const std::string& path, const std::string& driveName,
                                                 const std::string& format) {
    // The arguments fill the placeholders in order, drive name before format: "Stick" and "exFAT"
    // give "目标磁盘「Stick」是 exFAT 格式". The path is attached to the error but is not part of the
    // sentence.
    return DataDirError(Case::unsupportedFileSystem,
                        textKey("目标磁盘「%@」是 %@ 格式，无法保存数据目录的文件权限、所有者和扩展属性，不能以符号链接方式迁移到这里，数据目录保持不变。请改用 APFS 格式的外部存储。"),
                        {driveName, format}, path);
}
DataDirError DataDirError::sandboxSystemLink(const std::string& path) {
    return DataDirError(Case::sandboxSystemLink,
                        "该符号链接是 macOS 沙盒系统目录入口，不是应用迁移数据，不能还原或解绑：%@",
                        {path_components::lastComponent(path)}, path);
}
// An absent reason compares unequal to weChatCompatibility and so gets the system protection text.
// The reason is set after construction because the shared constructor takes none.
DataDirError DataDirError::protectedPath(const std::string& path, std::optional<DataPathPolicy::Reason> reason) {
    const char* text = reason == DataPathPolicy::Reason::weChatCompatibility
                           ? textKey("为保证微信数据稳定，不支持直接迁移此目录：%@。请在“应用数据”页选择微信，对账号目录迁移或开启“微信账号拆分迁移”。")
                           : textKey("该目录受 macOS 系统保护，无法迁移：%@。请改为迁移容器内的子目录。");
    DataDirError error(Case::protectedPath, text, {path_components::lastComponent(path)}, path);
    error.reason_ = reason;
    return error;
}

// ---- CompletionError ----------------------------------------------------------

DataDirMover::CompletionError::CompletionError(std::string details)
    : Error(domain, static_cast<int>(Case::previousRestoreNeedsCleanup),
            "上次还原的旧副本尚未清理，新的迁移尚未开始。Moorwick 会继续完成清理，条件恢复后可直接重试。%@",
            {"\n" + details}),
      details_(std::move(details)) {}

// The constructor puts the details on a line of their own below the message and keeps them without
// that line break for details().
DataDirMover::CompletionError DataDirMover::CompletionError::previousRestoreNeedsCleanup(const std::string& details) {
    return CompletionError(details);
}

// ---- The service ----------------------------------------------------------------

DataDirMover::DataDirMover() : DataDirMover(Configuration{}) {}

// The safety service is built from homeDir_, store_ and runner_, so these must stay declared
// before safety_ in the class: members are initialized in declaration order, whatever order is
// written here. The store is a plain pointer that the mover does not own, so a store handed in
// must outlive it.
DataDirMover::DataDirMover(Configuration configuration)
    : homeDir_(volume_facts::standardizedPath(configuration.homeDir.empty() ? user_paths::home()
                                                                            : configuration.homeDir)),
      store_(configuration.store ? configuration.store : &ContainerMountStore::shared()),
      runner_(configuration.runner ? std::move(configuration.runner) : std::make_shared<ProcessCommandRunner>()),
      safety_(std::make_unique<DataOperationSafety>(homeDir_, store_, false, "com.tencent.xinWeChat", runner_)),
      mountMigrator_(std::move(configuration.mountMigrator)),
      makeMountService_(std::move(configuration.makeMountService)),
      allowsAdministratorPrompt_(configuration.allowsAdministratorPrompt),
      automaticMountRoot_(volume_facts::standardizedPath(configuration.automaticMountRoot)),
      pulledDriveWait_(configuration.pulledDriveWait),
      synchronizeDirectory_(configuration.synchronizeDirectory
                                ? std::move(configuration.synchronizeDirectory)
                                : SynchronizeDirectory([](const std::string& path, bool resolvingAlias) {
                                      DurableFileIO::syncDirectory(path, resolvingAlias);
                                  })),
      ensureReadme_(std::move(configuration.ensureReadme)) {}

// Defined here and not in the header, where DataOperationSafety is only declared: destroying the
// unique_ptr needs the complete type.
DataDirMover::~DataDirMover() = default;

std::string DataDirMover::journalDirectory() const { return path_components::parent(store_->filePath()); }

void DataDirMover::synchronize(const std::string& directory) {
    const std::string standardized = volume_facts::standardizedPath(directory);
    // Both sides are standardized, homeDir_ once in the constructor, so the comparison does not
    // depend on how the caller spelled the home folder. With the home at /Users/u, syncing the
    // parent of /Users/u/.tool passes true, and that of /Users/u/.config/tool passes false.
    synchronizeDirectory_(standardized, standardized == homeDir_);
}

void DataDirMover::synchronizeParentOf(const std::string& path) {
    synchronize(path_components::parent(volume_facts::standardizedPath(path)));
}

// ---- Claims and running sets ---------------------------------------------------

DataDirMover::CompletingClaim::CompletingClaim(CompletingClaim&& other) noexcept
    : mover_(other.mover_), path_(std::move(other.path_)) {
    // The object moved from no longer ends the claim; the path stays in the set until the new
    // owner is destroyed.
    other.mover_ = nullptr;
}

// Takes the mover's mutex, which is not recursive: a claim must not be destroyed while the same
// thread holds it, and the mover must outlive its claims.
DataDirMover::CompletingClaim::~CompletingClaim() {
    if (!mover_) return;
    std::lock_guard lock(mover_->mutex_);
    mover_->completingPaths_.erase(path_);
}

DataDirMover::CompletingClaim DataDirMover::claimCompleting(const std::string& path) {
    std::string standardized = volume_facts::standardizedPath(path);
    {
        std::lock_guard lock(mutex_);
        // Test and insertion are one step under the lock, so of two calls for the same folder one
        // gets the claim and the other throws. The refused call never builds a claim object, and
        // so cannot erase the entry of the first.
        if (!completingPaths_.insert(standardized).second) throw DataOperationSafetyFailure::occupied(standardized);
    }
    return CompletingClaim(*this, std::move(standardized));
}

// A repeated identifier is not reported, unlike in claimCompleting, and a single erase then ends
// it for both callers. No object ends the entry by itself: the caller must pair this with
// eraseRunning on every way out, or isRunning keeps answering true.
void DataDirMover::insertRunning(RunningSet set, const std::string& operationID) {
    std::lock_guard lock(mutex_);
    (set == RunningSet::migrations ? runningMigrations_
     : set == RunningSet::restores ? runningRestores_
                                   : runningCleanups_)
        .insert(operationID);
}

// Erasing an identifier that is not there does nothing. The set is chosen as in insertRunning,
// with cleanups as the last branch, so a new RunningSet value would land there until each of these
// conditionals names it.
void DataDirMover::eraseRunning(RunningSet set, const std::string& operationID) {
    std::lock_guard lock(mutex_);
    (set == RunningSet::migrations ? runningMigrations_
     : set == RunningSet::restores ? runningRestores_
                                   : runningCleanups_)
        .erase(operationID);
}

// The answer holds for the moment of the lookup; another thread may change the set as soon as the
// lock is released.
bool DataDirMover::isRunning(RunningSet set, const std::string& operationID) const {
    std::lock_guard lock(mutex_);
    const auto& running = set == RunningSet::migrations ? runningMigrations_
                          : set == RunningSet::restores ? runningRestores_
                                                        : runningCleanups_;
    return running.count(operationID) > 0;
}

// Returns a copy, made before the lock is released, so the caller can walk it while other threads
// change the set. The three getters below do the same.
std::set<std::string> DataDirMover::completingPaths() const {
    std::lock_guard lock(mutex_);
    return completingPaths_;
}
std::set<std::string> DataDirMover::runningMigrations() const {
    std::lock_guard lock(mutex_);
    return runningMigrations_;
}
std::set<std::string> DataDirMover::runningRestores() const {
    std::lock_guard lock(mutex_);
    return runningRestores_;
}
std::set<std::string> DataDirMover::runningCleanups() const {
    std::lock_guard lock(mutex_);
    return runningCleanups_;
}

// ---- Normalization with its cleanup ---------------------------------------------

void DataDirMover::normalizeAndComplete(const std::string& localPath, const std::string& currentExternalPath,
                                        const std::string& normalizedExternalPath, const std::string& expectedRoot,
                                        const ProgressHandler& progressHandler) {
    // The scan, the read-back of the copy and every later check of the same
    // files (the retained copy's removal included): a file proven unchanged
    // since it was hashed is not read and hashed again.
    content_digest_memo::Scope rememberedDigests;
    // The claim ends on every way out, also when the normalization throws.
    const auto claim = claimCompleting(localPath);
    // Passes the claimed, standardized path and not the caller's spelling, so the move works on
    // the very path that is in the completing set. No source type is given and no earlier
    // operation is reused.
    const auto operationID = normalizeRetainingOriginal(claim.path(), currentExternalPath, normalizedExternalPath,
                                                        expectedRoot, std::nullopt, progressHandler, std::nullopt);
    // Without an identifier nothing was recorded, so there is no retained copy to look for. The
    // claim is still held during the cleanup, which keeps a second completion of the same folder
    // out until it ends.
    if (operationID) cleanUpAfterNormalization(*operationID, progressHandler);
}

void DataDirMover::cleanUpAfterNormalization(const std::string& operationID, const ProgressHandler& progressHandler) {
    data_dir_mover_support::reportCleaning(progressHandler);
    // The move is done and verified; an old copy that cannot be proved
    // unchanged stays where it is for the cleanup sheet, which is no failure
    // of the move.
    ignoreFailure<Error>([&] {
        // The lineage is gathered inside the guarded call too, so a failure to read it counts like
        // a failed proof and leaves the finished move standing.
        verifyAndCleanUpLineage(retainedLineage(operationID), operationID, false);
    });
}

namespace data_dir_mover_support {

void reportCleaning(const DataDirMover::ProgressHandler& progressHandler) {
    // Calling an empty std::function would throw, so a caller without a handler is simply not
    // told.
    if (!progressHandler) return;
    FileCopyProgress cleaning;
    cleaning.currentFile = localized("正在清理旧副本...");
    // No byte counts are filled in for this stage, so their display is switched off and the text
    // alone tells what is happening.
    cleaning.showsByteProgress = false;
    cleaning.stage = DataTransferStage::cleaning;
    progressHandler(cleaning);
}

}  // namespace data_dir_mover_support

}  // namespace moorwick
