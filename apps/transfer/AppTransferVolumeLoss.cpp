#include "apps/transfer/AppTransferVolumeLoss.hpp"

#include "apps/transfer/AppTransferError.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/Probe.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace moorwick::app_transfer_volume_loss {

namespace {

// The first POSIX code in the error or the errors it wraps.
std::optional<int> posixCode(const Error& error) {
    for (const Error* e = &error; e; e = e->underlying())
        if (e->domain() == error_domain::posix) return e->code();
    return std::nullopt;
}

bool isDeviceLoss(std::optional<int> code) {
    return code && (*code == EIO || *code == ENXIO || *code == ENODEV || *code == ENOTCONN);
}

// Whether `now` lies on another volume than `recorded`: UUIDs decide when
// both are known (a remount changes the device number), devices otherwise.
bool onAnotherVolume(const DataPathIdentity& recorded, const DataPathIdentity& now) {
    if (recorded.volumeUUID && now.volumeUUID) return *recorded.volumeUUID != *now.volumeUUID;
    return recorded.device != now.device;
}

// Whether the folder still reaches its device. A file system shut down under
// a pulled drive answers a status and lists its folders from its caches until
// it is unmounted, but it no longer flushes anything: forcing the folder to
// disk fails with the device's error. Any other refusal says nothing about
// the drive.
bool flushesToItsDevice(const std::string& folder) {
    UniqueFd descriptor(files::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.fd < 0) return !isDeviceLoss(errno);
    return files::fsyncRetrying(descriptor.fd) == 0 || !isDeviceLoss(errno);
}

// Whether the volume holding one end is still the one recorded at the start.
// A folder replaced on the same volume is not a lost drive: that failure
// keeps its own words. After a device error the folder must also still list
// and reach its device.
bool stillReachable(const std::string& path, const DataPathIdentity& recorded, bool deviceError) {
    if (path.empty() || (!recorded.device && !recorded.volumeUUID)) return true;  // nothing to compare with
    const std::string folder = path_components::parent(path);
    // A shut-down file system answers EIO, an unmounted one ENOENT: either way it is gone.
    const auto now = probe([&] { return DataPathIdentity::capture(folder); },
                           logsCause("应用迁移：卷不可达", {{"path", folder}}));
    if (!now || (!recorded.matchesFilesystemObject(*now) && onAnotherVolume(recorded, *now))) return false;
    return !deviceError || (folder_names::list(folder).has_value() && flushesToItsDevice(folder));
}

}  // namespace

std::exception_ptr restated(const std::exception_ptr& error, const AppTransferRecord& record) {
    std::optional<int> code;
    std::string systemText;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (CancellationError::matches(e)) return error;
        code = posixCode(e);
        systemText = e.what();
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
            code = e.code().value();
        systemText = e.what();
    } catch (const std::exception& e) {
        systemText = e.what();
    }
    // The drive's end is named first: a move out writes to it, a move back reads from it.
    const bool restore = record.direction == AppTransferRecord::Direction::restore;
    const std::pair<const std::string*, const DataPathIdentity*> ends[] = {
        restore ? std::pair{&record.sourcePath, &record.sourceParentIdentity}
                : std::pair{&record.destinationPath, &record.destinationParentIdentity},
        restore ? std::pair{&record.destinationPath, &record.destinationParentIdentity}
                : std::pair{&record.sourcePath, &record.sourceParentIdentity},
    };
    for (const auto& [path, identity] : ends) {
        // A failure that names no system error may as well be a device's.
        if (stillReachable(*path, *identity, !code || isDeviceLoss(code))) continue;
        AppLogger::shared().logContext("应用迁移中断：外部存储已断开",
                                       {{"operation_id", record.operationID},
                                        {"path", *path},
                                        {"errno", code ? std::to_string(*code) : std::string("none")},
                                        {"error", systemText}},
                                       LogLevel::error);
        return std::make_exception_ptr(AppTransferError(disconnectedText, *path));
    }
    return error;
}

}  // namespace moorwick::app_transfer_volume_loss
