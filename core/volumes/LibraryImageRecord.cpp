/*
 * Makes library image records from a path and carries them to JSON and back. The reader looks for
 * the same keys that the writer puts out, so a change to one must be made in the other. Text that
 * does not parse and JSON of the wrong shape end in the same error, so callers have one failure to
 * handle.
 */
#include "core/volumes/LibraryImageRecord.hpp"

#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <unistd.h>

#include <climits>

namespace moorwick {
namespace {

Error corrupt() { return cocoaFileError(cocoa_code::fileReadCorruptFile); }

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    // Without a readable working directory the path is taken from the root, so the result still
    // begins with a slash.
    if (!::getcwd(cwd, sizeof cwd)) return "/" + path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

LibraryImageRecord LibraryImageRecord::forImage(const std::string& imagePath) {
    LibraryImageRecord record;
    record.imagePath = volume_facts::standardizedPath(absolute(imagePath));
    // The name as passed: a trailing slash or a ".." in the path does not
    // change which folder name the volume is expected under.
    std::string name = path_components::lastComponent(imagePath);
    const std::string extension = path_components::pathExtension(name);
    // The extra one removes the dot: "Photos.sparsebundle" has 19 characters, less 12 and 1 leaves
    // "Photos", expected at "/Volumes/Photos".
    if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
    record.mountPath = "/Volumes/" + name;
    return record;
}

nlohmann::ordered_json LibraryImageRecord::json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["imagePath"] = imagePath;
    out["mountPath"] = mountPath;
    auto optional = [&](const char* key, const std::optional<std::string>& value) {
        if (value) out[key] = *value;
    };
    optional("volumeUUID", volumeUUID);
    optional("libraryPath", libraryPath);
    optional("networkShareURL", networkShareURL);
    optional("imageRelativePath", imageRelativePath);
    optional("backingVolumeUUID", backingVolumeUUID);
    return out;
}

LibraryImageRecord LibraryImageRecord::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) throw corrupt();
    auto required = [&](const char* key) {
        auto it = value.find(key);
        // A null is not a string, so a required key holding null is refused like a missing one.
        if (it == value.end() || !it->is_string()) throw corrupt();
        return it->get<std::string>();
    };
    auto optional = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) throw corrupt();
        return it->get<std::string>();
    };
    LibraryImageRecord record;
    record.imagePath = required("imagePath");
    record.mountPath = required("mountPath");
    record.volumeUUID = optional("volumeUUID");
    record.libraryPath = optional("libraryPath");
    record.networkShareURL = optional("networkShareURL");
    record.imageRelativePath = optional("imageRelativePath");
    record.backingVolumeUUID = optional("backingVolumeUUID");
    return record;
}

LibraryImageRecord LibraryImageRecord::decode(const std::string& text) {
    // The last argument turns parser exceptions off. Bad text then gives a discarded value, which
    // becomes the record's own error instead of one of the JSON library.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) throw corrupt();
    return fromJSON(parsed);
}

}  // namespace moorwick
