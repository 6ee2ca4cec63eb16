// A managed link whose link the person replaced by a folder of their own:
// the journal still reserves the folder and the external copy, so every new
// move of the folder is refused. Nothing of the data is touched to end it:
// only the record goes, while the very folder the person was shown stands
// at the path.
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/files/FileSystem.hpp"
#include "records/DataPathTopology.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;

// The same object as when it was shown: device and inode where the volume
// keeps them, and the kind.
bool sameFolder(const DataPathIdentity& now, const DataPathIdentity& shown) {
    return now.matchesFilesystemObject(shown) && now.device == shown.device && now.inode == shown.inode &&
           now.fileType == shown.fileType;
}

}  // namespace

std::optional<DataPathIdentity> DataDirMover::replacingFolder(const ManagedDataLinkRecord& link) {
    const std::string local = journal_path::standardized(link.originalPath);
    struct stat st {};
    if (files::lstat(local.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // A volume mounted over the path, or the external copy reached there by
    // other means, is no folder of the person's own.
    if (DataOperationSafety::isMountPoint(local)) return std::nullopt;
    DataPathIdentity identity;
    try {
        identity = DataPathIdentity::capture(local);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (link.destinationIdentity.matchesFilesystemObject(identity)) return std::nullopt;
    if (!identity.device || !identity.inode) return std::nullopt;
    identity.fileType = static_cast<uint32_t>(st.st_mode & S_IFMT);
    return identity;
}

void DataDirMover::closeReplacedLink(const ManagedDataLinkRecord& expected, const DataPathIdentity& folder) {
    const std::string local = journal_path::standardized(expected.originalPath);
    auto claim = claimCompleting(local);
    const auto link = store().managedLink(local);
    if (!link || *link != expected) throw Failure::conflict(local);
    auto requireSameFolder = [&] {
        const auto now = replacingFolder(expected);
        if (!now || !sameFolder(*now, folder)) throw Failure::conflict(local);
    };
    requireSameFolder();
    // A transfer of the folder that has not settled has its own way out.
    for (const auto& transfer : store().transfers())
        if (DataPathTopology::isSamePath(transfer.originalPath, local) && !transfer.isDataSwitchComplete())
            throw Failure::conflict(local);
    WriterAdmission::recheck(journalDirectory());
    // Proven against the folder inside the journal's lock: a swap after the
    // look above ends nothing.
    store().removeManagedLink(expected, requireSameFolder);
    AppLogger::shared().logContext("已结束被真实文件夹替换的链接记录",
                                   {{"operation_id", expected.operationID},
                                    {"local_path", local},
                                    {"external_path", expected.destinationPath}});
}

}  // namespace moorwick
