#include "privileged/PrivilegedDataCleanup.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "privileged/exchange/MalformedRequest.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"
#include "privileged/exchange/PrivilegedModeRun.hpp"
#include "records/DataPathTopology.hpp"
#include "records/RecordCoding.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick::PrivilegedDataCleanup {
namespace {

namespace pc = path_components;
using Phase = DataTransferRecord::Phase;

Error malformed() { return PrivilegedAppTransfer::malformedRequest(); }

bool inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string homeOf(uid_t user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) return {};
    return volume_facts::standardizedPath(found->pw_dir);
}

// The transfers whose retained copy is a folder the mover kept: a link
// migration's or restore's, and the original of a migration onto a volume.
bool keepsAFolder(const DataTransferRecord& t) {
    return t.mode == DataTransferRecord::Mode::symlink ||
           (t.mode == DataTransferRecord::Mode::mount && t.direction == DataTransferRecord::Direction::migrate);
}

// The name the mover gave the kept original beside it: the link mover's
// carries the operation, the volume migrator's a name of its own.
bool isKeptOriginalName(const DataTransferRecord& t, const std::string& backup) {
    const std::string folder = pc::lastComponent(t.originalPath);
    if (pc::parent(backup) != pc::parent(t.originalPath)) return false;
    const std::string name = pc::lastComponent(backup);
    if (t.mode == DataTransferRecord::Mode::symlink)
        return name == DataTransferRecord::migrationBackupName(folder, t.operationID);
    const std::string prefix = DataTransferRecord::migrationBackupName(folder, "");
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           uuid_text::isValid(name.substr(prefix.size()));
}

void requireMatch(const std::string& path, const DataPathIdentity& recorded) {
    if (!recorded.matchesFilesystemObject(DataPathIdentity::capture(path))) throw TreeCopyError::sourceChanged(path);
}

// The data of a record is where the record says, as the record saw it.
void requireCurrentLocation(const DataTransferRecord& r) {
    if (!r.isDataSwitchComplete()) throw malformed();
    const std::string active = r.activePath;
    struct stat st{};
    if (::lstat(active.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !r.destinationIdentity)
        throw TreeCopyError::sourceChanged(active);
    requireMatch(active, *r.destinationIdentity);
    if (r.mode == DataTransferRecord::Mode::mount && r.direction == DataTransferRecord::Direction::migrate) {
        auto mounted = DiskUtility::mountedVolumeUUID(active);
        if (!r.createdVolumeUUID || !mounted ||
            ascii_case::uppercased(*mounted) != ascii_case::uppercased(*r.createdVolumeUUID))
            throw TreeCopyError::sourceChanged(active);
    }
}

// A folder reached from "/" one component at a time, never through a link:
// nothing the user can change on the way redirects root. Invalid when any
// component is missing, a link or no folder.
UniqueFd openFolderWithoutLinks(const std::string& path) {
    UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t start = 1; start < path.size() && dir.fd >= 0;) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component == "..") return UniqueFd(-1);  // only ever downwards
        if (end > start && component != ".")
            dir = UniqueFd(::openat(dir.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = end + 1;
    }
    return dir;
}

