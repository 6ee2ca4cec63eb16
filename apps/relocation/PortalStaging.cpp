#include "apps/relocation/PortalStaging.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/fs/TreeWalker.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick {
namespace {

constexpr size_t kChunk = 1048576;

Error cocoa(int code, const std::string& path) {
    switch (code) {
    case 258:
        return Error(error_domain::cocoa, code, "无法读取此文件：它不是普通文件，或与记录不符：%@", {path});
    case 259:
        return Error(error_domain::cocoa, code, "文件在读取时发生了变化：%@", {path});
    case 262:
        return Error(error_domain::cocoa, code, "不支持此类型的项目：%@", {path});
    case 513:
        return Error(error_domain::cocoa, code, "没有权限删除此项目：%@", {path});
    default:
        return Error(error_domain::cocoa, 514, "入口暂存内容与记录不符，未继续：%@", {path});
    }
}

PortalStaging::Entry entryOf(const NodeStatus& s) {
    PortalStaging::Entry e;
    e.device = s.device;
    e.inode = s.inode;
    e.kind = static_cast<uint16_t>(s.mode & S_IFMT);
    e.links = static_cast<uint16_t>(s.linkCount);
    e.flags = s.flags;
    e.size = s.size;
    e.modifiedSeconds = s.modificationTime.tv_sec;
    e.modifiedNanoseconds = s.modificationTime.tv_nsec;
    return e;
}

// The status of the object itself at a path (a link is not followed).
std::optional<PortalStaging::Entry> statusAt(int dir, const std::string& name) {
    NodeStatus s;
    if (NodeStatus::ofChild(dir, name, s) != 0) return std::nullopt;
    return entryOf(s);
}

std::optional<PortalStaging::Entry> statusOf(int fd) {
    NodeStatus s;
    if (NodeStatus::ofDescriptor(fd, s) != 0) return std::nullopt;
    return entryOf(s);
}

bool matchesRecorded(const PortalStaging::Entry& recorded, const PortalStaging::Entry& current) {
    return recorded.isDirectory() ? recorded.sameDirectory(current) : recorded == current;
}

std::vector<std::string> relativeComponents(const std::string& relative) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        if (slash > start) out.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

bool isUnderSignature(const std::string& key) {
    static const std::string folder = "Contents/_CodeSignature";
    return key == folder || key.rfind(folder + "/", 0) == 0;
}

void writeAll(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw lastPosixError(path);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void logCleanupFailure(const Error& error, const std::string& stage, const std::string& preserved) {
    auto& log = AppLogger::shared();
    log.logContext("应用入口临时副本清理失败，保留文件", AppLogger::errorDetails(error, "error"), LogLevel::error);
    log.logContext("路径状态[stage]", log.pathStateDetails(stage), LogLevel::error);
    log.logContext("路径状态[preserved]", log.pathStateDetails(preserved), LogLevel::error);
}

// Lifts the immutable flag of an open item; the owner cannot clear it on
// this platform by itself, so the system's root service is asked, and the
// item must still be the opened one afterwards.
void clearImmutable(int fd, uint32_t flags, const std::string& path, const std::string& treePath) {
    if (file_flags::set(fd, flags & ~(file_flags::userImmutable | file_flags::systemImmutable)) == 0) return;
    if (errno != EPERM) throw lastPosixError(treePath);
    auto before = statusOf(fd);
    if (file_flags::setOwnerImmutable(path, false) != 0) throw lastPosixError(treePath);
    auto after = statusAt(AT_FDCWD, path);
    if (!before || !after || !before->sameDirectory(*after)) throw cocoa(514, treePath);
}

void removeItem(int parent, const std::string& name, const std::string& key, const PortalStaging::Snapshot& snapshot,
                const std::string& itemPath, const std::string& treePath) {
    auto recorded = snapshot.find(key);
    if (recorded == snapshot.end()) throw cocoa(514, treePath);
    auto current = statusAt(parent, name);
    if (!current) throw lastPosixError(treePath);
    if (!matchesRecorded(recorded->second, *current)) throw cocoa(514, treePath);
    const uint16_t kind = current->kind;
    if (kind == S_IFLNK) {
        if (::unlinkat(parent, name.c_str(), 0) != 0) throw lastPosixError(treePath);
        return;
    }
    if (kind != S_IFREG && kind != S_IFDIR) throw cocoa(514, treePath);
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) throw lastPosixError(treePath);
    auto opened = statusOf(fd.fd);
    if (!opened || !opened->sameDirectory(recorded->second)) throw cocoa(514, treePath);
    if (kind == S_IFREG) {
        const auto& r = recorded->second;
        if (opened->links != r.links || opened->flags != r.flags || opened->size != r.size ||
            opened->modifiedSeconds != r.modifiedSeconds || opened->modifiedNanoseconds != r.modifiedNanoseconds)
            throw cocoa(514, treePath);
    }
    if (file_flags::isImmutable(opened->flags)) {
        if (kind == S_IFREG && opened->links != 1) throw cocoa(513, treePath);
        clearImmutable(fd.fd, opened->flags, itemPath, treePath);
    }
    if (kind == S_IFDIR) {
        const std::string prefix = key.empty() ? "" : key + "/";
        for (const auto& [childKey, entry] : snapshot) {
            if (childKey.empty() || childKey.rfind(prefix, 0) != 0) continue;
            const std::string rest = childKey.substr(prefix.size());
            if (rest.empty() || rest.find('/') != std::string::npos) continue;
            removeItem(fd.fd, rest, childKey, snapshot, itemPath + "/" + rest, treePath);
        }
    }
    auto again = statusAt(parent, name);
    if (!again || !again->sameDirectory(recorded->second)) throw cocoa(514, treePath);
    if (::unlinkat(parent, name.c_str(), kind == S_IFDIR ? AT_REMOVEDIR : 0) != 0) throw lastPosixError(treePath);
}

}  // namespace

