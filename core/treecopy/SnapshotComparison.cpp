// Proving a tree unchanged against its snapshot, or a copy faithful to it:
// the tree is scanned again and compared entry by entry, and every
// difference is logged with the aspects that differ.
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/treecopy/TreeCopySnapshotMatcher.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"
#include "core/treecopy/TreeCopyConstants.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using Entry = TreeCopySnapshot::Entry;
using tree_copy_constants::kFinderMetadata;

std::string octalMode(uint16_t mode) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%#o", static_cast<unsigned>(mode & 07777));
    return buffer;
}

std::string ownerRole(uint32_t uid) {
    if (uid == ::getuid()) return "current_user";
    return uid != 0 ? "other_user" : "root";
}

// Birth times are compared only where both sides kept one: an inode number
// reused by a new object is then told apart from the recorded one.
bool sameBirth(const Entry& a, const Entry& b) {
    const bool aKept = a.birthTime.seconds != 0 || a.birthTime.nanoseconds != 0;
    const bool bKept = b.birthTime.seconds != 0 || b.birthTime.nanoseconds != 0;
    return !aKept || !bKept || a.birthTime == b.birthTime;
}

struct Aspect {
    const char* name;
    bool holds;
};

// The attributes a copy carries (no resource fork, none the system manages)
// of both entries, the same: both maps are in name order, so their portable
// parts are compared as they lie, without making either.
bool samePortableAttributes(const std::map<std::string, TreeCopySnapshot::Bytes>& a,
                            const std::map<std::string, TreeCopySnapshot::Bytes>& b) {
    auto portable = [](const std::string& name) {
        return name != kResourceForkAttribute && !TreeCopyBasics::systemManagedAttributes().count(name);
    };
    auto x = a.begin(), y = b.begin();
    for (;;) {
        while (x != a.end() && !portable(x->first)) ++x;
        while (y != b.end() && !portable(y->first)) ++y;
        if (x == a.end() || y == b.end()) return x == a.end() && y == b.end();
        if (x->first != y->first || x->second != y->second) return false;
        ++x;
        ++y;
    }
}

// The thirteen aspects of one entry comparison, in report order: every entry
// of every walk is compared, so they are held in place, not allocated.
using Aspects = std::array<Aspect, 13>;

Aspects aspects(const Entry& observed, const Entry& recorded, bool identities, bool compareOwnership,
                            TreeCopyProfile profile, bool aclHolds, bool forkHolds) {
    const bool bundle = profile == TreeCopyProfile::appBundle;
    const bool modeHolds = observed.mode == recorded.mode ||
                           (observed.kind == Entry::Kind::directory && observed.mode == (recorded.mode | 0700));
    return {{
        {"identity", !identities || (observed.identity == recorded.identity && sameBirth(observed, recorded))},
        {"path", observed.path == recorded.path},
        {"kind", observed.kind == recorded.kind},
        {"mode", modeHolds},
        {"ownership", !compareOwnership || (observed.uid == recorded.uid && observed.gid == recorded.gid)},
        {"flags", observed.flags == recorded.flags},
        {"extended_attributes", samePortableAttributes(observed.extendedAttributes, recorded.extendedAttributes)},
        {"acl", aclHolds},
        {"size", observed.size == recorded.size},
        {"resource_fork", forkHolds},
        {"content_digest", observed.digest == recorded.digest},
        {"link_target", observed.linkTarget == recorded.linkTarget},
        {"hardlinks", observed.hardlinkGroup == recorded.hardlinkGroup || (bundle && observed.kind == Entry::Kind::file)},
    }};
}

// Runs a verification with the progress stage, the purpose and the phase timing.
template <typename Body>
auto underVerification(DataTransferVerification purpose, Body body) -> decltype(body()) {
    auto progress = TaskContext::current().progress;
    if (progress) progress->begin(DataTransferStage::verifying, "", "", "");
    return DataTransferSession::measure(DataTransferSession::Phase::verification, [&] {
        if (progress) progress->verify(purpose);
        return body();
    });
}

