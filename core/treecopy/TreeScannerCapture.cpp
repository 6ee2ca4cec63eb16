// Turning one open object into one snapshot entry, accepted only when the
// object provably did not change while it was read.
#include "core/fs/MadeFolderMark.hpp"
#include "core/fs/ResourceForkStream.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/fs/ScanReadCancellation.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/treecopy/TreeCopyText.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/Timestamps.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using Kind = TreeCopySnapshot::Entry::Kind;
using tree_copy::hexText;
using tree_copy::octalText;

constexpr uint32_t kAllowedFlags = 0x8061;   // UF_NODUMP, UF_COMPRESSED, UF_TRACKED, UF_HIDDEN
constexpr uint32_t kRecordedFlags = 0x8001;  // UF_NODUMP, UF_HIDDEN
constexpr size_t kLinkTargetBuffer = 1025;

std::optional<Kind> kindOf(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return Kind::file;
        case S_IFDIR: return Kind::directory;
        case S_IFLNK: return Kind::symbolicLink;
        case S_IFIFO: return Kind::namedPipe;
        default: return std::nullopt;
    }
}

using timestamps::earlier;
using timestamps::sameTime;

// Identity, type and permissions, size and link count: what no capture may see move.
bool sameShape(const NodeStatus& a, const NodeStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.size == b.size &&
           a.linkCount == b.linkCount;
}

void logTimeChange(const std::string& path, bool mtimeChanged, bool ctimeChanged) {
    AppLogger::shared().logContext("读取期间文件时间发生变化",
                                   {{"relative_path", path},
                                    {"mtime_changed", mtimeChanged ? "true" : "false"},
                                    {"ctime_changed", ctimeChanged ? "true" : "false"}},
                                   LogLevel::diag);
}

// Under the strict rules the times must not move either.
void requireUnchangedTimes(const NodeStatus& before, const NodeStatus& after, const std::string& path) {
    bool mtimeChanged = !sameTime(before.modificationTime, after.modificationTime);
    bool ctimeChanged = !sameTime(before.changeTime, after.changeTime);
    if (!mtimeChanged && !ctimeChanged) return;
    logTimeChange(path, mtimeChanged, ctimeChanged);
    throw TreeCopyError::sourceChanged(path);
}

// The file a leased digest was recalled for, as far as its content goes: the
// lease vouches for every change a write could make, the change time moves
// with what needs no writer (its rename among them).
bool holdsSameContent(const content_digest_memo::FileStamp& leased, const content_digest_memo::FileStamp& now) {
    return leased.device == now.device && leased.inode == now.inode && leased.size == now.size &&
           sameTime(leased.modificationTime, now.modificationTime);
}

NodeStatus statusOf(int fd) {
    NodeStatus status;
    if (NodeStatus::ofDescriptor(fd, status) != 0) throw TreeCopyBasics::posix("");
    return status;
}

TreeCopySnapshot::Timestamp timestamp(const timespec& t) { return {static_cast<int64_t>(t.tv_sec), static_cast<int64_t>(t.tv_nsec)}; }

std::string flagNames(uint32_t flags) {
    static const std::pair<uint32_t, const char*> named[] = {
        {0x8000, "UF_HIDDEN"},     {0x1, "UF_NODUMP"},         {0x20, "UF_COMPRESSED"}, {0x2, "UF_IMMUTABLE"},
        {0x4, "UF_APPEND"},        {0x40, "UF_TRACKED"},       {0x80, "UF_DATAVAULT"},  {0x80000, "SF_RESTRICTED"},
        {0x100000, "SF_NOUNLINK"},
        // This system's immutable and append-only attributes read as the system flags.
        {0x20000, "SF_IMMUTABLE"}, {0x40000, "SF_APPEND"},
    };
    std::string names;
    for (const auto& [bit, name] : named) {
        if (!(flags & bit)) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names.empty() ? names : "（" + names + "）";
}

// The fork's length, or sourceChanged when it vanished.
int64_t forkLength(ResourceForkStream::Handle& handle, const std::string& path) {
    auto size = handle.size();
    if (!size) throw TreeCopyError::sourceChanged(path);
    return *size;
}

std::optional<std::string> readLinkTarget(int fd, int parent, const std::string& name, const std::string& path) {
    char buffer[kLinkTargetBuffer];
    ssize_t n = ::readlinkat(parent, name.c_str(), buffer, sizeof buffer);
    if (n < 0) throw TreeCopyBasics::posix(path);
    if (static_cast<size_t>(n) >= sizeof buffer) {
        errno = ENAMETOOLONG;
        throw TreeCopyBasics::posix(path);
    }
    std::string target(buffer, static_cast<size_t>(n));
    if (!tree_copy::isValidUTF8(target))
        throw TreeCopyError::unsupportedMetadata(TreeCopyBasics::diagnosticPath(fd, std::nullopt, path),
                                                 localized("读取符号链接失败：链接目标不是有效的 UTF-8 文本。"));
    return target;
}

}  // namespace

