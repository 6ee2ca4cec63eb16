// Bringing the library image online: found where its file lies now, attached
// when it is not, its volume mounted when it is not, and every step proved to
// concern the recorded image, volume and mount point.
#include "volumes/library-image/AppLibraryImageService.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <cctype>

namespace moorwick {
namespace {

constexpr double mountTimeout = 600;

using ascii_case::lowercased;

// A single folder directly under /Volumes, written in standard form.
bool directlyUnderVolumes(const std::string& path) {
    const std::string prefix = "/Volumes/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.find('/', prefix.size()) != std::string::npos) return false;
    return volume_facts::standardizedPath(path) == path;
}

}  // namespace

AppLibraryImageService::Mounted AppLibraryImageService::mount(const Record& input) const {
    // 1-2. Where the image lies now; the volume's target is its library folder.
    const Record resolved = files.resolved(input);
    Record working = resolved;
    working.mountPath = resolved.libraryFolder();
    const std::string target = working.mountPath;

    // 3. A moved image must not be mounted while the one at its old place is attached.
    if (resolved.imagePath != volume_facts::standardizedPath(input.imagePath) && attachedVolumes(input.imagePath))
        throw identityFailure(79);
    const std::string image = resolved.imagePath;

    // 5. The image is a real folder, on the volume the record names.
    const auto source = files.inspect(AppLibraryImageFileAccess::Request::source(working));
    if (source.value != true) throw identityFailure(82);

    // 6. What the record names must be a sparse bundle and a folder of /Volumes.
    if (lowercased(path_components::pathExtension(image)) != "sparsebundle" || !directlyUnderVolumes(target))
        throw Failure("映像记录无效，请重新打开映像。");

    // 7-8. Attach unless attached; this call then owns the attachment.
    const auto before = imageDevices(image);
    std::optional<std::vector<ImageDevice>> devices = before;
    if (!before) {
        requireVacantMount(target);
        ShellCommandResult probe;
        try {
            probe = runner->run(diskutil, {"image", "attach", "--help"}, 10);
        } catch (const ShellCommandUnconfirmedTermination&) {
            if (TaskContext::isTaskCancelled()) throw CancellationError();
            throw cocoaFileError(cocoa_code::fileReadUnknown);
        }
        if (probe.runningProcess) throw cocoaFileError(cocoa_code::fileReadUnknown);
        const bool newerTool =
            probe.status == 0 && !probe.timedOut && probe.stdoutText().find("--noMount") != std::string::npos;
        if (newerTool)
            command(diskutil, {"image", "attach", "--plist", "--noMount", image}, mountTimeout, false);
        else
            command(hdiutil, {"attach", "-plist", "-noautofsck", "-nomount", image}, mountTimeout, false);
        faultPoint("library-image.mount.attached");
        devices = imageDevices(image);
    }
    // 9.
    if (!devices || devices->empty()) throw identityFailure(103);

    auto steps = [&]() -> Mounted {
        // 10-11.
        const IdentifiedVolume identified = identifiedVolume(*devices, working.volumeUUID, target);
        if (identified.mount && working.libraryPath && *identified.mount != target) throw identityFailure(108);
        // 12-13.
        const Record captured = files.captured(working);
        if (captured.backingVolumeUUID &&
            (!source.uuid || lowercased(*source.uuid) != lowercased(*captured.backingVolumeUUID)))
            throw identityFailure(111);
        // 14. The system chooses the mount point: normally /Volumes/<volume name>.
        if (!identified.mount) {
            requireVacantMount(target);
            if (TaskContext::isTaskCancelled()) throw CancellationError();
            command(diskutil, {"mount", identified.device}, mountTimeout, false);
            faultPoint("library-image.mount.mounted");
        }
        // 15-17.
        const auto volumes = attachedVolumes(image);
        if (!volumes) throw identityFailure(119);
        const VerifiedVolume verified = verifiedVolume(*volumes, identified.uuid);
        if (working.libraryPath && verified.url != target) throw identityFailure(121);
        // 18.
        Mounted out{captured, verified.url};
        out.record.mountPath = verified.url;
        out.record.libraryPath = verified.url;
        out.record.volumeUUID = verified.uuid;
        AppLogger::shared().logContext(
            "应用库映像已挂载并核对身份",
            {{"image", image}, {"mount_point", verified.url}, {"volume_uuid", verified.uuid}}, LogLevel::info);
        return out;
    };

    try {
        return steps();
    } catch (const ShellCommandUnconfirmedTermination&) {
        // A tool may still be working on the image: nothing is detached.
        throw;
    } catch (...) {
        if (before) throw;  // attached before this call: not this call's to detach
        const std::exception_ptr failure = std::current_exception();
        try {
            // Not reached by the caller's cancellation: the attachment this
            // call made goes even when the call was cancelled.
            TaskContextScope uncancellable(TaskContext{});
            detachOwnedImage(image, *devices);
        } catch (const ShellCommandUnconfirmedTermination&) {
            throw;
        } catch (const Error& detach) {
            AppLogger::shared().logContext("映像挂载失败，附加设备已保留，请检查",
                                           {{"image", image}, {"error", localizedDescription(detach)}}, LogLevel::warn);
        } catch (const std::exception& detach) {
            AppLogger::shared().logContext("映像挂载失败，附加设备已保留，请检查",
                                           {{"image", image}, {"error", detach.what()}}, LogLevel::warn);
        }
        std::rethrow_exception(failure);
    }
}

}  // namespace moorwick
