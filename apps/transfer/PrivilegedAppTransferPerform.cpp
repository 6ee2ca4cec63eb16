/*
 * Carries out one request: it either swaps the source application with the staged portal in a
 * single exchange call or removes the old copy left in the stage. Both branches go from cheap
 * checks to costly ones: the place is tested as text, the parent folders are opened and compared
 * with the record, then the object's identity, baseline and fingerprint are checked. A mismatch
 * throws before the swap or removal call is reached, so the checks must stay ahead of it. Nothing
 * is kept between calls.
 */
#include "apps/transfer/PrivilegedAppTransferPerform.hpp"

#include "apps/relocation/AppMigrationService.hpp"
#include "apps/transfer/AppTransferError.hpp"
#include "core/fs/PathComponents.hpp"
#include "core/jobs/DataTransferStage.hpp"
#include "core/treecopy/SignatureSnapshot.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/FileSystemCalls.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/VolumeFacts.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::PrivilegedAppTransfer {

namespace {

// Shared by the path, identity and fingerprint mismatches; the path passed with it tells which
// object failed.
constexpr const char* kChanged = "路径对应的对象或磁盘已改变，已保留内容。";

// The root itself does not count as inside. The slash test stops sibling names: for
// "/Applications", "/Applications2/A.app" matches the prefix but has '2' at index 13, so it is
// refused.
bool inside(const std::string& path, const std::string& root) {
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The folder holding `path`, opened component by component from "/" without
// following any link; the caller acts on the last component relative to it.
UniqueFd openParentWithoutLinks(const std::string& path) {
    std::string parent = path_components::parent(path);
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.fd < 0) throw lastPosixError("/");
    size_t start = 1;
    // For "/Applications/A.app" the parent is "/Applications": one pass opens "Applications" under
    // "/", then start becomes 14 and the loop ends. With "/" as parent the loop never runs.
    while (start < parent.size()) {
        size_t end = parent.find('/', start);
        if (end == std::string::npos) end = parent.size();
        std::string component = parent.substr(start, end - start);
        // O_NOFOLLOW guards only the last component of the name it is given, so opening one
        // component per call is what extends it to the whole chain.
        UniqueFd next(::openat(current.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) throw AppTransferError(kChanged, parent.substr(0, end));
        current = std::move(next);
        start = end + 1;
    }
    return current;
}

// Looks the name up twice, through the open parent and through the full path, and requires the
// same inode number, so the identity returned belongs to the object the descriptor leads to.
DataPathIdentity identityAt(int parent, const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw lastPosixError(path);
    DataPathIdentity id = DataPathIdentity::capture(path);
    if (id.inode != static_cast<uint64_t>(st.st_ino)) throw AppTransferError(kChanged, path);
    return id;
}

void requirePlace(const std::string& path, const std::vector<std::string>& roots) {
    // The root test below compares text only and "/Applications/../x" would pass it, so a path
    // that standardizing would change is refused first.
    bool allowed = !path.empty() && path.front() == '/' && volume_facts::standardizedPath(path) == path;
    if (allowed) {
        allowed = false;
        // One matching root is enough; an empty list of roots refuses every path.
        for (const auto& root : roots) allowed = allowed || inside(path, root);
    }
    if (!allowed) throw AppTransferError("应用源与目标位置冲突，未执行转移。", path);
}

// The object is the recorded one, matches its baseline, and its content is
// what the unprivileged side fingerprinted before asking.
void requireObject(const Request& request, const std::string& path, const DataPathIdentity& recorded,
                   const AppTransferBaseline& baseline, int parent) {
    if (!recorded.matchesFilesystemObject(identityAt(parent, path_components::lastComponent(path), path)))
        throw AppTransferError(kChanged, path);
    if (baseline.tree) {
        TreeCopySession::verifyUnchanged(path, *baseline.tree, TreeCopyProfile::appBundle,
                                         DataTransferVerification::sourceUnchanged);
    } else if (baseline.linkTarget) {
        char target[PATH_MAX];
        // readlinkat does not terminate the text, so the string is built from the returned length,
        // and a negative length must be ruled out first.
        ssize_t n = ::readlinkat(parent, path_components::lastComponent(path).c_str(), target, sizeof target);
        if (n < 0 || std::string(target, static_cast<size_t>(n)) != *baseline.linkTarget)
            throw AppTransferError("链接内容已改变，未清理。", path);
    }
    // A path without a fingerprint is refused like a wrong one. Keys are compared as exact text,
    // so they must be spelled as the record spells the path.
    auto expected = request.contentFingerprints.find(path);
    if (expected == request.contentFingerprints.end() || SignatureSnapshot::fingerprint(path) != expected->second)
        throw AppTransferError(kChanged, path);
}

}  // namespace

std::vector<std::string> defaultAllowedRoots(const AppTransferRecord& record) {
    std::vector<std::string> roots{"/Applications"};
    // Either side may add a volume, and a duplicate does no harm because requirePlace needs just
    // one match.
    for (const auto& path : {record.sourcePath, record.destinationPath}) {
        if (path.rfind("/Volumes/", 0) == 0) roots.push_back(AppMigrationService::volumeRoot(path));
    }
    return roots;
}

void perform(const Request& request, const std::vector<std::string>& allowedRoots) {
    const AppTransferRecord& record = request.record;
    if (request.action == Request::Action::exchange) {
        // All three are optional in the request and are dereferenced below, so this test has to
        // come first.
        auto portal = record.stagedPortalPath();
        if (!portal || !record.portalIdentity || !request.portalBaseline)
            throw AppTransferError("本地入口暂存记录不完整。", record.sourcePath);
        requirePlace(record.sourcePath, allowedRoots);
        requirePlace(*portal, allowedRoots);
        UniqueFd sourceParent = openParentWithoutLinks(record.sourcePath);
        UniqueFd portalParent = openParentWithoutLinks(*portal);
        if (!record.sourceParentIdentity.matchesFilesystemObject(DataPathIdentity::capture(path_components::parent(record.sourcePath))))
            throw AppTransferError(kChanged, path_components::parent(record.sourcePath));
        requireObject(request, record.sourcePath, record.sourceIdentity, request.sourceBaseline, sourceParent.fd);
        requireObject(request, *portal, *record.portalIdentity, *request.portalBaseline, portalParent.fd);
        // Both names are resolved against the descriptors opened before the checks, so renaming an
        // ancestor meanwhile cannot redirect the swap. Afterwards the source path holds the portal
        // and the staged path holds the old application.
        if (fs_calls::exchange(sourceParent.fd, path_components::lastComponent(record.sourcePath), portalParent.fd,
                               path_components::lastComponent(*portal)) != 0)
            throw lastPosixError(record.sourcePath);
        ::fsync(sourceParent.fd);
        ::fsync(portalParent.fd);
        return;
    }
    if (!request.cleanupItem) throw AppTransferError("旧副本已不在记录位置，未将其视为已清理。", record.sourcePath);
    const AppTransferCleanupItem& item = *request.cleanupItem;
    // Only the old copy of this very transfer, left in its own portal stage.
    if (item.role != AppTransferCleanupItem::Role::source || record.direction != AppTransferRecord::Direction::migrate ||
        item.path != record.stagedPortalPath().value_or(""))
        throw AppTransferError(kChanged, item.path);
    requirePlace(item.path, allowedRoots);
    UniqueFd parent = openParentWithoutLinks(item.path);
    if (!item.parentIdentity.matchesFilesystemObject(DataPathIdentity::capture(path_components::parent(item.path))))
        throw AppTransferError(kChanged, path_components::parent(item.path));
    auto found = TreeCopySession::retainedRemovalURL(item.path, item.id);
    // With the old copy under neither name there is nothing left to remove, and the request ends
    // without an error.
    if (!found) return;
    // The full check applies while the copy still has its staged name; under its removal name the
    // recorded identity is compared here.
    if (*found == item.path) {
        requireObject(request, item.path, item.identity, request.sourceBaseline, parent.fd);
    } else if (!item.identity.matchesFilesystemObject(DataPathIdentity::capture(*found))) {
        throw AppTransferError(kChanged, *found);
    }
    // A baseline that describes a link can pass requireObject but has no tree to remove by, and
    // the call below dereferences the tree.
    if (!request.sourceBaseline.tree) throw AppTransferError(kChanged, item.path);
    // Takes item.path and item.id, the same pair the lookup above used, not the name that was
    // found.
    TreeCopySession::removeVerifiedCopy(item.path, *request.sourceBaseline.tree, TreeCopySession::OwnershipRole::source,
                                        true, item.identity.volumeUUID, item.id, false, TreeCopyProfile::appBundle);
}

}  // namespace moorwick::PrivilegedAppTransfer