bool PortalStaging::Entry::isDirectory() const { return kind == S_IFDIR; }

Error PortalStaging::posixError(const std::string& url) { return lastPosixError(url); }

std::string PortalStaging::pathOf(const std::string& relative) const {
    return relative.empty() ? url_ : url_ + "/" + relative;
}

PortalStaging::PortalStaging(std::string url) : url_(std::move(url)) {
    if (::mkdir(url_.c_str(), 0700) != 0) throw posixError(url_);
    auto entry = statusAt(AT_FDCWD, url_);
    if (!entry) throw posixError(url_);
    record("", *entry);
}

PortalStaging::Snapshot PortalStaging::snapshot(const std::string& tree) {
    Snapshot out;
    auto root = statusAt(AT_FDCWD, tree);
    if (!root) throw lastPosixError(tree);
    out[""] = *root;
    if (!root->isDirectory()) return out;
    TreeWalker walk;
    walk.checkpoint = nullptr;
    walk.before = [&](const TreeWalkEntry& entry) {
        out[entry.relativePath] = entryOf(entry.status);
        return TreeWalker::Step::enter;
    };
    walk.walk(tree);
    return out;
}

void PortalStaging::verifyParents(const std::string& relative) const {
    auto parts = relativeComponents(relative);
    if (!parts.empty()) parts.pop_back();
    for (size_t count = 0; count <= parts.size(); ++count) {
        const std::string key = joined(parts, count);
        const std::string path = pathOf(key);
        auto recorded = owned.find(key);
        if (recorded == owned.end() || !recorded->second.isDirectory()) throw cocoa(514, path);
        auto current = statusAt(AT_FDCWD, path);
        if (!current) throw posixError(path);
        if (!recorded->second.sameDirectory(*current)) throw cocoa(514, path);
        const std::string resolved = path_components::resolvingSymlinks(path);
        if (resolved.empty() || volume_facts::standardizedPath(resolved) != volume_facts::standardizedPath(path))
            throw cocoa(514, path);
    }
}

void PortalStaging::createDirectory(const std::string& relative) {
    verifyParents(relative);
    const std::string path = pathOf(relative);
    if (::mkdir(path.c_str(), 0755) != 0) throw posixError(path);
    auto entry = statusAt(AT_FDCWD, path);
    if (!entry) throw posixError(path);
    record(relative, *entry);
}

void PortalStaging::copyFile(const std::string& source, const std::string& relative,
                             const std::optional<Entry>& expected) {
    verifyParents(relative);
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) throw posixError(source);
    struct stat sourceStat {};
    auto before = statusOf(in.fd);
    if (!before || ::fstat(in.fd, &sourceStat) != 0 || before->kind != S_IFREG || (expected && !(*expected == *before)))
        throw cocoa(258, source);
    const std::string destination = pathOf(relative);
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) throw posixError(destination);
    auto created = statusOf(out.fd);
    if (!created) throw posixError(destination);
    record(relative, *created);
    // A partly written copy is always recorded in its final state, so that
    // clean-up may still prove it the stage's own and remove it.
    struct RecordFinal {
        PortalStaging& stage;
        int fd;
        std::string key;
        ~RecordFinal() {
            if (auto final = statusOf(fd)) stage.record(key, *final);
        }
    } recordFinal{*this, out.fd, relative};
    std::vector<char> buffer(kChunk);
    for (;;) {
        ssize_t n = files::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw posixError(source);
        }
        if (n == 0) break;
        writeAll(out.fd, buffer.data(), static_cast<size_t>(n), destination);
    }
    auto after = statusOf(in.fd);
    if (!after || !(*after == *before)) throw cocoa(259, source);
    if (::fchmod(out.fd, sourceStat.st_mode & 0777) != 0) throw posixError(destination);
}

