// Where the library image's record is kept and where its image file lies.
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "volumes/library-image/ShareURL.hpp"

#include <algorithm>
#include <cctype>

namespace moorwick::AppLibraryImageRecovery {
namespace {

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes above 0x7F can be as plain char.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

}  // namespace

std::optional<LibraryImageRecord> loadRecord(UserDefaults& defaults) {
    std::optional<plist::Value> stored;
    try {
        stored = defaults.object(recordKey);
    } catch (const Error&) {
        // Unreadable settings give no record, as an unreadable value does.
        return std::nullopt;
    }
    // A value stored under the key with another type than data counts as no record.
    if (!stored || !stored->dataValue()) return std::nullopt;
    const plist::Data& data = *stored->dataValue();
    try {
        return LibraryImageRecord::decode(std::string(data.begin(), data.end()));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Unreadable settings, a missing record and a missing selection all give none, so a caller cannot
// tell them apart from a record for another folder.
std::optional<LibraryImageRecord> selectedRecord(UserDefaults& defaults) {
    auto record = loadRecord(defaults);
    if (!record) return std::nullopt;
    std::optional<std::string> selected;
    try {
        selected = defaults.string(selectedFolderKey);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!selected) return std::nullopt;
    const std::string& folder = record->libraryFolder();
    // The plain comparison settles the usual case; composing both sides then lets "é" as one code
    // point equal "e" plus a combining accent. Letter case and a trailing slash still count as
    // differences.
    if (folder != *selected && utf8_text::composed(folder) != utf8_text::composed(*selected)) return std::nullopt;
    return record;
}

// The record is encoded before the defaults are touched, so a failure in encoding leaves the
// stored value alone.
void save(const LibraryImageRecord& record, UserDefaults& defaults) {
    const std::string text = record.encoded();
    defaults.set(recordKey, plist::Value(plist::Data(text.begin(), text.end())));
}

bool validRelativePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    if (path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        // For "a/b.sparsebundle" this yields "a", then "b.sparsebundle". A trailing slash leaves
        // start at the end of the text, where substr gives an empty component, so "a/" is refused
        // just like "a//b".
        const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lower(path_components::pathExtension(path)) == "sparsebundle";
}

std::optional<std::string> relativeImagePath(const std::string& image, const std::string& root) {
    // The added slash keeps a root of "/Volumes/Disk" from matching an image under
    // "/Volumes/Disk2".
    const std::string prefix = volume_facts::standardizedPath(root) + "/";
    const std::string candidate = volume_facts::standardizedPath(image);
    if (candidate.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    // With root "/Volumes/Disk" and image "/Volumes/Disk/Lib/a.sparsebundle" the rest is
    // "Lib/a.sparsebundle".
    std::string rest = candidate.substr(prefix.size());
    if (!validRelativePath(rest)) return std::nullopt;
    return rest;
}

LibraryImageRecord captureStorageLocation(const LibraryImageRecord& record) {
    // A location once captured is never replaced, and the two branches below each set only one
    // kind, which resolveLocalImage relies on.
    if (record.networkShareURL || record.backingVolumeUUID) return record;
    const auto resources = volume_facts::volumeResources(record.imagePath);
    if (!resources || resources->volumePath.empty()) return record;
    const auto relative = relativeImagePath(record.imagePath, resources->volumePath);
    if (!relative) return record;
    // The share is tried first; a remount URL that is not an acceptable SMB share falls through to
    // the test for a local volume.
    if (resources->remountURL)
        if (auto share = sanitizedShareURL(*resources->remountURL)) {
            LibraryImageRecord out = record;
            out.networkShareURL = *share;
            out.imageRelativePath = *relative;
            return out;
        }
    // An internal volume, or one without a UUID, gives no location: there would be nothing to find
    // it by after it is mounted elsewhere.
    if (resources->isLocal == true && resources->isInternal == false && resources->uuid && !resources->uuid->empty()) {
        LibraryImageRecord out = record;
        out.imageRelativePath = *relative;
        out.backingVolumeUUID = *resources->uuid;
        return out;
    }
    return record;
}

LibraryImageRecord resolveLocalImage(const LibraryImageRecord& record,
                                     const std::optional<std::vector<std::string>>& mountedVolumes,
                                     const std::function<std::optional<std::string>(const std::string&)>& volumeUUID) {
    // Records of a share, or without any location, pass through unchanged, so callers need not
    // check the kind first.
    if (!record.backingVolumeUUID) return record;
    // A backing UUID together with a share URL is contradictory, and the relative path is
    // validated again because it comes from stored data and is appended to a mount point below.
    if (record.backingVolumeUUID->empty() || record.networkShareURL || !record.imageRelativePath ||
        !validRelativePath(*record.imageRelativePath))
        throw cocoaFileError(cocoa_code::fileReadCorruptFile);
    std::vector<std::string> candidates;
    if (mountedVolumes) {
        candidates = *mountedVolumes;
    } else {
        for (const auto& mount : volume_facts::mountTable()) candidates.push_back(mount.mountPoint);
    }
    auto uuidOf = [&](const std::string& volume) -> std::optional<std::string> {
        if (volumeUUID) return volumeUUID(volume);
        // Read afresh: a volume mounted again under the same path may be another one.
        return volume_facts::volumeUUID(volume);
    };
    // Every match is collected instead of stopping at the first, so that duplicates are noticed.
    // Volumes without a UUID are skipped.
    std::vector<std::string> matches;
    for (const auto& candidate : candidates)
        if (auto uuid = uuidOf(candidate); uuid && sameIgnoringCase(*uuid, *record.backingVolumeUUID))
            matches.push_back(candidate);
    // No match means the volume is not mounted. Two mean that, say, a cloned disk carries the same
    // UUID, and picking either could open the wrong image.
    if (matches.size() != 1) throw cocoaFileError(cocoa_code::fileNoSuchFile);
    LibraryImageRecord out = record;
    // Only the image path changes. A volume now at "/Volumes/Disk 1" with "Lib/a.sparsebundle"
    // gives "/Volumes/Disk 1/Lib/a.sparsebundle".
    out.imagePath = path_components::appending(volume_facts::standardizedPath(matches.front()), *record.imageRelativePath);
    return out;
}

// The result serves as a key: mountedShare compares two of them as text, and
// runNetworkMountIfRequested refuses a URL that differs from its own sanitized form. Sanitizing a
// result again must therefore change nothing.
std::optional<std::string> sanitizedShareURL(const std::string& url) {
    auto parts = share_url::parse(url);
    if (!parts || !parts->scheme || lower(*parts->scheme) != "smb") return std::nullopt;
    if (!parts->hasAuthority || parts->host.empty()) return std::nullopt;
    // The path's components other than "/": exactly the share's name.
    int named = 0;
    size_t start = 0;
    const std::string& path = parts->path;
    // Runs of slashes count as one separator: "/media//" has one component and passes,
    // "/media/films" has two, and "/" has none.
    while (start < path.size()) {
        while (start < path.size() && path[start] == '/') ++start;
        if (start >= path.size()) break;
        const size_t end = path.find('/', start);
        ++named;
        start = end == std::string::npos ? path.size() : end;
    }
    if (named != 1) return std::nullopt;
    share_url::Parts out = *parts;
    out.scheme = "smb";
    out.host = lower(parts->host);
    // The password must not remain, since the result is stored in the record and passed to the
    // child as a command-line argument.
    out.password.reset();
    out.query.reset();
    out.fragment.reset();
    while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
    if (out.path.empty() || out.path[0] != '/') out.path = "/" + out.path;
    return out.text();
}

std::optional<std::string> mountedShare(const std::string& url) {
    // When the wanted URL cannot be sanitized, every mount is skipped below and the answer is
    // none.
    const auto wanted = sanitizedShareURL(url);
    for (const auto& mount : volume_facts::mountTable()) {
        if (!mount.remountURL) continue;
        const auto mounted = sanitizedShareURL(*mount.remountURL);
        if (!mounted || !wanted) continue;
        // User and port are part of the text, so the same share mounted under another user name
        // does not match. The first match in the mount table wins.
        if (*mounted == *wanted) return mount.mountPoint;
    }
    return std::nullopt;
}

}  // namespace moorwick::AppLibraryImageRecovery
