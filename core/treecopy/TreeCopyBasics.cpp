// The small pieces every part of the tree copier shares: descriptors, the
// snapshot index, error values with context lines, the recorded resource
// fork, identity guards, attribute filters and the standard text ordering.
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/EventDescriptor.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/fs/ResourceForkStream.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/fs/ScanReadCancellation.hpp"
#include "core/treecopy/TreeCopyBasics.hpp"
#include "platform/volumes/VolumeFacts.hpp"


#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
// MARK: descriptors

// One allocation for the descriptor and its count: every walk opens one per object.
TreeCopyBasics::Descriptor::Descriptor(int fd) : owned_(std::make_shared<const Owned>(fd)) {}

// Runs once, when the last Descriptor sharing this Owned is gone, so copies may be passed around
// freely but the number must not be closed elsewhere. A negative number is held without being
// closed. A Descriptor built from -1 still converts to true, because the conversion asks only
// whether an Owned exists; value() tells whether an open succeeded.
TreeCopyBasics::Descriptor::Owned::~Owned() {
    if (fd >= 0) ::close(fd);
}

// MARK: text ordering and locations

bool TreeCopyBasics::standardOrderLess(const std::string& a, const std::string& b) {
    // UTF-8 byte order is Unicode scalar order.
    return utf8_text::composed(a) < utf8_text::composed(b);
}

// Only links in the parent are resolved. The last component stays as named, so a path whose final
// component is itself a link keeps naming the link and not its target. If /a/l links to /b, then
// /a/l/x becomes /b/x, while /a/l stays /a/l. The root returns early because it has no parent and
// name to split into.
std::string TreeCopyBasics::canonicalLocation(const std::string& path) {
    std::string standardized = volume_facts::standardizedPath(path);
    if (standardized == "/") return standardized;
    std::string parent = path_components::resolvingExistingSymlinks(path_components::parent(standardized));
    return volume_facts::standardizedPath(path_components::appending(parent, path_components::lastComponent(standardized)));
}

// MARK: attribute filters

const std::set<std::string>& TreeCopyBasics::systemManagedAttributes() {
    static const std::set<std::string> names{"com.apple.provenance", "com.apple.macl", "com.apple.quarantine"};
    return names;
}

std::map<std::string, TreeCopySnapshot::Bytes> TreeCopyBasics::portableAttributes(
    const std::map<std::string, TreeCopySnapshot::Bytes>& attributes) {
    std::map<std::string, TreeCopySnapshot::Bytes> out;
    for (const auto& [name, value] : attributes)
        if (name != kResourceForkAttribute && !systemManagedAttributes().count(name)) out.emplace(name, value);
    return out;
}

// MARK: errors

std::exception_ptr TreeCopyBasics::copyDiagnosticError(std::exception_ptr error, const std::string& context) {
    // Rethrowing is the way to learn the type behind an exception_ptr. The handlers run from
    // specific to general: TreeCopyError adds the context in its own way, other Errors are wrapped
    // only in the POSIX domain, and the rest come back as the same pointer.
    try {
        std::rethrow_exception(error);
    } catch (const TreeCopyError& e) {
        return std::make_exception_ptr(e.addingCopyContext(context));
    } catch (const Error& e) {
        if (e.domain() != error_domain::posix) return error;
        std::string description = context + "\n" + localizedDescription(e);
        // The text is handed over as an argument of "%@" and not as the format, so a percent sign
        // in a path is not read as a placeholder. Domain, code and user info carry over, which
        // lets callers still test the code; only the description is replaced.
        Error wrapped(e.domain(), e.code(), "%@", {description}, e.userInfo());
        wrapped.withUserInfo("NSLocalizedDescription", description);
        return std::make_exception_ptr(wrapped);
    } catch (const std::exception&) {
        return error;  // not a failure of a path: it goes on as it is
    }
}

// Call it only from within a catch handler: outside one std::current_exception() is null, and
// rethrowing a null pointer is undefined.
void TreeCopyBasics::rethrowWithCopyContext(const std::string& context) {
    std::rethrow_exception(copyDiagnosticError(std::current_exception(), context));
}