TreeCopyBasics::CapturedNode TreeScanner::captureStableNode(int fd, int parent, const std::string& name,
                                                                 const std::string& path,
                                                                 const std::optional<std::string>& hardlinkGroup,
                                                                 TreeCopyProfile profile,
                                                                 FileContentHasher* contentHasher,
                                                                 const NodeStatus* opened,
                                                                 const content_digest_memo::LeasedDigest* leased,
                                                                 bool openedSinceLastPause, bool underCallersLease,
                                                                 const ClosingStatus* closingStatus) {
    NodeStatus first = opened ? *opened : statusOf(fd);
    snapshotDevice(first.device, path);
    const NodeStatus& expected = first;
    // A pause between the open and the capture gives the name time to lead
    // elsewhere: after one the name is asked again. An open made since the
    // last pause point was that proof already, with nothing between.
    const bool nameProven = openedSinceLastPause && opened;
    if (!nameProven) scanReadCheckpoint();
    for (int attempt = 1;; ++attempt) {
        NodeStatus before;
        bool haveBefore = false;
        try {
            if (attempt > 1 || !nameProven) requireNamedIdentity(parent, name, expected);
            // The first attempt starts from the status just read: only the
            // name check lies between, so its window is no narrower.
            before = attempt == 1 ? first : statusOf(fd);
            haveBefore = true;
            NodeStatus after;
            Entry entry =
                captureFrom(fd, parent, name, path, hardlinkGroup, profile, contentHasher, before, after, leased,
                            underCallersLease, closingStatus);
            // The attempt's closing status is the one the capture ended with.
            if (!sameShape(before, after)) throw TreeCopyError::sourceChanged(path);
            if (profile == TreeCopyProfile::strictData) requireUnchangedTimes(before, after, path);
            return {before, std::move(entry)};
        } catch (const TreeCopyError& e) {
            if (e.errorCase() != TreeCopyError::Case::sourceChanged || attempt == 3 || !haveBefore) throw;
            // Only a moved status-change time (an attribute rewritten, a link
            // added and removed) earns another attempt; anything recorded that
            // moved is a real change.
            NodeStatus now = statusOf(fd);
            bool onlyChangeTimeMoved = sameShape(before, now) && before.uid == now.uid && before.gid == now.gid &&
                                       before.flags == now.flags && sameTime(before.birthTime, now.birthTime) &&
                                       sameTime(before.modificationTime, now.modificationTime) &&
                                       !sameTime(before.changeTime, now.changeTime);
            if (!onlyChangeTimeMoved) throw TreeCopyError::sourceChanged(path);
            requireNamedIdentity(parent, name, expected);
            scanReadCheckpoint();
        }
    }
}

TreeCopyBasics::Entry TreeScanner::captureOnce(int fd, int parent, const std::string& name,
                                                    const std::string& path,
                                                    const std::optional<std::string>& hardlinkGroup,
                                                    TreeCopyProfile profile, FileContentHasher* contentHasher) {
    NodeStatus final;
    return captureFrom(fd, parent, name, path, hardlinkGroup, profile, contentHasher, statusOf(fd), final);
}

