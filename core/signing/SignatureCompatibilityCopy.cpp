#include "core/signing/SignatureCompatibilityCopy.hpp"

#include "core/fs/FileDataCopyStream.hpp"
#include "core/fs/ResourceForkStream.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/DescriptorMetadata.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/metadata/Timestamps.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/FolderDepth.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick {
namespace {

using SigningError = CodeSigningQueries::SigningError;

// Never copied and never removed from a target: the system keeps them itself
// (compression, provenance, quarantine and privacy grants of the copy's own).
const std::set<std::string>& excludedAttributes() {
    static const std::set<std::string> names = {"com.apple.decmpfs", "com.apple.provenance", "com.apple.quarantine",
                                                "com.apple.macl"};
    return names;
}

// Flags that belong to the target's volume, never to the copied node.
constexpr uint32_t kVolumeOwnedFlags = file_flags::compressed | 0x00000040u /* tracked */ |
                                       0x00000080u /* data vault */ | 0x00080000u /* restricted */ |
                                       0x00100000u /* no unlink */;

Error failure(const std::string& path) { return posixError(errno, path); }
Error failure(const std::string& path, int code) { return posixError(code, path); }

// One open descriptor, closed when the last holder lets go.
class Descriptor {
public:
    explicit Descriptor(int fd) : value(fd) {}
    ~Descriptor() {
        if (value >= 0) ::close(value);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int value;
};
using DescriptorRef = std::shared_ptr<Descriptor>;

// A node's status with its flag word. Flags are read through an open
// descriptor; a symbolic link, held by a path-only descriptor, has none.
struct NodeInfo {
    struct stat st {};
    std::optional<uint32_t> flags;
};

bool isLink(const struct stat& st) { return S_ISLNK(st.st_mode); }

NodeInfo describe(int fd) {
    NodeInfo info;
    if (::fstat(fd, &info.st) != 0) throw failure("");
    if (!isLink(info.st)) {
        uint32_t flags = 0;
        if (file_flags::get(fd, flags) != 0) throw failure("");
        info.flags = flags;
    }
    return info;
}

using timestamps::sameTime;

// The name still leads to the recorded object.
void requireNamed(int directory, const std::string& name, const NodeInfo& expected) {
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw failure(name);
    if (st.st_dev != expected.st.st_dev) throw TreeCopyError::mountBoundary(name);
    if (st.st_ino != expected.st.st_ino || (st.st_mode & S_IFMT) != (expected.st.st_mode & S_IFMT))
        throw SigningError::applicationChanged();
}

// The object did not change between the two records.
void requireStable(const NodeInfo& recorded, const NodeInfo& now, const std::string& path) {
    const auto &a = recorded.st, &b = now.st;
    if (a.st_dev != b.st_dev) throw TreeCopyError::mountBoundary(path);
    bool flagsDiffer = recorded.flags && now.flags && *recorded.flags != *now.flags;
    if (a.st_ino != b.st_ino || a.st_mode != b.st_mode || a.st_size != b.st_size || flagsDiffer ||
        a.st_nlink != b.st_nlink || !sameTime(a.st_mtim, b.st_mtim) || !sameTime(a.st_ctim, b.st_ctim))
        throw SigningError::applicationChanged();
}

// Opens a child without following it; only folders, files and links are
// accepted, and the opened object must be the one the name showed.
DescriptorRef openNode(int parent, const std::string& name, std::optional<dev_t> device) {
    NodeInfo first;
    if (::fstatat(parent, name.c_str(), &first.st, AT_SYMLINK_NOFOLLOW) != 0) throw failure(name);
    if (device && first.st.st_dev != *device) throw TreeCopyError::mountBoundary(name);
    const mode_t type = first.st.st_mode & S_IFMT;
    if (type != S_IFLNK && type != S_IFREG && type != S_IFDIR) throw TreeCopyError::unsupportedNode(name, "");
    // A link is held by a path-only descriptor: Linux cannot open the link
    // itself for reading.
    int flags = type == S_IFLNK ? (descriptor_metadata::openLinkItself | O_CLOEXEC) : (O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0) throw failure(name);
    auto node = std::make_shared<Descriptor>(fd);
    NodeInfo now;
    if (::fstat(fd, &now.st) != 0) throw failure("");
    requireStable(first, now, name);
    return node;
}

std::vector<std::string> directoryNames(int directory) {
    TaskContext::checkCancellation();
    auto names = folder_names::listOf(directory);
    if (!names) throw failure("");
    for (const auto& name : *names) {
        TaskContext::checkCancellation();
        if (!utf8_text::isValid(name)) throw TreeCopyError::unsupportedMetadata("", "");
    }
    std::sort(names->begin(), names->end());
    return std::move(*names);
}

// Linux keeps no user attributes on symbolic links (the kernel refuses
// them), so a link has none to copy, like a volume without attributes.
std::vector<std::string> attributeNames(int fd, bool link, const std::string& path) {
    if (link) return {};
    ssize_t size = xattr::flist(fd, nullptr, 0);
    if (size < 0) {
        if (errno == ENOTSUP) return {};
        throw failure(path);
    }
    std::vector<char> buffer(static_cast<size_t>(size));
    ssize_t got = size == 0 ? 0 : xattr::flist(fd, buffer.data(), buffer.size());
    if (got < 0) throw failure(path);
    if (got != size) throw SigningError::applicationChanged();
    std::vector<std::string> names;
    for (size_t start = 0; start < buffer.size();) {
        size_t end = start;
        while (end < buffer.size() && buffer[end] != '\0') ++end;
        if (end > start) {
            std::string name(buffer.data() + start, end - start);
            if (!utf8_text::isValid(name)) throw TreeCopyError::unsupportedMetadata(path, "");
            names.push_back(std::move(name));
        }
        start = end + 1;
    }
    return names;
}

int readAcl(int fd, bool directory, std::optional<std::string>& text) {
    return directory ? acl::readFolder(fd, text) : acl::fread(fd, text);
}

int writeAcl(int fd, bool directory, const std::optional<std::string>& text) {
    return directory ? acl::writeFolder(fd, text) : acl::fwrite(fd, text);
}

class Context {
public:
    std::string source;
    std::string destination;
    DescriptorRef sourceParent;
    DescriptorRef targetParent;
    std::string sourceName;
    std::string targetName;
    NodeInfo sourceInfo;
    dev_t targetDevice = 0;
    DescriptorRef existingTarget;
    bool allowCloning = false;
    SignatureCompatibilityCopy::DataCopied onDataCopied;
    SignatureCompatibilityCopy::CloneFile cloneFile;
    ResourceForkAccess* forks = nullptr;
    std::optional<NodeInfo> targetRootInfo;
    std::map<std::string, NodeInfo> entries;
    std::map<std::string, std::vector<std::string>> children;
    // The folders the scan is in, one inside the other.
    size_t foldersOpen = 0;

