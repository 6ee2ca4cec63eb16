// Removing exactly what was captured: the tree is proven node by node
// against its manifest (inode, kind, mode, flags, birth time, content) and
// nothing that the manifest does not hold may have appeared in it; removal
// then descends through folders opened without following links, re-checks
// every node's identity right before unlinking it, and goes deepest first.
// A stored manifest is hostile input: its paths must stay inside the root.
#include "core/signing/SignatureMaterialTypes.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using SigningError = CodeSigningQueries::SigningError;
namespace pc = path_components;
using Entry = SignatureRemovalManifest::Entry;

std::string trimmed(const std::string& url) {
    std::string path = url;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string join(const std::string& root, const std::string& relative) {
    return relative.empty() ? root : root + "/" + relative;
}

bool isPlainRelativePath(const std::string& relative) {
    if (relative.empty() || relative.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = relative.find('/', start);
        const std::string component =
            relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string parentOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string nameOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// The entries' paths must form one tree below the root: the root first, each
// other entry once, below a folder listed before it.
void requireWellFormed(const SignatureRemovalManifest& manifest) {
    if (manifest.entries.empty() || !manifest.entries.front().path.empty()) throw SigningError::snapshotInvalid();
    std::map<std::string, int64_t> kinds;
    for (const auto& entry : manifest.entries) {
        if (!entry.path.empty()) {
            if (!isPlainRelativePath(entry.path)) throw SigningError::snapshotInvalid();
            auto parent = kinds.find(parentOf(entry.path));
            if (parent == kinds.end() || parent->second != S_IFDIR) throw SigningError::snapshotInvalid();
        }
        if (!kinds.emplace(entry.path, entry.kind).second) throw SigningError::snapshotInvalid();
        const bool needsContent = entry.kind == S_IFREG || entry.kind == S_IFLNK;
        if (needsContent && !entry.fingerprint) throw SigningError::snapshotInvalid();
    }
}

Entry entryOf(const std::string& relative, const std::string& url, const SignatureSnapshot::Info& info,
              bool withContent = true) {
    Entry e;
    e.path = relative;
    e.inode = static_cast<uint64_t>(info.st.st_ino);
    e.kind = info.st.st_mode & S_IFMT;
    e.mode = info.st.st_mode & 07777;
    uint32_t flags = 0;
    if (e.kind != S_IFLNK && file_flags::getAt(url, flags) != 0) throw lastPosixError(url);
    e.flags = flags;
    e.birthSeconds = info.birthTime.tv_sec;
    e.birthNanoseconds = info.birthTime.tv_nsec;
    if (withContent && (e.kind == S_IFREG || e.kind == S_IFLNK))
        e.fingerprint = SignatureSnapshot::singleNodeFingerprint(url, info);
    return e;
}

bool sameNode(const Entry& recorded, const Entry& now) {
    return recorded.inode == now.inode && recorded.kind == now.kind && recorded.mode == now.mode &&
           recorded.flags == now.flags && recorded.birthSeconds == now.birthSeconds &&
           recorded.birthNanoseconds == now.birthNanoseconds;
}

// The folder that holds `root`, then each component of `relative` below the
// root opened in turn, never through a link.
UniqueFd openFolder(const std::string& root, const std::optional<std::string>& relative) {
    const std::string base = pc::parent(root);
    UniqueFd fd(files::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) throw lastPosixError(base);
    if (!relative) return fd;
    std::string path = pc::lastComponent(root);
    if (!relative->empty()) path += "/" + *relative;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string component = path.substr(start, slash - start);
        UniqueFd next(files::openat(fd.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) {
            // A link where a folder was captured is a change, not a missing node.
            if (errno == ENOTDIR || errno == ELOOP) throw SigningError::applicationChanged();
            throw lastPosixError(join(root, *relative));
        }
        fd = std::move(next);
        start = slash + 1;
    }
    return fd;
}

}  // namespace

SignatureRemovalManifest SignatureRemovalManifest::capture(const std::string& url) {
    const std::string root = trimmed(url);
    SignatureRemovalManifest manifest;
    manifest.rootIdentity = DataPathIdentity::capture(root);
    for (const auto& item : SignatureSnapshot::itemsWithInfo(root)) {
        MigrationExecution::checkpoint();
        std::string relative = item.url.size() > root.size() ? item.url.substr(root.size() + 1) : std::string();
        manifest.entries.push_back(entryOf(relative, item.url, item.info));
    }
    // The tree may have changed while it was walked: the root must still be the object captured first.
    if (!manifest.rootIdentity.matchesFilesystemObject(DataPathIdentity::capture(root)))
        throw SigningError::applicationChanged();
    return manifest;
}

void SignatureRemovalManifest::verifyAndSnapshotStats(const std::string& url, bool allowingPartial) const {
    requireWellFormed(*this);
    const std::string root = trimmed(url);
    struct stat st{};
    if (files::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT && allowingPartial) return;
        throw lastPosixError(root);
    }
    if (!rootIdentity.matchesFilesystemObject(DataPathIdentity::capture(root))) throw SigningError::snapshotInvalid();

    std::set<std::string> present;
    for (const auto& recorded : entries) {
        MigrationExecution::checkpoint();
        const std::string path = join(root, recorded.path);
        // A missing folder takes its contents with it; only a listed folder is entered.
        const std::string parent = parentOf(recorded.path);
        if (!recorded.path.empty() && !present.count(parent)) {
            if (allowingPartial) continue;
            throw SigningError::snapshotInvalid();
        }
        SignatureSnapshot::Info info;
        if (files::lstat(path.c_str(), &info.st) != 0) {
            if (errno == ENOENT && allowingPartial) continue;
            if (errno == ENOENT) throw SigningError::snapshotInvalid();
            throw lastPosixError(path);
        }
        info = SignatureSnapshot::info(path);
        // The cheap facts first: another object is never read in full.
        if (!sameNode(recorded, entryOf(recorded.path, path, info, false))) throw SigningError::snapshotInvalid();
        if (recorded.fingerprint != entryOf(recorded.path, path, info).fingerprint) throw SigningError::snapshotInvalid();
        present.insert(recorded.path);
    }
    // Nothing may have been added that a removal would take along unseen.
    std::set<std::string> known;
    for (const auto& recorded : entries) known.insert(recorded.path);
    for (const auto& item : SignatureSnapshot::itemsWithInfo(root)) {
        const std::string relative = item.url.size() > root.size() ? item.url.substr(root.size() + 1) : std::string();
        if (!known.count(relative)) throw SigningError::snapshotInvalid();
    }
}

void SignatureRemovalManifest::remove(const std::string& url, bool allowingPartial, bool unlockCopiedFlags) const {
    verifyAndSnapshotStats(url, allowingPartial);
    const std::string root = trimmed(url);
    // Nothing is removed while any captured node still carries a lock that may not be lifted.
    for (const auto& recorded : entries)
        if ((recorded.flags & file_flags::anyImmutableOrAppend) && !unlockCopiedFlags)
            throw SigningError::lockedApplication(join(root, recorded.path));

    auto locate = [&](const Entry& recorded, UniqueFd& parent, std::string& name) -> bool {
        try {
            parent = recorded.path.empty() ? openFolder(root, std::nullopt) : openFolder(root, parentOf(recorded.path));
        } catch (const Error& e) {
            if (allowingPartial && e.code() == ENOENT) return false;
            throw;
        }
        name = recorded.path.empty() ? pc::lastComponent(root) : nameOf(recorded.path);
        struct stat now{};
        if (files::fstatat(parent.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && allowingPartial) return false;
            throw lastPosixError(join(root, recorded.path));
        }
        if (static_cast<uint64_t>(now.st_ino) != recorded.inode || static_cast<int64_t>(now.st_mode & S_IFMT) != recorded.kind)
            throw SigningError::applicationChanged();
        return true;
    };

    // Locks first, outermost first, so that no locked folder keeps its contents.
    for (const auto& recorded : entries) {
        if (!(recorded.flags & file_flags::anyImmutableOrAppend) || recorded.kind == S_IFLNK) continue;
        UniqueFd parent(-1);
        std::string name;
        if (!locate(recorded, parent, name)) continue;
        UniqueFd node(files::openat(parent.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (node.fd < 0) throw lastPosixError(join(root, recorded.path));
        uint32_t flags = 0;
        if (file_flags::get(node.fd, flags) != 0) throw lastPosixError(join(root, recorded.path));
        if (!(flags & file_flags::anyImmutableOrAppend)) continue;
        if (file_flags::set(node.fd, flags & ~file_flags::anyImmutableOrAppend) == 0) continue;
        // An owner's lock may only be lifted through the system's service; anything else stays locked.
        if (!(flags & (file_flags::userAppend | file_flags::systemAppend)) &&
            file_flags::setOwnerImmutable(join(root, recorded.path), false) == 0)
            continue;
        throw SigningError::lockedApplication(join(root, recorded.path));
    }

    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        MigrationExecution::checkpoint();
        UniqueFd parent(-1);
        std::string name;
        if (!locate(*it, parent, name)) continue;
        faultPoint("signature-manifest-unlink");
        if (files::unlinkat(parent.fd, name.c_str(), it->kind == S_IFDIR ? AT_REMOVEDIR : 0) != 0) {
            if (errno == ENOENT && allowingPartial) continue;
            throw lastPosixError(join(root, it->path));
        }
    }
    DurableFileIO::syncDirectory(pc::parent(root));
}

}  // namespace moorwick
