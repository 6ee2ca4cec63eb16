/*
 * Keeps the marker that ties an external data folder or file to its local path and data type, and
 * checks that a marker found on disk belongs to that pair. Writing and removing run inside
 * withWritableParent, which may lend the parent folder an owner-write bit for the time of the
 * change. The old mode goes into a journal file first, so restoreInterruptedParentModes can undo a
 * bit that a kill left behind. A mutex guards that journal and the set of folders in use, which
 * the recovery must skip.
 */
#include "data/links/LinkMetadataMarker.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"
#include "records/DataPathIdentity.hpp"
#include "records/DataPathTopology.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

namespace pc = path_components;
using Metadata = DataDirScanner::ManagedLinkMetadata;

// One process writes the mode journal at a time; other processes are kept out
// by writer admission, which every marker change re-checks first.
std::mutex& parentModesMutex() {
    static std::mutex mutex;
    return mutex;
}

// The path finds the folder again; device and inode prove it is still the same one. `mode` holds
// the permission bits from before the write bit was added.
struct ParentMode {
    std::string path;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mode = 0;
};

// A missing or unreadable file, or one that holds no array, reads as an empty list. An entry needs
// all four fields; a stored 0 counts as present.
std::vector<ParentMode> readParentModes(const std::string& file) {
    std::vector<ParentMode> entries;
    auto value = plist::Value::tryReadFile(file);
    const auto* array = value ? value->arrayValue() : nullptr;
    if (!array) return entries;
    for (const auto& item : *array) {
        auto path = item.string("path");
        auto device = item.integer("device");
        auto inode = item.integer("inode");
        auto mode = item.integer("mode");
        if (path && device && inode && mode) entries.push_back({*path, uint64_t(*device), uint64_t(*inode), *mode});
    }
    return entries;
}

