/*
 * Builds the read-me texts, writes them into folders and later recognises them again by SHA-256
 * digest. Writing goes through ensureReadmeIfNeeded, which compares the digest of an existing file
 * with the current and the first text of its kind, and replaces the file only when it matches the
 * first. The same digests let a folder be removed when its entries are all known read-me files or
 * ".DS_Store". No record is kept of what was written, so a text changed without keeping its old
 * digest known turns read-me files already on disk into files that are neither upgraded nor
 * removed.
 */
#include "integration/layout/ExternalDirectoryReadmeService.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "core/log/AppLogger.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

#include "integration/layout/readme_texts.inc"

using Kind = ExternalDirectoryReadmeService::DirectoryKind;

// Puts the newline before each line but the first, so the text has no newline at its end. Digests
// are taken over these exact bytes.
template <size_t N>
std::string joined(const char* const (&lines)[N]) {
    std::string out;
    for (size_t i = 0; i < N; ++i) out += (i ? "\n" : "") + std::string(lines[i]);
    return out;
}

std::string replacingType(std::string text, const std::string& stored) {
    // The search resumes behind the inserted text, so a value that itself held the placeholder
    // could not make the loop endless.
    for (size_t at = text.find("{T}"); at != std::string::npos; at = text.find("{T}", at + stored.size()))
        text.replace(at, 3, stored);
    return text;
}

// The older text that ensureReadmeIfNeeded may replace. Library data folders have none, so an
// existing read-me there is left as it is, whatever it says.
std::optional<std::string> firstVersion(Kind kind) {
    switch (kind.kind) {
    case Kind::Case::tools:
        return joined(firstTools);
    case Kind::Case::shortcuts:
        return joined(firstShortcuts);
    case Kind::Case::custom:
        return joined(firstCustom);
    case Kind::Case::searchExcludedApps:
        return joined(firstSearchExcluded);
    case Kind::Case::libraryData:
        return std::nullopt;
    }
    return std::nullopt;
}

using volume_facts::standardized;

// What the file system says of one node, links not followed: a change of
// content, a rename over it or a swap for another node changes it.
struct NodeState {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;
    int64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    // Catches a write after which the modification time was set back, since setting it updates the
    // change time.
    int64_t changedNanoseconds = 0;
    bool operator==(const NodeState&) const = default;

    static std::optional<NodeState> capture(const std::string& path) {
        NodeStatus st;
        if (NodeStatus::ofPath(path, st) != 0) return std::nullopt;
        // Seconds are widened before the multiplication; 2 s and 5 ns become 2000000005.
        const auto nanoseconds = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
        return NodeState{st.device,         st.inode, st.mode, st.size, nanoseconds(st.modificationTime),
                         nanoseconds(st.changeTime)};
    }
};

// The whole content of a regular file of at most the limit, never through a
// link or into a FIFO; none otherwise.
std::optional<std::string> readSmallRegularFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last component is a link, and O_NONBLOCK keeps it
    // from waiting for a writer on a FIFO.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int fd = file.fd;
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // The checks use the open descriptor, so they concern the very file that is read, and the
    // limit is applied before the buffer is allocated.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<size_t>(st.st_size) <= ExternalDirectoryReadmeService::managedFileLimit) {
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // One further read must report the end of the file. A file that shrank or grew since its
        // size was taken yields nothing, so no digest is made of a partial content.
        char extra;
        if (done == bytes.size() && ::read(fd, &extra, 1) == 0) out = std::move(bytes);
    }
    return out;
}

// An Error ends here as a log entry and the caller carries on without learning of it; `folder`
// serves that entry alone.
void writeReadme(const std::string& path, const std::string& bytes, const std::string& folder, const LogText& failure) {
    try {
        DurableFile::write(bytes, path, 0644);
    } catch (const Error& e) {
        AppLogger::shared().logError(failure, &e, std::nullopt, {}, {{"directory", folder}});
    }
}

}  // namespace

const std::vector<Kind>& ExternalDirectoryReadmeService::DirectoryKind::allStandardKinds() {
    // Built once, on the first call: the four fixed kinds, then the Library types in the order of
    // allCases.
    static const std::vector<Kind> kinds = [] {
        std::vector<Kind> out{tools(), shortcuts(), custom(), searchExcludedApps()};
        for (DataDirType type : data_dir_type::allCases)
            if (data_dir_type::isLibraryType(type)) out.push_back(libraryData(type));
        return out;
    }();
    return kinds;
}

