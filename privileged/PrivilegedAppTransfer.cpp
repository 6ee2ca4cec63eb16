/*
 * Carries out, as root, one step of moving an application out to external storage, trusting the
 * request only as far as the disk confirms it. The mode entry reads the validated request and
 * calls perform, which checks the record's form, the paths, the surrounding folders and the
 * content fingerprints, in that order. It then hands over to exchangeEntries or removeOldCopy,
 * which share the paths collected in Places and repeat the checks that matter most right before
 * their change. Each failed check throws, so the order of steps is what keeps a refused request
 * from touching the disk.
 */
#include "privileged/PrivilegedAppTransfer.hpp"

#include "apps/model/AppItem.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/transfer/AppTransferTransaction.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "platform/files/FileSystem.hpp"
#include "privileged/exchange/MalformedRequest.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"
#include "privileged/exchange/PrivilegedModeRun.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::PrivilegedAppTransfer {
namespace {

namespace pc = path_components;

void checkpoint() { MigrationExecution::checkpoint(); }

// Progress comes from the current task's context; when the task carries none, the step is simply
// not reported and the work goes on.
void beginStep(const char* step, DataTransferStage stage, const std::string& currentFile) {
    if (auto progress = TaskContext::current().progress) progress->begin(stage, "", currentFile, step);
}

void reportActivity(const std::string& file) {
    if (auto progress = TaskContext::current().progress) progress->activity(file, 0, false);
}

// The object at `path` (a final link not followed) is the recorded one.
void requireMatch(const std::string& path, const DataPathIdentity& recorded) {
    if (!recorded.matchesFilesystemObject(DataPathIdentity::capture(path))) throw TreeCopyError::sourceChanged(path);
}

// Relative paths inside the moved item; "." and ".." would lead out of it.
std::string inside(const std::string& root, const std::string& relative) {
    if (relative.empty()) return root;
    std::string joined = root;
    size_t start = 0;
    // Empty pieces are dropped, so "Contents//Helper.app/" ends as root, "Contents", "Helper.app",
    // and a leading slash still leads below the root. Running while start <= size lets the last
    // piece through; a trailing slash only adds one more empty piece.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string piece = relative.substr(start, end - start);
        if (piece == "." || piece == "..") throw malformedRequest();
        if (!piece.empty()) joined = pc::appending(joined, piece);
        start = end + 1;
    }
    return joined;
}

// Strictly below the folder: "/Applications/A.app" is inside "/Applications", but "/Applications"
// itself and "/ApplicationsOld/A.app" are not. The size test also keeps the index of the slash in
// range. The comparison is purely textual, and the folder must come without a trailing slash.
bool startsWithFolder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Root acts on applications and the external library only, whatever the request names.
void requireAllowedPlace(const std::string& path, const std::vector<std::string>& roots) {
    for (const auto& root : roots)
        if (startsWithFolder(path, root)) return;
    // Reached when no root matched, so an empty list of roots refuses every path.
    throw malformedRequest();
}

// Proves that the object at `location` is the one the baseline recorded.
void verify(const AppTransferBaseline& baseline, const std::string& location) {
    if (baseline.tree) {
        if (baseline.volumeUUID)
            TreeCopySession::verifyUnchanged(location, *baseline.tree, *baseline.volumeUUID, TreeCopyProfile::appBundle,
                                             DataTransferVerification::sourceUnchanged);
        else
            TreeCopySession::verifyUnchanged(location, *baseline.tree, TreeCopyProfile::appBundle,
                                             DataTransferVerification::sourceUnchanged);
        return;
    }
    // A baseline without a tree describes a symbolic link, and needs both the link's identity and
    // its target text. The target is compared as stored and is not resolved.
    if (baseline.linkIdentity && baseline.linkTarget) {
        if (!baseline.linkIdentity->matchesFilesystemObject(DataPathIdentity::capture(location)))
            throw TreeCopyError::sourceChanged(location);
        char target[PATH_MAX];
        ssize_t n = ::readlink(location.c_str(), target, sizeof target);
        if (n < 0) throw lastPosixError(location);
        // readlink does not end its result with a null byte, so the string is built from the
        // returned length.
        if (std::string(target, static_cast<size_t>(n)) != *baseline.linkTarget)
            throw TreeCopyError::sourceChanged(location);
        return;
    }
    // A baseline with neither a tree nor a complete link description could prove nothing, so it is
    // refused instead of passing silently.
    throw malformedRequest();
}

