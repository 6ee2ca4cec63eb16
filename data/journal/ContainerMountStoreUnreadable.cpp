// The way out of a record that cannot be read: it is forgotten, and what it
// held is kept aside beside the journal.
#include "data/journal/ContainerMountStore.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
namespace pc = path_components;

// When the record was set aside, in UTC, as a name can hold it.
std::string asideStamp() {
    // The stamp has whole seconds only, as in 20250102T030405Z: 16 characters, which fit the
    // buffer with their terminator. Two records set aside in the same second share it, so the
    // caller adds a digest to the name.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// The text of `key` in `entry`, where it is one.
std::string textOf(const plist::Value* entry, const char* key) {
    // A null entry, an entry that is no dictionary, a missing key and a value that is no string
    // all give the empty text. Callers can therefore pass the result of a failed lookup straight
    // in.
    const plist::Value* v = entry && entry->isDictionary() ? entry->find(key) : nullptr;
    return v && v->stringValue() ? *v->stringValue() : std::string();
}

// Compares whole path components, not bare prefixes: "/a/bc" is not within "/a/b", because the
// character after the prefix is "c" and not a slash, while "/a/b/c" is. Equal paths count as
// within each other.
bool within(const std::string& inner, const std::string& outer) {
    return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                              (outer.back() == '/' || inner[outer.size()] == '/'));
}

// Checked both ways, since acting on a parent folder touches a held child just as acting on a
// child touches a held parent.
bool overlaps(const std::string& a, const std::string& b) { return within(a, b) || within(b, a); }

bool sameVolume(const std::optional<std::string>& a, const std::string& b) {
    return ContainerMountStore::sameUUID(a, std::optional<std::string>(b));
}

// Compares the whole record, so a change in one field makes it count as new. Swapping the two
// lists finds the records that were dropped or replaced instead.
template <typename Record>
bool isNewOrChanged(const Record& record, const std::vector<Record>& before) {
    return std::find(before.begin(), before.end(), record) == before.end();
}

}  // namespace

// Salvages from a damaged entry whatever identifiers, folders and volume can still be read, by the
// keys that its kind uses. The entry itself is kept whole in `stored`; a field that cannot be read
// stays empty, which later checks take as unknown.
UnreadableDataTransfer ContainerMountStore::unreadableEntry(JournalEntryKind kind, plist::Value stored,
                                                            std::string failingPath, Error failure) {
    UnreadableDataTransfer u{{}, {}, {}, std::move(failingPath), std::move(failure), std::move(stored), kind, {}, {}};
    // Points into `u`, because the parameter `stored` has been moved from by now.
    const plist::Value* entry = &u.stored;
    auto hold = [&](const std::string& path) {
        // Only a path the journal could hold is matched against what others
        // act on: the root or a relative one names nothing.
        if (journal_path::isValid(path) && std::find(u.heldPaths.begin(), u.heldPaths.end(), path) == u.heldPaths.end())
            u.heldPaths.push_back(path);
    };
    switch (kind) {
    case JournalEntryKind::transfer:
    case JournalEntryKind::link:
    case JournalEntryKind::material:
        u.operationID = textOf(entry, kind == JournalEntryKind::material ? "id" : "operationID");
        u.appName = textOf(entry, "appName");
        u.originalPath = textOf(entry, "originalPath");
        hold(u.originalPath);
        // A link touches two places, so its destination is held along with the folder it stands
        // for.
        if (kind == JournalEntryKind::link) hold(textOf(entry, "destinationPath"));
        if (kind == JournalEntryKind::material) {
            u.volumeUUID = textOf(entry, "volumeUUID");
            // Each level is tested before it is used: a missing list, a list of another type or an
            // item that is no string is passed over, and the other paths are still held.
            if (const plist::Value* paths = entry->isDictionary() ? entry->find("paths") : nullptr)
                if (const plist::Array* items = paths->arrayValue())
                    for (const auto& p : *items)
                        if (p.stringValue()) hold(*p.stringValue());
        }
        break;
    case JournalEntryKind::mount:
        // A mount record has no identifier of its own: its folder is its name.
        u.appName = textOf(entry, "appName");
        u.originalPath = textOf(entry, "mountPointPath");
        u.volumeUUID = textOf(entry, "volumeUUID");
        hold(u.originalPath);
        break;
    case JournalEntryKind::remountIntervention:
    case JournalEntryKind::manualMountPause:
        // One value of a map keyed by its volume: the key is all it still says.
        if (const plist::Dictionary* note = entry->dictionaryValue(); note && note->size() == 1)
            u.volumeUUID = note->begin()->first;
        break;
    case JournalEntryKind::cleanup: {
        // May be null; textOf then yields empty texts, and the entry is still described by its own
        // id and paths.
        const plist::Value* mount = entry->isDictionary() ? entry->find("mountRecord") : nullptr;
        u.operationID = textOf(entry, "id");
        u.appName = textOf(mount, "appName");
        u.originalPath = textOf(mount, "mountPointPath");
        u.volumeUUID = textOf(mount, "volumeUUID");
        hold(u.originalPath);
        hold(textOf(entry, "localPath"));
        hold(textOf(entry, "restoreStagingPath"));
        // Done after the holds, so the fallback changes only the folder that is shown: localPath
        // has already been offered to `hold` above.
        if (u.originalPath.empty()) u.originalPath = textOf(entry, "localPath");
        break;
    }
    }
    return u;
}

