#pragma once
// The one description of the library image: an APFS sparse-bundle disk image
// on an external drive or an SMB share that holds the external library. It is
// stored in the user defaults, in stub bundles and in the requests and replies
// of the read-only inspection child, and every image operation takes or
// returns it; it sits here so that the pause store and the portal writer,
// below the image service, can read it too.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace moorwick {

struct LibraryImageRecord {
    // Absolute, standardized path of the <name>.sparsebundle folder.
    std::string imagePath;
    // Where the image's volume is mounted or expected: /Volumes/<image name>
    // for a fresh record, the verified mount point after a mount.
    std::string mountPath;
    // The image's APFS volume, recorded at its first verified mount.
    std::optional<std::string> volumeUUID;
    // The folder that serves as the external storage while the image is
    // mounted; mountPath serves when absent.
    std::optional<std::string> libraryPath;
    // Where the image file lies: on a share (sanitized smb URL and the path
    // below its mount point) or on a local volume (that volume's UUID and the
    // path below its root).
    std::optional<std::string> networkShareURL;
    std::optional<std::string> imageRelativePath;
    std::optional<std::string> backingVolumeUUID;

    // Every field compared as exact text.
    bool operator==(const LibraryImageRecord&) const = default;

    // The record of an image file, without I/O: the path standardized (".",
    // ".." removed, links kept), the mount path from its name as given.
    static LibraryImageRecord forImage(const std::string& imagePath);

    // libraryPath, else mountPath: the folder in which the library lies.
    const std::string& libraryFolder() const { return libraryPath ? *libraryPath : mountPath; }

    // The JSON object: the two required keys always, an absent optional key
    // left out, in field order.
    nlohmann::ordered_json json() const;
    std::string encoded() const { return json().dump(); }
    // Requires imagePath and mountPath as strings; an optional key may be
    // missing or null; unknown keys are ignored; a listed key holding
    // anything but a string (or null, for an optional one) refuses the whole
    // record. Throws moorwick::Error (cocoa fileReadCorruptFile).
    static LibraryImageRecord fromJSON(const nlohmann::json& value);
    static LibraryImageRecord decode(const std::string& text);
};

}  // namespace moorwick