// Gathers the running applications of the requesting user and of root into one snapshot, then
// looks up each recorded application path under each given root, because the same bundle may have
// been started from either place. A record that lists no application paths passes at once.
void requireNotRunning(const AppTransferRecord& record, const std::vector<std::string>& roots, uid_t user) {
    if (record.applicationPaths.empty()) return;
    std::vector<AppRunningState::RunningApplication> applications;
    for (uint32_t owner : {static_cast<uint32_t>(user), 0u}) {
        for (const auto& app : workspace::runningApplications(owner)) applications.push_back({app.bundlePath, app.bundleIdentifier});
        // For user 501 the loop visits 501 and then 0; when the user is root itself, it stops
        // after the first pass so that the same applications are not gathered twice.
        if (owner == 0) break;
    }
    const AppRunningState::Snapshot running(applications);
    for (const auto& root : roots)
        for (const auto& relative : record.applicationPaths)
            if (AppRunningState::isRunning(inside(root, relative), running)) throw BrackwellError::appIsRunning();
}

// The open directory, the recorded identity and the location all denote one folder.
void requireDescriptor(int descriptor, const DataPathIdentity& identity, const std::string& location) {
    // The path is matched with the record first, then the descriptor with the path by device and
    // inode, which ties all three together. lstat is used so that a link put at the location is
    // not taken for the folder behind it.
    requireMatch(location, identity);
    struct stat opened{}, named{};
    if (files::fstat(descriptor, &opened) != 0 || files::lstat(location.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || !S_ISDIR(opened.st_mode))
        throw TreeCopyError::sourceChanged(location);
}

// O_NOFOLLOW refuses a link only in the last component of the path, so callers still have to prove
// with requireDescriptor which folder was opened. Any failure is reported as EACCES.
UniqueFd openDirectory(int parent, const std::string& path) {
    UniqueFd fd(files::openat(parent, path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) throw posixError(EACCES, path);
    return fd;
}

// Filled once by perform: S is the record's source path, D its destination, P the parent of S, E
// the entry folder inside P, and T the staged portal's path. For source "/Applications/A.app" and
// operation "7", P is "/Applications" and E is "/Applications/.moorwick-entry-7".
struct Places {
    std::string S, D, P, E, T;
    uid_t user = 0;
};

void exchangeEntries(const Request& request, const Places& at) {
    const auto& r = request.record;
    // A switch already complete must not be exchanged again, since a second swap would put the two
    // entries back. The candidate and portal baselines are dereferenced below and have to be
    // present.
    if (r.isSwitchComplete() || !request.candidateBaseline || !request.portalBaseline) throw malformedRequest();
    checkpoint();
    // These quick identity checks come before the long tree comparisons, so a replaced item fails
    // early.
    requireMatch(at.S, r.sourceIdentity);
    requireMatch(at.T, *r.portalIdentity);

    beginStep("verify_tree", DataTransferStage::verifying, pc::lastComponent(at.S));
    verify(request.sourceBaseline, at.S);
    checkpoint();
    reportActivity(pc::lastComponent(at.D));
    verify(*request.candidateBaseline, at.D);
    checkpoint();
    reportActivity(pc::lastComponent(at.T));
    verify(*request.portalBaseline, at.T);

    beginStep("verify_signature", DataTransferStage::verifying, pc::lastComponent(at.S));
    // Only the items marked as having to pass are checked, each in both the application at the
    // source and its copy at the destination. An empty relative path stands for the bundle itself.
    for (const auto& [relative, mustPass] : r.signatureChecks) {
        if (!mustPass) continue;
        checkpoint();
        for (const auto& root : {at.S, at.D}) {
            checkpoint();
            const std::string item = inside(root, relative);
            reportActivity(pc::lastComponent(item));
            if (!AppTransferTransaction::signatureIsValid(item)) throw TreeCopyError::verificationFailed(item);
        }
    }

    checkpoint();
    requireNotRunning(r, {at.S, at.D}, at.user);
    // Identities are read again because the tree and signature checks take time, during which an
    // entry or folder could have been replaced.
    requireMatch(at.S, r.sourceIdentity);
    requireMatch(at.T, *r.portalIdentity);
    requireMatch(at.P, r.sourceParentIdentity);
    requireMatch(at.E, *r.portalStageIdentity);

    checkpoint();
    beginStep("exchange", DataTransferStage::switching, pc::lastComponent(at.S));
    // From here on everything happens through descriptors proven to be the
    // recorded folders, so a folder swapped in meanwhile cannot redirect the swap.
    UniqueFd parent = openDirectory(AT_FDCWD, at.P);
    // Opened by its bare name relative to the parent descriptor, so the path to the parent is not
    // walked a second time.
    UniqueFd stage = openDirectory(parent.fd, pc::lastComponent(at.E));
    requireDescriptor(parent.fd, r.sourceParentIdentity, at.P);
    requireDescriptor(stage.fd, *r.portalStageIdentity, at.E);
    const std::string sourceName = pc::lastComponent(at.S), portalName = pc::lastComponent(at.T);
    struct stat source{}, portal{};
    // Both entries are looked up through the same descriptors and names the swap uses. A record
    // without an inode number cannot confirm anything here and is refused.
    if (files::fstatat(parent.fd, sourceName.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0 ||
        files::fstatat(stage.fd, portalName.c_str(), &portal, AT_SYMLINK_NOFOLLOW) != 0 || !r.sourceIdentity.inode ||
        !r.portalIdentity->inode || source.st_ino != *r.sourceIdentity.inode || portal.st_ino != *r.portalIdentity->inode)
        throw TreeCopyError::sourceChanged(at.S);
    // Afterwards the portal stands at S and the application lies in the entry folder under the
    // portal's name, at T; removeOldCopy relies on exactly this layout. EIO stands in when errno
    // is zero, so the failure never carries the code for success.
    if (fs_calls::exchange(parent.fd, sourceName, stage.fd, portalName) != 0) throw posixError(errno ? errno : EIO);
    // Each folder had one entry changed, so both are flushed. The swap has already happened by
    // now: an error from here on does not mean that the entries are back in their old places.
    if (files::fsyncRetrying(parent.fd) != 0 || files::fsyncRetrying(stage.fd) != 0) throw posixError(EIO);
    DurableFileIO::syncDirectory(at.P);
    DurableFileIO::syncDirectory(at.E);
}

void removeOldCopy(const Request& request, const Places& at) {
    const auto& r = request.record;
    const auto& item = request.cleanupItem;
    // Without a cleanup item the search result is set to the end, which the test below refuses.
    // The item must agree with the record's own entry of the same id, and that entry must also say
    // that deletion has started.
    auto recorded = item ? std::find_if(r.cleanupItems.begin(), r.cleanupItems.end(),
                                        [&](const AppTransferCleanupItem& i) { return i.id == item->id; })
                         : r.cleanupItems.end();
    if (!r.isSwitchComplete() || !r.signatureFactsCommitted || !item || item->role != AppTransferCleanupItem::Role::source ||
        item->path != at.T || item->originalPath != at.S || !(item->identity == r.sourceIdentity) ||
        !item->deletionStarted || recorded == r.cleanupItems.end() || recorded->path != item->path ||
        !recorded->deletionStarted || !request.sourceBaseline.tree)
        throw malformedRequest();
    checkpoint();
    // After the exchange the source path holds the portal, so it is matched with the portal's
    // identity and not with the application's.
    requireMatch(at.S, *r.portalIdentity);
    requireMatch(at.E, item->parentIdentity);

    auto location = TreeCopySession::retainedRemovalPath(at.T, item->id);
    // The old copy is already gone: nothing is left to do.
    if (!location) return;
    checkpoint();
    // From here the checks use the path that was returned, not at.T, so they examine the copy
    // where it was actually found.
    requireMatch(*location, item->identity);
    requireNotRunning(r, {at.S, *location}, at.user);

    checkpoint();
    beginStep("remove", DataTransferStage::cleaning, pc::lastComponent(*location));
    TreeCopySession::removeVerifiedCopy(
        at.T, *request.sourceBaseline.tree, TreeCopySession::OwnershipRole::source, true, item->identity.volumeUUID,
        item->id, true, TreeCopyProfile::appBundle, {}, [&] {
            // Right before anything is deleted: the destination, the portal and
            // both folders are still the recorded objects.
            checkpoint();
            requireMatch(at.D, *r.candidateIdentity);
            requireMatch(at.S, *r.portalIdentity);
            requireMatch(at.P, r.sourceParentIdentity);
            requireMatch(at.E, *r.portalStageIdentity);
        });
    DurableFileIO::syncDirectory(at.E);
}

}  // namespace

// A destination outside "/Volumes/" adds no root of its own, so perform later refuses it unless it
// lies in "/Applications".
std::vector<std::string> defaultAllowedRoots(const AppTransferRecord& record) {
    std::vector<std::string> roots{"/Applications"};
    if (record.destinationPath.rfind("/Volumes/", 0) == 0)
        roots.push_back(AppMigrationService::volumeRoot(record.destinationPath));
    return roots;
}

void perform(const Request& request, uid_t requestingUser, const std::vector<std::string>& allowedRoots) {
    const auto& r = request.record;
    Places at;
    at.user = requestingUser;
    at.S = r.sourcePath;
    at.D = r.destinationPath;
    at.P = pc::parent(at.S);
    at.E = pc::appending(at.P, ".moorwick-entry-" + r.operationID);

    // The request describes a move out whose switch was decided.
    if (r.direction != AppTransferRecord::Direction::migrate || !r.switchIntentRecorded || !r.hasCandidateBaseline)
        throw malformedRequest();
    // The entry folder's path is computed from the source and the operation, and the recorded one
    // must equal it, so a record cannot point root at some other folder.
    if (!r.portalStagePath || *r.portalStagePath != at.E) throw malformedRequest();
    // Later steps dereference these identities without testing them again.
    if (!r.portalIdentity || !r.portalStageIdentity || !r.candidateIdentity) throw malformedRequest();
    at.T = *r.stagedPortalPath();

    // Paths in standard form with no symbolic link above either item.
    if (volume_facts::standardizedPath(at.S) != at.S || volume_facts::standardizedPath(at.D) != at.D)
        throw malformedRequest();
    const std::string destinationParent = pc::parent(at.D);
    if (pc::resolvingSymlinks(at.P) != at.P || pc::resolvingSymlinks(destinationParent) != destinationParent)
        throw malformedRequest();
    if (at.S == at.D || at.S == at.E) throw malformedRequest();
    // Neither item may lie within the other, or a change to one would also change the other.
    if (startsWithFolder(at.D, at.S) || startsWithFolder(at.S, at.D)) throw malformedRequest();
    // This textual prefix test is meaningful only because the standard form and link-free parents
    // were demanded above.
    requireAllowedPlace(at.S, allowedRoots);
    requireAllowedPlace(at.D, allowedRoots);

    // The surroundings are the recorded folders.
    requireMatch(at.P, r.sourceParentIdentity);
    requireMatch(destinationParent, r.destinationParentIdentity);
    requireMatch(at.E, *r.portalStageIdentity);
    requireMatch(at.D, *r.candidateIdentity);

    // The contents are what the launching side fingerprinted just before the launch.
    const std::vector<std::string> roots = request.verificationRoots();
    std::set<std::string> keys;
    for (const auto& [path, fingerprint] : request.contentFingerprints) keys.insert(path);
    // The fingerprinted paths must be exactly the roots to verify: a missing one would leave
    // contents unproven and make the lookup below fail, and an extra one means the request
    // contradicts itself.
    if (keys != std::set<std::string>(roots.begin(), roots.end())) throw malformedRequest();
    beginStep("fingerprint", DataTransferStage::verifying, pc::lastComponent(at.S));
    for (const auto& root : roots) {
        checkpoint();
        reportActivity(pc::lastComponent(root));
        if (SignatureSnapshot::fingerprint(root) != request.contentFingerprints.at(root))
            throw TreeCopyError::sourceChanged(root);
    }

    // What stands at the source path depends on the action, the application before the exchange
    // and the portal after it, so its identity is checked in these two functions and not above.
    if (request.action == Request::Action::exchange) exchangeEntries(request, at);
    else removeOldCopy(request, at);
}

bool runIfRequested(const std::vector<std::string>& arguments) {
    return runModeIfRequested(arguments, appTransferSwitch, [](const std::vector<std::string>& entries) {
        auto validated = readValidatedRequest<Request>(entries);
        runWithExchange(validated.exchange, [&] {
            // The process runs as root, so the requesting user is taken from the owner of the
            // exchange; it decides whose applications, besides root's, count as running.
            perform(validated.request, validated.exchange.owner, defaultAllowedRoots(validated.request.record));
        });
    });
}

bool runIfRequested() { return runIfRequested(processArguments()); }

}  // namespace moorwick::PrivilegedAppTransfer
