#include "privileged/PrivilegedDataCleanup.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/records/DataPathTopology.hpp"
#include "data/records/RecordCoding.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "privileged/exchange/MalformedRequest.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"
#include "privileged/exchange/PrivilegedModeRun.hpp"

#include <algorithm>
#include <pwd.h>
#include <sys/stat.h>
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

struct Context {
    std::string backup;
    TreeCopySnapshot snapshot;
};

Context validatedContext(const Request& request, uid_t user) {
    const DataTransferRecord& t = request.transfer;
    const DataTransferRecord& c = request.currentLocation;
    if (t.mode != DataTransferRecord::Mode::symlink || !t.isDataSwitchComplete() || t.phase != Phase::cleanupRequested ||
        t.retainedCopyRemovedAt || !t.cleanupParentIdentity || c.originalPath != t.originalPath || !t.backupPath ||
        !t.baseline)
        throw malformed();
    const std::string backup = *t.backupPath;
    // Root removes only the retained copy the mover itself made: the recorded
    // sibling of the original, in the user's home or on an external volume.
    const std::string sibling = pc::appending(
        pc::parent(t.originalPath), DataTransferRecord::migrationBackupName(pc::lastComponent(t.originalPath), t.operationID));
    if (volume_facts::standardizedPath(backup) != backup || backup != sibling) throw malformed();
    const std::string home = homeOf(user);
    if (!(!home.empty() && home != "/" && inside(backup, home)) && !inside(backup, "/Volumes")) throw malformed();

    if (DataPathTopology::overlaps(DataPathTopology::relationship(backup, c.activePath)))
        throw TreeCopyError::unsafeLayout(backup);
    if (auto mountPoint = DiskUtility::mountedVolumePath(backup)) {
        auto forms = DiskUtility::equivalentPaths(backup);
        if (std::find(forms.begin(), forms.end(), *mountPoint) != forms.end()) throw TreeCopyError::unsafeLayout(backup);
    }
    auto location = TreeCopySession::retainedRemovalURL(backup, t.operationID);
    if (!location) throw TreeCopyError::unsafeLayout(backup);
    requireMatch(pc::parent(backup), *t.cleanupParentIdentity);
    if (!t.backupIdentity) throw TreeCopyError::sourceChanged(*location);
    requireMatch(*location, *t.backupIdentity);
    requireCurrentLocation(c);
    TreeCopySnapshot snapshot =
        TreeCopySnapshot::fromPropertyList(std::string(t.baseline->begin(), t.baseline->end()));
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