    static std::string childPath(const std::string& path, const std::string& name) {
        return path.empty() ? name : path + "/" + name;
    }
    std::string sourcePath(const std::string& path) const { return path.empty() ? source : source + "/" + path; }
    std::string targetPath(const std::string& path) const { return path.empty() ? destination : destination + "/" + path; }

    void scan(const DescriptorRef& node, int parent, const std::string& name, const std::string& path);
    void copyNode(const DescriptorRef& source, int sourceParent, const std::string& sourceName, int targetParent,
                  const std::string& targetName, const std::string& path, bool intoExistingRoot);

private:
    void requireRoots() const {
        requireNamed(sourceParent->value, sourceName, sourceInfo);
        if (targetRootInfo) requireNamed(targetParent->value, targetName, *targetRootInfo);
    }
    DescriptorRef createTarget(const DescriptorRef& source, const NodeInfo& record, int sourceParent,
                               const std::string& sourceName, int targetParent, const std::string& targetName,
                               const std::string& path, bool& cloned);
    void copyData(const DescriptorRef& source, const DescriptorRef& target, const NodeInfo& record,
                  const std::string& path, const std::function<void()>& requireCurrent);
    void copyAttributes(int source, int target, bool link, int sourceParent, const std::string& sourceName,
                        int targetParent, const std::string& targetName, const std::string& path,
                        const std::function<void(int64_t)>& onResourceForkProgress,
                        const std::function<void()>& check);
    void copySecurityAndTimes(int source, int target, const NodeInfo& record, const std::string& path,
                              int targetParent, const std::string& targetName);
};

void Context::scan(const DescriptorRef& node, int parent, const std::string& name, const std::string& path) {
    TaskContext::checkCancellation();
    NodeInfo record = describe(node->value);
    if (record.st.st_dev != sourceInfo.st.st_dev) throw TreeCopyError::mountBoundary(path);
    requireNamed(parent, name, record);
    entries[path] = record;
    if (S_ISDIR(record.st.st_mode)) {
        // Refused before the thread's stack runs out, and before anything is written.
        if (foldersOpen == folder_depth::deepestFolderLevel) throw TreeCopyError::unsafeLayout(path);
        const folder_depth::Descent descent(foldersOpen);
        auto names = directoryNames(node->value);
        // Two names that differ only in their Unicode normalization would be
        // one name on a volume that normalizes, and one of the two nodes lost.
        std::set<std::string> composedNames;
        for (const auto& child : names)
            if (!composedNames.insert(utf8_text::composed(child)).second)
                throw TreeCopyError::unsafeLayout(childPath(path, child));
        children[path] = names;
        for (const auto& child : names) {
            auto childNode = openNode(node->value, child, record.st.st_dev);
            scan(childNode, node->value, child, childPath(path, child));
        }
    }
    // A tree that changes while it is scanned fails before anything is written.
    requireStable(record, describe(node->value), path);
    requireNamed(parent, name, record);
}

DescriptorRef Context::createTarget(const DescriptorRef& source, const NodeInfo& record, int sourceParent,
                                    const std::string& sourceName, int targetParent, const std::string& targetName,
                                    const std::string& path, bool& cloned) {
    const mode_t type = record.st.st_mode & S_IFMT;
    if (type == S_IFDIR) {
        if (::mkdirat(targetParent, targetName.c_str(), 0700) != 0) throw failure(targetName);
        return openNode(targetParent, targetName, targetDevice);
    }
    if (type == S_IFREG) {
        if (allowCloning) {
            if (cloneFile(source->value, targetParent, targetName,
                          SignatureCompatibilityCopy::cloneNoFollow | SignatureCompatibilityCopy::cloneAcl) == 0) {
                cloned = true;
                return openNode(targetParent, targetName, targetDevice);
            }
            const int err = errno;
            if (err != ENOTSUP && err != EXDEV && err != EINVAL && err != EPERM && err != EACCES)
                throw failure(targetName, err);
            // The volume cannot clone here: nothing may be left at the name,
            // and the source is examined again before its data is read.
            struct stat left {};
            if (::fstatat(targetParent, targetName.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
                throw SigningError::applicationChanged();
            requireStable(record, describe(source->value), path);
            requireNamed(sourceParent, sourceName, record);
        }
        int fd = ::openat(targetParent, targetName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw failure(targetName);
        return std::make_shared<Descriptor>(fd);
    }
    if (type == S_IFLNK) {
        std::vector<char> buffer(static_cast<size_t>(record.st.st_size) + 1);
        ssize_t n = ::readlinkat(sourceParent, sourceName.c_str(), buffer.data(), buffer.size());
        if (n < 0) throw failure(path);
        if (n != record.st.st_size) throw failure(path, EIO);
        std::string text(buffer.data(), static_cast<size_t>(n));
        if (!utf8_text::isValid(text)) throw failure(path, EILSEQ);
        if (::symlinkat(text.c_str(), targetParent, targetName.c_str()) != 0) throw failure(path);
        return openNode(targetParent, targetName, targetDevice);
    }
    throw TreeCopyError::unsupportedNode(path, "");
}

void Context::copyData(const DescriptorRef& source, const DescriptorRef& target, const NodeInfo& record,
                       const std::string& path, const std::function<void()>& requireCurrent) {
    auto stream = FileDataCopyStream::make(source->value, target->value, record.st.st_size, path);
    int64_t reported = 0;
    // The stream passes its checkpoint before every chunk; whatever it wrote
    // since the last pass is reported and rechecked there, and the last
    // chunk after the loop.
    auto afterChunk = [&] {
        if (stream.offset == reported) return;
        reported = stream.offset;
        faultPoint("signature-copy-chunk");
        if (onDataCopied) onDataCopied(sourcePath(path), reported);
        TaskContext::checkCancellation();
        requireCurrent();
    };
    stream.copyData(afterChunk);
    afterChunk();
    stream.finish();
}

void Context::copyNode(const DescriptorRef& source, int sourceParent, const std::string& sourceName, int targetParent,
                       const std::string& targetName, const std::string& path, bool intoExistingRoot) {
    TaskContext::checkCancellation();
    requireRoots();
    auto found = entries.find(path);
    if (found == entries.end()) throw SigningError::applicationChanged();
    const NodeInfo record = found->second;
    requireStable(record, describe(source->value), path);
    requireNamed(sourceParent, sourceName, record);

    bool cloned = false;
    DescriptorRef target;
    if (intoExistingRoot) {
        if (!path.empty() || !S_ISDIR(record.st.st_mode) || !existingTarget) throw SigningError::snapshotInvalid();
        struct stat now {};
        if (::fstat(existingTarget->value, &now) != 0) throw failure("");
        if (!S_ISDIR(now.st_mode) || !directoryNames(existingTarget->value).empty())
            throw SigningError::snapshotInvalid();
        target = existingTarget;
    } else {
        target = createTarget(source, record, sourceParent, sourceName, targetParent, targetName, path, cloned);
    }

    NodeInfo created = describe(target->value);
    if (created.st.st_dev != targetDevice || (created.st.st_mode & S_IFMT) != (record.st.st_mode & S_IFMT))
        throw TreeCopyError::mountBoundary(path);
    if (path.empty()) targetRootInfo = created;

    auto requireCurrent = [&] {
        requireRoots();
        requireStable(record, describe(source->value), path);
        requireNamed(sourceParent, sourceName, record);
        requireNamed(targetParent, targetName, created);
    };

    if (S_ISDIR(record.st.st_mode)) {
        for (const auto& name : children[path]) {
            TaskContext::checkCancellation();
            requireCurrent();
            auto child = openNode(source->value, name, sourceInfo.st.st_dev);
            copyNode(child, source->value, name, target->value, name, childPath(path, name), false);
        }
    } else if (S_ISREG(record.st.st_mode) && !cloned) {
        copyData(source, target, record, path, requireCurrent);
    }

    TaskContext::checkCancellation();
    requireCurrent();
    // A clone on Linux shares the data only; its attributes, ACL, owner, mode,
    // times and flags are applied as for a copied file.
    const bool link = isLink(record.st);
    copyAttributes(
        source->value, target->value, link, sourceParent, sourceName, targetParent, targetName, path,
        [&](int64_t offset) {
            if (onDataCopied) onDataCopied(sourcePath(path), record.st.st_size + offset);
        },
        requireCurrent);
    copySecurityAndTimes(source->value, target->value, record, path, targetParent, targetName);
    TaskContext::checkCancellation();
    requireCurrent();
}

void Context::copyAttributes(int source, int target, bool link, int sourceParent, const std::string& sourceName,
                             int targetParent, const std::string& targetName, const std::string& path,
                             const std::function<void(int64_t)>& onResourceForkProgress,
                             const std::function<void()>& check) {
    std::vector<std::string> kept;
    for (auto& name : attributeNames(source, link, path))
        if (!excludedAttributes().count(name)) kept.push_back(name);
    const std::set<std::string> keptSet(kept.begin(), kept.end());
    for (const auto& name : attributeNames(target, link, path)) {
        if (excludedAttributes().count(name) || keptSet.count(name)) continue;
        if (xattr::fremove(target, name) != 0) throw failure(path);
    }
    for (const auto& name : kept) {
        TaskContext::checkCancellation();
        check();
        if (name == ResourceForkAccess::attributeName) {
            ResourceForkStream::Handle from(source, sourceParent, sourceName, path, false, *forks);
            ResourceForkStream::Handle to(target, targetParent, targetName, path, true, *forks);
            const std::optional<int64_t> size = from.size();
            if (!size) throw SigningError::applicationChanged();
            to.clear();
            if (*size == 0) {
                to.write(nullptr, 0, 0);
            } else {
                // Streamed through one buffer: a fork may be far larger than memory allows.
                std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(*size, ResourceForkStream::chunkSize)));
                for (int64_t offset = 0; offset < *size;) {
                    TaskContext::checkCancellation();
                    size_t want = static_cast<size_t>(std::min<int64_t>(*size - offset, ResourceForkStream::chunkSize));
                    size_t got = from.read(buffer.data(), want, offset);
                    if (got < 1 || got > want) throw TreeCopyError::sourceChanged(from.path());
                    to.write(buffer.data(), got, offset);
                    offset += static_cast<int64_t>(got);
                    onResourceForkProgress(offset);
                    TaskContext::checkCancellation();
                    check();
                }
            }
            TaskContext::checkCancellation();
            if (from.size() != size || to.size() != size) throw SigningError::applicationChanged();
            continue;
        }
        ssize_t size = xattr::fget(source, name, nullptr, 0);
        if (size < 0) throw failure(path);
        std::vector<char> value(static_cast<size_t>(size));
        ssize_t got = size == 0 ? 0 : xattr::fget(source, name, value.data(), value.size());
        if (got < 0) {
            if (errno == ERANGE) throw SigningError::applicationChanged();
            throw failure(path);
        }
        if (got != size) throw SigningError::applicationChanged();
        if (xattr::fset(target, name, value.data(), value.size()) != 0) throw failure(path);
    }
}

void Context::copySecurityAndTimes(int source, int target, const NodeInfo& record, const std::string& path,
                                   int targetParent, const std::string& targetName) {
    const bool link = isLink(record.st);
    const bool directory = S_ISDIR(record.st.st_mode);
    // Owner first: changing it clears set-user-ID and set-group-ID bits, which
    // the mode then restores. A user may not give files away; that is no failure.
    int owned = link ? descriptor_metadata::setOwner(target, record.st.st_uid, record.st.st_gid)
                     : ::fchown(target, record.st.st_uid, record.st.st_gid);
    if (owned != 0 && errno != EPERM && errno != EACCES) throw failure(path);
    // A link on Linux has no permission bits, ACL or flags of its own.
    if (!link && ::fchmod(target, record.st.st_mode & 07777) != 0) throw failure(path);
    const timespec times[2] = {record.st.st_atim, record.st.st_mtim};
    int timed = link ? ::utimensat(targetParent, targetName.c_str(), times, AT_SYMLINK_NOFOLLOW)
                     : ::futimens(target, times);
    if (timed != 0) throw failure(path);
    if (link) return;

    std::optional<std::string> acl;
    if (readAcl(source, directory, acl) != 0) {
        // A volume without ACLs holds none to copy.
        if (errno != ENOTSUP) throw failure(path);
        acl.reset();
    }
    if (writeAcl(target, directory, acl) != 0) {
        // Nothing is lost when the target's volume cannot hold an ACL the
        // source does not have.
        if (errno != ENOTSUP || acl) throw failure(path);
    }

    uint32_t current = 0;
    if (file_flags::get(target, current) != 0) throw failure("");
    const uint32_t wanted = ((record.flags ? *record.flags : 0) & ~kVolumeOwnedFlags) | (current & kVolumeOwnedFlags);
    // The owner may lock what it copies, as the source was locked.
    if (file_flags::setWithOwnerLock(target, targetPath(path), wanted) != 0) throw failure(path);
}

// The parent with its links resolved and the last component kept.
void splitPhysical(const std::string& path, std::string& resolved, std::string& parent, std::string& name) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    name = path_components::lastComponent(trimmed);
    std::string lexicalParent = path_components::parent(trimmed);
    if (name.empty() || name == "." || name == ".." || name == "/") throw TreeCopyError::unsafeLayout(path);
    char buffer[PATH_MAX];
    if (!::realpath(lexicalParent.c_str(), buffer)) throw failure(lexicalParent);
    parent = buffer;
    resolved = path_components::appending(parent, name);
}

bool liesUnder(const std::string& path, const std::string& folder) {
    std::string prefix = folder == "/" ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int SignatureCompatibilityCopy::systemCloneFile(int source, int targetDirectory, const std::string& name, uint32_t) {
    return fs_calls::cloneFileAt(source, targetDirectory, name);
}

void SignatureCompatibilityCopy::copy(const std::string& source, const std::string& target, bool intoExistingRoot,
                                      bool allowCloning, const DataCopied& onDataCopied, const CloneFile& cloneFile,
                                      ResourceForkAccess& forks) {
    Context ctx;
    std::string sourceParentPath, targetParentPath;
    splitPhysical(source, ctx.source, sourceParentPath, ctx.sourceName);
    splitPhysical(target, ctx.destination, targetParentPath, ctx.targetName);
    if (ctx.source == ctx.destination || liesUnder(ctx.source, ctx.destination) || liesUnder(ctx.destination, ctx.source))
        throw TreeCopyError::unsafeLayout(ctx.destination);

    const int parentFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
    int sp = ::open(sourceParentPath.c_str(), parentFlags);
    if (sp < 0) throw failure(sourceParentPath);
    ctx.sourceParent = std::make_shared<Descriptor>(sp);
    int tp = ::open(targetParentPath.c_str(), parentFlags);
    if (tp < 0) throw failure(targetParentPath);
    ctx.targetParent = std::make_shared<Descriptor>(tp);

    auto sourceRoot = openNode(ctx.sourceParent->value, ctx.sourceName, std::nullopt);
    ctx.sourceInfo = describe(sourceRoot->value);
    struct stat parentInfo {}, targetParentInfo {};
    if (::fstat(ctx.sourceParent->value, &parentInfo) != 0) throw failure("");
    if (S_ISDIR(ctx.sourceInfo.st.st_mode) && ctx.sourceInfo.st.st_dev != parentInfo.st_dev)
        throw TreeCopyError::mountBoundary(ctx.source);
    if (::fstat(ctx.targetParent->value, &targetParentInfo) != 0) throw failure("");
    ctx.targetDevice = targetParentInfo.st_dev;

    if (intoExistingRoot) {
        ctx.existingTarget = openNode(ctx.targetParent->value, ctx.targetName, ctx.targetDevice);
        struct stat existing {};
        if (::fstat(ctx.existingTarget->value, &existing) != 0) throw failure("");
        if (!S_ISDIR(ctx.sourceInfo.st.st_mode) || !S_ISDIR(existing.st_mode) ||
            !directoryNames(ctx.existingTarget->value).empty())
            throw SigningError::snapshotInvalid();
        ctx.targetRootInfo = describe(ctx.existingTarget->value);
    }
    ctx.allowCloning = allowCloning;
    ctx.onDataCopied = onDataCopied;
    ctx.cloneFile = cloneFile ? cloneFile : CloneFile(systemCloneFile);
    ctx.forks = &forks;

    ctx.scan(sourceRoot, ctx.sourceParent->value, ctx.sourceName, "");
    ctx.copyNode(sourceRoot, ctx.sourceParent->value, ctx.sourceName, ctx.targetParent->value, ctx.targetName, "",
                 intoExistingRoot);

    TaskContext::checkCancellation();
    requireNamed(ctx.sourceParent->value, ctx.sourceName, ctx.sourceInfo);
    if (ctx.targetRootInfo) requireNamed(ctx.targetParent->value, ctx.targetName, *ctx.targetRootInfo);
}

}  // namespace moorwick
