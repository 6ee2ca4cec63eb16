// A new library image: an APFS sparse bundle in a folder of a mounted
// external drive or share, made with the disk utility's image verbs where the
// system has them and with the disk image tool otherwise. It is left
// detached; the caller stores and mounts the record it gets back.
#include "volumes/library-image/AppLibraryImageService.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "platform/portable/PathComponents.hpp"

namespace moorwick {
namespace {

constexpr double toolTimeout = 600;
constexpr int64_t bytesPerGiB = 1073741824;

}  // namespace

AppLibraryImageService::Record AppLibraryImageService::create(const std::string& folder, const std::string& name,
                                                              int64_t capacityGiB) const {
    validate(name, capacityGiB);
    if (files.inspect(AppLibraryImageFileAccess::Request::creationDirectory(folder)).value != true)
        throw Failure("请选择已挂载的外部存储或 SMB 共享目录。");
    const std::string image = path_components::appending(folder, name + ".sparsebundle");
    if (files.inspect(AppLibraryImageFileAccess::Request::occupied(image)).value != false)
        throw Failure("该位置已有同名文件，请更换名称或打开已有映像。");
    createImage(image, name, capacityGiB);
    return files.captured(Record::forImage(image));
}

void AppLibraryImageService::createImage(const std::string& image, const std::string& name, int64_t capacityGiB) const {
    validate(name, capacityGiB);
    ShellCommandResult probe;
    try {
        probe = runner->run(diskutil, {"image", "create", "blank", "--help"}, 10);
    } catch (const ShellCommandUnconfirmedTermination&) {
        if (TaskContext::isTaskCancelled()) throw CancellationError();
        throw cocoaFileError(cocoa_code::fileReadUnknown);
    }
    if (probe.runningProcess) throw cocoaFileError(cocoa_code::fileReadUnknown);
    // A truncated help text that still names the format counts: what matters
    // is whether the tool knows it.
    if (probe.status == 0 && !probe.timedOut && probe.stdoutText().find("UDSB") != std::string::npos)
        command(diskutil,
                {"image", "create", "blank", "--plist", "--format", "UDSB", "--size",
                 std::to_string(capacityGiB * bytesPerGiB), "--fs", "APFS", "--volumeName", name, image},
                toolTimeout, false);
    else
        command(hdiutil,
                {"create", "-size", std::to_string(capacityGiB) + "g", "-type", "SPARSEBUNDLE", "-fs", "APFS", "-volname",
                 name, image},
                toolTimeout, false);
}

}  // namespace moorwick
