// What one data folder is: local, a link the program made, a foreign link, a
// data volume mounted at its path, a volume waiting or lost.
#include "data/discovery/DataDirScanner.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace moorwick {

namespace {

std::optional<ExternalDirectorySlot> slotFor(DataDirType type) {
    if (type == DataDirType::dotFolder) return ExternalDirectorySlot::tools;
    if (type == DataDirType::custom) return ExternalDirectorySlot::custom;
    return std::nullopt;
}

LogDetails linkDetails(const std::string& path, const std::string& target, DataDirType type) {
    return {{"path", path}, {"target", target}, {"type", data_dir_type::rawValue(type)}};
}

}  // namespace

DataDirScanner::Inspection DataDirScanner::inspectItem(const std::string& path, DataDirType type) {
    if (auto record = mountRecord(path)) {
        if (isMountPoint_(path)) return {DataDirStatus::mounted, std::nullopt};
        auto state = volumeState(record->volumeUUID);
        if (!state.isOnline) return {DataDirStatus::volumeMissing, std::nullopt};
        if (record->isEncrypted.value_or(false) && state.isLocked) return {DataDirStatus::awaitingUnlock, std::nullopt};
        return {DataDirStatus::awaitingMount, std::nullopt};
    }
    if (isSymbolicLinkPath(path)) {
        auto target = resolveSymlinkDestination(path);
        if (!target) {
            AppLogger::shared().logContext("DataDirScanner 检测到无法解析目标的软链",
                                           {{"path", path}, {"type", data_dir_type::rawValue(type)}}, LogLevel::error);
            AppLogger::shared().logContext("路径状态[path]", AppLogger::pathStateDetails(path), LogLevel::error);
            return {DataDirStatus::existingSymlink, std::nullopt};
        }
        if (isMoorwickManagedLink(path, *target, type)) {
            AppLogger::shared().logContext("DataDirScanner 识别到受管软链", linkDetails(path, *target, type), LogLevel::trace);
            return {DataDirStatus::linked, target};
        }
        AppLogger::shared().logContext("DataDirScanner 识别到现有软链", linkDetails(path, *target, type), LogLevel::trace);
        return {DataDirStatus::existingSymlink, target};
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return {S_ISDIR(st.st_mode) ? DataDirStatus::local : DataDirStatus::notFound, std::nullopt};
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {DataDirStatus::notFound, std::nullopt};
    // Something may be there, but what it is cannot be told: never offer it
    // as a local folder to move. The read issue says why.
    recordReadIssue(path, posixError(error, path));
    return {DataDirStatus::unreadable, std::nullopt};
}

void DataDirScanner::applyInspectionResult(DataDirItem& item, const Inspection& inspection,
                                           const std::optional<std::string>& externalRootPath) {
    item.status = inspection.status;
    item.autoMountPaused = isAutoMountPaused(item.path);
    item.linkedDestination = inspection.linkedDestination;
    if (inspection.status == DataDirStatus::unreadable) {
        // Carried as the policy's read failure too, so the row stays in view
        // with its reason instead of passing for a folder that may not move.
        const auto role = item.pathPolicy ? item.pathPolicy->role : DataPathPolicy::Role::unrelated;
        item.pathPolicy = DataPathPolicy::Decision{role, DataPathPolicy::Reason::readFailure, false, false, false};
        item.isMigratable = false;
        item.nonMigratableReason = localized("目录无法完整读取，请检查访问权限后重试。");
    }
    if (inspection.status == DataDirStatus::linked && inspection.linkedDestination)
        learnAndNormalize(item, *inspection.linkedDestination, externalRootPath);
}

bool DataDirScanner::isAutoMountPaused(const std::string& path) const {
    auto record = mountRecord(path);
    if (!record) return false;
    try {
        return mountStore_->isManuallyUnmounted(*record);
    } catch (const std::exception&) {
        // A journal that cannot say is no pause the row could show.
        return false;
    }
}

void DataDirScanner::learnAndNormalize(DataDirItem& item, const std::string& destination,
                                       const std::optional<std::string>& externalRootPath) {
    if (externalRootPath) {
        if (auto slot = slotFor(item.type))
            ExternalDirectoryNaming::learnDirectoryName(destination, *externalRootPath, *slot, UserDefaults::standard());
    }
    if (needsNormalization(item, destination, externalRootPath)) item.status = DataDirStatus::needsNormalization;
}

std::string DataDirScanner::markerPath(const std::string& target) const {
    std::string standardized = journal_path::standardized(target);
    struct stat st {};
    if (::lstat(standardized.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return path_components::appending(standardized, managedLinkMarkerFileName);
    std::string sidecar = ".";
    sidecar += path_components::lastComponent(standardized);
    sidecar += managedLinkMetadataSidecarSuffix;
    return path_components::appending(path_components::parent(standardized), sidecar);
}

bool DataDirScanner::isMoorwickManagedLink(const std::string& link, const std::string& target,
                                           DataDirType type) const {
    std::string source = journal_path::standardized(link);
    std::string destination = journal_path::standardized(target);
    // A target on an external drive lies where anyone may write a marker: the
    // marker counts only together with the journal's record of the link,
    // which lives on the internal disk and only the program writes.
    bool external = mountedVolumeRoot(destination).has_value();
    if (auto marker = readManagedLinkMetadata(markerPath(destination))) {
        if (!markerAccepts(*marker, source, destination, type)) return false;
        return !external || recordedLinkMatches(source, destination, type);
    }
    // A drive that is not connected takes its marker with it; the journal's
    // record alone still knows the link, which can be restored once the drive returns.
    struct stat st {};
    bool targetMissing = ::lstat(destination.c_str(), &st) != 0 && errno == ENOENT;
    return external && targetMissing && recordedLinkMatches(source, destination, type);
}

bool DataDirScanner::recordedLinkMatches(const std::string& source, const std::string& destination,
                                         DataDirType type) const {
    auto matches = [&](const ManagedDataLinkRecord& link) {
        return journal_path::standardized(link.originalPath) == source &&
               journal_path::standardized(link.destinationPath) == destination &&
               link.dataDirType == data_dir_type::rawValue(type);
    };
    if (recoveryInspection_) {
        for (const auto& link : recoveryInspection_->managedLinks)
            if (matches(link)) return true;
        return false;
    }
    try {
        auto link = mountStore_->managedLink(source);
        return link && matches(*link);
    } catch (const std::exception&) {
        // An unreadable journal vouches for nothing.
        return false;
    }
}

bool DataDirScanner::isRuntimeMetadataSymlink(const std::string& path) const {
    auto link = destinationOfSymbolicLinkIfPresent(path);
    if (!link) return false;
    const std::string& text = *link;
    std::string standardized = journal_path::standardized(path);
    if (recoveryInspection_) {
        for (const auto& link : recoveryInspection_->managedLinks)
            if (journal_path::standardized(link.originalPath) == standardized) return false;
    }
    if (ignoredRuntimeMetadataSymlinkNames().count(path_components::lastComponent(standardized))) return true;
    if (text.find('/') != std::string::npos) return false;
    std::string sibling = journal_path::standardized(path_components::appending(path_components::parent(standardized), text));
    struct stat st {};
    return ::lstat(sibling.c_str(), &st) != 0;
}

}  // namespace moorwick