namespace {

// The kind of an object a capture may record; any other type, and flags a
// copy cannot keep, are refused.
Kind capturableKind(int fd, const std::string& path, const NodeStatus& initial) {
    auto kind = kindOf(initial.mode);
    if (!kind)
        throw TreeCopyError::unsupportedNode(TreeScanner::diagnosticPath(fd, std::nullopt, path),
                                             localizedFormat("读取文件类型失败：不支持此类型，mode=%@。", {octalText(initial.mode)}));
    TreeScanner::validateFlags(initial, path, fd, std::nullopt);
    return *kind;
}

// What an object carries beside its data.
struct CapturedMetadata {
    std::map<std::string, TreeCopySnapshot::Bytes> attributes;
    std::optional<TreeCopySnapshot::ResourceFork> fork;
    std::optional<std::string> acl;
};

CapturedMetadata captureMetadata(int fd, int parent, const std::string& name, const std::string& path, Kind kind) {
    // One listing gives the attribute names and whether an ACL is present.
    bool hasAcl = false;
    std::vector<std::string> names = TreeScanner::listedAttributes(fd, path, kind == Kind::symbolicLink, hasAcl);
    const bool hasFork = std::find(names.begin(), names.end(), kResourceForkAttribute) != names.end();
    if (TreeScanner::isParallelScanRead() && hasFork) throw TreeScanner::SerialCaptureRequired();
    CapturedMetadata metadata;
    metadata.attributes = TreeScanner::extendedAttributes(fd, names, path);

    if (hasFork) {
        ResourceForkStream::Handle handle(fd, parent, name, path, false);
        int64_t length = forkLength(handle, path);
        auto digest = ResourceForkStream::digest(handle, length);
        if (forkLength(handle, path) != length) throw TreeCopyError::sourceChanged(path);
        metadata.fork = TreeCopySnapshot::ResourceFork{length, std::move(digest)};
    }

    // An object whose listing shows no ACL has none; asking again could only say so.
    if (hasAcl) metadata.acl = TreeScanner::aclText(fd, path);
    return metadata;
}

// Both profiles keep content digests: without them a same-size change made
// while an application was copied would pass every verification.
TreeCopySnapshot::Bytes contentDigest(int fd, const NodeStatus& initial, const std::string& path,
                                      FileContentHasher* contentHasher) {
    std::optional<FileContentHasher> own;
    FileContentHasher* hasher = contentHasher;
    if (!hasher) hasher = &own.emplace();
    if (initial.size < 0) throw TreeCopyError::sourceChanged(path);
    TreeScanner::scanReadCheckpoint();
    return hasher->digest(fd, initial.size, path);
}

TreeCopyBasics::Entry recordedEntry(const std::string& path, Kind kind, const NodeStatus& initial,
                                    CapturedMetadata&& metadata, std::optional<TreeCopySnapshot::Bytes>&& digest,
                                    std::optional<std::string>&& linkTarget,
                                    const std::optional<std::string>& hardlinkGroup) {
    TreeCopyBasics::Entry entry;
    entry.path = path;
    entry.kind = kind;
    entry.identity = {TreeCopyBasics::snapshotDevice(initial.device, path), initial.inode};
    entry.mode = static_cast<uint16_t>(initial.mode & 07777);
    entry.uid = initial.uid;
    entry.gid = initial.gid;
    entry.flags = initial.flags & kRecordedFlags;
    // A file system that records no birth time gives the zero time; birth
    // times are never compared.
    entry.birthTime = timestamp(initial.birthTime);
    entry.modificationTime = timestamp(initial.modificationTime);
    entry.extendedAttributes = std::move(metadata.attributes);
    entry.resourceFork = std::move(metadata.fork);
    entry.acl = std::move(metadata.acl);
    entry.size = kind == Kind::file ? initial.size : 0;
    entry.digest = std::move(digest);
    entry.linkTarget = std::move(linkTarget);
    entry.hardlinkGroup = hardlinkGroup;
    return entry;
}

}  // namespace

