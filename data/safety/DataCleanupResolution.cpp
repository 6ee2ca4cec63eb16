/*
 * Answers questions about the old copy that a transfer leaves behind and records what is to happen
 * to it. Opening goes from the record to a candidate folder, either a mounted volume or a place
 * derived from the backup path, and hands it out after its captured identity matches the recorded
 * one. A decision is written to the journal while the operation lock is held. A failed removal is
 * wrapped with its transfer and stage, and its wording depends on the same administrator check
 * that callers can make themselves.
 */
#include "data/safety/DataCleanupResolution.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "records/DataPathTopology.hpp"

#include <cerrno>
#include <chrono>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moorwick {
namespace {

using ResolutionFailure = DataCleanupResolution::Failure;
using R = DataTransferRecord;

ResolutionFailure failure(const char* text) { return ResolutionFailure(localized(text)); }

std::string shownPath(const R& transfer) { return transfer.backupPath.value_or(transfer.originalPath); }

}  // namespace

std::string DataCleanupResolution::retainedPath(const R& record) {
    if (!record.backupPath || !record.backupIdentity) throw failure("此操作尚未生成可打开的旧副本，请先重试恢复。");
    std::string candidate;
    // After a restore from a volume the old copy is the volume itself, so it is looked up by its
    // UUID and opened wherever it is mounted now.
    if (record.mode == R::Mode::mount && record.direction == R::Direction::restore) {
        const auto& uuid = record.backupIdentity->volumeUUID;
        if (!uuid) throw failure("无法确认旧副本所在的磁盘，记录已保留。");
        const auto info = DiskUtility(nullptr, 180).volumeInfo(*uuid);
        // The answer must carry the UUID that was asked for, in either letter case, and a mount
        // point that is not empty. A known volume that is not mounted has nothing to open.
        if (!info.volumeUUID || ::strcasecmp(info.volumeUUID->c_str(), uuid->c_str()) != 0 || !info.mountPoint ||
            info.mountPoint->empty())
            throw failure("旧副本所在的卷尚未挂载。请连接外置盘，在“磁盘工具”中解锁并挂载后再打开。");
        candidate = *info.mountPoint;
    } else {
        auto found = TreeCopySession::retainedRemovalPath(*record.backupPath, record.operationID);
        if (!found) throw failure("暂时找不到旧副本。请确认磁盘已连接；也可能文件已清理完成，可重试更新状态。");
        candidate = *found;
    }
    // Finding something at the place proves little, because another folder may have taken the path
    // since. The identity is therefore captured now and compared with the recorded one before the
    // path is given out.
    const auto identity = DataPathIdentity::capture(candidate);
    if (!record.backupIdentity->matchesFilesystemObject(identity))
        throw failure("此位置的文件夹已发生变化，无法确认它是原来的旧副本。记录已保留。");
    return candidate;
}

std::vector<R> DataCleanupResolution::retainedTransfers(const std::vector<R>& transfers, const std::set<std::string>& paths) {
    std::vector<R> out;
    for (const auto& t : transfers)
        if (!t.retainedCopyRemovedAt && paths.count(journal_path::standardized(t.originalPath))) out.push_back(t);
    return out;
}

std::map<std::string, std::string> DataCleanupResolution::currentDataPaths(const std::vector<R>& transfers,
                                                                           const ContainerMountStore& store) {
    std::map<std::string, std::string> out;
    for (const auto& t : transfers) {
        try {
            out[t.operationID] = store.completedLocation(t.operationID).activePath;
        } catch (const std::exception&) {
            // A chain that is not complete has no current place to show.
        }
    }
    return out;
}

