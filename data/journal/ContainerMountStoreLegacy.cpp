// Records written by earlier versions brought into the current model: legacy
// cleanup records retired into preserved materials, and legacy restores given
// the explicit ownership-compatibility contract in their snapshots.
#include "data/journal/ContainerMountStore.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <algorithm>
#include <unistd.h>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
using R = DataTransferRecord;
using Document = ContainerMountStore::Document;

// Mask tested against the recorded mount flags in adoptLegacyRestoreOwnership. A transfer whose
// flags lack this bit is handed back untouched.
constexpr uint32_t legacyIgnoreOwnershipFlag = 0x200000;

// ASCII letter case is ignored, but an empty identifier agrees with nothing. "ab-1" and "AB-1"
// agree, while "" and "" do not, so two records that both lack a volume UUID are not taken for the
// same volume.
bool agrees(const std::string& first, const std::string& second) {
    return !first.empty() && ascii_case::uppercased(first) == ascii_case::uppercased(second);
}

// The snapshot with the ownership-compatibility summary added, when it is a
// legacy restore snapshot of this owner that has none yet; otherwise unchanged.
std::optional<R::Bytes> adapt(const std::optional<R::Bytes>& bytes, const R::Ownership& owner) {
    // Absent bytes stay absent, so the caller's comparison of the old and new transfer sees no
    // change in that field.
    if (!bytes) return bytes;
    TreeCopySnapshot snapshot = baseline_file::decode(*bytes);
    // A refusal hands back the bytes as they came instead of encoding the snapshot again, because
    // the caller detects a change by comparing whole records. A snapshot that already has the
    // summary also stops here, which makes a second pass harmless.
    if (snapshot.ownershipCompatibility || !snapshot.restoredRootOwnership ||
        snapshot.restoredRootOwnership->uid != owner.uid || snapshot.restoredRootOwnership->gid != owner.gid)
        return bytes;
    // One named entry with another owner is enough to refuse the whole snapshot. With owner
    // 501:20, an entry "a/b" of 501:0 stops the adaptation. The entry with the empty path is
    // exempt from this loop.
    for (const auto& e : snapshot.entries)
        if (!e.path.empty() && (e.uid != owner.uid || e.gid != owner.gid)) return bytes;
    snapshot.ownershipCompatibility =
        TreeCopySnapshot::OwnershipCompatibility{true, false, TreeCopySnapshot::Ownership{owner.uid, owner.gid}};
    std::string encoded = snapshot.binaryPropertyList();
    return R::Bytes(encoded.begin(), encoded.end());
}

}  // namespace

// Builds the material in memory and leaves storing it to the caller. The material takes over the
// cleanup's id, which reconcileLegacyCleanups relies on to notice that a cleanup already has
// preserved material.
DataTransferMaterial ContainerMountStore::legacyCleanupMaterial(const ContainerCleanupRecord& c,
                                                                bool retainingDetachedVolume) {
    const ContainerMountRecord& m = c.mountRecord;
    DataTransferMaterial material;
    material.id = c.id;
    material.appName = m.appName;
    material.mode = R::Mode::mount;
    material.direction =
        c.kind == ContainerCleanupRecord::Kind::restoredVolume ? R::Direction::restore : R::Direction::migrate;
    material.originalPath = m.mountPointPath;
    material.createdAt = m.createdAt;
    std::vector<std::string> candidates{c.localPath};
    if (c.restoreStagingPath) candidates.push_back(*c.restoreStagingPath);
    // A path that is the mount point itself is left out. With mount point /a/X, local path /a/X
    // and staging path /a/Y, paths holds just /a/Y. Without the staging path it stays empty, a
    // case reconcileLegacyCleanups has to handle.
    for (const auto& path : candidates)
        if (!DataPathTopology::isSamePath(path, m.mountPointPath)) material.paths.push_back(path);
    if (retainingDetachedVolume) {
        material.volumeUUID = m.volumeUUID;
        material.volumeName = m.volumeName;
        material.reason = localized("数据已还原。旧版记录缺少可验证的清理凭据，Moorwick 暂时保留旧卷，不影响继续使用或迁移。");
    } else {
        material.reason = localized("旧清理记录已接续到当前还原；这些额外位置仍保留，未删除其中的文件。");
    }
    return material;
}

// Works in two steps: a read picks the cleanups that belong to this mount, then a mutation turns
// them into preserved material and drops them. A cleanup belongs when its mount point path is
// exactly equal and its volume UUID agrees, so cleanups without a UUID are left where they are.
void ContainerMountStore::reconcileLegacyCleanups(const ContainerMountRecord& mount) {
    auto select = [&](const Document& d) {
        std::vector<ContainerCleanupRecord> selected;
        for (const auto& c : d.cleanups)
            if (c.mountRecord.mountPointPath == mount.mountPointPath && agrees(c.mountRecord.volumeUUID, mount.volumeUUID))
                selected.push_back(c);
        return selected;
    };
    const auto selected = read<std::vector<ContainerCleanupRecord>>(select);
    // With nothing to retire, no mutation is started at all.
    if (selected.empty()) return;
    mutate([&](Document& d) {
        // The selection was made in a separate read, so the journal may have moved on since. The
        // mount and each selected cleanup must still be present and equal in full, otherwise a
        // record somebody has changed in between would be retired on old facts.
        bool unchanged = std::find(d.mounts.begin(), d.mounts.end(), mount) != d.mounts.end();
        for (const auto& c : selected)
            unchanged = unchanged && std::find(d.cleanups.begin(), d.cleanups.end(), c) != d.cleanups.end();
        if (!unchanged) throw StoreError::conflict("Restore mount or legacy cleanup changed");
        for (const auto& c : selected) {
            DataTransferMaterial material = legacyCleanupMaterial(c, false);
            // There is nothing to preserve for such a cleanup, yet it is still erased below.
            if (material.paths.empty()) continue;
            // The id alone decides here: material under the same id is a conflict even when its
            // contents would be equal.
            if (std::any_of(d.preservedMaterials.begin(), d.preservedMaterials.end(),
                            [&](const auto& m) { return m.id == material.id; }))
                throw StoreError::conflict("Legacy cleanup already has different preserved material");
            d.preservedMaterials.push_back(std::move(material));
        }
        // Matches by id and covers the whole selection, including the cleanups skipped above for
        // having no paths.
        std::erase_if(d.cleanups, [&](const ContainerCleanupRecord& c) {
            return std::any_of(selected.begin(), selected.end(), [&](const auto& s) { return s.id == c.id; });
        });
    });
}