// Gives notes that know only their volume the folder of a mount on that volume. It reads both the
// mounts and the other unreadable records, so both lists must be filled before it runs.
void ContainerMountStore::nameNotesFolders(Document& d) {
    for (auto& u : d.unreadableTransfers) {
        if ((u.kind != JournalEntryKind::remountIntervention && u.kind != JournalEntryKind::manualMountPause) ||
            u.volumeUUID.empty())
            continue;
        // There is no break, so the last readable mount of the volume wins when several match.
        for (const auto& m : d.mounts)
            if (sameVolume(m.volumeUUID, u.volumeUUID)) {
                u.originalPath = m.mountPointPath;
                u.appName = m.appName;
            }
        // An unreadable mount record is used only where no readable one gave a folder. The first
        // one with a folder is kept, since the path is no longer empty after it.
        for (const auto& other : d.unreadableTransfers)
            if (u.originalPath.empty() && other.kind == JournalEntryKind::mount && sameVolume(other.volumeUUID, u.volumeUUID)) {
                u.originalPath = other.originalPath;
                u.appName = other.appName;
            }
        // Replaces the list rather than adding to it. Without a valid folder the note holds by its
        // volume alone.
        if (journal_path::isValid(u.originalPath)) u.heldPaths = {u.originalPath};
    }
}

// A note whose volume could not be read matches no volume here, so it does not block every volume
// at once.
bool ContainerMountStore::holdsUnreadableNote(const Document& d, JournalEntryKind kind, const std::string& volumeUUID) {
    return std::any_of(d.unreadableTransfers.begin(), d.unreadableTransfers.end(), [&](const auto& u) {
        return u.kind == kind && !u.volumeUUID.empty() && sameVolume(volumeUUID, u.volumeUUID);
    });
}

