#pragma once
// The library image's record in the user defaults and where its image file
// lives, the share connection, the background recovery of the selected image
// and the restore for a stub's launch. Stateless: every function reads what
// it needs anew.
#include "core/process/ShellCommandRunning.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/LibraryImageRecord.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::AppLibraryImageRecovery {

// User defaults: the record's JSON as data, and the folder the user selected
// as the target storage (written elsewhere).
inline constexpr const char* recordKey = "AppLibraryImageRecord";
inline constexpr const char* selectedFolderKey = "ExternalDrivePath";

// The stored record; none when there is none or it does not decode (the
// stored value is left as it is).
std::optional<LibraryImageRecord> loadRecord(UserDefaults& defaults);
// The stored record when its library folder is the selected folder, compared
// as text (canonically equivalent, nothing normalized).
std::optional<LibraryImageRecord> selectedRecord(UserDefaults& defaults);
// Throws when the defaults cannot be written; nothing is changed then.
void save(const LibraryImageRecord& record, UserDefaults& defaults);

// Relative, without NUL, of non-empty components none of which is "." or
// "..", ending in a ".sparsebundle" (any letter case).
bool validRelativePath(const std::string& path);
// The image's path below the root, when that is a valid relative path.
std::optional<std::string> relativeImagePath(const std::string& image, const std::string& root);
// The record with its storage location (share, or local external volume)
// when it had none and the image's volume qualifies; else unchanged.
LibraryImageRecord captureStorageLocation(const LibraryImageRecord& record);
// The record of a local-volume location with its image on the one mounted
// volume that carries its backing UUID now. `mountedVolumes` none: the
// system's; `volumeUUID` none: read afresh from the volume. Throws cocoa
// fileReadCorruptFile for an unusable location, fileNoSuchFile when not
// exactly one volume carries the UUID.
LibraryImageRecord resolveLocalImage(
    const LibraryImageRecord& record, const std::optional<std::vector<std::string>>& mountedVolumes = std::nullopt,
    const std::function<std::optional<std::string>(const std::string&)>& volumeUUID = {});
// smb, lower-case host, user and port kept, no password, query or fragment,
// one path component without a trailing slash; none for anything else.
std::optional<std::string> sanitizedShareURL(const std::string& url);
// The mount point of the mounted volume that is this share, matched by
// sanitized URL.
std::optional<std::string> mountedShare(const std::string& url);

// MARK: share connection

inline constexpr const char* shareRoleSwitch = "--mount-library-share";
inline constexpr double shareMountTimeLimit = 30;

// Mounts the share (a URL in sanitized form) in a child of this program,
// without any user interface. Throws cocoa executableNotLoadable without
// the program's executable, ShellCommandUnconfirmedTermination when the
// child outlived its limit and its end could not be confirmed, cocoa
// fileReadUnknown when it failed or timed out, and the runner's own errors.
void connectShare(const std::string& url);
void connectShare(const std::string& url, ShellCommandRunning& runner, const std::optional<std::string>& executable);
// The child's side: nullopt when the command line does not ask for the
// role; else the exit status: 0 mounted, 1 the mount failed, 2 refused (not
// exactly one URL, or one that is not in sanitized form).
std::optional<int> runNetworkMountIfRequested(const std::vector<std::string>& arguments);

// MARK: restore for a stub's launch

using Connect = std::function<void(const std::string& url)>;

// Whether the record's image is mounted exactly where the stub expects it:
// no pause covers it, it still resolves to its recorded path, and the
// volume mounted at its library folder is its recorded volume. Changes
// nothing; throws only what the inspection child and the resolution throw.
bool isMountedForLaunch(const LibraryImageRecord& record, const AppLibraryImageService& service,
                        const DiskEjectionPauseStore::Snapshot& ejection);
// Brings the record's image back exactly at its library folder: connects its
// share when needed, resolves where it lies, refuses while a pause covers it
// or another copy of it is attached, and mounts it unless its volume is
// there. Answers the record of the image now in place; stores and logs
// nothing. `connect` mounts a share (the share child by default).
LibraryImageRecord restoreForLaunch(const LibraryImageRecord& record, const AppLibraryImageService& service,
                                    const DiskEjectionPauseStore::Snapshot& ejection,
                                    const Connect& connect = [](const std::string& url) { connectShare(url); });

// MARK: background recovery

using FindShare = std::function<std::optional<std::string>(const std::string& url)>;

// One pass of the disk maintenance agent, which holds the operation lock
// for it: the selected image found where its volume or share is mounted
// now, mounted at the selected folder and its record stored. Never throws:
// a failure ends the pass with one log entry, and a process it started that
// did not end is waited for until it ends before it returns.
// `findShare` none: the inspection child is asked.
void recoverSelected(UserDefaults& defaults, const AppLibraryImageService& service, ShellCommandRunning& runner,
                     const DiskEjectionPauseStore::Snapshot& ejection, const FindShare& findShare = {},
                     const Connect& connect = [](const std::string& url) { connectShare(url); });

}  // namespace moorwick::AppLibraryImageRecovery