TreeCopyBasics::Entry TreeScanner::captureFrom(int fd, int parent, const std::string& name,
                                                    const std::string& path,
                                                    const std::optional<std::string>& hardlinkGroup,
                                                    TreeCopyProfile profile, FileContentHasher* contentHasher,
                                                    const NodeStatus& initial, NodeStatus& final,
                                                    const content_digest_memo::LeasedDigest* leased,
                                                    bool underCallersLease, const ClosingStatus* closingStatus) {
    // The binding, read in place (see walk).
    const auto& progress = TaskContext::current().progress;
    if (progress) progress->activityOf(path.empty() ? name : path, 0, false);

    const Kind kind = capturableKind(fd, path, initial);
    CapturedMetadata metadata = captureMetadata(fd, parent, name, path, kind);
    std::optional<TreeCopySnapshot::Bytes> digest;
    std::optional<content_digest_memo::Reading> reading;
    bool settledRecall = false;
    // Hashed straight through `fd`, with no memory reading.
    bool hashedDirectly = false;
    const TaskContext& task = TaskContext::current();
    // A scan whose files the copy hashes as it reads them leaves the content alone.
    const bool contentDeferred = kind == Kind::file && task.scanDefersContentDigests;
    if (kind == Kind::file && !contentDeferred) {
        std::optional<content_digest_memo::Digest> known;
        // Nothing kept for the file, under a lease or by status: only a
        // reading could answer, and what is read here nobody asks for again,
        // so the reading's lease would only let a digest be kept. What the
        // capture compares is what it reads, between the same two statuses,
        // either way.
        bool readUnkept = false;
        if (leased && holdsSameContent(leased->stamp(), fileStamp(initial))) {
            known = leased->digest();
        } else if (task.scanKeepsNoNewDigests && !underCallersLease &&
                   !content_digest_memo::keepsDigestFor(initial.device, initial.inode)) {
            readUnkept = true;
        } else {
            known = content_digest_memo::recall(fileStamp(initial));
        }
        if (known) {
            digest.emplace(known->begin(), known->end());
            TreeScanner::scanReadCheckpoint();
            if (progress) progress->activity(std::nullopt, initial.size, false);
        } else if (underCallersLease || readUnkept) {
            // The caller's lease covers the reading as a memory reading's
            // would, and nothing is remembered, which takes a lease of the
            // memory's own; or nothing is to be.
            digest = contentDigest(fd, initial, path, contentHasher);
            hashedDirectly = true;
        } else {
            reading = content_digest_memo::Reading::begin(fd, heldFileSystemRemembers(initial),
                                                          std::pair{initial.device, initial.inode});
            // A digest kept by the file's status once its lease was given back
            // (its volume unmounted, or no room), for the file unchanged since
            // to the nanosecond.
            if (auto settled = content_digest_memo::recallSettled(*reading, std::pair{initial.device, initial.inode})) {
                digest.emplace(settled->begin(), settled->end());
                settledRecall = true;
                TreeScanner::scanReadCheckpoint();
                if (progress) progress->activity(std::nullopt, initial.size, false);
            } else {
                digest = contentDigest(fd, initial, path, contentHasher);
            }
        }
    }
    std::optional<std::string> linkTarget;
    if (kind == Kind::symbolicLink) linkTarget = readLinkTarget(fd, parent, name, path);

    if (closingStatus) (*closingStatus)(final);
    else final = statusOf(fd);
    if (!sameShape(initial, final)) throw TreeCopyError::sourceChanged(path);
    if (profile == TreeCopyProfile::strictData) requireUnchangedTimes(initial, final, path);
    if (kind == Kind::file && !reading && !hashedDirectly && !contentDeferred) {
        const auto before = fileStamp(initial), after = fileStamp(final);
        // A file that moved while it was captured is read after all, as it
        // would have been without the remembered digest.
        if (!sameTime(before.modificationTime, after.modificationTime) ||
            !sameTime(before.changeTime, after.changeTime))
            digest = contentDigest(fd, final, path, contentHasher);
    }
    const bool read = (reading.has_value() && !settledRecall) || hashedDirectly;
    if (reading && digest && digest->size() == 32) {
        content_digest_memo::Digest whole;
        std::copy(digest->begin(), digest->end(), whole.begin());
        content_digest_memo::remember(std::move(*reading), fileStamp(initial), fileStamp(final), whole);
    }

    // Most files of a later pass are answered from memory: nothing to count,
    // and no reason to take the session's lock, shared by every reader.
    const int64_t hashed = (read ? initial.size : 0) + (metadata.fork ? metadata.fork->size : 0);
    if (hashed > 0)
        if (const auto& session = TaskContext::current().session) session->recordHashReadBytes(hashed);
    return recordedEntry(path, kind, initial, std::move(metadata), std::move(digest), std::move(linkTarget),
                         hardlinkGroup);
}