// Compares the document before and after a change and throws if a changed record touches what an
// unreadable one holds by folder or by volume. Records that stay the same pass, so unrelated work
// goes on while an unreadable record is present.
void ContainerMountStore::requireClearOfUnreadable(const Document& loaded, const Document& changed) {
    if (changed.unreadableTransfers.empty()) return;
    // Compared once: a transfer may carry a large folder's snapshot. A record
    // dropped is acted on as much as one changed.
    std::vector<const DataTransferRecord*> moving;
    // The pointers here and below refer into the two documents, which must not be altered while
    // the checks run.
    for (const auto& t : changed.transfers)
        if (isNewOrChanged(t, loaded.transfers)) moving.push_back(&t);
    for (const auto& t : loaded.transfers)
        if (std::none_of(changed.transfers.begin(), changed.transfers.end(),
                         [&](const DataTransferRecord& c) { return c.operationID == t.operationID; }))
            moving.push_back(&t);
    std::vector<const ContainerMountRecord*> mounts;
    // Both sides are searched, so a mount moved from /a to /b is listed twice, once with each
    // path. That way a record cannot slip out of a held folder by changing its path.
    for (const auto* side : {&changed.mounts, &loaded.mounts})
        for (const auto& m : *side)
            if (isNewOrChanged(m, side == &changed.mounts ? loaded.mounts : changed.mounts)) mounts.push_back(&m);
    std::vector<const ManagedDataLinkRecord*> links;
    for (const auto* side : {&changed.managedLinks, &loaded.managedLinks})
        for (const auto& l : *side)
            if (isNewOrChanged(l, side == &changed.managedLinks ? loaded.managedLinks : changed.managedLinks))
                links.push_back(&l);
    for (const auto& u : changed.unreadableTransfers) {
        auto holdsPath = [&](const std::string& path) {
            return std::any_of(u.heldPaths.begin(), u.heldPaths.end(),
                               [&](const std::string& held) { return overlaps(path, held); });
        };
        // With neither a folder nor a volume the record cannot be matched, so below it holds a
        // whole road, links or mounts, instead of one place.
        const bool namesNothing = u.heldPaths.empty() && u.volumeUUID.empty();
        // A transfer record that names no folder was never tied to a road here.
        if (namesNothing && u.kind == JournalEntryKind::transfer) continue;
        const bool linkRoad = u.kind == JournalEntryKind::link;
        for (const DataTransferRecord* moved : moving) {
            const DataTransferRecord& t = *moved;
            bool held = false;
            if (namesNothing) {
                // Example: a nameless link record stops symlink transfers and lets mount transfers
                // through, while a nameless mount record does the opposite.
                held = t.mode == (linkRoad ? DataTransferRecord::Mode::symlink : DataTransferRecord::Mode::mount);
            } else {
                for (const auto& e : t.topologyEntries()) held = held || holdsPath(e.path);
                // The volume counts on its own, because a transfer can work on the same volume
                // under quite different paths. Both the volume it created and the one its source
                // lies on are compared.
                held = held || (!u.volumeUUID.empty() && (sameVolume(t.createdVolumeUUID, u.volumeUUID) ||
                                                          sameVolume(t.sourceIdentity.volumeUUID, u.volumeUUID)));
            }
            if (held)
                throw StoreError::heldByUnreadable(namesNothing
                                                       ? "A migration record that names no folder cannot be read"
                                                       : "The migration record of this folder cannot be read");
        }
        for (const ContainerMountRecord* mount : mounts) {
            const ContainerMountRecord& m = *mount;
            if ((namesNothing && !linkRoad) || holdsPath(m.mountPointPath) || sameVolume(m.volumeUUID, u.volumeUUID))
                throw StoreError::heldByUnreadable("The migration record of this folder cannot be read");
        }
        // Nothing new may be said of its volume either: a map's damaged
        // value goes back under its key, which must still be free then.
        auto noteChanged = [&](const std::map<std::string, std::string>& before,
                               const std::map<std::string, std::string>& after) {
            // Walking both maps catches added, altered and removed keys. A removed key appears
            // only in `before`, an added one only in `after`, and an altered value in both.
            for (const auto* side : {&before, &after})
                for (const auto& [key, value] : *side) {
                    const auto* other = side == &before ? &after : &before;
                    const auto found = other->find(key);
                    if ((found == other->end() || found->second != value) && sameVolume(key, u.volumeUUID))
                        return true;
                }
            return false;
        };
        if (!u.volumeUUID.empty() && (noteChanged(loaded.remountInterventions, changed.remountInterventions) ||
                                      noteChanged(loaded.manualMountPauses, changed.manualMountPauses)))
            throw StoreError::heldByUnreadable("The migration record of this folder cannot be read");
        for (const ManagedDataLinkRecord* link : links) {
            // A nameless link record holds every changed link, just as a nameless mount record
            // holds every changed mount above.
            bool held = namesNothing && linkRoad;
            for (const auto& e : link->topologyEntries()) held = held || holdsPath(e.path);
            if (held) throw StoreError::heldByUnreadable("The migration record of this folder cannot be read");
        }
    }
}