std::string ExternalDirectoryReadmeService::content(DirectoryKind kind) {
    switch (kind.kind) {
    case Kind::Case::tools:
        return joined(currentTools);
    case Kind::Case::shortcuts:
        return joined(currentShortcuts);
    case Kind::Case::custom:
        return joined(currentCustom);
    case Kind::Case::searchExcludedApps:
        return joined(currentSearchExcluded);
    case Kind::Case::libraryData:
        return replacingType(joined(currentLibraryData), data_dir_type::rawValue(kind.type));
    }
    return {};
}

// Library data contributes one digest per type, because the type's name is part of the text. The
// set is computed on the first call and kept for the life of the process.
const std::set<std::string>& ExternalDirectoryReadmeService::managedContentDigests() {
    static const std::set<std::string> digests = [] {
        std::set<std::string> out;
        for (const auto& kind : DirectoryKind::allStandardKinds()) out.insert(Sha256::digestBytes(content(kind)));
        // The dereference relies on these four kinds having a first text; libraryData must not
        // join this list, as firstVersion returns none for it.
        for (const auto& kind : {Kind::tools(), Kind::shortcuts(), Kind::custom(), Kind::searchExcludedApps()})
            out.insert(Sha256::digestBytes(*firstVersion(kind)));
        return out;
    }();
    return digests;
}

bool ExternalDirectoryReadmeService::isManagedReadme(const std::string& path) {
    auto bytes = readSmallRegularFile(path);
    return bytes && managedContentDigests().count(Sha256::digestBytes(*bytes)) > 0;
}

// Does nothing unless the folder exists and is a real directory; lstat also turns away a link to
// one. Callers can therefore pass paths that may be missing.
void ExternalDirectoryReadmeService::ensureReadmeIfNeeded(const std::string& folderPath, DirectoryKind kind) {
    const std::string folder = standardized(folderPath);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const std::string text = content(kind);
    const std::string readme = path_components::appending(folder, fileName);
    if (::lstat(readme.c_str(), &st) != 0) {
        // Only a read-me known to be absent is written. Any other error, such as a denied access,
        // says nothing about what is there.
        if (errno == ENOENT) writeReadme(readme, text, folderPath, "写入外置目录说明文档失败");
        return;
    }
    // A link, a folder or an oversized file under the read-me's name is left alone.
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<size_t>(st.st_size) > managedFileLimit) return;
    auto bytes = readSmallRegularFile(readme);
    if (!bytes) return;
    const std::string existing = Sha256::digestBytes(*bytes);
    if (existing == Sha256::digestBytes(text)) return;
    auto first = firstVersion(kind);
    // A digest that matches neither text means someone else's content, which stays.
    if (first && existing == Sha256::digestBytes(*first)) writeReadme(readme, text, folderPath, "升级外置目录说明文档失败");
}

// Finds the folder by position or by name, without touching the disk. Tool and custom folders use
// the direct parent of the destination, if the caller manages it. Other types first follow the
// local path below "Library", then fall back to searching the destination's ancestors for the
// type's name.
std::optional<ExternalDirectoryReadmeService::Target> ExternalDirectoryReadmeService::firstLevelTarget(
    DataDirType type, const std::string& destination, const std::optional<std::string>& localPath,
    bool managesSlotDirectory) {
    const std::string d = standardized(destination);
    if (type == DataDirType::dotFolder || type == DataDirType::custom) {
        if (!managesSlotDirectory) return std::nullopt;
        return Target{path_components::parent(d), type == DataDirType::dotFolder ? Kind::tools() : Kind::custom()};
    }
    // Also compares the composed forms, so names that differ just in Unicode composition count as
    // equal.
    auto same = [](const std::string& a, const std::string& b) {
        return a == b || utf8_text::composed(a) == utf8_text::composed(b);
    };
    if (localPath) {
        std::vector<std::string> components;
        for (size_t start = 0; start <= standardized(*localPath).size();) {
            const std::string local = standardized(*localPath);
            size_t end = local.find('/', start);
            if (end == std::string::npos) end = local.size();
            if (end > start) components.push_back(local.substr(start, end - start));
            start = end + 1;
        }
        for (size_t i = 0; i < components.size(); ++i) {
            if (components[i] != "Library") continue;
            if (i + 1 < components.size()) {
                auto libraryType = data_dir_type::fromRawValue(components[i + 1]);
                // The number of components below the type folder. For
                // "/Users/a/Library/Caches/Foo/Bar" there are 6 components and i is 2, so k is 2;
                // from "/Volumes/X/Caches/Foo/Bar" two steps up lead to "/Volumes/X/Caches", whose
                // name must match. The kind then comes from the local path, not from `type`.
                const size_t k = components.size() - (i + 2);
                if (libraryType && data_dir_type::isLibraryType(*libraryType) && k >= 1) {
                    std::string folder = d;
                    for (size_t n = 0; n < k; ++n) folder = path_components::parent(folder);
                    if (same(path_components::lastComponent(folder), components[i + 1]))
                        return Target{folder, Kind::libraryData(*libraryType)};
                }
            }
            // Only the first "Library" component counts; if it gives no match, the search by name
            // below takes over.
            break;
        }
    }
    // Starts at the parent, so the destination itself is not considered, and the nearest matching
    // ancestor wins.
    for (std::string folder = path_components::parent(d); !folder.empty() && folder != "/";
         folder = path_components::parent(folder)) {
        if (same(path_components::lastComponent(folder), data_dir_type::rawValue(type)))
            return Target{folder, Kind::libraryData(type)};
        // A relative path can end at ".", which the loop condition does not stop at.
        if (folder == ".") break;
    }
    return std::nullopt;
}

