/*
 * Keeps one property-list record per protected application folder, below the transfer journal's
 * folder, and sets or clears the user-immutable flag on the objects a record lists. Operations run
 * inside a Section of the transfer store, read the records afresh and refuse to go on when a
 * damaged one may concern their path. A new record is written before its flags are set, so an
 * interrupted lock can be finished from it. Around a swap, suspendForExchange unlocks; resume,
 * commitSameObjectMove or commitExchange locks again, depending on which object ended up at the
 * path.
 */
#include "apps/transfer/AppUpdateProtectionStore.hpp"

#include "apps/transfer/AppTransferError.hpp"
#include "core/copier/FileCopier.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "records/RecordCoding.hpp"

#include <algorithm>
#include <fcntl.h>
#include <cerrno>
#include <set>
#include <sys/stat.h>

namespace moorwick {

namespace {

constexpr size_t kMaximumRecordBytes = 268435456;
constexpr const char* kSourceUnconfirmed = textKey("应用更新保护来源无法确认。");
constexpr const char* kRecordChanged = textKey("应用更新保护记录已改变，未改写锁。");

// Without a slash the search gives npos, and npos + 1 wraps to 0, so the whole text is returned:
// "/a/b.plist" and "b.plist" both give "b.plist".
std::string lastName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::vector<std::string> sortedNames(const std::string& folder) {
    auto names = folder_names::list(folder);
    if (!names) throw lastPosixError(folder);
    std::sort(names->begin(), names->end());
    return std::move(*names);
}

// Without a device and a nonzero inode, a recorded identity could not be tied to one object on
// disk.
bool hasRecordShape(const DataPathIdentity& id) { return id.device && id.inode && *id.inode != 0; }

// Strictly below, compared as text: "/Apps/Foo" lies within "/Apps" because a slash follows the
// prefix, while "/AppsOld" does not. "/" already ends in its slash and needs its own case. Equal
// paths are not within each other.
bool liesWithin(const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (outer == "/" || inner[outer.size()] == '/');
}

bool pathsOverlap(const std::string& a, const std::string& b) { return a == b || liesWithin(a, b) || liesWithin(b, a); }

// The lenient reading of a damaged file: each of id, path and identity on its own.
struct Association {
    std::optional<std::string> id;
    std::optional<std::string> path;
    std::optional<DataPathIdentity> identity;
};

// Nothing comes back when the bytes are not a dictionary at all. The id is kept only when it is
// UUID text, in upper case so that it compares equal to the canonical ids of sound records.
std::optional<Association> associationOf(const std::string& bytes) {
    auto raw = plist::Value::tryParse(bytes);
    if (!raw || !raw->isDictionary()) return std::nullopt;
    Association a;
    if (auto id = raw->string("id"); id && record_coding::isUUIDText(*id)) a.id = ascii_case::uppercased(*id);
    a.path = raw->string("path");
    if (const auto* identity = raw->find("identity")) {
        // A damaged identity leaves the association without one: its
        // path is then never trusted as the protected item's.
        ignoreFailure([&] { a.identity = DataPathIdentity::decode(*identity); });
    }
    return a;
}

// Cuts by length alone, so the item must come from a walk of this root. "/Apps/Foo.app/Contents/"
// below "/Apps/Foo.app" gives "Contents", and the root itself gives "".
std::string relativeBelow(const std::string& item, const std::string& root) {
    std::string rest = item.size() > root.size() ? item.substr(root.size()) : std::string();
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return rest;
}

bool isImmutableAt(const std::string& path) {
    NodeStatus status;
    if (NodeStatus::ofPath(path, status) != 0) throw lastPosixError(path);
    bool immutable = false;
    if (file_flags::immutableAt(path, status, immutable) != 0) throw lastPosixError(path);
    return immutable;
}

// The same answer for an item of a walk, from the status the walk read where
// its file system reports the flag there: a bundle of tens of thousands of
// files is not opened file by file to learn that none is locked.
bool protectionItemIsImmutable(const SignatureSnapshot::Entry& item) {
    bool immutable = false;
    if (file_flags::immutableAt(item.url, item.status, immutable) != 0) throw lastPosixError(item.url);
    return immutable;
}

}  // namespace

// When the damaged file yields no usable path, the record file's own name stands in as the
// application name and knownPaths stays empty.
AppTransferRecordIssue AppUpdateProtectionRecordIssue::diagnostic() const {
    AppTransferRecordIssue issue;
    issue.path = path;
    issue.appName = lastName(recordPath.value_or(path));
    issue.message = localized(kSourceUnconfirmed) + "\n" + localized("操作记录读取失败：") + detail;
    if (recordPath) issue.knownPaths = {*recordPath};
    return issue;
}

// With a journal folder "/X/Journal", the records go to "/X/Journal/update-protection" and writer
// admission is checked against "/X".
AppUpdateProtectionStore::AppUpdateProtectionStore(AppTransferStore& transferStore)
    : transferStore_(transferStore),
      directory_(transferStore.directoryPath() + "/update-protection"),
      writerDataDirectory_(path_components::parent(transferStore.directoryPath())) {}

void AppUpdateProtectionStore::recheckAdmission() const { WriterAdmission::recheck(writerDataDirectory_); }

// Gives nothing for an empty or relative path, one with a NUL byte, or one that comes down to "/",
// so the whole disk can never be named as a protected item.
std::optional<std::string> AppUpdateProtectionStore::normalizedPath(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    std::string standard = volume_facts::standardizedPath(path);
    if (standard == "/") return std::nullopt;
    return standard;
}

AppUpdateProtectionRelocation AppUpdateProtectionStore::decode(const std::string& data, const std::string& filePath) const {
    AppUpdateProtectionRelocation r = AppUpdateProtectionRelocation::decode(plist::Value::parse(data));
    auto refuse = [&] { return AppTransferError(kSourceUnconfirmed, filePath); };
    // The name must repeat the id: writeRecord and forget derive the file from the id, so a record
    // under another name would never be the one they replace or delete.
    if (lastName(filePath) != r.id + ".plist") throw refuse();
    // An unusable path normalizes to nothing, which equals no text, so this one test refuses both
    // bad paths and paths not in standard form.
    if (normalizedPath(r.path) != r.path) throw refuse();
    if (!hasRecordShape(r.identity)) throw refuse();
    std::set<std::string> seen;
    for (const auto& e : r.entries) {
        if (!seen.insert(e.relativePath).second) throw refuse();
    }
    for (const auto& e : r.entries) {
        if (!hasRecordShape(e.identity) || e.relativePath.find('\0') != std::string::npos) throw refuse();
        if (!e.relativePath.empty()) {
            // Walks the pieces between slashes: "Contents/MacOS" passes as two. "/a", "a//b" and
            // "a/" each give an empty piece, and ".." would let an entry reach outside the root,
            // so all of these are refused.
            size_t start = 0;
            for (;;) {
                size_t end = e.relativePath.find('/', start);
                std::string piece = e.relativePath.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (piece.empty() || piece == "." || piece == "..") throw refuse();
                if (end == std::string::npos) break;
                start = end + 1;
            }
        } else {
            // The root is recorded twice, as the record's identity and as the entry with the empty
            // path, and both must mean one object: the same inode on the same volume. Volume UUIDs
            // decide, ignoring case, when both are present; two empty ones do not count as a
            // match. Otherwise the device numbers decide.
            bool sameVolume = e.identity.volumeUUID && r.identity.volumeUUID
                                  ? !e.identity.volumeUUID->empty() &&
                                        ascii_case::lowercased(*e.identity.volumeUUID) ==
                                            ascii_case::lowercased(*r.identity.volumeUUID)
                                  : e.identity.device == r.identity.device;
            if (e.identity.inode != r.identity.inode || !sameVolume) throw refuse();
        }
    }
    return r;
}

// A damaged file becomes an issue instead of ending the reading, so one bad record does not block
// applications it has nothing to do with. Callers pass the issues to rejectIssues to find out
// whether one concerns them.
AppUpdateProtectionStore::Inventory AppUpdateProtectionStore::inventory() {
    AppTransferStore::Section section(transferStore_);
    Inventory inventory;
    if (!AppTransferStore::exists(directory_)) return inventory;
    struct stat st {};
    if (files::lstat(directory_.c_str(), &st) != 0) throw lastPosixError(directory_);
    // The status is taken without following links, so a symbolic link in the folder's place is
    // refused too.
    if (!S_ISDIR(st.st_mode)) throw AppTransferError(kSourceUnconfirmed, directory_);
    for (const auto& name : sortedNames(directory_)) {
        // The suffix has six characters, so seven is the shortest name with something before it.
        if (name.size() < 7 || name.compare(name.size() - 6, 6, ".plist") != 0) continue;
        MigrationExecution::checkpoint();
        std::string file = directory_ + "/" + name;
        // Declared outside the try so that the handler can tell a failed read from a failed
        // decoding: only bytes that were read can still yield an id, path or identity.
        std::optional<std::string> bytes;
        try {
            bytes = AppTransferStore::recordData(file, kMaximumRecordBytes);
            inventory.records.push_back(decode(*bytes, file));
        } catch (const CancellationError&) {
            // Has to leave the loop; noted as an issue, a cancellation would look like a damaged
            // record.
            throw;
        } catch (const Error& e) {
            AppUpdateProtectionRecordIssue issue;
            issue.path = file;
            if (bytes) {
                if (auto a = associationOf(*bytes)) {
                    issue.recordID = a->id;
                    if (a->path) issue.recordPath = normalizedPath(*a->path);
                    issue.identity = a->identity;
                }
            }
            const auto* refusal = dynamic_cast<const AppTransferError*>(&e);
            issue.detail = refusal ? refusal->userText() : localizedDescription(e);
            inventory.issues.push_back(std::move(issue));
        }
    }
    return inventory;
}

// Throws if a damaged record may belong to the item in question, since acting without it could
// unlock or re-record something it covers. The tests run from id to identity to path, and one hit
// is enough.
void AppUpdateProtectionStore::rejectIssues(const std::vector<AppUpdateProtectionRecordIssue>& issues,
                                            const std::string& path, const std::optional<DataPathIdentity>& identity,
                                            const std::optional<std::string>& recordID) const {
    for (const auto& issue : issues) {
        // The file name counts as well, because the id inside a damaged file may be unreadable.
        bool concerns = recordID && (issue.recordID == recordID || lastName(issue.path) == *recordID + ".plist");
        if (!concerns && identity && issue.identity) concerns = issue.identity->matchesFilesystemObject(*identity);
        if (!concerns && issue.recordPath) {
            std::string p = volume_facts::standardizedPath(*issue.recordPath);
            std::string q = volume_facts::standardizedPath(path);
            // Overlap counts both ways: a damaged record for "/Apps/Suite" blocks
            // "/Apps/Suite/Foo.app", and the reverse.
            concerns = pathsOverlap(p, q);
            if (!concerns) {
                // Compared again with links resolved, so that two spellings of one folder still
                // meet.
                std::string rp = path_components::resolvingExistingSymlinks(p);
                std::string rq = path_components::resolvingExistingSymlinks(q);
                concerns = !rp.empty() && !rq.empty() && pathsOverlap(rp, rq);
            }
        }
        if (concerns) throw AppTransferError(kSourceUnconfirmed, issue.path);
    }
}

// Path and object must both match. A record whose path now holds a different object is not
// returned, so its entries are never applied to a replacement.
std::optional<AppUpdateProtectionRelocation> AppUpdateProtectionStore::matchingRecord(const std::string& path) {
    AppTransferStore::Section section(transferStore_);
    DataPathIdentity captured = DataPathIdentity::capture(path);
    Inventory inv = inventory();
    rejectIssues(inv.issues, path, captured, std::nullopt);
    std::string standard = volume_facts::standardizedPath(path);
    for (const auto& r : inv.records) {
        if (r.path == standard && r.identity.matchesFilesystemObject(captured)) return r;
    }
    return std::nullopt;
}

// Looks the record up by id and returns what is on disk now, which may differ from what the caller
// remembers: an interrupted commit may have written the new form already. Callers compare the two
// to see how far that run came. Damaged records are checked against both the old and the new
// place.
AppUpdateProtectionRelocation AppUpdateProtectionStore::currentRecord(const AppUpdateProtectionRelocation& record,
                                                                      const std::string& path,
                                                                      const DataPathIdentity& identity) {
    AppTransferStore::Section section(transferStore_);
    Inventory inv = inventory();
    rejectIssues(inv.issues, record.path, record.identity, record.id);
    rejectIssues(inv.issues, path, identity, record.id);
    for (const auto& r : inv.records) {
        if (r.id == record.id) return r;
    }
    throw AppTransferError(kSourceUnconfirmed, recordFile(record.id));
}

// Deletes the records of this object at this path and leaves the flags on disk as they are.
void AppUpdateProtectionStore::forget(const std::string& path, const DataPathIdentity& identity) {
    AppTransferStore::Section section(transferStore_);
    recheckAdmission();
    if (!AppTransferStore::exists(directory_)) return;
    Inventory inv = inventory();
    rejectIssues(inv.issues, path, identity, std::nullopt);
    std::string target = volume_facts::standardizedPath(path);
    for (const auto& r : inv.records) {
        if (r.path != target || !r.identity.matchesFilesystemObject(identity)) continue;
        std::string file = recordFile(r.id);
        // Read once more just before the deletion, so a file that no longer holds the record found
        // by the inventory is kept.
        if (!(decode(AppTransferStore::recordData(file, kMaximumRecordBytes), file) == r))
            throw AppTransferError(kRecordChanged, file);
        if (files::unlinkat(AT_FDCWD, file.c_str(), 0) != 0) throw lastPosixError(file);
    }
    // Makes the deletions survive a crash.
    DurableFileIO::syncDirectory(directory_);
}

// The file is named by the id, so writing a changed record under its old id replaces the former
// one; the commits below rely on this.
void AppUpdateProtectionStore::writeRecord(const AppUpdateProtectionRelocation& record) {
    user_paths::createDirectories(directory_);
    DurableFileIO::write(record.encoded().serialize(plist::Format::binary), recordFile(record.id));
}

// Callers hold the Section. Each entry is checked just before its own flag changes, so a failure
// midway leaves the earlier ones already switched; a repeated call passes over those and goes on.
void AppUpdateProtectionStore::setProtection(bool enabled, const AppUpdateProtectionRelocation& record,
                                             const std::string& root) {
    recheckAdmission();
    if (!record.identity.matchesFilesystemObject(DataPathIdentity::capture(root)))
        throw AppTransferError("应用对象已改变，未改写更新保护。", root);
    // The order comes from the record's list, which is not sorted here. For "", "Contents",
    // "Contents/Info.plist", unlocking runs as listed and locking runs from the file up to the
    // root.
    std::vector<const AppUpdateProtectionRelocation::Entry*> order;
    for (const auto& e : record.entries) order.push_back(&e);
    // Locking ends with the root and unlocking starts with it, so an updater
    // never finds an unlocked folder above a locked one.
    if (enabled) std::reverse(order.begin(), order.end());
    for (const auto* entry : order) {
        std::string url = entry->relativePath.empty() ? root : path_components::appending(root, entry->relativePath);
        if (!entry->identity.matchesFilesystemObject(DataPathIdentity::capture(url)))
            throw AppTransferError("更新保护对象已改变，请检查此路径。", url);
        if (isImmutableAt(url) == enabled) continue;
        if (file_flags::setOwnerImmutable(url, enabled) != 0) throw lastPosixError(url);
    }
}

// An existing record is applied again as it stands: files added to the bundle since then are not
// taken into it.
void AppUpdateProtectionStore::protect(const std::string& path) {
    AppTransferStore::Section section(transferStore_);
    recheckAdmission();
    if (FileCopier::isNetworkVolume(path)) return;
    if (auto existing = matchingRecord(path)) {
        setProtection(true, *existing, path);
        return;
    }
    AppUpdateProtectionRelocation record;
    record.identity = DataPathIdentity::capture(path);
    for (const auto& item : SignatureSnapshot::itemsWithInfo(path)) {
        if (protectionItemIsImmutable(item)) continue;  // never ours to unlock
        record.entries.push_back({relativeBelow(item.url, path), DataPathIdentity::capture(item.url)});
    }
    record.id = uuid_text::random();
    record.path = volume_facts::standardizedPath(path);
    // Saved before the first flag is set. The other way round, a crash would leave locked objects
    // without a record, and the next call would pass over them as already immutable.
    writeRecord(record);
    setProtection(true, record, path);
}

// The counterpart of the walk in protect: it collects the objects that are locked now, as
// adoptLegacyLock needs them.
std::vector<AppUpdateProtectionRelocation::Entry> AppUpdateProtectionStore::unlockableEntries(const std::string& path) {
    std::vector<AppUpdateProtectionRelocation::Entry> entries;
    std::string standard = volume_facts::standardizedPath(path);
    for (const auto& item : SignatureSnapshot::itemsWithInfo(path)) {
        if (!protectionItemIsImmutable(item)) continue;
        // Compared in standard form so that the root gets the empty path even if the walk spells
        // it differently.
        std::string relative =
            volume_facts::standardizedPath(item.url) == standard ? std::string() : relativeBelow(item.url, path);
        entries.push_back({relative, DataPathIdentity::capture(item.url)});
    }
    return entries;
}

// Gives locks that have no record yet a record, so that suspendForExchange can lift them and
// resume can restore them. No flag changes here. Nothing is returned on a network volume without a
// record, or when no object is locked.
std::optional<AppUpdateProtectionRelocation> AppUpdateProtectionStore::adoptLegacyLock(
    const std::string& path, const AppUpdateProtectionAdoption& evidence) {
    AppTransferStore::Section section(transferStore_);
    recheckAdmission();
    if (auto existing = matchingRecord(path)) return existing;
    if (FileCopier::isNetworkVolume(path)) return std::nullopt;
    DataPathIdentity identity = DataPathIdentity::capture(path);
    auto entries = unlockableEntries(path);
    if (entries.empty()) return std::nullopt;
    // The values follow the member order of the struct; the last one sets adoptedLegacyLock.
    AppUpdateProtectionRelocation record{uuid_text::random(), volume_facts::standardizedPath(path), identity,
                                         std::move(entries), true};
    writeRecord(record);
    AppLogger::shared().logContext("已记录迁移前的应用更新保护",
                                   {{"path", record.path},
                                    {"entry_count", std::to_string(record.entries.size())},
                                    {"local_entry", evidence.managedLocalEntry.value_or("-")}},
                                   LogLevel::warn);
    return record;
}

// The caller's record must equal the stored one in full, not just by id. The record stays on disk
// while the flags are off, so the lock can be restored after an interruption.
void AppUpdateProtectionStore::suspendForExchange(const AppUpdateProtectionRelocation& record, const std::string& path) {
    AppTransferStore::Section section(transferStore_);
    if (volume_facts::standardizedPath(path) != record.path) throw AppTransferError(kRecordChanged, path);
    auto stored = matchingRecord(path);
    if (!stored || !(*stored == record)) throw AppTransferError(kRecordChanged, path);
    setProtection(false, record, path);
}

// Without a record there is nothing to lock again: that is normal by default and an error only
// when the caller knows that protection was suspended.
void AppUpdateProtectionStore::resume(const std::string& path, bool requiringRecord) {
    AppTransferStore::Section section(transferStore_);
    auto record = matchingRecord(path);
    if (!record) {
        if (requiringRecord) throw AppTransferError(kSourceUnconfirmed, path);
        return;
    }
    setProtection(true, *record, path);
}

// For an application that changed its path but is still the same object, as after a rename. The
// entries stay valid because they are relative to the root.
void AppUpdateProtectionStore::commitSameObjectMove(const AppUpdateProtectionRelocation& record, const std::string& path) {
    AppTransferStore::Section section(transferStore_);
    recheckAdmission();
    DataPathIdentity captured = DataPathIdentity::capture(path);
    AppUpdateProtectionRelocation moved = record;
    moved.path = volume_facts::standardizedPath(path);
    moved.identity = captured;
    AppUpdateProtectionRelocation current = currentRecord(record, path, captured);
    // The stored record may be the old form, or the new one if an earlier run stopped between
    // writing and locking. Any other content belongs to a different change.
    if (!record.identity.matchesFilesystemObject(captured) || !(current == record || current == moved))
        throw AppTransferError(kSourceUnconfirmed, path);
    if (!(current == moved)) writeRecord(moved);
    setProtection(true, moved, path);
}

// For a path that now holds another object. Three cases: the stored record already describes the
// object there, so only the lock is renewed; it is still the caller's record, so it is rebuilt for
// the new object; or it is neither, and nothing is touched.
void AppUpdateProtectionStore::commitExchange(const AppUpdateProtectionRelocation& record, const std::string& path) {
    AppTransferStore::Section section(transferStore_);
    recheckAdmission();
    if (volume_facts::standardizedPath(path) != record.path) throw AppTransferError(kSourceUnconfirmed, path);
    DataPathIdentity g = DataPathIdentity::capture(path);
    AppUpdateProtectionRelocation current = currentRecord(record, path, g);
    if (current.identity.matchesFilesystemObject(g)) {
        setProtection(true, current, path);
        return;
    }
    if (!(current == record)) throw AppTransferError("应用更新保护已属于另一次安装，未改写。", path);
    // Keeps the id, so that the new record takes the old one's file.
    AppUpdateProtectionRelocation fresh{record.id, record.path, g, {}, record.adoptedLegacyLock};
    // Carries over the relative paths and captures the objects now found there. With "",
    // "Contents" and "Contents/Old" recorded and the last one missing from the new bundle, two
    // entries remain. Objects that only the new bundle has are not added.
    for (const auto& e : record.entries) {
        std::string url = e.relativePath.empty() ? path : path_components::appending(path, e.relativePath);
        struct stat st {};
        if (files::lstat(url.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            throw lastPosixError(url);
        }
        fresh.entries.push_back({e.relativePath, DataPathIdentity::capture(url)});
    }
    writeRecord(fresh);
    setProtection(true, fresh, path);
}

// Changes the path in the stored record and leaves the flags alone. The path is stored as given,
// so it must already be in standard form, or decode will refuse the record. The parent folder is
// checked first, to be sure the path still leads to the same place.
AppUpdateProtectionRelocation AppUpdateProtectionStore::rebaseExchangePath(const AppUpdateProtectionRelocation& record,
                                                                           const std::string& path,
                                                                           const DataPathIdentity& parentIdentity) {
    AppTransferStore::Section section(transferStore_);
    recheckAdmission();
    if (!parentIdentity.matchesFilesystemObject(DataPathIdentity::capture(path_components::parent(path))))
        throw CodeSigningQueries::SigningError::applicationChanged();
    DataPathIdentity u = DataPathIdentity::capture(path);
    AppUpdateProtectionRelocation rebased = record;
    rebased.path = path;
    AppUpdateProtectionRelocation current = currentRecord(record, path, u);
    if (!(current == record || current == rebased)) {
        // A stored record that differs in other ways is still accepted if it names one of the two
        // paths and describes the object now at the new one, as when commitExchange has rebuilt it
        // meanwhile.
        if ((current.path != record.path && current.path != path) || !current.identity.matchesFilesystemObject(u))
            throw CodeSigningQueries::SigningError::applicationChanged();
    }
    if (current.path != path) {
        // Starts from the stored record, so newer entries and identity are kept. The return value
        // is the caller's record with the new path, and can therefore differ from the file.
        AppUpdateProtectionRelocation written = current;
        written.path = path;
        writeRecord(written);
    }
    return rebased;
}

}  // namespace moorwick
