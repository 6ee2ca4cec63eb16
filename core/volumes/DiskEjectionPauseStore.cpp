/*
 * Stores paused drives and library images in one property list file and decides from it whether a
 * volume, path or container is covered by a pause. Each change follows one path: take the
 * exclusive Lock, load a Snapshot with readUnlocked(), edit that copy in memory, and pass it to
 * write(); snapshot() takes the shared lock and stops after the load. The lock must span the read
 * as well as the write, or a pause added in between would be overwritten. Failures from locking,
 * reading and parsing leave as DiskEjectionError::invalidState. Snapshot::blocks() works on the
 * loaded copy alone and needs no lock.
 */
#include "core/volumes/DiskEjectionPauseStore.hpp"

#include "core/jobs/SystemUptime.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/Utf8Text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

namespace moorwick {
namespace {

// How long a read or a change waits for another process's turn with the file.
constexpr double lockWait = 5.0;

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Canonically equivalent texts compare equal.
bool same(const std::string& a, const std::string& b) { return a == b || utf8_text::composed(a) == utf8_text::composed(b); }

// Both sides are composed first, because the prefix test compares bytes. With the mount
// "/Volumes/A" (10 bytes), "/Volumes/A/x" is under it since byte 10 is "/", while "/Volumes/AB" is
// not since byte 10 is "B".
bool under(const std::string& path, const std::string& mount) {
    if (same(path, mount)) return true;
    const std::string p = utf8_text::composed(path);
    const std::string m = utf8_text::composed(mount);
    return p.size() > m.size() && p.compare(0, m.size(), m) == 0 && p[m.size()] == '/';
}

// The returned reference points into v, so v must outlive its use. A missing key is treated as
// damage to the file, never as a default.
const plist::Value& required(const plist::Value& v, const char* key) {
    const plist::Value* found = v.find(key);
    if (!found) throw DiskEjectionError::invalidState();
    return *found;
}

// An empty string passes here; read() decides for which fields emptiness is an error.
std::string text(const plist::Value& v, const char* key) {
    const std::string* s = required(v, key).stringValue();
    if (!s) throw DiskEjectionError::invalidState();
    return *s;
}

// An empty array gives an empty set and repeated strings collapse into one, but a single item that
// is not a string refuses the whole file.
std::set<std::string> texts(const plist::Value& v, const char* key) {
    const plist::Array* a = required(v, key).arrayValue();
    if (!a) throw DiskEjectionError::invalidState();
    std::set<std::string> out;
    for (const auto& item : *a) {
        if (!item.stringValue()) throw DiskEjectionError::invalidState();
        out.insert(*item.stringValue());
    }
    return out;
}

// An empty set passes, so a pause may have no mount paths at all. "/Volumes/A" is accepted;
// "Volumes/A", "/" and an empty text are not.
bool validMounts(const std::set<std::string>& mounts) {
    return std::all_of(mounts.begin(), mounts.end(), [](const std::string& m) { return !m.empty() && m[0] == '/' && m != "/"; });
}

}  // namespace

// The detail travels as an argument for the %@ placeholder, so the message text itself stays
// constant.
DiskEjectionError DiskEjectionError::finder(const std::string& detail) {
    return DiskEjectionError(Case::finder, 0, "无法请求 Finder 弹出磁盘。请检查自动化权限后重试。\n%@", {detail});
}

DiskEjectionError DiskEjectionError::unavailable() {
    return DiskEjectionError(Case::unavailable, 1, "无法确认外置物理磁盘，请连接磁盘后重试。");
}

DiskEjectionError DiskEjectionError::busy() {
    return DiskEjectionError(Case::busy, 2, "应用操作正在进行，请稍后重试。");
}

DiskEjectionError DiskEjectionError::paused() {
    return DiskEjectionError(Case::paused, 3, "此磁盘的自动挂载已暂停。请重新插入设备以恢复自动挂载。");
}

DiskEjectionError DiskEjectionError::invalidState() {
    return DiskEjectionError(Case::invalidState, 4, "无法读取弹出状态，已暂停自动恢复。请重试或检查日志。");
}

// The turn of one reader (shared) or one changer (exclusive) with the file.
// Only a changer makes the lock file: a reader that finds none has no changer
// to wait for (every change replaces the file whole, so a read beside a first
// change sees the old file or the new one), and a pass that only reads leaves
// nothing behind. Nothing to lock when the folder itself does not exist: then
// no pause file can exist either, and a change fails in the durable write.
class DiskEjectionPauseStore::Lock {
public:
    Lock(const std::string& path, bool exclusive) {
        // O_NOFOLLOW refuses a symbolic link in place of the lock file, and O_NONBLOCK keeps the
        // open from hanging on a FIFO, which the regular-file test below then turns away.
        // O_CLOEXEC matters because a flock belongs to the open file description: a program
        // started meanwhile would inherit it and could keep the lock alive.
        file_.fd = files::open(path.c_str(), O_RDWR | (exclusive ? O_CREAT : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               0600);
        // A reader in a folder it cannot write takes the lock file that is
        // there; without one, nobody can be writing there either.
        if (file_.fd < 0 && !exclusive && (errno == EACCES || errno == EROFS))
            file_.fd = files::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (file_.fd < 0) {
            // The reader goes on without a lock here; held_ stays false, so the destructor has
            // nothing to release.
            if (errno == ENOENT && !exclusive) return;
            throw refused(lastPosixError(path));
        }
        struct stat st{};
        if (files::fstat(file_.fd, &st) != 0) throw refused(lastPosixError(path));
        if (!S_ISREG(st.st_mode)) throw refused(store_file::notRegularFile(path));
        // LOCK_NB makes each flock call return at once, so the bound is kept by this loop and not
        // by the kernel. It tries every 10 ms for 5 seconds, roughly 500 times at most, and tests
        // the deadline only after a failed try, so even a late caller gets one attempt.
        const double deadline = systemUptime() + lockWait;
        const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
        while (files::flock(file_.fd, operation) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) throw refused(lastPosixError(path));
            // Running out of time carries EWOULDBLOCK as its cause, which tells it apart from a
            // lock file that could not be opened.
            if (systemUptime() >= deadline) throw refused(posixError(EWOULDBLOCK, path));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        held_ = true;
    }
    // The body runs before file_ is destroyed, so the descriptor is still open for the unlock. The
    // lock file itself stays on disk: if it were deleted, one process could hold the old file
    // while another locks a newly made one, and both would believe they have the turn.
    ~Lock() {
        if (held_) files::flock(file_.fd, LOCK_UN);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    // Turns each lock failure into the one error type the public methods catch; they add the path
    // of the pause file, and the cause kept here names the lock file.
    static DiskEjectionError refused(const Error& cause) {
        DiskEjectionError invalid = DiskEjectionError::invalidState();
        invalid.withUnderlying(cause);
        return invalid;
    }
    UniqueFd file_;
    bool held_ = false;
};

DiskEjectionPauseStore DiskEjectionPauseStore::besideJournal(const std::string& journalFile) {
    return DiskEjectionPauseStore(path_components::appending(path_components::parent(journalFile), fileName));
}

// The error is caught by reference and rethrown with a bare throw, so the path is added to the
// same object and the cause beneath it survives.
DiskEjectionPauseStore::Snapshot DiskEjectionPauseStore::snapshot() const {
    try {
        Lock turn(lockFilePath(), false);
        return readUnlocked();
    } catch (DiskEjectionError& invalid) {
        invalid.withPath(filePath_);
        throw;
    }
}

// The caller must already hold the Lock. Calling snapshot() from inside a change instead would
// open the lock file a second time, wait for the lock this same call holds, and fail after 5
// seconds.
DiskEjectionPauseStore::Snapshot DiskEjectionPauseStore::readUnlocked() const {
    try {
        return read();
    } catch (DiskEjectionError&) {
        // This handler must come before the one for Error, its base class; otherwise an
        // invalidState from read() would be wrapped in another one.
        throw;
    } catch (const Error& unreadable) {
        DiskEjectionError invalid = DiskEjectionError::invalidState();
        invalid.withPath(filePath_);
        invalid.withUnderlying(unreadable);
        throw invalid;
    }
}

// Accepts the file completely or not at all: one bad entry throws, because dropping it quietly
// would end a pause the user still relies on.
DiskEjectionPauseStore::Snapshot DiskEjectionPauseStore::read() const {
    store_file::ReadOptions bounded;
    bounded.maxBytes = maximumFileSize;
    const auto read = store_file::read(filePath_, bounded);
    if (!read) return {};
    const std::string& bytes = *read;
    Snapshot snapshot;
    plist::Value document;
    try {
        document = plist::Value::parse(bytes);
    } catch (const Error&) {
        throw DiskEjectionError::invalidState();
    }
    if (!document.isDictionary()) throw DiskEjectionError::invalidState();
    // Both known schemas are read; another number is refused, since its entries could mean
    // something this code would miss.
    auto version = required(document, "schemaVersion").integerValue();
    if (!version || (*version != 1 && *version != 2)) throw DiskEjectionError::invalidState();
    const plist::Array* pauses = required(document, "pauses").arrayValue();
    if (!pauses) throw DiskEjectionError::invalidState();
    std::set<std::string> ids, connections, imagePaths;
    for (const auto& item : *pauses) {
        if (!item.isDictionary()) throw DiskEjectionError::invalidState();
        Pause p{text(item, "id"), text(item, "displayName"), text(item, "connectionID"), texts(item, "volumeUUIDs"),
                texts(item, "containerUUIDs"), texts(item, "mountPaths")};
        // The insert calls double as duplicate tests: second is false when the value was already
        // there. Unique connection IDs are what let pause() stop at its first match.
        if (!uuid_text::isValid(p.id) || p.connectionID.empty() || p.volumeUUIDs.empty() || !validMounts(p.mountPaths) ||
            !ids.insert(p.id).second || !connections.insert(p.connectionID).second)
            throw DiskEjectionError::invalidState();
        snapshot.pauses.push_back(std::move(p));
    }
    // The key may be absent in either schema, which means no image pauses. A schema 1 file may
    // carry an empty list, but one with an entry is refused because its number and content
    // disagree.
    if (const plist::Value* images = document.find("images")) {
        const plist::Array* list = images->arrayValue();
        if (!list || (*version != 2 && !list->empty())) throw DiskEjectionError::invalidState();
        for (const auto& item : *list) {
            if (!item.isDictionary()) throw DiskEjectionError::invalidState();
            ImagePause p{text(item, "imagePath"), texts(item, "volumeUUIDs"), texts(item, "mountPaths")};
            if (p.imagePath.empty() || p.imagePath[0] != '/' || p.volumeUUIDs.empty() || !validMounts(p.mountPaths) ||
                !std::all_of(p.volumeUUIDs.begin(), p.volumeUUIDs.end(), uuid_text::isValid) ||
                !imagePaths.insert(p.imagePath).second)
                throw DiskEjectionError::invalidState();
            snapshot.images.push_back(std::move(p));
        }
    }
    return snapshot;
}

// Asking twice for the same connection gives the same pause with the same id and writes nothing,
// so a repeated ejection can refer to the first one. The stored names, volumes and mount paths are
// then returned as they were, even if the disk now reports others.
DiskEjectionPauseStore::Pause DiskEjectionPauseStore::pause(const ExternalDiskInventory::Disk& disk) const {
    try {
        Lock turn(lockFilePath(), true);
        Snapshot snapshot = readUnlocked();
        for (const auto& existing : snapshot.pauses)
            if (existing.connectionID == disk.connectionID) return existing;
        Pause added{upper(uuid_text::random()), disk.displayName, disk.connectionID,
                    disk.volumeUUIDs, disk.containerUUIDs, disk.mountPaths};
        snapshot.pauses.push_back(added);
        write(snapshot);
        return added;
    } catch (DiskEjectionError& invalid) {
        invalid.withPath(filePath_);
        throw;
    }
}

// Widening only ever adds: volumes and mount paths stored by an earlier call stay in the pause
// until resumeImage() removes the entry.
void DiskEjectionPauseStore::pauseImage(const LibraryImageRecord& record, const std::set<std::string>& volumeUUIDs,
                                        const std::set<std::string>& mountPaths) const {
    try {
        Lock turn(lockFilePath(), true);
        Snapshot snapshot = readUnlocked();
        // found points into snapshot.images, so its sets must be copied before the loop further
        // down moves the entries out.
        const ImagePause* found = nullptr;
        for (const auto& image : snapshot.images)
            if (image.imagePath == record.imagePath) {
                found = &image;
                break;
            }
        // The volumes become a union. With A given, B stored and C in the record, the pause ends
        // up with A, B and C.
        ImagePause widened{record.imagePath, volumeUUIDs, {}};
        if (found) widened.volumeUUIDs.insert(found->volumeUUIDs.begin(), found->volumeUUIDs.end());
        if (record.volumeUUID) widened.volumeUUIDs.insert(upper(*record.volumeUUID));
        // Tested after the union, so a record without a volume UUID is still accepted when the
        // caller or the stored pause supplies one.
        if (widened.volumeUUIDs.empty() ||
            !std::all_of(widened.volumeUUIDs.begin(), widened.volumeUUIDs.end(), uuid_text::isValid))
            throw DiskEjectionError::invalidState();
        if (found) widened.mountPaths = found->mountPaths;
        widened.mountPaths.insert(mountPaths.begin(), mountPaths.end());
        widened.mountPaths.insert(record.libraryFolder());
        // Only paths the next read accepts: a relative path or "/" would make
        // the whole file unreadable, and every pause with it.
        if (!validMounts(widened.mountPaths) || widened.imagePath.empty() || widened.imagePath[0] != '/')
            throw DiskEjectionError::invalidState();
        // The old entry is left out and the widened one goes last, since read() refuses two
        // entries with the same image path.
        std::vector<ImagePause> images;
        for (auto& image : snapshot.images)
            if (image.imagePath != record.imagePath) images.push_back(std::move(image));
        images.push_back(std::move(widened));
        snapshot.images = std::move(images);
        write(snapshot);
    } catch (DiskEjectionError& invalid) {
        invalid.withPath(filePath_);
        throw;
    }
}

void DiskEjectionPauseStore::resumeImage(const LibraryImageRecord& record) const {
    try {
        Lock turn(lockFilePath(), true);
        Snapshot snapshot = readUnlocked();
        // Without a volume UUID in the record, the image path alone decides.
        const std::string key = record.volumeUUID ? upper(*record.volumeUUID) : std::string();
        std::vector<ImagePause> kept;
        // An entry is kept only if both the path and the volume differ, so a match on either one
        // ends the pause.
        for (const auto& image : snapshot.images)
            if (image.imagePath != record.imagePath && !image.volumeUUIDs.count(key)) kept.push_back(image);
        // Nothing matched, so the file is left untouched and resuming an image that was not paused
        // costs no durable write.
        if (kept == snapshot.images) return;
        snapshot.images = std::move(kept);
        write(snapshot);
    } catch (DiskEjectionError& invalid) {
        invalid.withPath(filePath_);
        throw;
    }
}

// Takes the exclusive lock even if nothing will change, because whether to write is known only
// after the read. Suppose a pause has connection c1 and volume V: if one disk c2 holds V, the
// pause is dropped; if both c1 and c2 hold V, matches is 2 and it stays.
DiskEjectionPauseStore::Snapshot DiskEjectionPauseStore::reconcile(const ExternalDiskInventory& inventory) const {
    try {
        Lock turn(lockFilePath(), true);
        Snapshot snapshot = readUnlocked();
        std::vector<Pause> kept;
        for (const auto& pause : snapshot.pauses) {
            const ExternalDiskInventory::Disk* match = nullptr;
            int matches = 0;
            for (const auto& disk : inventory.disks) {
                // One shared volume is enough, so a drive is still recognized after some of its
                // volumes were added or erased.
                const bool shares = std::any_of(pause.volumeUUIDs.begin(), pause.volumeUUIDs.end(),
                                                [&](const std::string& uuid) { return disk.volumeUUIDs.count(uuid) > 0; });
                if (shares) {
                    match = &disk;
                    ++matches;
                }
            }
            // Only one disk that is plainly this drive, seen under a new
            // connection, proves it was taken away and attached again.
            if (matches == 1 && match->connectionID != pause.connectionID) continue;
            kept.push_back(pause);
        }
        // The loop can only leave pauses out, so equal counts prove that the list is unchanged.
        if (kept.size() == snapshot.pauses.size()) return snapshot;
        snapshot.pauses = std::move(kept);
        write(snapshot);
        return snapshot;
    } catch (DiskEjectionError& invalid) {
        invalid.withPath(filePath_);
        throw;
    }
}

// The caller must hold the exclusive lock and pass the full snapshot, because whatever is missing
// from it is gone from the file afterwards.
void DiskEjectionPauseStore::write(const Snapshot& snapshot) const {
    // A std::set iterates in sorted order, so equal sets give equal arrays whatever order their
    // values arrived in.
    auto strings = [](const std::set<std::string>& values) {
        plist::Array array;
        for (const auto& v : values) array.emplace_back(v);
        return array;
    };
    plist::Array pauses, images;
    for (const auto& p : snapshot.pauses)
        pauses.emplace_back(plist::Dictionary{{"id", p.id},
                                              {"displayName", p.displayName},
                                              {"connectionID", p.connectionID},
                                              {"volumeUUIDs", strings(p.volumeUUIDs)},
                                              {"containerUUIDs", strings(p.containerUUIDs)},
                                              {"mountPaths", strings(p.mountPaths)}});
    for (const auto& i : snapshot.images)
        images.emplace_back(plist::Dictionary{
            {"imagePath", i.imagePath}, {"volumeUUIDs", strings(i.volumeUUIDs)}, {"mountPaths", strings(i.mountPaths)}});
    // Schema 1 has no image pauses; the key is written only when one exists,
    // so a reader of the first schema still reads a file without them.
    plist::Dictionary document{{"schemaVersion", int64_t{images.empty() ? 1 : 2}}, {"pauses", std::move(pauses)}};
    // The schema number above is chosen while images still holds its entries; moving them out
    // earlier would make the choice wrong.
    if (!images.empty()) document["images"] = std::move(images);
    const std::string bytes = plist::Value(std::move(document)).serialize(plist::Format::binary);
    // Checked before the durable write starts, so a document that is too large leaves the previous
    // file in place.
    if (bytes.size() > maximumFileSize) throw DiskEjectionError::invalidState();
    DurableFile::write(bytes, filePath_, 0600);
}

bool DiskEjectionPauseStore::Snapshot::blocks(const std::vector<std::optional<std::string>>& volumeUUIDs,
                                              const std::vector<std::string>& paths,
                                              const std::optional<std::string>& containerUUID) const {
    // Volumes without a known UUID are skipped and simply cannot match; the paths and the
    // container still can.
    std::set<std::string> asked;
    for (const auto& uuid : volumeUUIDs)
        if (uuid) asked.insert(upper(*uuid));
    // Only the asked side was upper-cased, so a stored UUID in lower case would not be found.
    auto sharesUUID = [&](const std::set<std::string>& stored) {
        return std::any_of(stored.begin(), stored.end(), [&](const std::string& s) { return asked.count(s) > 0; });
    };
    auto underAny = [&](const std::set<std::string>& mounts) {
        for (const auto& path : paths)
            for (const auto& mount : mounts)
                if (under(path, mount)) return true;
        return false;
    };
    for (const auto& image : images) {
        if (sharesUUID(image.volumeUUIDs) || underAny(image.mountPaths)) return true;
        for (const auto& path : paths)
            if (same(path, image.imagePath)) return true;
    }
    for (const auto& pause : pauses) {
        if (sharesUUID(pause.volumeUUIDs) || underAny(pause.mountPaths)) return true;
        // The container covers volumes the pause does not list, such as one added to it after the
        // pause was made.
        if (containerUUID && pause.containerUUIDs.count(upper(*containerUUID))) return true;
    }
    return false;
}

// The backing volume and image path make a drive pause count as well: with "/Volumes/D" paused, an
// image at "/Volumes/D/lib.img" is blocked without an image pause of its own. Absent UUIDs are
// skipped by blocks().
bool DiskEjectionPauseStore::Snapshot::blocksImage(const LibraryImageRecord& record) const {
    return blocks({record.volumeUUID, record.backingVolumeUUID}, {record.imagePath, record.libraryFolder()}, std::nullopt);
}

}  // namespace moorwick
