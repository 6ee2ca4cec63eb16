// The small records beside the transfers: manual mount pauses, remount
// interventions, the back-off of automatic cleanup retries, managed links,
// and the lookups of links and mount records by path.
#include "data/journal/CleanupRetryBackoff.hpp"
#include "data/journal/ContainerMountStore.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Whitespace.hpp"

#include <algorithm>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
using R = DataTransferRecord;
using Document = ContainerMountStore::Document;

// Success clears both fields, so the next failure counts from one again. The time of the next try
// is always set together with the count.
template <typename Record>
void applyRetry(Record& r, bool failed, plist::Date now) {
    if (!failed) {
        r.retryFailureCount.reset();
        r.nextAutomaticRetryAt.reset();
        return;
    }
    int64_t count = 1;
    // Rises to 5 and stays there: 3 becomes 4, 4 becomes 5, and 9 becomes 5 as well. A missing or
    // negative count starts again at 1, and no stored number can make the addition overflow.
    if (r.retryFailureCount && *r.retryFailureCount >= 0)
        count = *r.retryFailureCount < 4 ? *r.retryFailureCount + 1 : 5;
    r.retryFailureCount = count;
    r.nextAutomaticRetryAt = now + std::chrono::seconds(CleanupRetryBackoff::delay(count));
}

}  // namespace

// A pause counts only if both the volume and the folder match. The same volume recorded at another
// mount point is not taken as paused.
bool ContainerMountStore::isManuallyUnmounted(const ContainerMountRecord& record) const {
    return read<bool>([&](const Document& d) {
        auto it = d.manualMountPauses.find(ascii_case::uppercased(record.volumeUUID));
        // A pause of its volume that cannot be read may have been this one.
        return (it != d.manualMountPauses.end() && it->second == record.mountPointPath) ||
               holdsUnreadableNote(d, JournalEntryKind::manualMountPause, record.volumeUUID);
    });
}

// Wider than isManuallyUnmounted: a pause blocks the transfer if it names one of its paths or one
// of its volumes, so either match is enough.
bool ContainerMountStore::manualMountPauseBlocks(const R& t) const {
    return read<bool>([&](const Document& d) {
        std::vector<std::string> volumes;
        // Gathers the volumes the transfer is known to involve, in upper case like the keys that
        // setManuallyUnmounted writes. Those not recorded yet are skipped.
        for (const auto* uuid : {&t.createdVolumeUUID, &t.sourceIdentity.volumeUUID})
            if (*uuid) volumes.push_back(ascii_case::uppercased(**uuid));
        if (t.recoveryMountRecord) volumes.push_back(ascii_case::uppercased(t.recoveryMountRecord->volumeUUID));
        for (const auto& [key, path] : d.manualMountPauses) {
            if (path == t.originalPath || path == t.activePath || path == t.destinationPath) return true;
            if (std::find(volumes.begin(), volumes.end(), key) != volumes.end()) return true;
        }
        return std::any_of(volumes.begin(), volumes.end(), [&](const std::string& volume) {
            return holdsUnreadableNote(d, JournalEntryKind::manualMountPause, volume);
        });
    });
}