// The requesting user's journal, read as root without following any link on
// the way: only a regular file of that user is believed.
ContainerMountStore::Document userJournal(const std::string& home, uid_t user) {
    const std::string path = home + "/Library/Application Support/Moorwick/container-mounts.plist";
    UniqueFd dir = openFolderWithoutLinks(pc::parent(path));
    UniqueFd file(dir.fd < 0 ? -1
                             : ::openat(dir.fd, pc::lastComponent(path).c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    constexpr off_t limit = 64 * 1024 * 1024;
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user || st.st_size > limit)
        throw malformed();
    try {
        const std::string bytes = store_file::readFrom(file.fd, 0, path);
        if (bytes.size() > static_cast<size_t>(limit)) throw malformed();
        plist::Value stored = plist::Value::parse(bytes);
        // Its snapshots kept beside it are read from the same folder, as the
        // journal itself is.
        std::set<std::string> digests;
        ContainerMountStore::readBeside(
            stored,
            [&](const ContainerMountStore::BesideReference& reference) -> std::optional<SharedSnapshotBytes> {
                const std::string name = ContainerMountStore::besideName(pc::lastComponent(path), reference.digest);
                UniqueFd beside(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat kept {};
                if (beside.fd < 0 || ::fstat(beside.fd, &kept) != 0 || !S_ISREG(kept.st_mode) || kept.st_uid != user ||
                    (!reference.compact && kept.st_size > limit))
                    throw malformed();
                const std::string bytes = reference.compact
                                              ? ContainerMountStore::compactSnapshotBytes(beside.fd, name, reference)
                                              : store_file::readFrom(beside.fd, 0, path);
                return SharedSnapshotBytes(bytes.begin(), bytes.end());
            },
            digests);
        return ContainerMountStore::Document::decode(stored);
    } catch (const Error&) {
        throw malformed();
    }
}

// The request is believed only as far as the user's journal says the same:
// the transfer is recorded with this retained copy, its deletion has begun,
// and the live location is where the journal's chain of completed transfers
// from it ends. A request naming anything else is refused.
void requireJournalRecords(const Request& request, const std::string& home, uid_t user) {
    const auto journal = userJournal(home, user);
    auto byID = [&](const std::string& id) -> const DataTransferRecord* {
        for (const auto& t : journal.transfers)
            if (t.operationID == id) return &t;
        return nullptr;
    };
    const DataTransferRecord& t = request.transfer;
    const DataTransferRecord* recorded = byID(t.operationID);
    if (!recorded || recorded->mode != t.mode || !keepsAFolder(*recorded) || recorded->direction != t.direction ||
        recorded->phase != Phase::cleanupRequested || recorded->originalPath != t.originalPath ||
        recorded->backupPath != t.backupPath || recorded->backupIdentity != t.backupIdentity ||
        !recorded->cleanupParentIdentity || recorded->cleanupParentIdentity != t.cleanupParentIdentity)
        throw malformed();

    const DataTransferRecord* current = recorded;
    std::set<std::string> visited{current->operationID};
    for (;;) {
        std::vector<const DataTransferRecord*> successors;
        for (const auto& next : journal.transfers)
            if (next.priorOperationID == current->operationID && !next.rollbackCompletedAt) successors.push_back(&next);
        if (successors.empty()) break;
        const DataTransferRecord* next = successors.front();
        if (successors.size() > 1 || !visited.insert(next->operationID).second || !next->isDataSwitchComplete() ||
            !next->followsLocation(*current))
            throw malformed();
        current = next;
    }
    const DataTransferRecord& c = request.currentLocation;
    if (current->operationID != c.operationID || current->mode != c.mode || current->direction != c.direction ||
        current->originalPath != c.originalPath || current->activePath != c.activePath ||
        current->destinationIdentity != c.destinationIdentity || current->createdVolumeUUID != c.createdVolumeUUID)
        throw malformed();
}

struct Context {
    std::string backup;
    TreeCopySnapshot snapshot;
};

Context validatedContext(const Request& request, uid_t user) {
    const DataTransferRecord& t = request.transfer;
    const DataTransferRecord& c = request.currentLocation;
    if (!keepsAFolder(t) || !t.isDataSwitchComplete() || t.phase != Phase::cleanupRequested ||
        t.retainedCopyRemovedAt || !t.cleanupParentIdentity || c.originalPath != t.originalPath || !t.backupPath ||
        !t.baseline)
        throw malformed();
    const std::string backup = *t.backupPath;
    // Root removes only the retained copy the mover itself made: the recorded
    // sibling of the original, in the user's home or on an external volume.
    if (volume_facts::standardizedPath(backup) != backup || !isKeptOriginalName(t, backup)) throw malformed();
    const std::string home = homeOf(user);
    if (!(!home.empty() && home != "/" && inside(backup, home)) && !inside(backup, "/Volumes")) throw malformed();
    if (home.empty() || home == "/") throw malformed();
    requireJournalRecords(request, home, user);
    // Beside the original in a folder of the user's: a folder the user does
    // not own is none of the user's data to ask root to clean.
    struct stat parentStat{};
    UniqueFd parent = openFolderWithoutLinks(pc::parent(backup));
    if (parent.fd < 0 || ::fstat(parent.fd, &parentStat) != 0 || parentStat.st_uid != user) throw malformed();

    if (DataPathTopology::overlaps(DataPathTopology::relationship(backup, c.activePath)))
        throw TreeCopyError::unsafeLayout(backup);
    if (auto mountPoint = DiskUtility::mountedVolumePath(backup)) {
        auto forms = DiskUtility::equivalentPaths(backup);
        if (std::find(forms.begin(), forms.end(), *mountPoint) != forms.end()) throw TreeCopyError::unsafeLayout(backup);
    }
    auto location = TreeCopySession::retainedRemovalPath(backup, t.operationID);
    if (!location) throw TreeCopyError::unsafeLayout(backup);
    requireMatch(pc::parent(backup), *t.cleanupParentIdentity);
    if (!t.backupIdentity) throw TreeCopyError::sourceChanged(*location);
    requireMatch(*location, *t.backupIdentity);
    requireCurrentLocation(c);
    TreeCopySnapshot snapshot =
        baseline_file::decode(*t.baseline);
    // Owned as the original was: the copy's root still has the recorded owner.
    const auto& entries = snapshot.entries;
    std::optional<size_t> root;
    for (size_t i = 0; i < entries.size() && !root; ++i)
        if (entries.path(i).empty()) root = i;
    struct stat st{};
    if (!root || ::lstat(location->c_str(), &st) != 0 || st.st_uid != entries.uid(*root))
        throw TreeCopyError::sourceChanged(*location);
    return {backup, std::move(snapshot)};
}

}  // namespace

plist::Value Request::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("transfer", transfer.encoded());
    v.set("currentLocation", currentLocation.encoded());
    return v;
}

