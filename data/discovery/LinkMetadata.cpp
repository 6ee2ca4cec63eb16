// The marker that vouches for a link the program made, the links applications
// keep as run-time metadata, and relative links that lead out of a folder.
#include "data/discovery/DataDirScanner.hpp"

#include "core/fs/SmallFileRead.hpp"
#include "core/fs/TreeWalker.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <sys/stat.h>

namespace moorwick {

namespace {

const char* const kSchemaVersion = "schemaVersion";
const char* const kManagedBy = "managedBy";
const char* const kSourcePath = "sourcePath";
const char* const kDestinationPath = "destinationPath";
const char* const kDataDirType = "dataDirType";

const std::string* stringAt(const plist::Dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.stringValue();
}

bool isInsideOrEqual(const std::string& path, const std::string& root) {
    if (path == root) return true;
    std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

plist::Value DataDirScanner::ManagedLinkMetadata::encoded() const {
    plist::Dictionary dictionary;
    dictionary[kSchemaVersion] = plist::Value(schemaVersion);
    dictionary[kManagedBy] = plist::Value(managedBy);
    dictionary[kSourcePath] = plist::Value(sourcePath);
    dictionary[kDestinationPath] = plist::Value(destinationPath);
    dictionary[kDataDirType] = plist::Value(dataDirType);
    return plist::Value(std::move(dictionary));
}

std::optional<DataDirScanner::ManagedLinkMetadata> DataDirScanner::ManagedLinkMetadata::decode(
    const plist::Value& value) {
    const auto* dictionary = value.dictionaryValue();
    if (!dictionary) return std::nullopt;
    auto version = dictionary->find(kSchemaVersion);
    // An integer only: a real or a text that looks like one is another writer's.
    if (version == dictionary->end() || !version->second.isInteger()) return std::nullopt;
    const auto* managedBy = stringAt(*dictionary, kManagedBy);
    const auto* source = stringAt(*dictionary, kSourcePath);
    const auto* destination = stringAt(*dictionary, kDestinationPath);
    const auto* type = stringAt(*dictionary, kDataDirType);
    if (!managedBy || !source || !destination || !type) return std::nullopt;
    return ManagedLinkMetadata{*version->second.integerValue(), *managedBy, *source, *destination, *type};
}

std::optional<DataDirScanner::ManagedLinkMetadata> DataDirScanner::readManagedLinkMetadata(
    const std::string& markerPath) {
    // The marker may lie on a drive anyone can write: only a regular file of a
    // marker's size is read, never a device, a pipe or a file that grows.
    auto bytes = small_file::read(markerPath, static_cast<size_t>(managedLinkMarkerSizeLimit));
    if (!bytes) return std::nullopt;
    auto value = plist::Value::tryParse(*bytes);
    if (!value) return std::nullopt;
    return ManagedLinkMetadata::decode(*value);
}

bool DataDirScanner::markerAccepts(const ManagedLinkMetadata& marker, const std::string& source,
                                   const std::string& destination, DataDirType type) {
    return marker.schemaVersion == managedLinkSchemaVersion && marker.managedBy == managedLinkIdentifier &&
           marker.sourcePath == journal_path::standardized(source) &&
           marker.destinationPath == journal_path::standardized(destination) &&
           marker.dataDirType == data_dir_type::rawValue(type);
}

const std::set<std::string>& DataDirScanner::ignoredRuntimeMetadataSymlinkNames() {
    static const std::set<std::string> names{"RunningChromeVersion", "SingletonLock", "SingletonCookie",
                                             "SingletonSocket"};
    return names;
}

bool DataDirScanner::hasEscapingRelativeSymlink(const std::string& folder) {
    std::string standardizedFolder = journal_path::standardized(folder);
    std::string parent = path_components::resolvingExistingSymlinks(path_components::parent(standardizedFolder));
    std::string root =
        journal_path::standardized(path_components::appending(parent, path_components::lastComponent(standardizedFolder)));
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;

    bool escapes = false;
    TreeWalker walker;
    // The answer is a plain yes or no; an unreadable part of the folder is skipped, not an error.
    walker.checkpoint = {};
    walker.failed = [](const TreeWalker::Failure&) { return true; };
    walker.before = [&](const TreeWalkEntry& entry) {
        if (entry.depth == 1 && entry.name == managedLinkMarkerFileName) return TreeWalker::Step::enter;
        if (!entry.isLink()) return TreeWalker::Step::enter;
        auto text = destinationOfSymbolicLinkIfPresent(entry.path);
        if (!text || text->empty() || text->front() == '/') return TreeWalker::Step::enter;
        std::string resolved = journal_path::standardized(
            path_components::appending(path_components::parent(entry.path), *text));
        if (isInsideOrEqual(resolved, root)) return TreeWalker::Step::enter;
        escapes = true;
        return TreeWalker::Step::stop;
    };
    try {
        walker.walk(root);
    } catch (const std::exception&) {
        // A folder that cannot be walked holds no link we could follow out of it.
    }
    return escapes;
}

}  // namespace moorwick