std::optional<TreeCopySnapshot::ResourceFork> TreeCopyBasics::recordedResourceFork(const Entry& entry) {
    std::optional<TreeCopySnapshot::ResourceFork> fork = entry.resourceFork;
    // A raw attribute is reduced to its length and digest, the same form as the stored summary.
    // When an entry carries both, they must agree; with one of them, that one is used.
    if (auto raw = entry.extendedAttributes.find(kResourceForkAttribute); raw != entry.extendedAttributes.end()) {
        TreeCopySnapshot::ResourceFork summary{static_cast<int64_t>(raw->second.size()),
                                               ResourceForkStream::digest(raw->second)};
        if (fork && !(*fork == summary)) throw TreeCopyError::verificationFailed(entry.path);
        fork = std::move(summary);
    }
    // Applies to a fork from either origin: the size may be zero but not negative, and the digest
    // must be exactly 32 bytes long.
    if (fork && (fork->size < 0 || fork->digest.size() != 32)) throw TreeCopyError::verificationFailed(entry.path);
    return fork;
}

Error TreeCopyBasics::posix(const std::string& path) {
    // Read before anything else, since later calls may overwrite errno. Callers for their part
    // must make no other call between the failure and this one.
    const int code = errno;
    Error error = posixError(code, path);
    if (path.empty()) return error;
    // The text names the object, so that a person can tell which one failed.
    Error named(error.domain(), error.code(), "%@\n路径：%@", {std::strerror(code), path}, error.userInfo());
    return named;
}

std::string TreeCopyBasics::diagnosticPath(int fd, const std::optional<std::string>& child, const std::string& fallback) {
    std::string path;
    if (!event_descriptor::currentPath(fd, path) || path.empty() || path[0] != '/') return fallback;
    return child ? path_components::appending(path, *child) : path;
}

int32_t TreeCopyBasics::snapshotDevice(uint64_t device, const std::string& path) {
    // The stored form keeps 32 bits; a wider number would alias another device.
    if (device > UINT32_MAX)
        throw TreeCopyError::unsupportedMetadata(
            path, localizedFormat("读取设备编号失败：设备编号 %@ 超出可记录的范围。", {std::to_string(device)}));
    // Going through uint32_t keeps the bit pattern, so different devices stay different although
    // large ones turn negative: 2147483649 is stored as -2147483647. Compare a recorded device
    // only with a number that went through this function too.
    return static_cast<int32_t>(static_cast<uint32_t>(device));
}

TreeCopyBasics::HeldTreeFileSystem::HeldTreeFileSystem(int rootFD, const NodeStatus& rootStatus) {
    // On this early return binding_ stays empty and nothing is bound for the task. A mount number
    // of 0 means unknown here, as it does in heldFileSystemRemembers.
    if (!content_digest_memo::isActive() || rootStatus.mountID == 0) return;
    binding_.emplace(&TaskContext::heldTreeFileSystem,
                     TaskContext::HeldFileSystem{rootStatus.device, rootStatus.mountID,
                                                 content_digest_memo::remembersOn(rootFD)});
}

std::optional<bool> TreeCopyBasics::heldFileSystemRemembers(const NodeStatus& status) {
    const auto& held = TaskContext::current().heldTreeFileSystem;
    // Device and mount must both match the held root. An empty result means the question is
    // unanswered and must not be taken for false, which says that digests are not remembered
    // there.
    if (!held || status.mountID == 0 || held->device != status.device || held->mount != status.mountID)
        return std::nullopt;
    return held->remembersDigests;
}

void TreeCopyBasics::requireNamedIdentity(int parent, const std::string& name, const Identity& expected) {
    NodeStatus status;
    if (NodeStatus::ofChild(parent, name, status) != 0) throw posix(name);
    // This overload has only the inode and device to go by, so it cannot tell a new object that
    // reuses the inode number; the Entry and NodeStatus overloads also compare type and birth
    // time.
    if (status.inode != expected.inode || snapshotDevice(status.device, name) != expected.device)
        throw TreeCopyError::sourceChanged(name);
    validateFlags(status, name, parent, name);
}

namespace {

// Anything that is not a directory, link or pipe falls to file, sockets and device nodes included,
// so the caller has to rule those out first.
TreeCopySnapshot::Entry::Kind kindOfMode(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return TreeCopySnapshot::Entry::Kind::directory;
        case S_IFLNK: return TreeCopySnapshot::Entry::Kind::symbolicLink;
        case S_IFIFO: return TreeCopySnapshot::Entry::Kind::namedPipe;
        default: return TreeCopySnapshot::Entry::Kind::file;
    }
}

}  // namespace