// The same question asked ahead of a change, for one folder, road and operation. An empty path
// skips the folder and road tests, and an empty operation identifier skips the match by operation.
void ContainerMountStore::requireNotHeldByUnreadable(const std::string& path, DataTransferRecord::Mode road,
                                                     const std::string& operationID) const {
    readDocument([&](const Document& d) {
        for (const auto& u : d.unreadableTransfers) {
            bool held = !operationID.empty() && u.operationID == operationID;
            if (!path.empty()) {
                held = held || std::any_of(u.heldPaths.begin(), u.heldPaths.end(),
                                           [&](const std::string& h) { return overlaps(path, h); });
                // As when a change is checked: a transfer that names no
                // folder was never tied to a road.
                if (u.heldPaths.empty() && u.volumeUUID.empty() && u.kind != JournalEntryKind::transfer)
                    held = held || (u.kind == JournalEntryKind::link) == (road == DataTransferRecord::Mode::symlink);
            }
            if (held) throw StoreError::heldByUnreadable("The migration record of this folder cannot be read");
        }
    });
}

// Copies the record aside, renames the files it alone names, and only then erases it from the
// document. Returns the paths of everything kept, the record's own copy first.
std::vector<std::string> ContainerMountStore::forgetUnreadableTransfer(const UnreadableDataTransfer& expected) {
    std::vector<std::string> keptAside;
    mutate([&](Document& d) {
        // Starts from nothing on each run of the change, so that the list names only what this run
        // set aside.
        keptAside.clear();
        // Matched on the whole value, so a caller holding an outdated view gets a conflict instead
        // of forgetting a record it has not seen.
        const auto found = std::find(d.unreadableTransfers.begin(), d.unreadableTransfers.end(), expected);
        if (found == d.unreadableTransfers.end())
            throw StoreError::conflict("The migration record that cannot be read has changed");
        // Forgotten, nothing would know the volume mounted there any more.
        if (found->kind == JournalEntryKind::mount && journal_path::isValid(found->originalPath))
            if (const auto mountPoint = volume_facts::mountPointContaining(found->originalPath);
                mountPoint && *mountPoint == found->originalPath)
                throw Error("Moorwick.ContainerMountStore.Forget", 1,
                            textKey("此文件夹上仍挂载着卷时，不能忘记这条挂载记录；请先推出该卷。"));
        // Named by the stored bytes, never by what the damaged record says of
        // itself: its texts are outside input.
        const std::string stored = found->stored.serialize(plist::Format::binary);
        // The first 12 hex digits of the digest tell apart different records forgotten within the
        // same second. The record and its files share one suffix, which shows that they belong
        // together.
        const std::string suffix = ".forgotten-" + asideStamp() + "-" + Sha256::toHex(Sha256::digest(stored)).substr(0, 12);
        const std::string recordAside = filePath_ + suffix;
        // Written before anything is renamed or erased, so a failed write stops the forgetting
        // while the journal still has the record.
        DurableFileIO::write(stored, recordAside);
        keptAside.push_back(recordAside);

        std::set<std::string> namedElsewhere;
        if (parsed_) namedElsewhere = parsed_->besideDigests;
        // Other records are told apart by position, not by value: an equal duplicate still counts
        // as another, and the files both name stay in place.
        for (auto other = d.unreadableTransfers.begin(); other != d.unreadableTransfers.end(); ++other)
            if (other != found) namedElsewhere.merge(besideDigests(other->stored));
        bool renamed = false;
        for (const auto& digest : besideDigests(found->stored)) {
            // Still another record's: it stays where that one finds it.
            if (namedElsewhere.count(digest)) continue;
            const std::string from = besidePath(digest);
            const std::string to = from + suffix;
            if (fs_calls::renameExclusive(AT_FDCWD, from, AT_FDCWD, to) != 0) {
                // A missing file is left out of the returned list, and the forgetting goes on. Any
                // other failure throws before the record is erased.
                if (errno == ENOENT) continue;  // nothing left there to keep
                throw StoreError::unreadable(from, lastPosixError(from));
            }
            // The digest no longer has a file under its old name, so the entry remembered for it
            // must go too.
            besideSnapshots_.erase(digest);
            keptAside.push_back(to);
            renamed = true;
        }
        // On the device before the journal stops naming them: a cut must not
        // bring back a file under the name the next write clears.
        if (renamed) DurableFileIO::syncDirectory(pc::parent(filePath_));
        faultPoint("journal-forget.set-aside");
        // Comes last because `found` and its stored value are used up to here, and erasing
        // invalidates the iterator.
        d.unreadableTransfers.erase(found);
    });
    return keptAside;
}

}  // namespace moorwick
