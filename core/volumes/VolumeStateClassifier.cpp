/*
 * Turns journal records and a snapshot of volumes into findings of one state each. inventory()
 * hands the records to the classify functions, collects the UUIDs they name, and then reports the
 * program's volumes whose UUID was not collected. The classify functions are chains of early
 * returns, so the order of the tests is their precedence: an earlier answer hides a later one.
 * Nothing is kept between calls; paths are probed only through the replaceable members observe and
 * markerMatches.
 */
#include "core/volumes/VolumeStateClassifier.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace moorwick {
namespace {

using PathKind = VolumeStateClassifier::PathState::Kind;
using Record = DataTransferRecord;

bool sameUUID(const std::string& a, const std::string& b) { return ascii_case::uppercased(a) == ascii_case::uppercased(b); }

// The table's order is also the order of allVolumeStateClasses(), and so of the report lines. A
// state left out here would get an empty raw text and be missing from that list.
const std::pair<VolumeStateClass, const char*> stateRaw[] = {
    {VolumeStateClass::normal, "A"},           {VolumeStateClass::pendingMount, "B"},
    {VolumeStateClass::volumeMissing, "C"},    {VolumeStateClass::pendingCleanup, "D"},
    {VolumeStateClass::interrupted, "E"},      {VolumeStateClass::rolledBack, "F"},
    {VolumeStateClass::legacyBackup, "G"},     {VolumeStateClass::orphanIdentified, "H"},
    {VolumeStateClass::orphanUnidentified, "I"}, {VolumeStateClass::unreadable, "J"}};

bool isMoorwickVolume(const VolumeStateClassifier::Volume& v) { return v.name.rfind("Moorwick-", 0) == 0; }

const VolumeStateClassifier::Volume* volumeWithUUID(const VolumeStateClassifier::Snapshot& s,
                                                    const std::optional<std::string>& uuid) {
    if (!uuid) return nullptr;
    // Only the UUID asked for is upper-cased, so the keys of the snapshot must already be upper
    // case to be found.
    auto it = s.volumesByUUID.find(ascii_case::uppercased(*uuid));
    return it == s.volumesByUUID.end() ? nullptr : &it->second;
}

// Compares paths as exact text, so a different spelling of the same folder does not match.
const VolumeStateClassifier::Volume* volumeMountedAt(const VolumeStateClassifier::Snapshot& s, const std::string& path) {
    for (const auto& [uuid, volume] : s.volumesByUUID)
        if (volume.mountPoint && *volume.mountPoint == path) return &volume;
    return nullptr;
}

// The parameters put detail before residue, while the struct holds residue first; the return
// statement swaps them.
VolumeStateFinding finding(VolumeStateClass state, std::string path, std::optional<std::string> uuid,
                           std::optional<std::string> detail = std::nullopt,
                           std::optional<InterruptedResidueKind> residue = std::nullopt) {
    return {state, std::move(path), std::move(uuid), residue, std::move(detail)};
}

}  // namespace

const std::vector<VolumeStateClass>& allVolumeStateClasses() {
    // Built once, on the first call, so the returned reference stays valid.
    static const std::vector<VolumeStateClass> all = [] {
        std::vector<VolumeStateClass> v;
        for (const auto& [state, raw] : stateRaw) v.push_back(state);
        return v;
    }();
    return all;
}

std::string rawValue(VolumeStateClass state) {
    for (const auto& [s, raw] : stateRaw)
        if (s == state) return raw;
    return {};
}

// The match is exact: "A" gives normal, while "a" or an empty text gives no value.
std::optional<VolumeStateClass> volumeStateClassFromRaw(const std::string& raw) {
    for (const auto& [s, text] : stateRaw)
        if (raw == text) return s;
    return std::nullopt;
}

std::string rawValue(InterruptedResidueKind kind) {
    return kind == InterruptedResidueKind::entryAvailable ? "E1" : "E2";
}

std::optional<InterruptedResidueKind> interruptedResidueKindFromRaw(const std::string& raw) {
    if (raw == "E1") return InterruptedResidueKind::entryAvailable;
    if (raw == "E2") return InterruptedResidueKind::awaitingRecovery;
    return std::nullopt;
}

// Findings of states A, A and J give {A: 2, J: 1}.
std::map<VolumeStateClass, int> VolumeStateInventory::counts() const {
    std::map<VolumeStateClass, int> out;
    for (const auto& f : findings) ++out[f.state];
    return out;
}