namespace {

// The two statuses by name of an unopened capture lead to one object in one
// state: the change time moves with everything that could have made the name
// lead elsewhere between them, or changed what was read of it.
bool sameObjectUnchanged(const NodeStatus& first, const NodeStatus& last) {
    return sameShape(first, last) && first.uid == last.uid && first.gid == last.gid && first.flags == last.flags &&
           first.mountID == last.mountID && sameTime(first.modificationTime, last.modificationTime) &&
           sameTime(first.changeTime, last.changeTime);
}

}  // namespace

// What an open file gave a capture, and how this one stands in for it:
// - the object: the open proved the name led to a regular file of the tree's
//   mount, never following a link. The status by name (never following a
//   link either) gives the same in one read of one inode: identity, kind,
//   flags, device and mount, size, times and links.
// - the content: the open file was never read when the digest memory answers
//   (it asks its own leased descriptor of the inode the status names, and a
//   held read lease means nobody opened that inode for writing, a writable
//   mapping included, or truncated it since its digest was taken). That
//   proof needs no descriptor of the caller's.
// - the attributes: listed and read relative to the open folder by the
//   name. Without a descriptor held, the name could lead to another object
//   meanwhile; the closing status by name shows the same inode with the very
//   change time of the first. Taking a name from an inode (a rename over
//   it, an unlink, an exchange) and giving it back (a link, a rename) each
//   moves that inode's change time, as do an attribute written, a link added
//   and a mode or owner changed; and since the first status's change time
//   lies before the clock read just before it, any change made after gets a
//   later one. So both statuses, and everything read between them, are of
//   one object in one state, which is also what the strict profile's times
//   ask of a capture.
// - a digest the memory keeps by status alone once its lease was given back
//   answers the same way: it is answered only for the very status it was
//   kept for, and from the clock it was kept at every write, truncation or
//   first store through a new mapping sets the change time past the one
//   kept, which the first status would show; one made after it, the closing
//   status shows. (Read through an open file, the same digest needs a lease
//   of the reader's own, to vouch for what is read through it afterwards.)
// Anything else is left to the open path: a file the memory cannot answer
// (no digest, a broken lease), a listing showing an ACL or a
// resource fork (read through a descriptor), a kernel or file system without
// these calls, a change time too recent to tell, or any difference at all.
// Not covered is a mount put over the name and taken away again between the
// two statuses, which needs the privilege to mount in this process's own
// namespace.
std::optional<TreeCopyBasics::CapturedNode> TreeScanner::captureUnopened(int parent, const std::string& name,
                                                                          const std::string& path,
                                                                          const ListedNode& listed,
                                                                          int32_t expectedDevice) {
    // A kernel without the calls by name says so once for the whole process.
    static std::atomic<bool> kernelListsNoAttributesByName{false};
    if (listed.type != DT_REG || listed.inode == 0 || !content_digest_memo::isActive() ||
        TaskContext::current().scanDefersContentDigests || kernelListsNoAttributesByName.load(std::memory_order_relaxed))
        return std::nullopt;
    // A file the memory keeps no digest for (a first reading) is opened
    // without its status by name: only the listed inode on the tree's device
    // could be answered. A digest kept meanwhile only costs the open.
    if (!content_digest_memo::keepsDigestFor(static_cast<uint32_t>(expectedDevice), listed.inode)) return std::nullopt;
    timespec clock{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0) return std::nullopt;
    NodeStatus first;
    if (NodeStatus::ofChild(parent, name, first) != 0) return std::nullopt;
    if (!S_ISREG(first.mode) || first.inode != listed.inode || (first.flags & ~kAllowedFlags) != 0 ||
        first.device > UINT32_MAX || static_cast<int32_t>(static_cast<uint32_t>(first.device)) != expectedDevice ||
        heldFileSystemRemembers(first) != true || !earlier(first.changeTime, clock) || first.size < 0)
        return std::nullopt;
    const std::optional<content_digest_memo::Digest> known = content_digest_memo::recallUnopened(fileStamp(first));
    if (!known) return std::nullopt;

    xattr::Listing listing;
    if (xattr::listAtWithAcl(parent, name, listing) != 0) {
        if (errno == ENOSYS) kernelListsNoAttributesByName.store(true, std::memory_order_relaxed);
        return std::nullopt;
    }
    if (listing.hasAcl) return std::nullopt;
    const auto attributes = listedNames(listing.names);
    if (!attributes) return std::nullopt;
    CapturedMetadata metadata;
    for (const std::string& attribute : *attributes) {
        if (attribute == kResourceForkAttribute) return std::nullopt;
        if (!recordsAttribute(attribute)) continue;
        scanReadCheckpoint();
        const ssize_t length = xattr::getAt(parent, name, attribute, nullptr, 0);
        if (length < 0) return std::nullopt;
        TreeCopySnapshot::Bytes value(static_cast<size_t>(length));
        if (length > 0 && xattr::getAt(parent, name, attribute, value.data(), value.size()) != length)
            return std::nullopt;
        metadata.attributes.emplace(attribute, std::move(value));
    }
    TreeScanner::scanReadCheckpoint();

    NodeStatus last;
    if (NodeStatus::ofChild(parent, name, last) != 0 || !sameObjectUnchanged(first, last)) return std::nullopt;
    // Reported only once recorded: a file left to the open path reports itself there.
    if (const auto& progress = TaskContext::current().progress) {
        progress->activityOf(path, 0, false);
        progress->activity(std::nullopt, first.size, false);
    }
    std::optional<TreeCopySnapshot::Bytes> digest(std::in_place, known->begin(), known->end());
    Entry entry = recordedEntry(path, Kind::file, first, std::move(metadata), std::move(digest), std::nullopt,
                                std::nullopt);
    return CapturedNode{first, std::move(entry)};
}