// Replaces the whole list, so callers hold the mutex from their read to this write, or an entry
// added in between would be lost. An empty list is stored as no file at all.
void writeParentModes(const std::string& file, const std::vector<ParentMode>& entries) {
    if (entries.empty()) {
        struct stat st {};
        if (files::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return;
        if (files::unlink(file.c_str()) != 0 && errno != ENOENT) throw lastPosixError(file);
        DurableFileIO::syncDirectory(pc::parent(file));
        return;
    }
    plist::Array array;
    for (const auto& e : entries) {
        plist::Value item{plist::Dictionary{}};
        item.set("path", plist::Value(e.path));
        item.set("device", plist::Value(int64_t(e.device)));
        item.set("inode", plist::Value(int64_t(e.inode)));
        item.set("mode", plist::Value(e.mode));
        array.push_back(std::move(item));
    }
    std::error_code ec;
    std::filesystem::create_directories(pc::parent(file), ec);
    DurableFileIO::write(plist::Value(std::move(array)).serialize(plist::Format::binary), file);
}

// O_NOFOLLOW and O_DIRECTORY refuse a link or a file in the folder's place. The descriptor then
// stays with this one folder even if its path is renamed, so later mode changes cannot land on
// another.
UniqueFd openParent(const std::string& parent) {
    UniqueFd fd(files::open(parent.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) throw lastPosixError(parent);
    return fd;
}

// A symbolic link in the marker's place reads as no marker and is not followed; requireMarker
// still sees the entry and reports the conflict.
std::optional<Metadata> readMarker(const std::string& marker) {
    struct stat st {};
    if (files::lstat(marker.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
    return DataDirScanner::readManagedLinkMetadata(marker);
}

// A marker that is not exactly this link's is reported as a failed marker
// write wrapping the overlap, never as the read or decode error behind it.
DataDirError markerConflict(const std::string& marker) {
    return DataDirError::metadataWriteFailed(DataOperationSafetyFailure::conflict(marker));
}

// Folders whose owner-write bit an operation of this process holds now; the
// recovery of interrupted changes leaves them alone.
std::set<std::pair<uint64_t, uint64_t>>& liveParents() {
    static std::set<std::pair<uint64_t, uint64_t>> parents;
    return parents;
}

using data_dir_mover_support::samePlace;

// The slash keeps siblings out: /h/Library/Caches2 is not in /h/Library/Caches, and neither is the
// folder itself.
bool liesInFolder(const std::string& path, const std::string& folder) {
    const std::string prefix = folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// lstat sees the entry itself, so a link with a missing target exists. Errors other than ENOENT
// throw, so an unreadable place is not mistaken for an empty one.
bool linkEntryExists(const std::string& path) {
    struct stat st {};
    if (files::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw lastPosixError(path);
}

LinkMetadataMarker::LinkMetadataMarker(std::string homeDir, std::string dataDirectory, WriterRecheck writerRecheck)
    : homeDir_(journal_path::standardized(homeDir)),
      dataDirectory_(std::move(dataDirectory)),
      writerRecheck_(std::move(writerRecheck)) {}

std::string LinkMetadataMarker::parentModesPath() const { return pc::appending(dataDirectory_, parentModesFileName); }

void LinkMetadataMarker::recheckWriter() const {
    if (writerRecheck_)
        writerRecheck_();
    else
        WriterAdmission::recheck(dataDirectory_);
}

// A real folder carries its marker inside; a file, a link or a missing path gets a sidecar beside
// it, as /v/a gives /v/.a plus the suffix. The answer depends on what is on disk at the call, so a
// folder must be in place before its marker is written.
std::string LinkMetadataMarker::markerPath(const std::string& target) {
    const std::string path = journal_path::standardized(target);
    struct stat st {};
    if (files::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return pc::appending(path, DataDirScanner::managedLinkMarkerFileName);
    return pc::appending(pc::parent(path),
                         "." + pc::lastComponent(path) + DataDirScanner::managedLinkMetadataSidecarSuffix);
}

void LinkMetadataMarker::write(const std::string& sourcePath, const std::string& destinationPath,
                               DataDirType type) const {
    Metadata metadata{DataDirScanner::managedLinkSchemaVersion, DataDirScanner::managedLinkIdentifier,
                      journal_path::standardized(sourcePath), journal_path::standardized(destinationPath),
                      data_dir_type::rawValue(type)};
    const std::string bytes = metadata.encoded().serialize(plist::Format::binary);
    const std::string marker = markerPath(destinationPath);
    withWritableParent(marker, [&] { DurableFileIO::write(bytes, marker, 0644); });
}

void LinkMetadataMarker::remove(const std::string& target) const {
    const std::string marker = markerPath(target);
    std::error_code ec;
    if (!std::filesystem::exists(marker, ec)) return;
    withWritableParent(marker, [&] {
        recheckWriter();
        std::filesystem::remove_all(marker, ec);
        if (ec) throw posixError(ec.value(), marker);
        DurableFileIO::syncDirectory(pc::parent(marker));
    });
}

// Runs `operation` with the marker's parent writable by its owner, then puts the old mode back on
// success and on failure alike. It must not be called with the mutex held, because the recovery
// and the journal steps take it themselves.
void LinkMetadataMarker::withWritableParent(const std::string& markerPath,
                                            const std::function<void()>& operation) const {
    // A bit left behind by a crash is taken back before a new one is added,
    // so the journal never holds two changes of one folder.
    restoreInterruptedParentModes();
    const std::string parent = pc::parent(markerPath);
    UniqueFd fd = openParent(parent);
    struct stat st {};
    if (files::fstat(fd.fd, &st) != 0) throw lastPosixError(parent);
    uint32_t flags = 0;
    if (file_flags::get(fd.fd, flags) != 0) throw lastPosixError(parent);
    if (flags & file_flags::anyImmutableOrAppend) throw posixError(EPERM, parent);
    const DataPathIdentity first = DataPathIdentity::capture(parent);
    if (!first.device || !first.inode || *first.device != uint64_t(st.st_dev) || *first.inode != uint64_t(st.st_ino))
        throw DataOperationSafetyFailure::conflict(parent);

    const mode_t mode = st.st_mode & 07777;
    bool changed = false;
    // Example: 0555 is journaled, the folder gets 0755 for the operation, and 0555 is set again
    // afterwards. A folder that already has the bit skips the journal.
    if (!(mode & S_IWUSR)) {
        recheckWriter();
        {
            std::lock_guard lock(parentModesMutex());
            auto entries = readParentModes(parentModesPath());
            // Journaled before the mode changes: a kill in between leaves an entry whose folder
            // never got the bit, which the recovery drops. The other order could leave a bit with
            // no record of it. The folder joins the live set under the same lock, so no other
            // thread's recovery sees the entry without it.
            entries.push_back({parent, uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(mode)});
            writeParentModes(parentModesPath(), entries);
            liveParents().insert({uint64_t(st.st_dev), uint64_t(st.st_ino)});
        }
        faultPoint("link-marker.parent-mode-journaled");
        if (files::fchmod(fd.fd, mode | S_IWUSR) != 0) {
            const Error failure = lastPosixError(parent);
            {
                std::lock_guard lock(parentModesMutex());
                // Out of the live set first, or the recovery called next would keep the entry; it
                // then finds the mode unchanged and drops it.
                liveParents().erase({uint64_t(st.st_dev), uint64_t(st.st_ino)});
            }
            restoreInterruptedParentModes();
            throw failure;
        }
        changed = true;
        faultPoint("link-marker.parent-writable");
    }

    // Puts the mode back and proves nobody else changed it meanwhile; the
    // journal entry goes only once the folder holds its old mode again.
    // A mode someone else set meanwhile is theirs: it is reported, not
    // overwritten with the one found at the start.
    auto restorePermissions = [&] {
        struct stat now {};
        if (changed) {
            if (files::fstat(fd.fd, &now) != 0) throw lastPosixError(parent);
            if ((now.st_mode & 07777) == (mode | S_IWUSR) && files::fchmod(fd.fd, mode) != 0) throw lastPosixError(parent);
        }
        if (files::fstat(fd.fd, &now) != 0) throw lastPosixError(parent);
        const bool drifted = (now.st_mode & 07777) != mode;
        if (changed) {
            std::lock_guard lock(parentModesMutex());
            auto entries = readParentModes(parentModesPath());
            std::erase_if(entries, [&](const ParentMode& e) {
                return e.device == uint64_t(st.st_dev) && e.inode == uint64_t(st.st_ino);
            });
            writeParentModes(parentModesPath(), entries);
            liveParents().erase({uint64_t(st.st_dev), uint64_t(st.st_ino)});
        }
        // Thrown last, once the entry is gone, so no later recovery acts on a mode someone else
        // has set.
        if (drifted) throw posixError(EPERM, parent);
    };
    try {
        // The operation goes by path, so the folder is compared before and after it; one swapped
        // in meanwhile is a conflict.
        if (!first.matchesFilesystemObject(DataPathIdentity::capture(parent)))
            throw DataOperationSafetyFailure::conflict(parent);
        operation();
        if (!first.matchesFilesystemObject(DataPathIdentity::capture(parent)))
            throw DataOperationSafetyFailure::conflict(parent);
    } catch (...) {
        restorePermissions();
        throw;
    }
    restorePermissions();
}

// Returns how many folders got their old mode back. The lock is held from reading the journal to
// rewriting it, so no entry added by another thread is lost.
int LinkMetadataMarker::restoreInterruptedParentModes() const {
    std::lock_guard lock(parentModesMutex());
    auto entries = readParentModes(parentModesPath());
    if (entries.empty()) return 0;
    int restored = 0;
    std::vector<ParentMode> kept;
    for (const auto& e : entries) {
        if (liveParents().count({e.device, e.inode})) {
            kept.push_back(e);
            continue;
        }
        UniqueFd fd(files::open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (fd.fd < 0 || files::fstat(fd.fd, &st) != 0) {
            // Gone or replaced by something that is no folder: nothing of
            // ours is left to take back.
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
            kept.push_back(e);
            continue;
        }
        // Another folder at the path, or a mode someone set since: not ours.
        if (uint64_t(st.st_dev) != e.device || uint64_t(st.st_ino) != e.inode) continue;
        // For a journaled 0555 only a folder now at exactly 0755 is set back. At 0555 there is
        // nothing to undo, and at 0700 someone else has chosen the mode; both entries are dropped.
        const mode_t added = mode_t(e.mode) | S_IWUSR;
        if ((st.st_mode & 07777) != added) continue;
        if (files::fchmod(fd.fd, mode_t(e.mode)) != 0) {
            kept.push_back(e);
            continue;
        }
        ++restored;
    }
    writeParentModes(parentModesPath(), kept);
    return restored;
}

// No marker passes. With `allowOwned` a marker passes only if schema, manager, type and both paths
// are this link's; without it, the mere presence of one is a conflict.
void LinkMetadataMarker::requireMarker(const std::string& target, const std::string& local, DataDirType type,
                                       bool allowOwned) const {
    const std::string marker = markerPath(target);
    if (!linkEntryExists(marker)) return;
    if (allowOwned) {
        auto metadata = readMarker(marker);
        if (metadata && metadata->schemaVersion == DataDirScanner::managedLinkSchemaVersion &&
            metadata->managedBy == DataDirScanner::managedLinkIdentifier &&
            metadata->dataDirType == data_dir_type::rawValue(type) && samePlace(metadata->sourcePath, local) &&
            samePlace(metadata->destinationPath, target))
            return;
    }
    throw markerConflict(marker);
}

// Three sources in turn: the indexed type, the marker at the external copy, the local path. An
// unknown indexed value falls through to the marker, but a marker that is unreadable or names an
// unknown type is a conflict, not a reason to infer.
DataDirType LinkMetadataMarker::managedType(const std::string& local, const std::string& external,
                                            const std::optional<std::string>& indexedType) const {
    if (indexedType)
        if (auto type = data_dir_type::fromRawValue(*indexedType)) return *type;
    const std::string marker = markerPath(external);
    if (!linkEntryExists(marker)) return inferType(local);
    auto metadata = readMarker(marker);
    std::optional<DataDirType> type = metadata ? data_dir_type::fromRawValue(metadata->dataDirType) : std::nullopt;
    if (!type) throw markerConflict(marker);
    requireMarker(external, local, *type, true);
    return *type;
}

// None of the listed folders lies in another, so their order does not matter. /h/Library/Caches/x
// gives caches; /h/Library/Caches itself gives custom.
DataDirType LinkMetadataMarker::inferType(const std::string& path) const {
    static const std::pair<const char*, DataDirType> folders[] = {
        {"Application Support", DataDirType::applicationSupport},
        {"Preferences", DataDirType::preferences},
        {"Containers", DataDirType::containers},
        {"Group Containers", DataDirType::groupContainers},
        {"Application Scripts", DataDirType::applicationScripts},
        {"Caches", DataDirType::caches},
        {"WebKit", DataDirType::webKit},
        {"HTTPStorages", DataDirType::httpStorages},
        {"Logs", DataDirType::logs},
        {"Saved Application State", DataDirType::savedState},
    };
    const std::string standardized = journal_path::standardized(path);
    const std::string library = pc::appending(homeDir_, "Library");
    for (const auto& [folder, type] : folders)
        if (liesInFolder(standardized, pc::appending(library, folder))) return type;
    // The length is the home path plus the two characters "/.": with home /h, /h/.conf/x is a dot
    // folder and /h/docs/.x is not.
    if (standardized.compare(0, homeDir_.size() + 2, homeDir_ + "/.") == 0) return DataDirType::dotFolder;
    return DataDirType::custom;
}

// Takes the first component below Library/Containers: /h/Library/Containers/org.a/Data gives
// org.a. The Containers folder itself, and paths outside it, give none.
std::optional<std::string> LinkMetadataMarker::inferredBundleIdentifier(const std::string& path) const {
    const std::string containers = pc::appending(homeDir_, "Library/Containers");
    const std::string standardized = journal_path::standardized(path);
    if (!liesInFolder(standardized, containers)) return std::nullopt;
    std::string rest = standardized.substr(containers.size() + 1);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (rest.empty()) return std::nullopt;
    return rest.substr(0, rest.find('/'));
}

}  // namespace moorwick