bool VolumeStateClassifier::Snapshot::hasAmbiguousVolume(const std::optional<std::string>& uuid,
                                                         const std::string& path) const {
    // A UUID match is enough wherever the volume is mounted. Without one, or without a UUID, an
    // ambiguous volume mounted at the path still counts, whatever its own UUID.
    if (uuid && ambiguousVolumesByUUID.count(ascii_case::uppercased(*uuid))) return true;
    for (const auto& [key, group] : ambiguousVolumesByUUID)
        for (const auto& volume : group)
            if (volume.mountPoint && *volume.mountPoint == path) return true;
    return false;
}

VolumeStateClassifier::VolumeStateClassifier()
    : observe(&VolumePathProbe::observe), markerMatches(&VolumePathProbe::markerMatches) {}

// Decides from the direction, whether the data switch is complete, and what is found at the
// original path. For example, a switched record that is not a restore gives D when its volume is
// mounted on a directory there, B when the volume is known but not mounted there, and C when a
// complete snapshot lacks it.
VolumeStateFinding VolumeStateClassifier::classify(const DataTransferRecord& record, const Snapshot& snapshot) const {
    const bool restore = record.direction == Record::Direction::restore;
    const bool switched = record.isDataSwitchComplete();
    // A restore takes data from a volume, so its volume is the source; otherwise it is the volume
    // the transfer created.
    std::optional<std::string> recorded = restore ? record.sourceIdentity.volumeUUID : record.createdVolumeUUID;
    auto result = [&](VolumeStateClass state, std::optional<std::string> detail = std::nullopt,
                      std::optional<InterruptedResidueKind> residue = std::nullopt) {
        return finding(state, record.originalPath, recorded, std::move(detail), residue);
    };
    // Rule 1 to 4: what the snapshot alone decides.
    if (!snapshot.complete) return result(VolumeStateClass::unreadable, "inventory_unavailable");
    if (snapshot.hasAmbiguousVolume(recorded, record.originalPath))
        return result(VolumeStateClass::unreadable, "ambiguous_volume");
    const Volume* volume = volumeWithUUID(snapshot, recorded);
    const Volume* mounted = volumeMountedAt(snapshot, record.originalPath);
    // A mounted volume also contradicts a record that names no UUID. Past this test, mounted can
    // only be the recorded volume.
    if (mounted && (!recorded || !sameUUID(mounted->uuid, *recorded)))
        return result(VolumeStateClass::unreadable, "unexpected_mounted_volume");
    // A switched restore goes on even when its volume is locked, because the entry at the original
    // path decides it below.
    if (volume && volume->locked && !(restore && switched))
        return result(VolumeStateClass::pendingMount, "waiting_for_unlock");

    // Rule 5 and 6: the paths the record names.
    std::set<std::string> probed;
    for (const auto& material : {record.backupPath, record.stagingPath, record.preparationPath}) {
        // Skips paths the record lacks and those already probed, so two fields with the same path
        // cost one probe.
        if (!material || !probed.insert(*material).second) continue;
        if (observe(*material).kind == PathKind::unreadable)
            return result(VolumeStateClass::unreadable, "material_path_unreadable");
    }
    PathState entry = observe(record.originalPath);
    // Only an unreadable entry stops here. A missing one goes on as "not a directory" and is
    // judged by the rules below.
    if (entry.kind == PathKind::unreadable) return result(VolumeStateClass::unreadable, "entry_unreadable");
    // The identity is filled for directories only, so the kind must be tested before it is
    // compared.
    bool sourceMatches = entry.isDirectory() && record.sourceIdentity.matchesFilesystemObject(entry.identity);
    // Used when the source folder is still in place: the record's rollback time alone separates a
    // finished rollback (F) from an interrupted transfer whose entry can be used (E1).
    auto entryAvailableOrRolledBack = [&] {
        return record.rollbackCompletedAt ? result(VolumeStateClass::rolledBack)
                                          : result(VolumeStateClass::interrupted, std::nullopt,
                                                   InterruptedResidueKind::entryAvailable);
    };

    // Rule 7: the recorded volume is mounted at the original path.
    if (mounted) {
        // After a switched restore the original path should hold the restored folder, so a volume
        // still mounted there contradicts the record.
        if (restore && switched) return result(VolumeStateClass::unreadable, "unexpected_mounted_volume");
        if (!entry.isDirectory()) return result(VolumeStateClass::unreadable, "entry_unreadable");
        // The line above has already returned for a switched restore, so this one is unswitched
        // and its source is still the entry.
        if (restore && sourceMatches) return entryAvailableOrRolledBack();
        // Restores can no longer be switched here, so this is a migration whose volume is in place
        // and only the cleanup remains.
        if (switched) return result(VolumeStateClass::pendingCleanup);
        return result(VolumeStateClass::interrupted, "entry_commit_or_restore_pending",
                      InterruptedResidueKind::awaitingRecovery);
    }

    // Rule 8: nothing is mounted there.
    if (switched && !restore)
        return result(volume ? VolumeStateClass::pendingMount : VolumeStateClass::volumeMissing, "volume_not_at_entry");
    if (switched && restore) {
        // A directory alone is no proof of a finished restore: it must be the very one recorded as
        // the destination. Without a recorded identity the result stays unreadable.
        if (entry.isDirectory() && record.destinationIdentity &&
            record.destinationIdentity->matchesFilesystemObject(entry.identity))
            return result(VolumeStateClass::pendingCleanup);
        return result(VolumeStateClass::unreadable, "restored_entry_not_confirmed");
    }
    // Only unswitched records arrive here. A restore always falls through to E2, since its source
    // volume is not mounted at the original path.
    if (!restore && sourceMatches) return entryAvailableOrRolledBack();
    return result(VolumeStateClass::interrupted, "entry_recovery_required", InterruptedResidueKind::awaitingRecovery);
}