void TreeCopyBasics::validateFlags(const NodeStatus& status, const std::string& path, int descriptor,
                                    const std::optional<std::string>& child) {
    const uint32_t unsupported = status.flags & ~kAllowedFlags;
    if (unsupported == 0) return;
    std::string objectPath = diagnosticPath(descriptor, child, path);
    AppLogger::shared().logContext("文件标记检查未通过",
                                   {{"path", objectPath},
                                    {"flags", AppLogger::describeBSDFlags(status.flags)},
                                    {"unsupported_bits", "0x" + hexText(unsupported)},
                                    {"health", AppLogger::fileHealthSummary(objectPath)}},
                                   LogLevel::diag);
    throw TreeCopyError::unsupportedMetadata(
        objectPath,
        localizedFormat("检查文件标记失败：存在当前复制器不支持的标记。\n实际标记：0x%@%@\n不支持的位：0x%@\n允许的标记：UF_HIDDEN、UF_NODUMP、UF_COMPRESSED、UF_TRACKED；无标记也允许。",
                        {hexText(status.flags), flagNames(status.flags), hexText(unsupported)}));
}

std::vector<std::string> TreeScanner::listedAttributes(int fd, const std::string& path, bool isLink,
                                                          bool& hasAcl) {
    xattr::Listing listing;
    if (xattr::flistWithAcl(fd, listing) != 0) {
        // A link is open as a path only; this system keeps no user attributes
        // and no ACL on links.
        // A volume that keeps no attributes (FAT, exFAT) holds none to record.
        if ((errno == EBADF && isLink) || errno == ENOTSUP || errno == EOPNOTSUPP) {
            hasAcl = false;
            return {};
        }
        throw metadataPOSIXError(fd, path, MetadataOperation::listExtendedAttributes());
    }
    hasAcl = listing.hasAcl;
    return attributeNamesOf(listing.names, fd, path);
}

