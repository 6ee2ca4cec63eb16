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

}  // namespace moorwick::AppLibraryImageRecovery
