// Before a stub launches an application that lies in the library image: is
// the image in place, and if not, bring it back exactly where the stub
// expects it, refusing whenever a pause applies or another copy of the
// library could be involved.
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <cctype>

namespace moorwick::AppLibraryImageRecovery {
namespace {

using Request = AppLibraryImageFileAccess::Request;

using ascii_case::lowercased;

bool sameText(const std::string& a, const std::string& b) {
    return a == b || utf8_text::composed(a) == utf8_text::composed(b);
}

std::optional<std::string> mountedUUIDAt(const AppLibraryImageService& service, const std::string& folder) {
    if (service.mountedUUID) return service.mountedUUID(folder);
    return service.files.inspect(Request::mountedUUID(folder)).uuid;
}

// Where the image is now, for a record as the stub carries it. nullopt:
// refused (the share data is unusable), or the share is not mounted and
// `connect` is none.
std::optional<LibraryImageRecord> locate(const LibraryImageRecord& record, const AppLibraryImageService& service,
                                         const Connect* connect) {
    LibraryImageRecord candidate = record;
    if (record.networkShareURL) {
        const auto canonical = sanitizedShareURL(*record.networkShareURL);
        if (!canonical || *canonical != *record.networkShareURL || !record.imageRelativePath ||
            !validRelativePath(*record.imageRelativePath)) {
            if (connect) throw cocoaFileError(cocoa_code::fileReadCorruptFile);
            return std::nullopt;
        }
        auto root = service.files.inspect(Request::share(*canonical)).path;
        if (!root) {
            if (!connect) return std::nullopt;
            (*connect)(*canonical);
            root = service.files.inspect(Request::share(*canonical)).path;
            if (!root) throw cocoaFileError(cocoa_code::fileNoSuchFile);
        }
        candidate.imagePath = path_components::appending(*root, *record.imageRelativePath);
    }
    return service.files.resolved(candidate);
}

}  // namespace

bool isMountedForLaunch(const LibraryImageRecord& record, const AppLibraryImageService& service,
                        const DiskEjectionPauseStore::Snapshot& ejection) {
    if (!record.volumeUUID) return false;
    if (ejection.blocksImage(record)) return false;
    const auto resolved = locate(record, service, nullptr);
    if (!resolved || !sameText(resolved->imagePath, record.imagePath)) return false;
    const auto mounted = mountedUUIDAt(service, record.libraryFolder());
    return mounted && lowercased(*mounted) == lowercased(*record.volumeUUID);
}

LibraryImageRecord restoreForLaunch(const LibraryImageRecord& record, const AppLibraryImageService& service,
                                    const DiskEjectionPauseStore::Snapshot& ejection, const Connect& connect) {
    if (ejection.blocksImage(record)) throw ManualMountPauseError::retryPaused();
    const LibraryImageRecord resolved = *locate(record, service, &connect);
    if (ejection.blocksImage(resolved)) throw ManualMountPauseError::retryPaused();
    if (!sameText(resolved.imagePath, record.imagePath)) {
        // Another copy of the library is about to be mounted: only while the
        // image at the recorded place is not attached.
        ShellCommandResult info;
        try {
            info = service.runner->run(AppLibraryImageService::hdiutil, {"info", "-plist"}, 10);
        } catch (const ShellCommandUnconfirmedTermination&) {
            if (TaskContext::isTaskCancelled()) throw CancellationError();
            throw cocoaFileError(cocoa_code::fileReadUnknown);
        }
        if (info.runningProcess) throw cocoaFileError(cocoa_code::fileReadUnknown);
        if (info.status != 0 || info.timedOut || info.outputWasTruncated)
            throw cocoaFileError(cocoa_code::fileWriteFileExists);
        if (AppLibraryImageService::attachedVolumes(info.standardOutput, record.imagePath))
            throw cocoaFileError(cocoa_code::fileWriteFileExists);
    }
    if (record.volumeUUID) {
        const auto mounted = mountedUUIDAt(service, record.libraryFolder());
        if (mounted && lowercased(*mounted) == lowercased(*record.volumeUUID)) return resolved;
    }
    const auto mounted = service.mount(resolved);
    // The stub looks in its recorded folder; the image stays mounted wherever it went.
    if (mounted.libraryPath != record.libraryFolder()) throw cocoaFileError(cocoa_code::fileWriteFileExists);
    return mounted.record;
}

}  // namespace moorwick::AppLibraryImageRecovery
