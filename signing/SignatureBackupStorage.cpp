/*
 * Finds and prepares a folder on an external disk for kept originals. The mounted volumes are
 * filtered and ranked, then tried in order until one yields a folder that demonstrably takes a
 * file and carries its explanation. Each candidate is checked again just before use, since disks
 * can be unplugged or swapped after the listing. A failing candidate is logged and the next one
 * tried, while cancellation ends the search at once.
 */
#include "signing/SignatureBackupStorage.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/SigningError.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/volumes/DiskRegistry.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::signing {

namespace {

using SigningError = moorwick::CodeSigningQueries::SigningError;

const char* const explanation =
    "Moorwick 签名原包备份 / Original application backups\n"
    "\n"
    "这个文件夹由 Moorwick 自动创建，用来保存手动重新签名之前的官方应用原包。\n"
    "原包只保存在外置存储上；内置磁盘上只保留很小的索引和操作记录。\n"
    "文件名中的 UUID 用来区分不同的原包；每个 .app 都带有自己的身份和版本。\n"
    "恢复方法：连接这块磁盘，在 Moorwick 中选择「恢复原始签名」。Moorwick 会先核对安装位置、版本、内容和数据依赖。\n"
    "这里保存的是应用程序包，不是文稿、消息或其他数据的备份。\n"
    "可以在访达中删除原包，但之后将无法离线恢复该应用的原始签名；Moorwick 会自行删除已证明多余的原包。废纸篓中的项目仍然占用空间。\n"
    "请不要修改或运行这些原包。\n"
    "请把这个文件夹留在原处：挂载名称改变时，Moorwick 会按卷的身份重新找到它。\n"
    "APFS 克隆可能与其他文件共享数据块，因此显示的大小并不代表删除后能释放的空间。\n"
    "\n"
    "Moorwick created this folder automatically to keep the official applications as they were before manual re-signing.\n"
    "The originals stay on external storage; only small indexes and operation records stay on the internal disk.\n"
    "The UUID in a file name tells the packages apart; each .app carries its own identity and version.\n"
    "To restore: connect this disk and choose Restore Original Signature in Moorwick, which first verifies the installation, "
    "version, contents and data dependencies.\n"
    "These are application packages, not backups of documents, messages or other data.\n"
    "You may delete an original in Finder, but its application can then no longer be restored offline; Moorwick removes "
    "originals proven redundant by itself. Items in the Trash still use space.\n"
    "Please do not modify or run these originals.\n"
    "Keep this folder where it is: Moorwick finds it again by the volume's identity when its mount name changes.\n"
    "APFS clones may share blocks with other files, so the size shown is no promise of space that deleting frees.\n";

// Falls back to the path as given when resolving yields nothing, so the result is still in
// standard form.
std::string resolvedStandardized(const std::string& path) {
    const auto resolved = path_components::resolvingExistingSymlinks(path);
    return volume_facts::standardizedPath(resolved.empty() ? path : resolved);
}

// A lower rank is preferred. 2 means no relation to the application or to the configured drive,
// and automaticDestination lowers it where there is one.
struct Volume {
    std::string url;
    std::string uuid;
    int64_t freeBytes = 0;
    int rank = 2;
};

// The volume's facts now, when it still qualifies as a destination.
std::optional<Volume> qualifyingVolume(const volume_facts::MountEntry& mount) {
    // The UUID is how a volume is recognised again after its mount name changes, so one without it
    // cannot be used.
    if (!mount.volumeUUID || mount.volumeUUID->empty()) return std::nullopt;
    if (mount.flags & volume_facts::mount_flag::readOnly) return std::nullopt;
    if (!(mount.flags & volume_facts::mount_flag::local)) return std::nullopt;
    const auto internal = disk_registry::volumeIsInternal(mount.mountPoint);
    // Unknown counts as internal: a volume qualifies only if it is positively reported as
    // external.
    if (!internal || *internal) return std::nullopt;
    if (!SignatureBackupStorage::isPhysicalExternalVolume(mount.mountPoint)) return std::nullopt;
    const auto free = volume_facts::availableCapacity(mount.mountPoint);
    if (!free) return std::nullopt;
    return Volume{mount.mountPoint, *mount.volumeUUID, *free, 2};
}

// Ignores letter case, since UUID texts may differ in it, and an absent first UUID matches
// nothing.
bool sameUUID(const std::optional<std::string>& a, const std::string& b) {
    return a && ascii_case::uppercased(*a) == ascii_case::uppercased(b);
}

}  // namespace

