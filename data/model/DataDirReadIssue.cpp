/*
 * Turns an error met while reading a folder into a plain record of path, text and two judgements.
 * The error and its wrapped causes are first laid out as a chain, from which the text and the
 * permission flag are drawn. The expected-pause judgement comes last, because it needs both that
 * flag and the standardized path. An exception of another kind is first made into an `Error` and
 * then takes the same way.
 */
#include "data/model/DataDirReadIssue.hpp"

#include "core/l10n/Localization.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "records/DataPathTopology.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace moorwick {

namespace {

// Bounds the walk so that even a chain leading back into itself ends; causes beyond the eighth are
// neither described nor examined.
constexpr size_t kChainLimit = 8;

std::string describe(const std::vector<const Error*>& chain) {
    std::string text;
    for (const Error* error : chain) {
        if (!text.empty()) text += "\n";
        text += localizedDescription(*error) + " (" + error->domain() + ":" + std::to_string(error->code()) + ")";
    }
    return text;
}

// One denial can arrive as a Cocoa code or as a POSIX errno, depending on the layer that reported
// it, so both forms are tested.
bool isPermissionError(const Error& error) {
    return error.isCocoa(cocoa_code::fileReadNoPermission) || error.isPosix(EACCES) || error.isPosix(EPERM);
}

// The empty mount-point folder of a paused volume, locked down the way the
// pause leaves it (no access at all, or read and search for the owner only),
// with no volume mounted on it right now.
bool isLockedDownUnmountedFolder(const std::string& path, const DataDirReadIssue::MountPointTest& isMountPoint) {
    struct stat st {};
    // `lstat` does not follow links, so a link at the path fails the folder test even when it
    // leads to a folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The mask keeps the setuid, setgid and sticky bits too, so the match is exact: 0500 passes,
    // while 0700 and 01500 do not.
    const mode_t permissions = st.st_mode & 07777;
    if (permissions != 0 && permissions != 0500) return false;
    return !(isMountPoint ? isMountPoint(path) : DataDirReadIssue::defaultIsMountPoint(path));
}

}  // namespace

// The list borrows `error` by address, so the error has to outlive it.
std::vector<const Error*> DataDirReadIssue::errorChain(const Error& error) {
    std::vector<const Error*> chain{&error};
    while (chain.size() < kChainLimit && chain.back()->underlying()) chain.push_back(chain.back()->underlying());
    return chain;
}

DataDirReadIssue::DataDirReadIssue(const std::string& url, const Error& error,
                                   const std::set<std::string>& pausedMountDirectories,
                                   const MountPointTest& isMountPoint)
    : url_(journal_path::standardized(url)) {
    const auto chain = errorChain(error);
    errorDescription_ = describe(chain);
    isPermissionDenied_ = std::any_of(chain.begin(), chain.end(), [](const Error* e) { return isPermissionError(*e); });
    const bool pauseCandidate = isPermissionDenied_ || ManualMountPauseError::matches(error);
    // The set lookup stands before the folder check, so the file system and mount table are
    // consulted just for folders known to be paused.
    isExpectedMountPause_ = pauseCandidate && pausedMountDirectories.count(url_) != 0 &&
                            isLockedDownUnmountedFolder(url_, isMountPoint);
}

// The conditional yields an `Error` by value, so a subclass is reduced to its base here; the pause
// is still recognized, since that test compares the domain.
DataDirReadIssue::DataDirReadIssue(const std::string& url, const std::exception& error,
                                   const std::set<std::string>& pausedMountDirectories,
                                   const MountPointTest& isMountPoint)
    : DataDirReadIssue(url,
                       dynamic_cast<const Error*>(&error) ? static_cast<const Error&>(error)
                                                           : Error("Moorwick.UnexpectedError", 0, error.what()),
                       pausedMountDirectories, isMountPoint) {}

DataDirReadIssue::DataDirReadIssue(std::string url, bool isPermissionDenied, std::string errorDescription,
                                   bool isExpectedMountPause)
    : url_(std::move(url)),
      isPermissionDenied_(isPermissionDenied),
      errorDescription_(std::move(errorDescription)),
      isExpectedMountPause_(isExpectedMountPause) {}

bool DataDirReadIssue::isMissingFile(const Error& error) {
    const auto chain = errorChain(error);
    return std::any_of(chain.begin(), chain.end(), [](const Error* e) {
        return e->isCocoa(cocoa_code::fileNoSuchFile) || e->isCocoa(cocoa_code::fileReadNoSuchFile) ||
               e->isPosix(ENOENT);
    });
}

bool DataDirReadIssue::defaultIsMountPoint(const std::string& path) {
    const auto mountPoint = DiskUtility::mountedVolumePath(path);
    if (!mountPoint) return false;
    // A volume path counts only if it is one of the folder's own equivalent spellings; any other
    // mount point does not make this folder a root.
    const auto forms = DiskUtility::equivalentPaths(path);
    return std::find(forms.begin(), forms.end(), *mountPoint) != forms.end();
}

}  // namespace moorwick