void PortalStaging::copyContents(const std::string& source, const Snapshot& sourceSnapshot) {
    for (const auto& [key, entry] : sourceSnapshot) {
        if (key.empty() || isUnderSignature(key)) continue;
        const std::string from = source + "/" + key;
        auto current = statusAt(AT_FDCWD, from);
        if (!current) throw posixError(from);
        if (!(*current == entry)) throw cocoa(259, from);
        switch (entry.kind) {
        case S_IFDIR:
            createDirectory(key);
            break;
        case S_IFREG:
            copyFile(from, key, entry);
            break;
        case S_IFLNK: {
            verifyParents(key);
            char target[4096];
            ssize_t n = ::readlink(from.c_str(), target, sizeof target);
            if (n < 0) throw posixError(from);
            const std::string link = pathOf(key);
            if (::symlink(std::string(target, static_cast<size_t>(n)).c_str(), link.c_str()) != 0)
                throw posixError(link);
            auto made = statusAt(AT_FDCWD, link);
            if (!made) throw posixError(link);
            record(key, *made);
            break;
        }
        default:
            throw cocoa(262, from);
        }
    }
}

void PortalStaging::recordGeneratedFiles(const std::set<std::string>& replacing, const std::set<std::string>& preserving) {
    Snapshot fresh = snapshot(url_);
    std::set<std::string> keys;
    for (const auto& [key, entry] : owned) keys.insert(key);
    for (const auto& [key, entry] : fresh) keys.insert(key);
    for (const auto& key : keys) {
        if (!preserving.count(key)) {
            bool replaced = std::any_of(replacing.begin(), replacing.end(), [&](const std::string& r) {
                return key == r || key.rfind(r + "/", 0) == 0;
            });
            if (replaced) continue;
        }
        auto recorded = owned.find(key);
        auto current = fresh.find(key);
        if (recorded == owned.end() || current == fresh.end() || !matchesRecorded(recorded->second, current->second))
            throw cocoa(514, pathOf(key));
    }
    owned = std::move(fresh);
}

void PortalStaging::validate() const {
    if (snapshot(url_) != owned) throw cocoa(514, url_);
}

void PortalStaging::prepareForInstall() {
    validate();
    UniqueFd fd(::open(url_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) throw posixError(url_);
    auto current = statusOf(fd.fd);
    auto recorded = owned.find("");
    if (!current || recorded == owned.end() || !(*current == recorded->second)) throw cocoa(514, url_);
    if (::fchmod(fd.fd, 0755) != 0) throw posixError(url_);
    // What the rename or exchange installs must already be on the device: a
    // power cut right after it must find a whole portal, not one whose new
    // files never left memory.
    DurableFileIO::syncTree(url_, {}, false, TreeSyncBarrier::everyFile);
}

void PortalStaging::cleanup() noexcept {
    if (!active) return;
    const std::string preserve =
        path_components::appending(path_components::parent(url_), ".moorwick-cleanup-" + uuid_text::random() + ".app");
    try {
        Snapshot found = snapshot(url_);
        bool same = found.size() == owned.size();
        for (auto f = found.begin(), o = owned.begin(); same && f != found.end(); ++f, ++o)
            same = f->first == o->first && matchesRecorded(o->second, f->second);
        if (!same) throw cocoa(514, url_);
        if (fs_calls::renameExclusive(AT_FDCWD, url_, AT_FDCWD, preserve) != 0) throw posixError(url_);
        if (snapshot(preserve) != found) throw cocoa(514, preserve);
        removeContents(preserve, found);
        active = false;
    } catch (const Error& error) {
        logCleanupFailure(error, url_, preserve);
    } catch (const std::exception& e) {
        logCleanupFailure(Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, e.what()), url_, preserve);
    }
}

void PortalStaging::removeContents(const std::string& tree, const Snapshot& treeSnapshot) {
    UniqueFd parent(::open(path_components::parent(tree).c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) throw posixError(tree);
    removeItem(parent.fd, path_components::lastComponent(tree), "", treeSnapshot, tree, tree);
}

}  // namespace moorwick
