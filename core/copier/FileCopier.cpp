#include "core/copier/FileCopier.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/files/FileSystemSync.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick {
namespace {

constexpr int kFileWriteInvalidFileName = 514;
constexpr int kNetworkParallelism = 4;

std::string makeOperationID() { return "file-copy-" + uuid_text::random().substr(0, 8); }

// A copy is on storage before it counts as done: its caller may remove the
// source as soon as it returns.
void flushCopy(const std::string& destination, bool isLink, int writtenSince) {
    if (isLink) return DurableFileIO::syncDirectory(path_components::parent(destination));
    const auto barrier = fs_sync::syncCoversEveryFile(destination) ? TreeSyncBarrier::fileSystem
                                                                    : TreeSyncBarrier::everyFile;
    DurableFileIO::syncTree(destination, {}, false, barrier, writtenSince);
}

// A sync of a volume tells a descriptor only of the writes the device refused
// since that descriptor was opened, and not of those another program's sync
// was told of first: the folder the copy goes into, held from before its
// first write, hears of every one.
UniqueFd openFolderBeforeWriting(const std::string& destination) {
    std::string folder = path_components::parent(destination);
    for (;;) {
        UniqueFd fd(files::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
        const std::string up = path_components::parent(folder);
        if (up == folder) return fd;
        folder = up;
    }
}

}  // namespace

Error fileExistsError(const std::string& path) {
    return Error(error_domain::cocoa, cocoa_code::fileWriteFileExists, "目标位置已存在同名项目：%@", {path},
                 {{user_info_key::filePath, path}});
}

Error invalidFileNameError(const std::string& path) {
    return Error(error_domain::cocoa, kFileWriteInvalidFileName, "不能把文件夹复制到它自身之内：%@", {path},
                 {{user_info_key::filePath, path}});
}

Error unknownFileReadError(const std::string& path) {
    return Error(error_domain::cocoa, cocoa_code::fileReadUnknown, "无法读取此项目：%@", {path},
                 {{user_info_key::filePath, path}});
}

FileCopier::FileCopier(NetworkVolumeDetector networkVolumeDetector, CopyOperation copyOperation, Clock clock)
    : networkVolumeDetector_(networkVolumeDetector ? std::move(networkVolumeDetector)
                                                   : NetworkVolumeDetector(&FileCopier::isNetworkVolume)),
      copyOperation_(copyOperation ? std::move(copyOperation) : CopyOperation([](const std::string& s, const std::string& d) { copyWithRetry(s, d); })),
      clock_(clock ? std::move(clock) : Clock(&systemUptime)) {}

void FileCopier::reportProgressIfNeeded(const std::string& name, CopyState& state, const ProgressHandler& handler) const {
    const double now = clock_();
    const int64_t copied = state.copiedBytes;
    bool due = copied - state.reportedBytes >= progressUpdateThreshold || state.itemsSinceReport >= itemCountThreshold ||
               now - state.lastReportTime >= progressUpdateInterval;
    if (!due) return;
    if (handler) handler(Progress{copied, state.totalBytes, name, true, DataTransferStage::copying, ""});
    state.reportedBytes = copied;
    state.itemsSinceReport = 0;
    state.lastReportTime = now;
}

bool FileCopier::isNetworkVolume(const std::string& path) {
    std::string current = volume_facts::standardizedPath(path);
    for (;;) {
        bool local = true;
        if (fs_calls::isLocalVolume(current, local) == 0) return !local;
        if (errno != ENOENT && errno != ENOTDIR) return false;
        std::string parent = path_components::parent(current);
        if (parent == current) return false;
        current = parent;
    }
}

void FileCopier::createDestinationDirectory(const std::string& path) {
    if (files::mkdir(path.c_str(), 0777) == 0) return;
    int error = errno;
    struct stat st {};
    if (error == EEXIST && files::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw posixError(error, path);
}

int64_t FileCopier::copyDirectory(const std::string& sourcePath, const std::string& destinationPath,
                                  std::optional<int64_t> estimatedTotalBytes, bool removeQuarantine,
                                  const ProgressHandler& progressHandler) {
    MigrationExecution::checkpoint();
    const std::string source = volume_facts::standardizedPath(sourcePath);
    const std::string destination = volume_facts::standardizedPath(destinationPath);
    const std::string operationID = makeOperationID();
    const int64_t estimate = estimatedTotalBytes && *estimatedTotalBytes > 0 ? *estimatedTotalBytes : 0;
    CopyState state;
    state.totalBytes = estimate;
    state.lastReportTime = clock_();
    if (progressHandler)
        progressHandler(Progress{0, state.totalBytes, path_components::lastComponent(source), true,
                                 DataTransferStage::copying, ""});
    try {
        return runCopy(source, destination, estimate, removeQuarantine, progressHandler, state, operationID);
    } catch (const Error& error) {
        LogDetails details{{"operation_id", operationID}, {"source", source}, {"destination", destination}};
        for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(d);
        AppLogger::shared().logContext("FileCopier 复制失败", details, LogLevel::error);
        throw;
    } catch (const std::exception& error) {
        AppLogger::shared().logContext("FileCopier 复制失败",
                                       {{"operation_id", operationID},
                                        {"source", source},
                                        {"destination", destination},
                                        {"error_description", std::string(error.what())}},
                                       LogLevel::error);
        throw;
    }
}

int64_t FileCopier::runCopy(const std::string& source, const std::string& destination, int64_t estimate,
                            bool removeQuarantine, const ProgressHandler& handler, CopyState& state,
                            const std::string& operationID) {
    struct stat st {};
    if (files::lstat(source.c_str(), &st) != 0) throw lastPosixError(source);
    if (source == destination) throw fileExistsError(destination);

    int parallelism = 1;
    if (networkVolumeDetector_(source) || networkVolumeDetector_(destination)) parallelism = kNetworkParallelism;
    AppLogger::shared().logContext("FileCopier 开始复制",
                                   {{"operation_id", operationID},
                                    {"source", source},
                                    {"destination", destination},
                                    {"max_concurrent_copies", std::to_string(parallelism)},
                                    {"estimated_total_bytes", std::to_string(estimate)},
                                    {"remove_quarantine", removeQuarantine ? "true" : "false"}},
                                   LogLevel::diag);

    const UniqueFd writtenSince = openFolderBeforeWriting(destination);
    if (S_ISDIR(st.st_mode)) {
        const std::string resolvedSource = path_components::resolvingExistingSymlinks(source);
        const std::string resolvedDestination = path_components::resolvingExistingSymlinks(destination);
        const std::string base = resolvedSource.empty() ? source : resolvedSource;
        bool inside = base == "/" || resolvedDestination == base || resolvedDestination.rfind(base + "/", 0) == 0;
        if (inside) throw invalidFileNameError(destination);
        copyContents(source, destination, parallelism, removeQuarantine, state, handler);
        MigrationExecution::checkpoint();
    } else if (S_ISREG(st.st_mode)) {
        struct stat existing {};
        if (files::lstat(destination.c_str(), &existing) == 0) throw fileExistsError(destination);
        if (handler)
            handler(Progress{0, static_cast<int64_t>(st.st_size), path_components::lastComponent(source), true,
                             DataTransferStage::copying, ""});
        user_paths::createDirectories(path_components::parent(destination), 0777);
        copySingleFile(source, destination, removeQuarantine);
        state.copiedBytes = st.st_size;
        state.copiedItems = 1;
        MigrationExecution::checkpoint();
    } else if (S_ISLNK(st.st_mode)) {
        user_paths::createDirectories(path_components::parent(destination), 0777);
        copySymbolicLink(source, destination, removeQuarantine);
        state.copiedItems = 1;
        MigrationExecution::checkpoint();
    } else if (S_ISSOCK(st.st_mode)) {
        MigrationExecution::checkpoint();
    } else {
        throw unknownFileReadError(source);
    }
    if (!S_ISSOCK(st.st_mode)) flushCopy(destination, S_ISLNK(st.st_mode), writtenSince.fd);

    if (handler) handler(Progress{state.copiedBytes, state.copiedBytes, "", true, DataTransferStage::copying, ""});
    AppLogger::shared().logContext("FileCopier 完成复制",
                                   {{"operation_id", operationID},
                                    {"copied_bytes", std::to_string(state.copiedBytes)},
                                    {"copied_items", std::to_string(state.copiedItems)},
                                    {"source", source},
                                    {"destination", destination}},
                                   LogLevel::diag);
    return state.copiedBytes;
}

void FileCopier::copySingleFile(const std::string& source, const std::string& destination, bool removeQuarantine) const {
    MigrationExecution::checkpoint();
    copyOperation_(source, destination);
    if (removeQuarantine) removeCopiedQuarantine(source, destination);
    MigrationExecution::checkpoint();
}

}  // namespace moorwick