bool SignatureBackupStorage::isPhysicalExternalVolume(const std::string& mountPoint) {
    const auto description = disk_registry::describeDiskOfVolume(mountPoint);
    if (!description || description->internal || !description->protocol) return false;
    const auto protocol = ascii_case::lowercased(*description->protocol);
    // A mounted disk image can look external while its file sits on the internal disk, so the
    // protocol decides. Case is folded first, so "Disk Image" is refused too.
    return protocol != "disk image" && protocol != "virtual";
}

SignatureDirectoryLocation SignatureBackupStorage::prepareDirectory(const std::string& folder) {
    // The path must be absolute and already resolved. One that leads through a symbolic link
    // differs from its resolved form and is refused, so the folder is created where its path says.
    if (folder.empty() || folder.front() != '/' || resolvedStandardized(folder) != folder)
        throw SigningError::snapshotInvalid();
    const std::string parent = path_components::parent(folder);
    struct stat parentStatus {};
    // lstat does not follow a link in the last component, so a link in place of the parent fails
    // the directory test below.
    if (files::lstat(parent.c_str(), &parentStatus) != 0) throw lastPosixError(parent);
    if (!S_ISDIR(parentStatus.st_mode)) throw SigningError::snapshotInvalid();

    struct stat status {};
    if (files::lstat(folder.c_str(), &status) != 0) {
        if (errno != ENOENT) throw lastPosixError(folder);
        // EEXIST is accepted because another process may create the folder between the lstat and
        // this call.
        if (files::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw lastPosixError(folder);
        // Syncing the parent makes the new directory entry itself durable, not just what is later
        // put inside.
        DurableFile::syncDirectory(parent);
    }
    const auto location = SignatureDirectoryLocation::capture(folder);

    // A folder that takes no file is no place for the only copy of an original.
    const std::string probe = path_components::appending(folder, ".write-check-" + uuid_text::random());
    // The random name and O_EXCL ensure that the probe is a new file, so the unlink below cannot
    // hit someone else's.
    UniqueFd fd(files::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) throw posixError(errno);
    try {
        // Some volumes accept a file and report the error only on syncing, so creating the probe
        // alone would prove too little.
        if (files::fsyncRetrying(fd.fd) != 0) throw posixError(errno);
        DurableFile::syncDirectory(folder);
    } catch (...) {
        files::unlink(probe.c_str());
        throw;
    }
    fd = UniqueFd();
    // ENOENT is fine: the probe is gone, which is all that is wanted.
    if (files::unlink(probe.c_str()) != 0 && errno != ENOENT) throw lastPosixError(probe);
    return location;
}

void SignatureBackupStorage::writeExplanation(const std::string& folder) {
    const std::string path = path_components::appending(folder, "README.txt");
    // O_EXCL leaves an existing README.txt as it is, including a user's edits, and the EEXIST
    // below then counts as success.
    UniqueFd fd(files::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.fd < 0) {
        if (errno == EEXIST) return;
        throw posixError(errno);
    }
    // The mode asked for may have been narrowed by the umask.
    if (files::fchmod(fd.fd, 0644) != 0) throw posixError(errno);
    const std::string text = explanation;
    size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from the count reached. An
    // interrupted call is repeated from the same position.
    while (written < text.size()) {
        const auto n = files::write(fd.fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw posixError(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (files::fsyncRetrying(fd.fd) != 0) throw posixError(errno);
    fd = UniqueFd();
    DurableFile::syncDirectory(folder);
}

SignatureDirectoryLocation SignatureBackupStorage::automaticDestination(const std::string& applicationPath,
                                                                       int64_t requiredBytes) {
    // The pauses are read once, before the volumes are listed, so all candidates are judged by the
    // same snapshot.
    const auto pauses =
        DiskEjectionPauseStore(path_components::appending(path_components::parent(ContainerMountStore::defaultFilePath()),
                                                          DiskEjectionPauseStore::fileName))
            .snapshot();
    const auto applicationVolume = DataPathIdentity::capture(applicationPath).volumeUUID;
    std::optional<std::string> preferredVolume;
    // The configured drive is only a preference: if its path is empty, missing or not a directory,
    // ranking goes on without it.
    if (auto preferred = UserDefaults::standard().string("ExternalDrivePath"); preferred && !preferred->empty()) {
        struct stat status {};
        if (::stat(preferred->c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            preferredVolume = volume_facts::volumeUUID(*preferred);
    }

    std::vector<Volume> candidates;
    for (const auto& mount : volume_facts::mounts()) {
        auto volume = qualifyingVolume(mount);
        if (!volume || volume->freeBytes < requiredBytes) continue;
        // A volume under an ejection pause is left out, since writing to it could get in the way
        // of ejecting it.
        if (pauses.blocks({volume->uuid}, {volume->url}, std::nullopt)) continue;
        // The application's own volume wins over the configured drive when both tests match,
        // because it is tested first.
        volume->rank = sameUUID(applicationVolume, volume->uuid) ? 0 : sameUUID(preferredVolume, volume->uuid) ? 1 : 2;
        candidates.push_back(*volume);
    }
    // Rank outweighs space: the application's volume with 20 GB free comes before an unrelated one
    // with 500 GB. Equal ranks go by more free space, and the UUID settles ties so that the order
    // is repeatable.
    std::sort(candidates.begin(), candidates.end(), [](const Volume& a, const Volume& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.freeBytes != b.freeBytes) return a.freeBytes > b.freeBytes;
        return a.uuid < b.uuid;
    });

    for (const auto& candidate : candidates) {
        // Stands outside the try block, so cancellation between candidates leaves the function
        // directly.
        TaskContext::checkCancellation();
        try {
            // The volume may have gone or changed since it was listed.
            std::optional<Volume> now;
            for (const auto& mount : volume_facts::mounts())
                if (mount.mountPoint == candidate.url) now = qualifyingVolume(mount);
            // The lookup above goes by mount point, so the UUID must be compared too: another disk
            // may now be mounted at the same path.
            if (!now || !sameUUID(now->uuid, candidate.uuid)) throw SigningError::backupStorageUnavailable();
            const auto location = prepareDirectory(path_components::appending(candidate.url, folderName));
            // Checked again on the prepared folder, because the disk could be swapped between the
            // lookup and the creation.
            if (!sameUUID(location.volumeUUID, candidate.uuid)) throw SigningError::backupStorageUnavailable();
            writeExplanation(location.path);
            return location;
        } catch (const Error& error) {
            if (CancellationError::matches(error)) throw;
            // Logging must not end the search, so its own failures are swallowed and the next
            // candidate still gets its turn.
            ignoreFailure([&] {
                AppLogger::shared().logContext("无法准备签名备份目录", AppLogger::errorDetails(error, "error"), LogLevel::error);
                AppLogger::shared().logContext("路径状态[volume]",
                                               AppLogger::pathStateDetails(candidate.url), LogLevel::error);
            });
        }
    }
    // Reached both when no volume qualified and when each candidate failed. The individual causes
    // are in the log only.
    throw SigningError::backupStorageUnavailable();
}

}  // namespace moorwick::signing