bool DataCleanupResolution::requiresAdministrator(const R& record) {
    // The kept original of a move by link or onto a volume; never a volume.
    const bool keptFolder =
        record.mode == R::Mode::symlink || (record.mode == R::Mode::mount && record.direction == R::Direction::migrate);
    if (!keptFolder || !record.isDataSwitchComplete() || ::geteuid() == 0 || !record.backupPath) return false;
    try {
        auto found = TreeCopySession::retainedRemovalPath(*record.backupPath, record.operationID);
        if (!found) return false;
        struct stat st{};
        if (::lstat(found->c_str(), &st) != 0) return false;
        if (st.st_uid == 0) return true;
        // A copy of the user's that holds a folder or file of root's (as the
        // original did when it was moved): the user empties the rest, only
        // root can take that part.
        if (!record.baseline) return false;
        const TreeCopySnapshot baseline =
            baseline_file::decode(*record.baseline);
        // The recorded owners are consulted, not the kept folder itself, so no walk of the tree is
        // needed. One entry with uid 0 settles the answer.
        for (size_t i = 0; i < baseline.entries.size(); ++i)
            if (baseline.entries.uid(i) == 0) return true;
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

void DataCleanupResolution::decide(R::CleanupDisposition disposition, const R& expected) {
    decide(disposition, expected, ContainerMountStore::shared(), OperationLock::defaultFilePath());
}

void DataCleanupResolution::decide(R::CleanupDisposition disposition, const R& expected, ContainerMountStore& store,
                                   const std::string& lockFilePath) {
    OperationLock lock(lockFilePath);
    // A steady clock keeps the limit independent of changes to the system time. The lock is tried
    // before the limit is checked, then about every 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!lock.tryAcquire()) {
        // A refused admission ends the wait at once instead of being retried until the deadline.
        if (auto refusal = lock.lastAdmissionFailure()) throw ResolutionFailure(*refusal);
        if (TaskContext::isTaskCancelled() || std::chrono::steady_clock::now() >= deadline)
            throw failure("其他操作正在进行，请稍后重试。");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Gives the lock back on every way out, the throws below included. It is declared after the
    // lock and so destroyed before it, while the lock still exists.
    struct Release {
        OperationLock& lock;
        ~Release() { lock.release(); }
    } release{lock};
    try {
        store.setCleanupDisposition(disposition, expected);
    } catch (const ContainerMountStoreError& e) {
        // A refusal by a record that cannot be read is no change of state: the
        // person is told the record cannot be read, and finds it in All Pending Items.
        if (e.storeCase() == ContainerMountStoreError::Case::conflict && !e.isHeldByUnreadable())
            throw failure("操作状态已更新，请关闭面板后重新打开。现有文件未被改动。");
        throw;
    }
}

DataCleanupFailure::DataCleanupFailure(R transfer, std::string stage, const Error& underlying)
    : Error(errorDomain, underlying.code(), "清理旧副本失败：%@\n%@", {shownPath(transfer), underlying.description()}),
      transfer_(std::move(transfer)),
      stage_(std::move(stage)) {
    // From here on the member must be used: the parameter was moved into it, after the base class
    // had built its message from it.
    withUnderlying(underlying);
    withDiagnosticField("diagnostic_code", "DATA-CLEANUP-FAILED");
    withDiagnosticField("blocking_operation_id", transfer_.operationID);
    withDiagnosticField("cleanup_stage", stage_);
    withDiagnosticField("cleanup_path", shownPath(transfer_));
}

bool DataCleanupFailure::isPermissionFailure(const std::exception& error) {
    const auto* e = dynamic_cast<const Error*>(&error);
    return e && (e->isPosix(EPERM) || e->isPosix(EACCES));
}

std::string DataCleanupFailure::errorDescription() const {
    // The administrator wording needs both a permission error as the cause and a copy that root
    // must remove. That second check looks at the disk at each call, so the text can change once
    // the copy is gone.
    const Error* cause = underlying();
    std::string detail;
    if (cause && DataCleanupResolution::requiresAdministrator(transfer_) && isPermissionFailure(*cause))
        detail = localized("旧副本由管理员（root）拥有，需要授权后才能清理。当前数据未受影响。");
    else if (cause)
        detail = localizedDescription(*cause);
    return localizedFormat("清理旧副本失败：%@\n%@", {shownPath(transfer_), detail});
}

}  // namespace moorwick