TreeScanFacts scanForVerification(const std::string& location, const TreeCopySnapshot& against,
                                  TreeCopyProfile profile, bool permitsExternalLinks, TreeScanSink& sink) {
    // A recording without content digests is matched by status and
    // metadata: the files are not read for a digest it has none to compare with.
    TreeScanner::ContentDeferral deferral(against.contentDigestsPending);
    try {
        return TreeScanner::scanInto(location, against.excludedRootEntries, profile, false, permitsExternalLinks,
                                         static_cast<int>(against.entries.size()), sink);
    } catch (...) {
        TreeCopyBasics::rethrowWithCopyContext(localizedFormat("读取目录：%@", {location}));
    }
}

// A copy is proven faithful only by content: a recording whose digests are
// pending proves no copy of it.
void requireContentDigests(const TreeCopySnapshot& against, const std::string& location) {
    if (against.contentDigestsPending) throw TreeCopyError::verificationFailed(location);
}

// Only an application's copy may show the modes of a volume that keeps none:
// its move back gives them back from what its move out kept. A data folder
// has no such record, so its copy there fails as any copy that lost its modes.
bool modesLostAt(const std::string& location, TreeCopyProfile profile) {
    return profile == TreeCopyProfile::appBundle && TreeCopyBasics::keepsNoModes(location);
}

}  // namespace

bool SnapshotComparison::verifyUnchanged(const std::string& at, const TreeCopySnapshot& against, TreeCopyProfile profile,
                                      DataTransferVerification purpose, std::shared_ptr<const SnapshotIndex> index) {
    const std::string location = canonicalLocation(at);
    return underVerification(purpose, [&] {
        TreeCopySnapshotMatcher matcher(against, {true, OwnershipRole::source, profile, false}, std::move(index));
        TreeScanFacts observed =
            scanForVerification(location, against, profile, against.externalFileHardlinks.has_value(), matcher);
        try {
            matcher.finish(observed, location);
        } catch (...) {
            rethrowWithCopyContext(localizedFormat("校验源端目录：%@", {location}));
        }
        return !observed.passedOverFinderFiles;
    });
}

bool SnapshotComparison::verifyUnchanged(const std::string& at, const TreeCopySnapshot& against,
                                      const std::string& expectedVolumeUUID, TreeCopyProfile profile,
                                      DataTransferVerification purpose) {
    const std::string location = canonicalLocation(at);
    if (!uuid_text::isValid(expectedVolumeUUID)) throw TreeCopyError::verificationFailed(location);
    requireVolumeUUID(expectedVolumeUUID, location);
    // Inodes rather than device numbers must match: the volume may have been mounted again.
    TreeCopySnapshotMatcher matcher(against, {false, OwnershipRole::source, profile, true});
    TreeScanFacts observed = underVerification(purpose, [&] {
        return scanForVerification(location, against, profile, against.externalFileHardlinks.has_value(), matcher);
    });
    // The volume must not have been swapped while it was read.
    requireVolumeUUID(expectedVolumeUUID, location);
    struct stat st {};
    const auto& root = matcher.observedRoot();
    if (files::lstat(location.c_str(), &st) != 0 || !root || root->inode != st.st_ino ||
        root->device != snapshotDevice(st.st_dev, location))
        throw TreeCopyError::sourceChanged(location);
    matcher.finish(observed, location);
    matcher.requireSameInodes();
    return !observed.passedOverFinderFiles;
}

TreeCopySnapshot SnapshotComparison::verifiedCopySnapshot(const std::string& at, const TreeCopySnapshot& against,
                                                       TreeCopyProfile profile, DataTransferVerification purpose) {
    const std::string location = canonicalLocation(at);
    requireContentDigests(against, location);
    return underVerification(purpose, [&] {
        TreeCopySnapshot observed;
        try {
            observed = TreeScanner::scanContents(location, against.excludedRootEntries, profile, false, false,
                                    static_cast<int>(against.entries.size()));
        } catch (...) {
            rethrowWithCopyContext(localizedFormat("读取目录：%@", {location}));
        }
        try {
            compare(observed, against, false, OwnershipRole::destination, location, profile, modesLostAt(location, profile));
        } catch (...) {
            rethrowWithCopyContext(localizedFormat("校验目标端目录：%@", {location}));
        }
        return observed;
    });
}