// Ends one legacy cleanup, either by simply dropping its record or by turning it into preserved
// material first. The caller's copy must equal the stored record in full, not just share its id,
// so a decision made on an outdated copy is refused.
void ContainerMountStore::finishCleanup(const ContainerCleanupRecord& cleanup, bool preservingDetachedVolume,
                                        const Check& verifyingFilesystem) {
    mutate([&](Document& d) {
        auto stored = std::find_if(d.cleanups.begin(), d.cleanups.end(), [&](const auto& c) { return c.id == cleanup.id; });
        if (stored == d.cleanups.end() || !(*stored == cleanup)) throw StoreError::conflict("Legacy cleanup record changed");
        // Runs once the record is known to match and before the document is altered, so an
        // exception from it leaves the cleanup in place.
        if (verifyingFilesystem) verifyingFilesystem();
        if (preservingDetachedVolume) {
            // A volume can be kept as detached material when the cleanup is of a restored volume,
            // no mount record names that volume, and no transfer is still under way at the
            // cleanup's local path. A transfer there stops counting once its data switch is
            // complete or its rollback has been recorded.
            bool idle = cleanup.kind == ContainerCleanupRecord::Kind::restoredVolume &&
                        std::none_of(d.mounts.begin(), d.mounts.end(),
                                     [&](const auto& m) { return agrees(m.volumeUUID, cleanup.mountRecord.volumeUUID); }) &&
                        std::none_of(d.transfers.begin(), d.transfers.end(), [&](const R& t) {
                            return t.originalPath == cleanup.localPath && !t.isDataSwitchComplete() &&
                                   !t.rollbackCompletedAt;
                        });
            if (!idle) throw StoreError::conflict("Legacy restore still has an active operation");
            d.preservedMaterials.push_back(legacyCleanupMaterial(cleanup, true));
        }
        std::erase_if(d.cleanups, [&](const auto& c) { return c.id == cleanup.id; });
    });
}

// Hands back the transfer as it came when the legacy case does not apply, and the stored, adapted
// record when it does. A conflict is thrown only after the case applied but the journal no longer
// bears it out. Callers should go on with the returned record, since other transitions compare
// whole records.
R ContainerMountStore::adoptLegacyRestoreOwnership(const R& t) {
    if (t.mode != R::Mode::mount || t.direction != R::Direction::restore || t.priorOperationID) return t;
    // The recorded root owner must be the effective user and group of the running process.
    if (!t.legacyRootOwnership || t.legacyRootOwnership->uid != ::geteuid() || t.legacyRootOwnership->gid != ::getegid())
        return t;
    // The legacy flags are a fallback for absent original flags, not a second chance: original
    // flags without the bit end the adoption even if the legacy flags have it.
    const std::optional<uint32_t> flags = t.originalSourceMountFlags ? t.originalSourceMountFlags : t.legacyMountFlags;
    if (!flags || !(*flags & legacyIgnoreOwnershipFlag) || !t.sourceBaseline) return t;
    R u = t;
    u.sourceBaseline = adapt(t.sourceBaseline, *t.legacyRootOwnership);
    u.baseline = adapt(t.baseline, *t.legacyRootOwnership);
    if (u == t) return t;
    // The adapted record is assigned directly, because replaceTransfer treats both baselines as
    // write-once and would refuse the changed bytes.
    mutate([&](Document& d) {
        auto stored = std::find(d.transfers.begin(), d.transfers.end(), t);
        // The transfer's own recovery record takes precedence. The mount list is consulted when
        // there is none, and there the path must be exactly equal.
        std::optional<ContainerMountRecord> mount = t.recoveryMountRecord;
        if (!mount)
            for (const auto& m : d.mounts)
                if (m.mountPointPath == t.originalPath) {
                    mount = m;
                    break;
                }
        // The transfer must be stored exactly as the caller saw it, and its mount must have no
        // ownership policy yet and name the source volume. No other transfer may refer to this one
        // as its prior operation, since it would be building on a record that changes here.
        bool fits = stored != d.transfers.end() && mount && !mount->ownershipPolicy && t.sourceIdentity.volumeUUID &&
                    agrees(mount->volumeUUID, *t.sourceIdentity.volumeUUID) &&
                    std::none_of(d.transfers.begin(), d.transfers.end(), [&](const R& r) {
                        return r.priorOperationID && *r.priorOperationID == t.operationID;
                    });
        if (!fits) throw StoreError::conflict("Legacy ownership evidence changed");
        *stored = u;
    });
    return u;
}

}  // namespace moorwick
