// The disk maintenance agent's pass over the selected library image: when
// the drive or share that holds it is back, the image is found where it lies
// now, mounted at the folder the user selected, and its record stored, all
// without the user. A pass that cannot finish says why in the log and leaves
// the settings and the pauses as they were; the next run tries again.
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/library-image/UnconfirmedEnd.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <cctype>

namespace moorwick::AppLibraryImageRecovery {
namespace {

using Request = AppLibraryImageFileAccess::Request;

using ascii_case::lowercased;

// Mounts the image of the selection; returns normally when the pass is over
// (done, nothing to do, or the selection changed), throws what stops it.
void pass(const LibraryImageRecord& initial, UserDefaults& defaults, const AppLibraryImageService& service,
          ShellCommandRunning& runner, const DiskEjectionPauseStore::Snapshot& ejection, const FindShare& findShare,
          const Connect& connect) {
    const std::string target = initial.libraryFolder();
    LibraryImageRecord working = initial;

    // The share that holds the image, when the record names one in sanitized form.
    if (initial.networkShareURL) {
        const auto canonical = sanitizedShareURL(*initial.networkShareURL);
        if (canonical && *canonical == *initial.networkShareURL && initial.imageRelativePath &&
            validRelativePath(*initial.imageRelativePath)) {
            auto find = [&]() -> std::optional<std::string> {
                if (findShare) return findShare(*canonical);
                return service.files.inspect(Request::share(*canonical)).path;
            };
            auto root = find();
            if (!root) {
                connect(*canonical);
                root = find();
                if (!root) throw cocoaFileError(cocoa_code::fileNoSuchFile);
            }
            working.imagePath = path_components::appending(*root, *initial.imageRelativePath);
        }
    }

    // In place already: its volume at the target, and a location recorded.
    const auto mounted = service.mountedUUID ? service.mountedUUID(target)
                                             : service.files.inspect(Request::mountedUUID(target)).uuid;
    if (initial.volumeUUID && mounted && lowercased(*mounted) == lowercased(*initial.volumeUUID) &&
        (initial.networkShareURL || initial.backingVolumeUUID))
        return;

    working = service.files.resolved(working);
    if (ejection.blocksImage(working)) return;

    // Found elsewhere: not while the image at the recorded place is attached.
    if (working.imagePath != initial.imagePath) {
        ShellCommandResult info;
        try {
            info = runner.run(AppLibraryImageService::hdiutil, {"info", "-plist"}, 30);
        } catch (const ShellCommandUnconfirmedTermination&) {
            if (TaskContext::isTaskCancelled()) throw CancellationError();
            throw cocoaFileError(cocoa_code::fileReadUnknown);
        }
        if (info.runningProcess) throw cocoaFileError(cocoa_code::fileReadUnknown);
        if (info.status != 0 || info.timedOut || info.outputWasTruncated)
            throw cocoaFileError(cocoa_code::fileWriteFileExists);
        if (AppLibraryImageService::attachedVolumes(info.standardOutput, initial.imagePath))
            throw cocoaFileError(cocoa_code::fileWriteFileExists);
    }

    // Another selection made meanwhile is not this pass's to mount.
    if (selectedRecord(defaults) != initial) return;
    working.mountPath = target;
    const auto result = service.mount(working);
    if (result.libraryPath != target) throw cocoaFileError(cocoa_code::fileWriteFileExists);
    if (selectedRecord(defaults) != initial) return;
    save(result.record, defaults);
}

}  // namespace

void recoverSelected(UserDefaults& defaults, const AppLibraryImageService& service, ShellCommandRunning& runner,
                     const DiskEjectionPauseStore::Snapshot& ejection, const FindShare& findShare, const Connect& connect) {
    const auto initial = selectedRecord(defaults);
    if (!initial) return;
    if (ejection.blocksImage(*initial)) return;
    try {
        pass(*initial, defaults, service, runner, ejection, findShare, connect);
    } catch (const ShellCommandUnconfirmedTermination& unconfirmed) {
        AppLogger::shared().log("后台应用库映像进程尚未退出，等待结束后释放操作锁", LogLevel::warn);
        // The caller releases the operation lock when this returns: not
        // before the process is gone.
        unconfirmed_end::waitForEnd(unconfirmed.process());
    } catch (const Error& failure) {
        AppLogger::shared().logContext("后台应用库映像恢复未完成，稍后重试", {{"error", localizedDescription(failure)}}, LogLevel::warn);
    } catch (const std::exception& failure) {
        AppLogger::shared().logContext("后台应用库映像恢复未完成，稍后重试", {{"error", failure.what()}}, LogLevel::warn);
    }
}

}  // namespace moorwick::AppLibraryImageRecovery