void ExternalDirectoryReadmeService::ensureReadmesForExistingDirectories(const std::string& rootPath,
                                                                          const UserDefaults& defaults) {
    const std::string root = standardized(rootPath);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const std::string library = path_components::lastComponent(root) == "Moorwick.noindex"
                                    ? root
                                    : path_components::appending(root, "Moorwick.noindex");
    // False when the root itself is "Moorwick.noindex": then `library` equals the root, and the
    // root gets no read-me of this kind.
    if (path_components::parent(library) == root) ensureReadmeIfNeeded(library, Kind::searchExcludedApps());

    auto kindOf = [](ExternalDirectorySlot slot) {
        switch (slot) {
        case ExternalDirectorySlot::tools:
            return Kind::tools();
        case ExternalDirectorySlot::shortcuts:
            return Kind::shortcuts();
        case ExternalDirectorySlot::custom:
            return Kind::custom();
        }
        return Kind::tools();
    };
    std::vector<std::pair<ExternalDirectorySlot, std::string>> current;
    for (auto slot : external_directory_slot::allCases) {
        const std::string folder =
            path_components::appending(root, ExternalDirectoryNaming::currentName(slot, defaults));
        ensureReadmeIfNeeded(folder, kindOf(slot));
        current.emplace_back(slot, folder);
    }
    // Other existing folders of each slot come second, because the test below needs the current
    // folders of all slots. A candidate that is physically another slot's current folder is
    // skipped, or it could receive the text of the wrong kind.
    for (auto slot : external_directory_slot::allCases) {
        for (const auto& candidate : ExternalDirectoryNaming::existingCandidateDirectories(slot, root, defaults)) {
            bool servesAnother = false;
            for (const auto& [other, folder] : current)
                servesAnother = servesAnother ||
                                (other != slot && ExternalDirectoryNaming::isSamePhysicalDirectory(candidate, folder));
            if (!servesAnother) ensureReadmeIfNeeded(candidate, kindOf(slot));
        }
    }
    for (DataDirType type : data_dir_type::allCases)
        if (data_dir_type::isLibraryType(type))
            ensureReadmeIfNeeded(path_components::appending(root, data_dir_type::rawValue(type)), Kind::libraryData(type));
}

// An empty folder passes both loops and is simply removed. False can also come after some entries
// are already gone, as when a later one changed or could not be unlinked.
bool ExternalDirectoryReadmeService::removeDirectoryIfOnlyManagedAuxiliaryFiles(const std::string& folderPath) {
    const std::string folder = standardized(folderPath);
    const auto folderState = NodeState::capture(folder);
    if (!folderState || !S_ISDIR(folderState->mode)) return false;
    const auto names = folder_names::list(folder);
    if (!names) return false;
    // Every entry is examined before anything is removed, and each is
    // removed only while it is still the very file that was examined: a
    // user's file renamed over a read-me meanwhile stays.
    std::vector<std::pair<std::string, NodeState>> examined;
    for (const auto& name : *names) {
        const std::string entry = path_components::appending(folder, name);
        const auto before = NodeState::capture(entry);
        if (!before) return false;
        // Accepted by name without reading its content, but a folder or link of that name keeps
        // the directory.
        if (name == ".DS_Store") {
            if (!S_ISREG(before->mode)) return false;
        } else if (!isManagedReadme(entry) || NodeState::capture(entry) != before) {
            return false;
        }
        examined.emplace_back(entry, *before);
    }
    for (const auto& [entry, state] : examined) {
        if (NodeState::capture(entry) != state) return false;
        if (::unlink(entry.c_str()) != 0) return false;
    }
    // Unlinking entries changes the folder's own times, so only device and inode are compared
    // here, not the whole state.
    const auto now = NodeState::capture(folder);
    if (!now || now->device != folderState->device || now->inode != folderState->inode) return false;
    // rmdir refuses a folder that is not empty, so an entry added after the listing keeps it in
    // place.
    return ::rmdir(folder.c_str()) == 0;
}

}  // namespace moorwick