bool TreeCopyBasics::isRecordedObject(const NodeStatus& status, const Entry& entry, const std::string& path) {
    if (status.inode != entry.identity.inode || snapshotDevice(status.device, path) != entry.identity.device) return false;
    const uint32_t type = status.mode & S_IFMT;
    // Must come before kindOfMode, which would report a socket or device node as a file and let it
    // match a recorded regular file.
    if (type != S_IFDIR && type != S_IFLNK && type != S_IFIFO && type != S_IFREG) return false;
    if (kindOfMode(status.mode) != entry.kind) return false;
    // A recorded birth time of 0 s and 0 ns counts as unknown and is not compared. Otherwise both
    // parts must be equal: 100 s 5 ns against 100 s 6 ns is another object.
    const bool recordedBirth = entry.birthTime.seconds != 0 || entry.birthTime.nanoseconds != 0;
    return !(status.hasBirthTime && recordedBirth &&
             (status.birthTime.tv_sec != entry.birthTime.seconds || status.birthTime.tv_nsec != entry.birthTime.nanoseconds));
}

// Both sides are live statuses, so the full device numbers are compared without the 32-bit form.
// Birth time decides only when both have one; if either lacks it, device, inode and type suffice.
bool TreeCopyBasics::isSameObject(const NodeStatus& a, const NodeStatus& b) {
    if (a.device != b.device || a.inode != b.inode || (a.mode & S_IFMT) != (b.mode & S_IFMT)) return false;
    return !(a.hasBirthTime && b.hasBirthTime &&
             (a.birthTime.tv_sec != b.birthTime.tv_sec || a.birthTime.tv_nsec != b.birthTime.tv_nsec));
}

void TreeCopyBasics::requireNamedIdentity(int parent, const std::string& name, const Entry& expected) {
    NodeStatus status;
    requireNamedIdentity(parent, name, expected, status);
}

// `status` is filled before the checks, so after a throw it may describe a different object and
// must not be used.
void TreeCopyBasics::requireNamedIdentity(int parent, const std::string& name, const Entry& expected,
                                          NodeStatus& status) {
    if (NodeStatus::ofChild(parent, name, status) != 0) throw posix(name);
    if (!isRecordedObject(status, expected, name)) throw TreeCopyError::sourceChanged(name);
    validateFlags(status, name, parent, name);
}

void TreeCopyBasics::requireNamedIdentity(int parent, const std::string& name, const NodeStatus& expected) {
    NodeStatus status;
    if (NodeStatus::ofChild(parent, name, status) != 0) throw posix(name);
    if (!isSameObject(status, expected)) throw TreeCopyError::sourceChanged(name);
    validateFlags(status, name, parent, name);
}

std::string TreeCopyBasics::MetadataOperation::localizedDescription() const {
    switch (kind) {
        case Kind::removeExtendedAttribute: return localizedFormat("移除目标端扩展属性失败：%@", {attributeName});
        case Kind::writeExtendedAttribute: return localizedFormat("写入扩展属性失败：%@", {attributeName});
        case Kind::readExtendedAttributeSize: return localizedFormat("读取扩展属性大小失败：%@", {attributeName});
        case Kind::readExtendedAttribute: return localizedFormat("读取扩展属性失败：%@", {attributeName});
        case Kind::listExtendedAttributes: return localized("读取扩展属性列表失败");
    }
    return {};
}

Error TreeCopyBasics::metadataPOSIXError(int fd, const std::string& path, const MetadataOperation& operation) {
    // Saved first, because the path lookup, the log and the health query below may each change
    // errno.
    const int code = errno;
    std::string objectPath = diagnosticPath(fd, std::nullopt, path);
    std::string systemMessage = std::strerror(code);
    AppLogger::shared().logContext("复制元数据操作失败",
                                   {{"path", objectPath},
                                    {"errno", std::to_string(code)},
                                    {"health", AppLogger::fileHealthSummary(objectPath)}},
                                   LogLevel::diag);
    Error error(error_domain::posix, code, "%@\n路径：%@\n系统错误：%@（errno=%@）",
                {operation.localizedDescription(), objectPath, systemMessage, std::to_string(code)});
    error.withPath(objectPath);
    // Stores the finished text under the key that copyDiagnosticError later overwrites with its
    // context line in front.
    error.withUserInfo("NSLocalizedDescription", localizedDescription(error));
    return error;
}

}  // namespace moorwick
