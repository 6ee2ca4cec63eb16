/*
 * Keeps one process-wide computation and carries its result into and out of Info.plist
 * dictionaries. install stores the computation and metadata calls it, both reaching it through the
 * same mutex. apply writes a result into a dictionary, and matches reads the stored values back to
 * tell whether they already agree. The path test in contains shares no state with these.
 */
#include "apps/relocation/PortalImageLaunchMetadata.hpp"

#include "platform/portable/Error.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <mutex>
#include <vector>

namespace moorwick {
namespace {

// A function-local static is built on first use, so install also works when it is called during
// the static initialization of another source file.
std::mutex& computationLock() {
    static std::mutex lock;
    return lock;
}

PortalImageLaunchMetadata::Computation& installed() {
    static PortalImageLaunchMetadata::Computation computation;
    return computation;
}

// "/a/b" -> {"/", "a", "b"}; the root counts as a component of its own.
std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> parts;
    if (!path.empty() && path[0] == '/') parts.emplace_back("/");
    size_t at = 0;
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        // Empty pieces are dropped, so doubled or trailing slashes add no component.
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

}  // namespace

void PortalImageLaunchMetadata::Metadata::apply(plist::Value& info) const {
    // An absent value erases its key, so nothing from an earlier state of the stub stays behind.
    if (helperPath) info.set(helperPathKey, *helperPath);
    else info.erase(helperPathKey);
    if (image) {
        const std::string encoded = image->encoded();
        info.set(imageRecordKey, plist::Data(encoded.begin(), encoded.end()));
    } else {
        info.erase(imageRecordKey);
    }
}

bool PortalImageLaunchMetadata::Metadata::matches(const plist::Value& info) const {
    const plist::Value* helper = info.find(helperPathKey);
    const std::optional<std::string> storedHelper =
        helper && helper->stringValue() ? std::optional<std::string>(*helper->stringValue()) : std::nullopt;
    if (storedHelper != helperPath) return false;
    std::optional<LibraryImageRecord> stored;
    try {
        stored = storedRecord(info);
    } catch (const Error&) {
        // Unreadable: as if none were stored; the writer replaces it.
        stored.reset();
    }
    // Two absent records compare equal, so a dictionary without an image matches metadata without
    // one.
    return stored == image;
}

std::optional<LibraryImageRecord> PortalImageLaunchMetadata::storedRecord(const plist::Value& info) {
    const plist::Value* record = info.find(imageRecordKey);
    const plist::Data* data = record ? record->dataValue() : nullptr;
    if (!data) return std::nullopt;
    return LibraryImageRecord::decode(std::string(data->begin(), data->end()));
}

bool PortalImageLaunchMetadata::contains(const std::string& path, const std::string& directory) {
    const auto folder = componentsOf(volume_facts::standardizedPath(directory));
    if (folder.size() < 2) return false;
    const auto inside = componentsOf(volume_facts::standardizedPath(path));
    // Whole components are compared, so "/a/bc" does not lie in "/a/b" although the text begins
    // the same.
    if (inside.size() < folder.size()) return false;
    for (size_t i = 0; i < folder.size(); ++i)
        if (inside[i] != folder[i]) return false;
    return true;
}

PortalImageLaunchMetadata::Metadata PortalImageLaunchMetadata::metadata(const std::string& targetPath,
                                                                              const std::string& identifier,
                                                                              const plist::Value& previous) {
    Computation computation;
    {
        // The computation is copied under the lock and run outside it. It may therefore take long,
        // or call install itself, without a deadlock, and a replacement made meanwhile does not
        // disturb the running call.
        std::lock_guard guard(computationLock());
        computation = installed();
    }
    if (!computation) return {};
    return computation(targetPath, identifier, previous);
}

void PortalImageLaunchMetadata::install(Computation computation) {
    std::lock_guard guard(computationLock());
    installed() = std::move(computation);
}

}  // namespace moorwick