std::optional<std::string> ContainerMountStore::remountIntervention(const std::string& volumeUUID) const {
    return read<std::optional<std::string>>([&](const Document& d) -> std::optional<std::string> {
        // The unreadable note is asked about before this result is used, so it outranks a readable
        // reason for the same volume.
        auto it = d.remountInterventions.find(ascii_case::uppercased(volumeUUID));
        // Its reason unread, the volume still waits for the person.
        if (holdsUnreadableNote(d, JournalEntryKind::remountIntervention, volumeUUID))
            return localized(StoreError::userText);
        if (it == d.remountInterventions.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<ManagedDataLinkRecord> ContainerMountStore::managedLinks() const {
    return read<std::vector<ManagedDataLinkRecord>>([](const Document& d) {
        // Sorts a copy, so the order within the document stays as it is. Links with equal paths
        // keep their order among themselves.
        auto links = d.managedLinks;
        std::stable_sort(links.begin(), links.end(),
                         [](const auto& a, const auto& b) { return a.originalPath < b.originalPath; });
        return links;
    });
}

std::optional<ManagedDataLinkRecord> ContainerMountStore::managedLink(const std::string& originalPath) const {
    for (const auto& link : managedLinks())
        if (DataPathTopology::isSamePath(link.originalPath, originalPath)) return link;
    return std::nullopt;
}

std::optional<ContainerMountRecord> ContainerMountStore::record(const std::string& mountPointPath) const {
    for (const auto& m : records())
        if (DataPathTopology::isSamePath(m.mountPointPath, mountPointPath)) return m;
    return std::nullopt;
}

// A recorded mount answers first. Otherwise the answer comes from a mount transfer that has
// neither completed its data switch nor been rolled back.
std::optional<ContainerMountRecord> ContainerMountStore::recordForRestore(const std::string& path) const {
    if (auto mounted = record(path)) return mounted;
    // The transfers below are compared by plain equality, unlike the lookup in `record`, so the
    // path must be brought to its standard form first.
    const std::string standardized = journal_path::standardized(path);
    const auto all = transfers();
    // Goes from the back, so the transfer stored last wins. The search ends at the first match
    // even if that one has no recovery record, and the result is then empty.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->mode == R::Mode::mount && !it->isDataSwitchComplete() && !it->rollbackCompletedAt &&
            it->originalPath == standardized)
            return it->recoveryMountRecord;
    return std::nullopt;
}

void ContainerMountStore::setManuallyUnmounted(bool paused, const ContainerMountRecord& record) {
    mutate([&](Document& d) {
        // The whole record must still be in the document. A caller with an outdated copy gets a
        // conflict and cannot pause a mount that has since changed.
        if (std::find(d.mounts.begin(), d.mounts.end(), record) == d.mounts.end())
            throw StoreError::conflict(record.mountPointPath);
        // Neither set nor lifted over a pause of the volume that cannot be read.
        if (holdsUnreadableNote(d, JournalEntryKind::manualMountPause, record.volumeUUID))
            throw StoreError::heldByUnreadable("A manual mount pause of this volume cannot be read");
        // One pause per volume: pausing again replaces the folder, and lifting a pause that is not
        // there does nothing.
        const std::string key = ascii_case::uppercased(record.volumeUUID);
        if (paused) d.manualMountPauses[key] = record.mountPointPath;
        else d.manualMountPauses.erase(key);
    });
}

void ContainerMountStore::setRemountIntervention(const std::string& volumeUUID, const std::optional<std::string>& reason) {
    mutate([&](Document& d) {
        // Mounts without a volume are left out, or an empty argument would match them and store a
        // reason under an empty key.
        bool owned = std::any_of(d.mounts.begin(), d.mounts.end(), [&](const ContainerMountRecord& m) {
            return !m.volumeUUID.empty() && ascii_case::uppercased(m.volumeUUID) == ascii_case::uppercased(volumeUUID);
        });
        if (!owned) throw StoreError::conflict("No recorded mount owns this intervention");
        // No reason at all means clearing the note; a reason made only of whitespace is refused,
        // as it would block without saying why.
        if (reason && whitespace::trimmed(*reason).empty())
            throw StoreError::invalidState("Intervention requires an explanation");
        if (holdsUnreadableNote(d, JournalEntryKind::remountIntervention, volumeUUID))
            throw StoreError::heldByUnreadable("A remount reason of this volume cannot be read");
        const std::string key = ascii_case::uppercased(volumeUUID);
        if (reason) d.remountInterventions[key] = *reason;
        else d.remountInterventions.erase(key);
    });
}

// An identifier that is no longer found changes nothing and raises no error, so a retry may report
// after its record is gone.
void ContainerMountStore::recordCleanupRetry(const CleanupRetryTarget& target, bool failed, plist::Date now,
                                             const std::optional<std::string>& failureReason) {
    mutate([&](Document& d) {
        switch (target.kind) {
        case CleanupRetryTarget::Kind::legacy:
            for (auto& c : d.cleanups)
                if (c.id == target.id) return applyRetry(c, failed, now);
            return;
        case CleanupRetryTarget::Kind::material:
            for (auto& m : d.preservedMaterials)
                if (m.id == target.id) return applyRetry(m, failed, now);
            return;
        case CleanupRetryTarget::Kind::transfer:
            for (auto& t : d.transfers)
                if (t.operationID == target.id) {
                    applyRetry(t, failed, now);
                    // The reason is written only between the completed data switch and the removal
                    // of the retained copy. A success leaves the earlier reason untouched here,
                    // since only the retry fields are cleared.
                    if (failed && failureReason && t.isDataSwitchComplete() && !t.retainedCopyRemovedAt)
                        t.recoverableReason = *failureReason;
                    return;
                }
            return;
        }
    });
}

void ContainerMountStore::upsertManagedLink(const ManagedDataLinkRecord& link) {
    mutate([&](Document& d) { putLink(link, d, std::nullopt); });
}

void ContainerMountStore::removeManagedLink(const ManagedDataLinkRecord& link, const Check& verifyingFilesystem) {
    mutate([&](Document& d) {
        auto found = std::find_if(d.managedLinks.begin(), d.managedLinks.end(),
                                  [&](const ManagedDataLinkRecord& l) { return l.operationID == link.operationID; });
        // Already gone counts as done: it returns without running the check, so removing the same
        // link twice does no harm.
        if (found == d.managedLinks.end()) return;
        if (*found != link) throw StoreError::conflict("Managed link changed or belongs to another path");
        // Runs after the record is known to match and before it is erased, so a check that throws
        // leaves the link in the document.
        if (verifyingFilesystem) verifyingFilesystem();
        d.managedLinks.erase(found);
    });
}

}  // namespace moorwick