// Reaches normal only when the snapshot is complete and unambiguous and the unlocked volume is
// mounted on a readable directory at the recorded path.
VolumeStateFinding VolumeStateClassifier::classifyMount(const ContainerMountRecord& record,
                                                        const Snapshot& snapshot) const {
    PathState mountPoint = observe(record.mountPointPath);
    auto result = [&](VolumeStateClass state, std::optional<std::string> detail = std::nullopt) {
        return finding(state, record.mountPointPath, record.volumeUUID, std::move(detail));
    };
    if (!snapshot.complete) return result(VolumeStateClass::unreadable);
    if (snapshot.hasAmbiguousVolume(record.volumeUUID, record.mountPointPath))
        return result(VolumeStateClass::unreadable, "ambiguous_volume");
    const Volume* volume = volumeWithUUID(snapshot, record.volumeUUID);
    const Volume* mounted = volumeMountedAt(snapshot, record.mountPointPath);
    if (mounted && !sameUUID(mounted->uuid, record.volumeUUID))
        return result(VolumeStateClass::unreadable, "unexpected_mounted_volume");
    if (mountPoint.kind == PathKind::unreadable) return result(VolumeStateClass::unreadable, "entry_unreadable");
    // Tested after completeness, because absence from a partial listing would say nothing. Even a
    // complete one shows only that the volume is not available now, as the detail says.
    if (!volume) return result(VolumeStateClass::volumeMissing, "volume_unavailable_not_proven_deleted");
    if (volume->locked) return result(VolumeStateClass::pendingMount, "waiting_for_unlock");
    // Covers both an unmounted volume and one mounted at another path; neither gets a detail.
    if (!volume->mountPoint || *volume->mountPoint != record.mountPointPath) return result(VolumeStateClass::pendingMount);
    if (!mountPoint.isDirectory()) return result(VolumeStateClass::unreadable);
    return result(VolumeStateClass::normal);
}

// Does not look for the recorded volume: once the paths and the snapshot pass, the record alone
// picks the state.
VolumeStateFinding VolumeStateClassifier::classifyCleanup(const ContainerCleanupRecord& record,
                                                          const Snapshot& snapshot) const {
    const std::string& uuid = record.mountRecord.volumeUUID;
    auto result = [&](VolumeStateClass state, std::optional<InterruptedResidueKind> residue = std::nullopt) {
        return finding(state, record.mountRecord.mountPointPath, uuid, std::nullopt, residue);
    };
    std::vector<std::string> paths{record.localPath, record.mountRecord.mountPointPath};
    if (record.restoreStagingPath) paths.push_back(*record.restoreStagingPath);
    // One ambiguous or unreadable path is enough to give up, whichever of the two or three paths
    // it is.
    for (const auto& path : paths)
        if (snapshot.hasAmbiguousVolume(uuid, path) || observe(path).kind == PathKind::unreadable)
            return result(VolumeStateClass::unreadable);
    if (!snapshot.complete) return result(VolumeStateClass::unreadable);
    // A recorded staging path means a restore was under way, which outranks the record's kind.
    if (record.restoreStagingPath) return result(VolumeStateClass::interrupted, InterruptedResidueKind::awaitingRecovery);
    return result(record.kind == ContainerCleanupRecord::Kind::restoredVolume ? VolumeStateClass::pendingCleanup
                                                                               : VolumeStateClass::legacyBackup);
}