std::optional<std::vector<std::string>> TreeScanner::listedNames(const std::string& list) {
    std::vector<std::string> names;
    for (size_t i = 0; i < list.size();) {
        size_t end = list.find('\0', i);
        if (end == std::string::npos) end = list.size();
        if (end > i) {
            std::string name = list.substr(i, end - i);
            if (!tree_copy::isValidUTF8(name)) return std::nullopt;
            names.push_back(std::move(name));
        }
        i = end + 1;
    }
    return names;
}

std::vector<std::string> TreeScanner::attributeNamesOf(const std::string& list, int fd, const std::string& path) {
    auto names = listedNames(list);
    if (!names)
        throw TreeCopyError::unsupportedMetadata(diagnosticPath(fd, std::nullopt, path),
                                                 localized("读取扩展属性名称失败：属性名称不是有效的 UTF-8 文本。"));
    return std::move(*names);
}

bool TreeScanner::recordsAttribute(const std::string& name) {
    // The mark of a folder the program made is its own, never the data's.
    return name != kResourceForkAttribute && !systemManagedAttributes().count(name) &&
           name != made_folder_mark::attributeName;
}

std::vector<std::string> TreeScanner::extendedAttributeNames(int fd, const std::string& path) {
    ssize_t length = xattr::flist(fd, nullptr, 0);
    if (length < 0) {
        // A link is open as a path only; this system keeps no user attributes on links.
        struct stat st {};
        if (errno == EBADF && files::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) return {};
        throw metadataPOSIXError(fd, path, MetadataOperation::listExtendedAttributes());
    }
    std::string list(static_cast<size_t>(length), '\0');
    if (length > 0) {
        ssize_t again = xattr::flist(fd, list.data(), list.size());
        if (again < 0 && errno != ERANGE) throw metadataPOSIXError(fd, path, MetadataOperation::listExtendedAttributes());
        if (again != length) throw TreeCopyError::sourceChanged(path);
    }
    return attributeNamesOf(list, fd, path);
}

std::map<std::string, TreeCopySnapshot::Bytes> TreeScanner::extendedAttributes(int fd,
                                                                                 const std::vector<std::string>& names,
                                                                                 const std::string& path) {
    std::map<std::string, TreeCopySnapshot::Bytes> out;
    for (const auto& name : names) {
        if (!recordsAttribute(name)) continue;
        scanReadCheckpoint();
        ssize_t length = xattr::fget(fd, name, nullptr, 0);
        if (length < 0) throw metadataPOSIXError(fd, path, MetadataOperation::readExtendedAttributeSize(name));
        TreeCopySnapshot::Bytes value(static_cast<size_t>(length));
        if (length > 0) {
            ssize_t n = xattr::fget(fd, name, value.data(), value.size());
            if (n < 0 && errno != ERANGE) throw metadataPOSIXError(fd, path, MetadataOperation::readExtendedAttribute(name));
            if (n != length) throw TreeCopyError::sourceChanged(path);
        }
        out.emplace(name, std::move(value));
    }
    return out;
}

std::optional<std::string> TreeScanner::aclText(int fd, const std::string& path) {
    std::optional<std::string> text;
    if (acl::readDescriptor(fd, text) != 0) {
        if (errno == ENOENT || errno == EOPNOTSUPP || errno == ENOTSUP) return std::nullopt;
        throw posix(path);
    }
    return text;
}

void TreeScanner::scanReadCheckpoint() { tree_copy::scanReadCheckpoint(); }

}  // namespace moorwick