std::pair<std::exception_ptr, std::exception_ptr> SnapshotComparison::checkSideBySide(
    const std::string& source, const std::string& copy, const TreeCopySnapshot& against, TreeCopyProfile profile,
    DataTransferVerification copyPurpose, const std::function<void()>& sourceChecks) {
    // Both look objects up in the same recording: one index serves them.
    auto index = std::make_shared<const SnapshotIndex>(against.entries);
    TaskContext context = TaskContext::capture();
    context.progress = nullptr;
    std::exception_ptr sourceError;
    std::thread sourceCheck = startThread(std::move(context), [&] {
        try {
            if (sourceChecks) sourceChecks();
            verifyUnchanged(source, against, profile, DataTransferVerification::sourceUnchanged, index);
        } catch (...) {
            sourceError = std::current_exception();
        }
    });
    std::exception_ptr copyError;
    try {
        verifyCopy(copy, against, profile, copyPurpose, index);
    } catch (...) {
        copyError = std::current_exception();
    }
    sourceCheck.join();
    return {sourceError, copyError};
}

void SnapshotComparison::verifySourceAndCopy(const std::string& source, const std::string& copy,
                                             const TreeCopySnapshot& against, TreeCopyProfile profile,
                                             const std::function<void()>& sourceChecks) {
    const auto [sourceError, copyError] =
        checkSideBySide(source, copy, against, profile, DataTransferVerification::dataBeforeSwitch, sourceChecks);
    if (sourceError) std::rethrow_exception(sourceError);
    if (copyError) std::rethrow_exception(copyError);
}

void SnapshotComparison::verifyCopy(const std::string& at, const TreeCopySnapshot& against, TreeCopyProfile profile,
                                 DataTransferVerification purpose, std::shared_ptr<const SnapshotIndex> index) {
    const std::string location = canonicalLocation(at);
    requireContentDigests(against, location);
    // Before a data folder's switch the copy is read for the last time in
    // the move: the checks after it read the original, which the removal
    // then takes. Its files read here for the first time keep no digest.
    std::optional<TreeScanner::FirstReadingsUnkept> unkept;
    if (purpose == DataTransferVerification::dataBeforeSwitch) unkept.emplace();
    underVerification(purpose, [&] {
        TreeCopySnapshotMatcher matcher(against,
                                        {false, OwnershipRole::destination, profile, false, modesLostAt(location, profile)},
                                        std::move(index));
        TreeScanFacts observed = scanForVerification(location, against, profile, false, matcher);
        try {
            matcher.finish(observed, location);
        } catch (...) {
            rethrowWithCopyContext(localizedFormat("校验目标端目录：%@", {location}));
        }
    });
}

void SnapshotComparison::compare(const TreeCopySnapshot& observed, const TreeCopySnapshot& recorded, bool identities,
                              OwnershipRole ownershipRole, const std::string& rootPath, TreeCopyProfile profile,
                              bool modesLost) {
    TreeCopySnapshotMatcher matcher(recorded, {identities, ownershipRole, profile, false, modesLost});
    matcher.addAll(observed);
    matcher.finish(TreeScanFacts{observed.ownershipCompatibility, observed.externalFileHardlinks, {}}, rootPath);
}

namespace {

// Every aspect of an entry against its record. An application bundle may lose
// an ACL or a resource fork the destination cannot carry.
Aspects entryAspects(const Entry& observed, const Entry& recorded, bool identities, bool compareOwnership,
                                 TreeCopyProfile profile) {
    const bool bundle = profile == TreeCopyProfile::appBundle;
    const bool aclHolds = observed.acl == recorded.acl || (bundle && !observed.acl && recorded.acl);
    auto observedFork = TreeCopyBasics::recordedResourceFork(observed);
    auto recordedFork = TreeCopyBasics::recordedResourceFork(recorded);
    const bool forkHolds = observedFork == recordedFork || (bundle && !observedFork);
    return aspects(observed, recorded, identities, compareOwnership, profile, aclHolds, forkHolds);
}

bool allHold(const Aspects& all) {
    return std::all_of(all.begin(), all.end(), [](const Aspect& a) { return a.holds; });
}

}  // namespace