Request Request::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw record_coding::corrupt("request");
    return {DataTransferRecord::decode(record_coding::require(value, "transfer")),
            DataTransferRecord::decode(record_coding::require(value, "currentLocation"))};
}

void perform(const Request& request, uid_t requestingUser) {
    Context context = validatedContext(request, requestingUser);
    const DataTransferRecord& t = request.transfer;
    const std::string parent = pc::parent(context.backup);
    if (auto progress = TaskContext::current().progress)
        progress->begin(DataTransferStage::cleaning, "", pc::lastComponent(context.backup), "remove");
    TreeCopySession::removeVerifiedCopy(
        context.backup, context.snapshot, TreeCopySession::OwnershipRole::source, true, t.backupIdentity->volumeUUID,
        t.operationID, true, TreeCopyProfile::strictData, {}, [&] {
            // Right before anything is deleted: the live data and the folder
            // holding the copy are still the recorded ones.
            requireCurrentLocation(request.currentLocation);
            if (!t.cleanupParentIdentity ||
                !t.cleanupParentIdentity->matchesFilesystemObject(DataPathIdentity::capture(parent)))
                throw TreeCopyError::sourceChanged(parent);
        });
    DurableFileIO::syncDirectory(parent);
}

bool runIfRequested(const std::vector<std::string>& arguments) {
    return PrivilegedAppTransfer::runModeIfRequested(
        arguments, PrivilegedAppTransfer::dataCleanupSwitch, [](const std::vector<std::string>& entries) {
            auto validated = PrivilegedAppTransfer::readValidatedRequest<Request>(entries);
            PrivilegedAppTransfer::runWithExchange(validated.exchange,
                                                   [&] { perform(validated.request, validated.exchange.owner); });
        });
}

bool runIfRequested() { return runIfRequested(processArguments()); }

}  // namespace moorwick::PrivilegedDataCleanup
