/*
 * Lists a file tree without following links and builds fingerprints, removal, trashing and link
 * checks on that listing. The listing records each node's status, and the later steps that open a
 * node compare it with that record, so an object put in its place is refused instead of being
 * hashed or deleted. Fingerprints feed the sorted entries one after another into a single hash,
 * which makes the listing order and the order of the hashed fields part of the result. Changing
 * either one changes every fingerprint and breaks comparison with stored ones.
 */
#include "core/signing/SignatureSnapshot.hpp"

#include "core/fs/ResourceForkStream.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/fs/TreeWalker.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/metadata/DescriptorMetadata.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/metadata/Timestamps.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/FileTrash.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace moorwick {
namespace {

using SigningError = CodeSigningQueries::SigningError;
using Info = SignatureSnapshot::Info;

// Takes the error from the current errno, so it has to be called before anything else can
// overwrite that value.
Error posixErrorAt(const std::string& url) { return lastPosixError(url); }

// The status lstat would give, with the birth time, as the platform reads it.
int infoOf(int result, const NodeStatus& status, Info& info) {
    // On failure `info` is left as it was and errno stays available to the caller, which turns it
    // into an error.
    if (result != 0) return -1;
    // Starts from a blank record so that status fields not copied below hold no remains of an
    // earlier use.
    info = Info{};
    auto& st = info.st;
    st.st_dev = static_cast<dev_t>(status.device);
    st.st_ino = static_cast<ino_t>(status.inode);
    st.st_mode = status.mode;
    st.st_nlink = static_cast<nlink_t>(status.linkCount);
    st.st_uid = status.uid;
    st.st_gid = status.gid;
    st.st_size = static_cast<off_t>(status.size);
    st.st_atim = status.accessTime;
    st.st_mtim = status.modificationTime;
    st.st_ctim = status.changeTime;
    // Without a reported birth time the default stays. Two such nodes then agree on birth time,
    // and telling them apart rests on the other fields compared.
    if (status.hasBirthTime) info.birthTime = status.birthTime;
    return 0;
}

int lstatInfo(const std::string& path, Info& info) {
    NodeStatus status;
    // `status` is passed by reference, so infoOf sees it filled: the call in the first argument
    // has finished before the body runs.
    return infoOf(NodeStatus::ofPath(path, status), status, info);
}
int fstatatInfo(int directory, const std::string& name, Info& info) {
    NodeStatus status;
    return infoOf(NodeStatus::ofChild(directory, name, status), status, info);
}
int fstatInfo(int fd, Info& info) {
    NodeStatus status;
    return infoOf(NodeStatus::ofDescriptor(fd, status), status, info);
}

using timestamps::sameTime;
mode_t typeOf(const Info& info) { return info.st.st_mode & S_IFMT; }

// Root sizes are used to cut relative paths out of listed ones, so a trailing slash would shift
// the cut. "/a/b//" becomes "/a/b", while "/" keeps its single slash.
std::string trimmedPath(const std::string& url) {
    std::string p = url;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool isUnder(const std::string& path, const std::string& folder) {
    // The closing slash keeps "/a/bc" from counting as under "/a/b"; "/" already ends in one. The
    // comparison is purely textual, so both paths must be standardized beforehand.
    std::string prefix = folder == "/" ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Listing order: the paths compared as canonically composed text, as the
// platform orders strings; the raw bytes decide between names that compose
// alike.
std::string orderKey(const std::string& path) { return utf8_text::composed(path); }

std::vector<std::string> listNames(const std::string& folder) {
    auto names = folder_names::list(folder);
    if (!names) throw posixErrorAt(folder);
    return std::move(*names);
}

void field(Sha256& hash, const void* bytes, size_t length) {
    // Each value is preceded by its length as eight bytes, highest first, so that "ab","c" and
    // "a","bc" hash differently. A length of 258 fills the last two bytes with 1 and 2, the others
    // with 0.
    uint8_t prefix[8];
    uint64_t n = length;
    for (int i = 7; i >= 0; --i, n >>= 8) prefix[i] = static_cast<uint8_t>(n & 0xFF);
    hash.update(prefix, sizeof prefix);
    if (length) hash.update(bytes, length);
}
void field(Sha256& hash, const std::string& text) { field(hash, text.data(), text.size()); }

void reportActivity(const std::string& url, int64_t bytes, bool completed) {
    if (auto progress = DataTransferSession::progress())
        progress->activity(path_components::lastComponent(url), bytes, completed);
}

std::string readLink(const std::string& url) {
    std::vector<char> buffer(PATH_MAX + 1);
    for (;;) {
        ssize_t n = ::readlink(url.c_str(), buffer.data(), buffer.size());
        if (n < 0) throw posixErrorAt(url);
        // readlink cuts off silently, so a result that fills the buffer may be incomplete. Only a
        // shorter one is accepted; otherwise the buffer doubles and the link is read again.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

void hashContents(Sha256& hash, const std::string& url, const Info& listed) {
    // Never blocks on a pipe put in the file's place, and hashes only the listed file.
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) throw posixErrorAt(url);
    Info opened;
    if (fstatInfo(fd.fd, opened) != 0) throw posixErrorAt(url);
    if (typeOf(opened) != S_IFREG || opened.st.st_dev != listed.st.st_dev || opened.st.st_ino != listed.st.st_ino)
        throw SigningError::applicationChanged();
    // A file a running move has hashed and that provably has not changed
    // since (see ContentDigestMemo) gives the same digest without a reading.
    const auto stamp = content_digest_memo::FileStamp::of(opened.st);
    // A remembered digest enters the hash through the same field call as a fresh one, so the
    // fingerprint does not depend on which way was taken. No bytes are reported as activity in
    // this case.
    if (auto known = content_digest_memo::recall(stamp)) {
        field(hash, known->data(), known->size());
        return;
    }
    // Begun before the first read so that it spans all of them. Without a lease at the end the
    // digest still serves this hash but is not remembered.
    content_digest_memo::Reading reading = content_digest_memo::Reading::begin(fd.fd);
    Sha256 content;
    std::vector<char> buffer(static_cast<size_t>(SignatureSnapshot::blockSize));
    for (;;) {
        MigrationExecution::checkpoint();
        ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw posixErrorAt(url);
        }
        if (n == 0) break;
        content.update(buffer.data(), static_cast<size_t>(n));
        // Bytes are reported block by block with `completed` false; fingerprint later reports the
        // finished entry with 0 bytes, so they are not counted twice.
        reportActivity(url, n, false);
    }
    auto digest = content.finish();
    struct stat after {};
    if (reading.leased() && ::fstat(fd.fd, &after) == 0)
        content_digest_memo::remember(std::move(reading), stamp, content_digest_memo::FileStamp::of(after), digest);
    // The outer hash receives the digest of the contents, not the contents themselves, so its
    // length prefix is the digest size whatever the file's length.
    field(hash, digest.data(), digest.size());
}

// The fork is streamed into the hash through the node's own descriptors, and
// the node must be the listed one, unchanged, before and after.
void hashResourceFork(Sha256& hash, const std::string& url, const Info& listed, ResourceForkAccess& forks) {
    const std::string parentPath = path_components::parent(url);
    const std::string name = path_components::lastComponent(url);
    UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (parent.fd < 0) throw posixErrorAt(url);
    const bool link = typeOf(listed) == S_IFLNK;
    // A link needs its own way of opening, since O_NOFOLLOW alone makes the open fail on it.
    // Special files do not get here: updateFingerprintHash throws on them before it hashes
    // attributes.
    UniqueFd node(::openat(parent.fd, name.c_str(),
                           link ? (descriptor_metadata::openLinkItself | O_CLOEXEC) : (O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
    if (node.fd < 0) throw posixErrorAt(url);
    Info before;
    if (fstatInfo(node.fd, before) != 0) throw posixErrorAt(url);
    if (before.st.st_dev != listed.st.st_dev || before.st.st_ino != listed.st.st_ino)
        throw SigningError::applicationChanged();
    ResourceForkStream::Handle handle(node.fd, parent.fd, name, url, false, forks);
    const std::optional<int64_t> size = handle.size();
    // The attribute list named a fork a moment ago, so a fork without a size means the node
    // changed meanwhile.
    if (!size) throw SigningError::applicationChanged();
    // The same eight-byte prefix as in field, written by hand because the fork is streamed in
    // pieces. The result equals one field call over the whole fork.
    uint8_t prefix[8];
    uint64_t n = static_cast<uint64_t>(*size);
    for (int i = 7; i >= 0; --i, n >>= 8) prefix[i] = static_cast<uint8_t>(n & 0xFF);
    hash.update(prefix, sizeof prefix);
    // At least one byte, even for an empty fork, and at most one block: a size of 0 gives a buffer
    // of 1, and the loop below does not run.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(*size, 1), SignatureSnapshot::blockSize)));
    for (int64_t offset = 0; offset < *size;) {
        TaskContext::checkCancellation();
        size_t want = static_cast<size_t>(std::min<int64_t>(*size - offset, SignatureSnapshot::blockSize));
        size_t got = handle.read(buffer.data(), want, offset);
        // The length is already in the hash, so exactly that many bytes must follow. Nothing read
        // before the end means the fork shrank; more than was asked for cannot be a valid count.
        if (got < 1 || got > want) throw TreeCopyError::sourceChanged(url);
        hash.update(buffer.data(), got);
        offset += static_cast<int64_t>(got);
    }
    Info after;
    if (fstatInfo(node.fd, after) != 0) throw posixErrorAt(url);
    if (after.st.st_dev != before.st.st_dev || after.st.st_ino != before.st.st_ino ||
        !sameTime(after.st.st_mtim, before.st.st_mtim) || !sameTime(after.st.st_ctim, before.st.st_ctim) ||
        handle.size() != size)
        throw SigningError::applicationChanged();
}

// Other attributes stay out of the fingerprint, so adding or removing "com.apple.quarantine", for
// example, does not alter it. The rfind from position 0 tests the prefix only.
bool bearsOnSigning(const std::string& name) {
    return name.rfind("com.apple.cs.", 0) == 0 || name == ResourceForkAccess::attributeName ||
           name == "com.apple.FinderInfo";
}

void hashAttributes(Sha256& hash, const std::string& url, const Info& info, ResourceForkAccess& forks) {
    ssize_t size = xattr::list(url, nullptr, 0);
    if (size < 0) {
        if (errno == ENOTSUP) {
            // The same field that a node without relevant attributes yields further down, where
            // the count is 0. A tree therefore keeps its fingerprint on a file system without
            // extended attributes, as long as it had none that count.
            field(hash, "0");
            return;
        }
        throw posixErrorAt(url);
    }
    std::vector<char> raw(static_cast<size_t>(size));
    if (size > 0) {
        ssize_t got = xattr::list(url, raw.data(), raw.size());
        if (got < 0) throw posixErrorAt(url);
        // The list may have become shorter since its size was asked; the unused rest must not be
        // parsed as names.
        raw.resize(static_cast<size_t>(got));
    }
    std::vector<std::string> names;
    for (size_t start = 0; start < raw.size();) {
        size_t end = start;
        while (end < raw.size() && raw[end] != '\0') ++end;
        if (end > start) {
            std::string name = utf8_text::repaired(std::string(raw.data() + start, end - start));
            if (bearsOnSigning(name)) names.push_back(std::move(name));
        }
        start = end + 1;
    }
    // The system gives no fixed order for attribute names, so they are sorted. The count goes in
    // first and marks how many name and value pairs follow.
    std::sort(names.begin(), names.end());
    field(hash, std::to_string(names.size()));
    for (const auto& name : names) {
        MigrationExecution::checkpoint();
        field(hash, name);
        if (name == ResourceForkAccess::attributeName) {
            hashResourceFork(hash, url, info, forks);
            continue;
        }
        ssize_t length = xattr::get(url, name, nullptr, 0);
        if (length < 0) throw posixErrorAt(url);
        std::vector<char> value(static_cast<size_t>(length));
        // A call with size 0 would only ask for the length again, so an empty value is taken as
        // read.
        ssize_t got = length == 0 ? 0 : xattr::get(url, name, value.data(), value.size());
        if (got != length) {
            // A successful read of a different length leaves errno without meaning; EIO stands in
            // for it, so that the value that changed between the two calls is reported as an
            // error.
            if (got >= 0) errno = EIO;
            throw posixErrorAt(url);
        }
        field(hash, value.data(), value.size());
    }
}

// The physical path of a place that may not exist yet: the longest existing
// ancestor resolved, the missing names kept after it.
std::string resolvedTargetIncludingMissing(const std::string& url) {
    // With "/a/l" linking to "/b" and nothing at "/b/x", the path "/a/l/x/y" first fails twice,
    // collecting y and then x. "/a/l" resolves to "/b", and the names put back in reverse give
    // "/b/x/y".
    std::string current = volume_facts::standardizedPath(url);
    std::vector<std::string> missing;
    while (current != "/") {
        char buffer[PATH_MAX];
        if (::realpath(current.c_str(), buffer)) {
            std::string resolved = buffer;
            if (missing.empty()) return resolved;
            std::string tail;
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) tail += (tail.empty() ? "" : "/") + *it;
            return (resolved == "/" ? std::string() : resolved) + "/" + tail;
        }
        missing.push_back(path_components::lastComponent(current));
        std::string parent = path_components::parent(current);
        if (parent == current) break;
        current = parent;
    }
    // Reached when no part below "/" could be resolved, or when the path is "/" itself.
    return path_components::resolvingExistingSymlinks(url);
}

// Removal of a listed tree, node by node, each only while it is still the
// listed object.
class Removal {
public:
    explicit Removal(std::string root) : root_(std::move(root)) {}

    void run() {
        auto listing = SignatureSnapshot::itemsWithInfo(root_);
        // The whole listing is checked for special files before the first unlink, so a tree that
        // holds one is refused while still complete.
        for (const auto& entry : listing) {
            mode_t type = typeOf(entry.info);
            if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK) throw SigningError::snapshotInvalid();
        }
        for (const auto& entry : listing) {
            // Keys are relative to the root, without slashes at either end; the root itself gets
            // the empty key, which the check further down requires.
            std::string relative = entry.url.substr(std::min(root_.size(), entry.url.size()));
            while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
            while (!relative.empty() && relative.back() == '/') relative.pop_back();
            records_[relative] = entry.info;
            if (!relative.empty()) {
                std::string parent = path_components::parent(relative);
                // A top-level name has no folder part; "." is mapped to the empty key so that such
                // names are filed under the root.
                if (parent == ".") parent.clear();
                children_[parent].emplace_back(path_components::lastComponent(relative), relative);
            }
        }
        if (!records_.count("")) throw SigningError::snapshotInvalid();
        const std::string parentPath = path_components::parent(root_);
        UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (parent.fd < 0) throw posixErrorAt(parentPath);
        Info parentInfo;
        if (fstatInfo(parent.fd, parentInfo) != 0) throw posixErrorAt(parentPath);
        // Taken from the folder that holds the root, not from the root, so a root that is itself a
        // mount point fails the device check in removeNode.
        device_ = parentInfo.st.st_dev;
        removeNode(parent.fd, path_components::lastComponent(root_), "");
    }

private:
    // Same unchanged node: device, inode, type, birth, modification and
    // status-change times, and for files the size.
    static bool matches(const Info& a, const Info& b) {
        return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && typeOf(a) == typeOf(b) &&
               sameTime(a.birthTime, b.birthTime) && sameTime(a.st.st_mtim, b.st.st_mtim) &&
               sameTime(a.st.st_ctim, b.st.st_ctim) && (typeOf(a) != S_IFREG || a.st.st_size == b.st.st_size);
    }

    // Checks the name, opens it, checks the opened object, empties it through its own descriptor
    // and checks the name once more before unlinking. An error part way leaves the nodes already
    // removed gone; nothing is restored.
    void removeNode(int parent, const std::string& name, const std::string& path) {
        auto found = records_.find(path);
        if (found == records_.end()) throw SigningError::snapshotInvalid();
        const Info& record = found->second;
        const std::string url = path.empty() ? root_ : root_ + "/" + path;

        Info now;
        if (fstatatInfo(parent, name, now) != 0) throw posixErrorAt(url);
        if (now.st.st_dev != device_) throw TreeCopyError::mountBoundary(path);
        if (!matches(record, now)) throw SigningError::applicationChanged();
        // Links are unlinked by name right after the check; the open below refuses them because of
        // O_NOFOLLOW.
        if (typeOf(record) == S_IFLNK) {
            faultPoint("signature-removal-unlink");
            if (::unlinkat(parent, name.c_str(), 0) != 0) throw posixErrorAt(url);
            return;
        }
        UniqueFd node(::openat(parent, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (node.fd < 0) throw posixErrorAt(url);
        // The name may have been given to another object between the status call and the open, so
        // the descriptor is compared as well. The flags and the children are then reached through
        // this descriptor.
        Info opened;
        if (fstatInfo(node.fd, opened) != 0) throw posixErrorAt(url);
        if (opened.st.st_dev != device_) throw TreeCopyError::mountBoundary(path);
        if (!matches(record, opened)) throw SigningError::applicationChanged();

        uint32_t flags = 0;
        if (file_flags::get(node.fd, flags) != 0) throw posixErrorAt(url);
        // Only the owner's lock is lifted, and only where it cannot reach
        // another name of the same file. (Linux reports its one immutable
        // flag as the system's, which is never lifted here.)
        if (flags & file_flags::userImmutable) {
            const bool directory = typeOf(opened) == S_IFDIR;
            // The flag belongs to the file, not to its name, so with a second hard link clearing
            // it would unlock that name too. Folders are exempt, since their link count commonly
            // exceeds 1 through their subfolders.
            if (!directory && opened.st.st_nlink != 1) throw SigningError::lockedApplication(url);
            if (file_flags::set(node.fd, flags & ~file_flags::userImmutable) != 0)
                throw SigningError::lockedApplication(url);
        }
        // Only listed children are removed. Something added after the listing stays, and the
        // folder's own removal then fails because it is not empty. Deeper calls may insert into
        // the map during this loop; std::map keeps references valid through that.
        if (typeOf(record) == S_IFDIR)
            for (const auto& [childName, childPath] : children_[path]) removeNode(node.fd, childName, childPath);

        Info last;
        if (fstatatInfo(parent, name, last) != 0) throw posixErrorAt(url);
        // Removing the children changed the folder's times; the object itself must be the same.
        if (last.st.st_dev != record.st.st_dev || last.st.st_ino != record.st.st_ino || typeOf(last) != typeOf(record) ||
            !sameTime(last.birthTime, record.birthTime))
            throw SigningError::applicationChanged();
        faultPoint("signature-removal-unlink");
        if (::unlinkat(parent, name.c_str(), typeOf(record) == S_IFDIR ? AT_REMOVEDIR : 0) != 0)
            throw posixErrorAt(url);
    }

    std::string root_;
    dev_t device_ = 0;
    // Status of each listed node by its path relative to the root, the root under "".
    std::map<std::string, Info> records_;
    // Children by the relative path of their folder, as name and relative path: "Contents" holds
    // {"Info.plist", "Contents/Info.plist"}.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> children_;
};

// A path that is already absolute only loses its trailing slashes; a relative one is placed below
// the current directory, so "App.app" in "/tmp" becomes "/tmp/App.app".
std::string absolutePath(const std::string& url) {
    std::string path = trimmedPath(url);
    if (!path.empty() && path.front() == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) throw posixErrorAt(url);
    return volume_facts::standardizedPath(std::string(cwd) + "/" + path);
}

}  // namespace

SignatureSnapshot::Info SignatureSnapshot::info(const std::string& url) {
    Info out;
    if (lstatInfo(url, out) != 0) throw posixErrorAt(url);
    return out;
}

bool SignatureSnapshot::entryExists(const std::string& url) {
    Info out;
    if (lstatInfo(url, out) == 0) return true;
    // Only ENOENT means absent. Other failures, such as a folder that may not be searched, throw,
    // so that callers do not mistake an unreadable place for an empty one.
    if (errno == ENOENT) return false;
    throw posixErrorAt(url);
}

void SignatureSnapshot::requireOrdinaryRoot(const std::string& url, const Info& info) {
    if (typeOf(info) != S_IFDIR) return;
    struct stat parent {};
    // A mounted folder has another device than the folder around it. stat is used here because the
    // parent may be named through a link, and the folder behind it is what counts.
    if (::stat(path_components::parent(url).c_str(), &parent) != 0) throw posixErrorAt(url);
    if (parent.st_dev != info.st.st_dev) throw TreeCopyError::mountBoundary(url);
}

std::vector<SignatureSnapshot::Entry> SignatureSnapshot::itemsWithInfo(const std::string& rootPath) {
    const std::string root = trimmedPath(rootPath);
    NodeStatus rootStatus;
    Info rootInfo;
    if (infoOf(NodeStatus::ofPath(root, rootStatus), rootStatus, rootInfo) != 0) throw posixErrorAt(root);
    requireOrdinaryRoot(root, rootInfo);
    MigrationExecution::checkpoint();
    std::vector<Entry> result{{root, rootInfo, rootStatus}};
    if (typeOf(rootInfo) == S_IFDIR) {
        UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.fd < 0) throw posixErrorAt(root);
        TreeWalker walk;
        walk.before = [&](const TreeWalkEntry& entry) {
            if (entry.status.device != static_cast<uint64_t>(rootInfo.st.st_dev))
                throw TreeCopyError::mountBoundary(entry.path);
            Info node;
            // The walker has already read the status, so the result code is given as 0 and only
            // the conversion is used.
            infoOf(0, entry.status, node);
            result.push_back({entry.path, node, entry.status});
            return TreeWalker::Step::enter;
        };
        walk.walk(folder.fd, root);
    }
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(result.size());
    for (size_t i = 0; i < result.size(); ++i) keys.emplace_back(orderKey(result[i].url), i);
    // A folder precedes its contents because its path is a prefix of theirs, but siblings can come
    // between: "a", "a.txt", "a/b", as "." sorts before "/". Code that needs a folder's contents
    // together cannot rely on adjacency.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return result[a.second].url < result[b.second].url;
    });
    std::vector<Entry> sorted;
    sorted.reserve(result.size());
    // The entries are moved out only after sorting is finished, since the comparison still reads
    // their paths.
    for (const auto& key : keys) sorted.push_back(std::move(result[key.second]));
    return sorted;
}

std::vector<std::string> SignatureSnapshot::items(const std::string& root) {
    std::vector<std::string> urls;
    for (auto& entry : itemsWithInfo(root)) urls.push_back(std::move(entry.url));
    return urls;
}

void SignatureSnapshot::copyContents(const std::string& source, const std::string& destination, bool allowCloning,
                                     const DataCopied& onDataCopied, ResourceForkAccess& forks) {
    // Linux has no system copy that takes a bounded block size and refuses to
    // cross mounts, so every bundle takes the exact descriptor-relative copy,
    // as it would on a system whose copy lacks those options: it copies the
    // children and the folder's own metadata into the existing empty folder,
    // rechecking both roots at every step.
    Info sourceInfo = info(source);
    if (typeOf(sourceInfo) != S_IFDIR) throw SigningError::snapshotInvalid();
    Info destinationInfo = info(destination);
    // An empty destination is required before the copy starts, so the source is never merged with
    // content already there.
    if (typeOf(destinationInfo) != S_IFDIR || !listNames(destination).empty()) throw SigningError::snapshotInvalid();
    SignatureCompatibilityCopy::copy(source, destination, true, allowCloning, onDataCopied,
                                     SignatureCompatibilityCopy::systemCloneFile, forks);
}

void SignatureSnapshot::remove(const std::string& url) {
    const std::string root = trimmedPath(url);
    // An absent root counts as removed, so calling this again after a completed removal does
    // nothing.
    if (!entryExists(root)) return;
    Removal(root).run();
}

void SignatureSnapshot::trash(const std::string& url) {
    const std::string path = absolutePath(url);
    // The list is discarded; the walk is made for its checks. A mount inside the tree or a folder
    // that cannot be read throws here, before anything is moved.
    items(path);
    Info node = info(path);
    if (typeOf(node) != S_IFREG && typeOf(node) != S_IFDIR) throw SigningError::snapshotInvalid();
    // The owner's immutable flag has no Linux counterpart: the one immutable
    // flag Linux has is the system's, which the owner cannot clear, so an
    // item carrying it fails to move and stays where it is.
    moveItemToHomeTrash(path);
}

void SignatureSnapshot::exchange(const std::string& first, const std::string& second) {
    if (fs_calls::exchange(AT_FDCWD, first, AT_FDCWD, second) == 0) return;
    // Saved at once, because the string work below may overwrite errno before it is judged.
    const int err = errno;
    // A file system that cannot swap answers EINVAL on Linux; EINVAL also
    // means one path lies inside the other, which is a plain error.
    const std::string a = trimmedPath(first), b = trimmedPath(second);
    const bool nested = isUnder(a, b) || isUnder(b, a);
    // With EINVAL, "/a" and "/b" count as a file system unable to swap, whereas "/a" and "/a/b"
    // are nested and give the plain error. Callers can tell a missing capability from a wrong
    // request by this.
    if (err == ENOTSUP || err == EXDEV || (err == EINVAL && !nested)) throw SigningError::atomicReplacementUnavailable();
    throw posixError(err, first);
}

std::string SignatureSnapshot::fingerprint(const std::string& url, ResourceForkAccess& forks) {
    const std::string root = trimmedPath(url);
    Sha256 hash;
    for (const auto& entry : itemsWithInfo(root)) {
        MigrationExecution::checkpoint();
        // The root's length is cut from each path, so the same tree gives the same fingerprint
        // wherever it lies.
        updateFingerprintHash(hash, root.size(), entry.url, entry.info, forks);
        reportActivity(entry.url, 0, true);
    }
    return Sha256::toHex(hash.finish());
}

std::string SignatureSnapshot::singleNodeFingerprint(const std::string& url, const Info& info,
                                                     ResourceForkAccess& forks) {
    // For a file or link the result equals that of fingerprint, since a listing would hold this
    // one node with an empty relative path. The caller's `info` is used, so the contents are
    // checked against the node it saw.
    if (typeOf(info) == S_IFDIR) return fingerprint(url, forks);
    const std::string path = trimmedPath(url);
    Sha256 hash;
    updateFingerprintHash(hash, path.size(), path, info, forks);
    return Sha256::toHex(hash.finish());
}

void SignatureSnapshot::updateFingerprintHash(Sha256& hash, size_t rootPathLength, const std::string& url,
                                              const Info& info, ResourceForkAccess& forks) {
    // The order is relative path, type, permission bits, contents or link target, then attributes.
    // Numbers enter as decimal text: mode 0755 is "493". Owner, times and inode are left out, so a
    // faithful copy can match its source.
    field(hash, url.substr(std::min(rootPathLength, url.size())));
    field(hash, std::to_string(info.st.st_mode & S_IFMT));
    field(hash, std::to_string(info.st.st_mode & 07777));
    switch (typeOf(info)) {
        case S_IFREG: hashContents(hash, url, info); break;
        case S_IFLNK: field(hash, readLink(url)); break;
        case S_IFDIR: break;
        default: throw SigningError::backupFailed(localized("应用包含无法备份的特殊文件"));
    }
    hashAttributes(hash, url, info, forks);
}

void SignatureSnapshot::validateLinksForSigning(const std::string& bundlePath) {
    const std::string bundle = volume_facts::standardizedPath(absolutePath(bundlePath));
    std::string physical;
    char buffer[PATH_MAX];
    // The bundle's physical path is needed beside the written one, because the folders leading to
    // it may be links themselves.
    physical = ::realpath(bundle.c_str(), buffer) ? std::string(buffer) : resolvedTargetIncludingMissing(bundle);
    for (const auto& entry : itemsWithInfo(bundle)) {
        if (typeOf(entry.info) != S_IFLNK) continue;
        const std::string target = readLink(entry.url);
        const std::string resolved = volume_facts::standardizedPath(
            !target.empty() && target.front() == '/' ? target : path_components::parent(entry.url) + "/" + target);
        // A link to the bundle itself is allowed here separately, as isUnder does not count a
        // folder as lying under itself.
        if (resolved == bundle) continue;
        // The written target must lie in the bundle and so must the place it physically leads to;
        // the second test catches a target that passes through another link to the outside. A
        // target that does not exist is accepted if its place would be inside.
        if (isUnder(resolved, bundle) && isUnder(resolvedTargetIncludingMissing(resolved), physical)) continue;
        throw SigningError::codesignFailed(localized("应用包含指向包外的符号链接，已停止重签名以保护原始文件。"));
    }
}

}  // namespace moorwick