bool SnapshotComparison::entryMatches(const Entry& observed, const Entry& recorded, bool identities,
                                   bool compareOwnership, TreeCopyProfile profile) {
    return allHold(entryAspects(observed, recorded, identities, compareOwnership, profile));
}

void SnapshotComparison::compareEntry(const Entry& observed, const Entry& recorded, bool identities, bool compareOwnership,
                                   TreeCopyProfile profile) {
    const auto all = entryAspects(observed, recorded, identities, compareOwnership, profile);
    if (allHold(all)) return;

    std::string differences;
    for (const auto& aspect : all) {
        if (aspect.holds) continue;
        if (!differences.empty()) differences += ", ";
        differences += aspect.name;
    }
    AppLogger::shared().logContext("文件校验不一致，保留副本",
                                   {{"relative_path", recorded.path},
                                    {"differences", differences},
                                    {"source_mode", octalMode(observed.mode)},
                                    {"target_mode", octalMode(recorded.mode)},
                                    {"source_owner_role", ownerRole(observed.uid)},
                                    {"target_owner_role", ownerRole(recorded.uid)},
                                    {"source_flags", AppLogger::describeBSDFlags(observed.flags)},
                                    {"target_flags", AppLogger::describeBSDFlags(recorded.flags)},
                                    {"source_has_acl", observed.acl ? "true" : "false"},
                                    {"target_has_acl", recorded.acl ? "true" : "false"}},
                                   LogLevel::warn);
    throw TreeCopyError::verificationFailed(recorded.path);
}

bool SnapshotComparison::permitsProjectedOwnership(const TreeCopySnapshot& snapshot, OwnershipRole role) {
    if (!snapshot.ownershipCompatibility) return false;
    const auto& compatibility = *snapshot.ownershipCompatibility;
    if (compatibility.projectedSourceOwner.has_value() != compatibility.sourceIgnoresOwnership)
        throw TreeCopyError::unsupportedMetadata(localized("（路径未记录）"),
                                                 localized("检查所有权记录失败：忽略所有权状态与记录的用户信息不一致。"));
    return role == OwnershipRole::source ? compatibility.sourceIgnoresOwnership
                                         : compatibility.destinationIgnoresOwnership;
}

std::vector<TreeCopyBasics::Entry> SnapshotComparison::contentEntries(const TreeCopySnapshot& snapshot) {
    std::vector<Entry> out;
    const auto& entries = snapshot.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry e = entries.entry(i);
        bool plainFinderFile = !e.path.empty() && path_components::lastComponent(e.path) == kFinderMetadata &&
                               e.kind == Entry::Kind::file && !e.hardlinkGroup;
        if (!plainFinderFile) out.push_back(std::move(e));
    }
    return out;
}

std::map<uint64_t, int64_t> SnapshotComparison::externalLinkCountsByInode(const TreeCopySnapshot& snapshot) {
    if (!snapshot.externalFileHardlinks) return {};
    const SnapshotIndex index(snapshot.entries);
    return externalLinkCountsByInode(snapshot, index);
}

std::map<uint64_t, int64_t> SnapshotComparison::externalLinkCountsByInode(const TreeCopySnapshot& snapshot,
                                                                       const SnapshotIndex& index) {
    std::map<uint64_t, int64_t> out;
    if (!snapshot.externalFileHardlinks) return out;
    // In entry order: a later entry with the same inode replaces an earlier one.
    std::vector<std::pair<uint32_t, int64_t>> found;
    for (const auto& [path, count] : *snapshot.externalFileHardlinks)
        if (auto position = index.find(path)) found.emplace_back(*position, count);
    std::sort(found.begin(), found.end());
    for (const auto& [position, count] : found) out[snapshot.entries.identity(position).inode] = count;
    return out;
}

void SnapshotComparison::requireVolumeUUID(const std::string& expected, const std::string& at) {
    struct stat st {};
    if (files::lstat(at.c_str(), &st) != 0) throw posix(at);
    auto mount = volume_facts::mountContainingNoFollow(at);
    if (!mount) throw posix(at);
    if (!mount->volumeUUID || ::strcasecmp(mount->volumeUUID->c_str(), expected.c_str()) != 0)
        throw TreeCopyError::verificationFailed(at);
}

}  // namespace moorwick