// The detail depends on the lock alone, so a locked volume says "waiting_for_unlock" in whatever
// state it ends.
VolumeStateFinding VolumeStateClassifier::classifyOrphan(const Volume& volume, const Snapshot& snapshot) const {
    auto result = [&](VolumeStateClass state) {
        return finding(state, volume.mountPoint.value_or(""), volume.uuid,
                       volume.locked ? "waiting_for_unlock" : "report_only");
    };
    if (!snapshot.complete) return result(VolumeStateClass::unreadable);
    // The marker is looked up through the mount point, so an unmounted volume cannot be
    // identified.
    if (!volume.mountPoint) return result(VolumeStateClass::orphanUnidentified);
    if (!observe(*volume.mountPoint).isDirectory()) return result(VolumeStateClass::unreadable);
    return result(markerMatches(*volume.mountPoint, volume.uuid) ? VolumeStateClass::orphanIdentified
                                                                 : VolumeStateClass::orphanUnidentified);
}

// Findings keep the order transfers, mounts, cleanups, preserved materials, orphans, ambiguous
// volumes, overall failure. The record loops must come first, since they fill the set that keeps a
// recorded volume from being reported as an orphan.
VolumeStateInventory VolumeStateClassifier::inventory(const ContainerMountInspection& inspection,
                                                      const Snapshot& snapshot,
                                                      std::chrono::system_clock::time_point now) const {
    VolumeStateInventory out;
    std::set<std::string> known;
    auto know = [&](const std::optional<std::string>& uuid) {
        // Upper-cased to match the snapshot's keys; otherwise a recorded volume could be taken for
        // an orphan.
        if (uuid) known.insert(ascii_case::uppercased(*uuid));
    };
    // The journal's entries.
    for (const auto& transfer : inspection.transfers) {
        // A skipped transfer does not make its UUIDs known either.
        if (transfer.mode != Record::Mode::mount) continue;
        out.findings.push_back(classify(transfer, snapshot));
        // Both ends of the transfer and its recovery mount count as known, though classify() looks
        // at one UUID only.
        know(transfer.createdVolumeUUID);
        know(transfer.sourceIdentity.volumeUUID);
        if (transfer.recoveryMountRecord) know(transfer.recoveryMountRecord->volumeUUID);
    }
    for (const auto& mount : inspection.mounts) {
        know(mount.volumeUUID);
        out.findings.push_back(classifyMount(mount, snapshot));
    }
    for (const auto& cleanup : inspection.cleanups) {
        know(cleanup.mountRecord.volumeUUID);
        out.findings.push_back(classifyCleanup(cleanup, snapshot));
    }
    for (const auto& material : inspection.preservedMaterials) {
        if (material.mode != Record::Mode::mount) continue;
        know(material.volumeUUID);
        VolumeStateFinding f;
        if (material.recoveryRecord) {
            know(material.recoveryRecord->sourceIdentity.volumeUUID);
            if (material.recoveryRecord->recoveryMountRecord)
                know(material.recoveryRecord->recoveryMountRecord->volumeUUID);
            f = classify(*material.recoveryRecord, snapshot);
        } else {
            // Without a recovery record there is nothing to classify, so the material is listed as
            // unreadable under its own path and UUID.
            f = finding(VolumeStateClass::unreadable, material.originalPath, material.volumeUUID);
        }
        // Replaces the detail classify() may have set; the state and residue stay.
        f.detail = "preserved_material";
        out.findings.push_back(f);
    }
    // Volumes of the program that no record names.
    for (const auto& [uuid, volume] : snapshot.volumesByUUID)  // ordered by UUID
        if (!known.count(uuid) && isMoorwickVolume(volume)) out.findings.push_back(classifyOrphan(volume, snapshot));
    for (const auto& [uuid, group] : snapshot.ambiguousVolumesByUUID) {
        if (known.count(uuid)) continue;
        // One member with the program's name prefix is enough to report the group. It gets a
        // single finding without a path, since its volumes may be mounted at different places.
        if (std::any_of(group.begin(), group.end(), isMoorwickVolume))
            out.findings.push_back(finding(VolumeStateClass::unreadable, "", uuid, "ambiguous_volume"));
    }
    // The state of the journal and of the listing.
    if (!snapshot.complete || inspection.validationError)
        out.findings.push_back(finding(VolumeStateClass::unreadable, "", std::nullopt,
                                       inspection.validationError ? "journal_invalid" : "inventory_unavailable"));
    out.scannedAt = now;
    out.complete = snapshot.complete && !inspection.validationError;
    return out;
}

}  // namespace moorwick
