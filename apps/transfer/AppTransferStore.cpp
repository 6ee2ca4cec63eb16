/*
 * Keeps transfer records and their checking manifests as files in one directory, and moves them
 * out by removal or archiving. Operations that write hold a Section, which locks the store, and
 * recheck admission before they touch the disk; a finished change is flagged and announced once
 * the outermost Section has ended. Reads go through one bounded, change-checked path before
 * decoding, and parsed manifests are kept for one operation at a time. The inventory turns
 * unreadable records into issues so the rest stay usable, and the closing functions tell whether
 * the manifests a record relies on can still be read.
 */
#include "apps/transfer/AppTransferStore.hpp"

#include "apps/transfer/AppTransferError.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/TextAffixes.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "records/RecordCoding.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

constexpr int kFileReadInvalidFileName = 258;
constexpr int kFileWriteInvalidFileName = 514;

// "/a/b" gives "/a" and "/a" gives "/". The path should have no trailing slash, since "/a/b/"
// would give "/a/b".
std::string parentFolder(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash the search yields npos, and npos + 1 wraps to 0, so the whole text is the name.
std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

using text_affix::endsWith;

Error notAFile(const std::string& path) {
    return Error(error_domain::cocoa, kFileReadInvalidFileName, "应用转移记录不是普通文件：%@", {path}).withPath(path);
}

Error changedWhileRead(const std::string& path) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "应用转移记录在读取时发生了变化：%@", {path})
        .withPath(path);
}

// Sorted so that results do not depend on the order in which the file system lists a folder.
std::vector<std::string> listNames(const std::string& folder) {
    auto names = folder_names::list(folder);
    if (!names) throw lastPosixError(folder);
    std::sort(names->begin(), names->end());
    return std::move(*names);
}

std::string isoNow() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    // The text is 20 characters in UTC, so the buffer has room to spare.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Every absolute path a damaged record still names.
std::vector<std::string> knownPathsOf(const plist::Value& raw) {
    std::vector<std::string> candidates;
    // A missing field or one that is not text is passed over, since the record being read is
    // already known to be damaged.
    auto take = [&](const plist::Value* v) {
        if (v && v->stringValue()) candidates.push_back(*v->stringValue());
    };
    for (const char* key : {"sourcePath", "destinationPath", "stagePath", "portalStagePath"}) take(raw.find(key));
    if (const auto* a = raw.find("successorActivation"); a && a->isDictionary()) take(a->find("path"));
    auto each = [&](const char* key, auto&& f) {
        if (const auto* list = raw.find(key); list && list->arrayValue()) {
            for (const auto& item : *list->arrayValue()) f(item);
        }
    };
    each("predecessorActivations", [&](const plist::Value& item) {
        if (const auto* a = item.find("activation"); a && a->isDictionary()) take(a->find("path"));
    });
    each("unclaimedPaths", [&](const plist::Value& item) { take(&item); });
    each("cleanupItems", [&](const plist::Value& item) {
        take(item.find("path"));
        take(item.find("originalPath"));
    });
    each("legacyPortals", [&](const plist::Value& item) {
        take(item.find("path"));
        take(item.find("externalPath"));
    });
    std::set<std::string> kept;
    for (const auto& c : candidates) {
        // Only absolute paths are of use here; empty, relative and zero-containing ones are
        // dropped. The root is dropped too, because it would seem to claim the whole disk. The set
        // leaves one entry when several fields name the same path.
        if (c.empty() || c.front() != '/' || c.find('\0') != std::string::npos) continue;
        std::string standard = volume_facts::standardizedPath(c);
        if (standard != "/") kept.insert(standard);
    }
    return {kept.begin(), kept.end()};
}

// Device and inode together identify a file, so two hard links to it compare as equal. Archiving
// relies on this to recognise its own earlier work.
bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// A given directory /d/s holds its own lock at /d/s/operation.lock, while the default store uses
// the lock in the support folder above it. Admission is judged by the parent in both cases, here
// /d.
AppTransferStore::AppTransferStore(std::optional<std::string> directory, BeforeRecordWrite beforeRecordWrite)
    : beforeRecordWrite_(std::move(beforeRecordWrite)) {
    if (directory) {
        directory_ = volume_facts::standardizedPath(*directory);
        operationLock_ = directory_ + "/operation.lock";
    } else {
        std::string support = user_paths::applicationSupport();
        directory_ = volume_facts::standardizedPath(support + "/app-transfers");
        operationLock_ = support + "/operation.lock";
    }
    writerDirectory_ = parentFolder(directory_);
}

AppTransferStore& AppTransferStore::shared() {
    static AppTransferStore store;
    return store;
}

// The depth is changed only while the mutex is held, so it needs no protection of its own.
AppTransferStore::Section::Section(AppTransferStore& store) : store_(store) {
    store_.mutex_.lock();
    ++store_.depth_;
}

// Only the outermost section announces changes, so two saves inside one outer section give one
// notification. The decision is made under the lock but the posting comes after it is released, so
// observers do not run while this section holds the store.
AppTransferStore::Section::~Section() {
    bool post = --store_.depth_ == 0 && store_.changed_;
    if (post) store_.changed_ = false;
    store_.mutex_.unlock();
    if (post) NotificationCenter::defaultCenter().post(notification_name::recordsDidChange);
}

// Must be called inside a section, whose end reads the flag. Writers call it last, so one that
// throws earlier announces nothing for itself.
void AppTransferStore::noteChange() { changed_ = true; }

void AppTransferStore::recheckAdmission() { WriterAdmission::recheck(writerDirectory_); }

// lstat does not follow links, so a symbolic link in place of the directory is refused even if it
// leads to a folder.
void AppTransferStore::prepareDirectory() {
    user_paths::createDirectories(directory_);
    struct stat st {};
    if (files::lstat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Error(error_domain::cocoa, kFileWriteInvalidFileName, "应用转移记录目录不是文件夹：%@", {directory_})
            .withPath(directory_);
}

std::string AppTransferStore::recordPath(const std::string& operationID) const {
    return directory_ + "/" + operationID + ".plist";
}

// The name becomes part of a file name, so a slash or ".." is refused to keep the file inside the
// directory. Operation X with name "source" gives X-source.manifest, the form manifestPaths
// searches for.
std::string AppTransferStore::baselinePath(const std::string& operationID, const std::string& name) const {
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos || name.empty())
        throw Error(error_domain::cocoa, kFileWriteInvalidFileName, "校验清单名称无效：%@", {name});
    return directory_ + "/" + operationID + "-" + name + ".manifest";
}

// The hook runs just before the write; if it throws, the record already on disk is left as it was.
void AppTransferStore::save(const AppTransferRecord& record) {
    Section section(*this);
    recheckAdmission();
    prepareDirectory();
    if (beforeRecordWrite_) beforeRecordWrite_(record);
    DurableFileIO::write(record.encoded().serialize(plist::Format::binary), recordPath(record.operationID));
    noteChange();
}

AppTransferRecord AppTransferStore::record(const std::string& operationID) {
    Section section(*this);
    std::string path = recordPath(operationID);
    return decodeRecord(recordData(path), path);
}

void AppTransferStore::writeBaseline(const AppTransferBaseline& baseline, const std::string& name,
                                     const std::string& operationID) {
    writeEncodedBaseline(baseline.binaryPropertyList(), baseline, name, operationID);
}

// The bytes and the baseline must describe the same content. They are remembered as a pair without
// parsing, so a mismatch would make a later readBaseline return the wrong baseline for these
// bytes.
void AppTransferStore::writeEncodedBaseline(const std::string& bytes, AppTransferBaseline baseline,
                                            const std::string& name, const std::string& operationID) {
    Section section(*this);
    std::string path = baselinePath(operationID, name);
    recheckAdmission();
    prepareDirectory();
    // A write that fails may leave either form in place: only a finished one
    // is known.
    if (decodedOperation_ == operationID) decodedManifests_.erase(name);
    DurableFileIO::write(bytes, path);
    rememberDecodedManifest(operationID, name, Sha256::digest(bytes), std::move(baseline));
}

AppTransferBaseline AppTransferStore::readBaseline(const std::string& operationID, const std::string& name) {
    Section section(*this);
    std::string path = baselinePath(operationID, name);
    // Read from disk every time; only the parse of the same bytes is saved.
    const std::string data = recordData(path);
    const Sha256::Digest digest = Sha256::digest(data);
    // The kept parse is used only if operation, name and digest all agree, so a manifest that
    // changed on disk is parsed again.
    if (decodedOperation_ == operationID) {
        auto it = decodedManifests_.find(name);
        if (it != decodedManifests_.end() && it->second.bytes == digest) return it->second.baseline;
    }
    AppTransferBaseline baseline = AppTransferBaseline::fromPropertyList(data);
    rememberDecodedManifest(operationID, name, digest, baseline);
    return baseline;
}

// Only one operation's manifests are kept: remembering one for B drops all those of A, which
// limits the memory held.
void AppTransferStore::rememberDecodedManifest(const std::string& operationID, const std::string& name,
                                               const std::array<uint8_t, 32>& digest, AppTransferBaseline baseline) {
    if (decodedOperation_ != operationID) {
        decodedManifests_.clear();
        decodedOperation_ = operationID;
    }
    decodedManifests_.insert_or_assign(name, DecodedManifest{digest, std::move(baseline)});
}

// Removal and archiving call this first. If they then fail, the only cost is another parse.
void AppTransferStore::forgetDecodedManifests(const std::string& operationID) {
    if (decodedOperation_ != operationID) return;
    decodedManifests_.clear();
    decodedOperation_.clear();
}

std::string AppTransferStore::recordData(const std::string& path, size_t maxBytes) {
    store_file::ReadOptions options;
    options.maxBytes = maxBytes;
    // A file that changes during the read is refused through the changed handler, so a mix of old
    // and new bytes is not decoded.
    options.unchangedWhileRead = true;
    options.notRegular = notAFile;
    options.changed = changedWhileRead;
    auto bytes = store_file::read(path, options);
    // A missing file becomes ENOENT, which missingManifests recognises as confirmed absence.
    if (!bytes) throw posixError(ENOENT, path);
    return std::move(*bytes);
}

// The file name must match the operation inside. Removal and archiving build their paths from the
// operation ID, so a renamed or copied record would otherwise make them act on another record's
// files.
AppTransferRecord AppTransferStore::decodeRecord(const std::string& data, const std::string& path) {
    AppTransferRecord record = AppTransferRecord::decode(plist::Value::parse(data));
    if (nameOf(path) != record.operationID + ".plist")
        throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "应用转移记录文件名与内容不符：%@", {path})
            .withPath(path);
    return record;
}

// A dangling symbolic link counts as existing. Only ENOENT means absent; any other failure throws,
// so an item that cannot be examined is not taken for a missing one.
bool AppTransferStore::exists(const std::string& path) {
    struct stat st {};
    if (files::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw lastPosixError(path);
}

// A directory that does not exist yet simply means no records.
std::vector<std::string> AppTransferStore::recordPaths() {
    if (!exists(directory_)) return {};
    struct stat st {};
    if (files::lstat(directory_.c_str(), &st) != 0) throw lastPosixError(directory_);
    if (!S_ISDIR(st.st_mode)) throw notAFile(directory_);
    std::vector<std::string> out;
    for (const auto& name : listNames(directory_)) {
        // The 6 is the length of ".plist", and the suffix test comes first so the subtraction
        // cannot wrap. Files whose stem is not a UUID, such as notes.plist, are ignored.
        if (endsWith(name, ".plist") && record_coding::isUUIDText(name.substr(0, name.size() - 6)))
            out.push_back(directory_ + "/" + name);
    }
    return out;
}

std::vector<std::string> AppTransferStore::manifestPaths(const std::string& operationID) {
    if (!exists(directory_)) return {};
    std::vector<std::string> out;
    for (const auto& name : listNames(directory_)) {
        // The hyphen after the ID keeps the record itself, X.plist, out of the list.
        if (name.rfind(operationID + "-", 0) == 0 && endsWith(name, ".manifest")) out.push_back(directory_ + "/" + name);
    }
    return out;
}

// The record goes before its manifests. If the run is cut short, what remains is manifests that no
// record lists, not a record whose manifests are gone. Files already missing are accepted, so the
// removal can be repeated.
void AppTransferStore::remove(const std::string& operationID) {
    Section section(*this);
    forgetDecodedManifests(operationID);
    recheckAdmission();
    std::string path = recordPath(operationID);
    if (exists(path) && files::unlinkat(AT_FDCWD, path.c_str(), 0) != 0 && errno != ENOENT) throw lastPosixError(path);
    for (const auto& manifest : manifestPaths(operationID)) {
        if (files::unlinkat(AT_FDCWD, manifest.c_str(), 0) != 0 && errno != ENOENT) throw lastPosixError(manifest);
    }
    // Makes the removals themselves durable before the change is announced.
    DurableFileIO::syncDirectory(directory_);
    noteChange();
}

// A completed transfer goes into the shared archive folder, an abandoned one into a folder of its
// own with a random ending, unless an earlier attempt left one to continue.
std::string AppTransferStore::archiveTarget(const std::string& operationID, bool incomplete,
                                            const std::vector<std::string>& items) {
    std::string archived = directory_ + "/archived";
    if (!incomplete) return archived;
    // An abandoned transfer whose archiving was cut short already has its
    // folder, holding links to the very files still in the journal: finish there.
    if (exists(archived)) {
        std::string prefix = "unfinished-" + operationID + "-";
        for (const auto& name : listNames(archived)) {
            if (name.rfind(prefix, 0) != 0) continue;
            // One shared file is enough to recognise the folder. A file of the same name with
            // another inode does not count, nor does one that cannot be examined.
            for (const auto& item : items) {
                struct stat inJournal {}, inArchive {};
                if (files::lstat(item.c_str(), &inJournal) == 0 &&
                    files::lstat((archived + "/" + name + "/" + nameOf(item)).c_str(), &inArchive) == 0 &&
                    sameObject(inJournal, inArchive))
                    return archived + "/" + name;
            }
        }
    }
    return archived + "/unfinished-" + operationID + "-" + uuid_text::random();
}

// Returns nothing when neither a record nor a manifest is left. It can be run again after an
// interruption, because links already made are recognised and files already gone are skipped.
std::optional<std::string> AppTransferStore::archive(const std::string& operationID, bool incomplete) {
    Section section(*this);
    forgetDecodedManifests(operationID);
    recheckAdmission();
    std::vector<std::string> items = manifestPaths(operationID);
    std::string record = recordPath(operationID);
    if (exists(record)) items.push_back(record);  // the record leaves the journal last
    if (items.empty()) return std::nullopt;

    std::string target = archiveTarget(operationID, incomplete, items);
    user_paths::createDirectories(target);
    // Written once, so a resumed archiving keeps the time of the first attempt.
    if (incomplete && !exists(target + "/archive-summary.plist")) {
        plist::Dictionary summary{{"operationID", operationID},
                                  {"status", "incomplete"},
                                  {"reason", "用户选择忽略错误结束任务"},
                                  {"archivedAt", isoNow()}};
        DurableFileIO::write(plist::Value(summary).serialize(plist::Format::binary), target + "/archive-summary.plist");
    }
    // First every file gains its name in the archive, then it loses the one
    // in the journal: until the end the journal still holds the whole set.
    for (const auto& item : items) {
        std::string destination = target + "/" + nameOf(item);
        struct stat source {}, existing {};
        if (files::lstat(item.c_str(), &source) != 0) {
            if (errno == ENOENT) continue;
            throw lastPosixError(item);
        }
        if (files::lstat(destination.c_str(), &existing) == 0) {
            // The same inode means an earlier attempt already linked this file. A different file
            // under that name stops the archiving before anything has left the journal.
            if (sameObject(source, existing)) continue;
            throw posixError(EEXIST, destination);
        }
        // A hard link never replaces an existing name and leaves the journal's own name in place,
        // which a rename would not. It needs both folders on one volume, which the archive's place
        // inside the store directory normally ensures.
        if (::link(item.c_str(), destination.c_str()) != 0) throw lastPosixError(destination);
    }
    // The new names must be durable before the old ones are unlinked, or a power loss could keep
    // the removals and lose the links.
    DurableFileIO::syncDirectory(target);
    // An abandoned transfer has a folder of its own, so the entry for that folder in the archive
    // must be made durable too.
    if (incomplete) DurableFileIO::syncDirectory(parentFolder(target));
    for (const auto& item : items) {
        if (files::unlinkat(AT_FDCWD, item.c_str(), 0) != 0 && errno != ENOENT) throw lastPosixError(item);
    }
    DurableFileIO::syncDirectory(directory_);
    noteChange();
    return target;
}

// A failure in one record becomes an issue and the loop goes on. A failure to list the directory
// itself still throws.
AppTransferStore::Inventory AppTransferStore::inventory() {
    Section section(*this);
    Inventory inventory;
    for (const auto& path : recordPaths()) {
        // Declared outside the try so the handler can tell the cases apart: with no bytes the read
        // failed, and with bytes the decoding did, so app name and paths may still be recovered.
        std::optional<std::string> bytes;
        try {
            bytes = recordData(path);
            inventory.records.push_back(decodeRecord(*bytes, path));
        } catch (const Error& e) {
            std::optional<plist::Value> raw;
            if (bytes) {
                if (auto parsed = plist::Value::tryParse(*bytes); parsed && parsed->isDictionary()) raw = std::move(parsed);
            }
            AppTransferRecordIssue issue;
            issue.path = path;
            auto name = raw ? raw->string("appName") : std::nullopt;
            // Without a readable app name the issue is shown under the record's file name.
            issue.appName = name.value_or(nameOf(path));
            issue.message = localized("无法读取这条应用转移记录。已保留记录和材料；其他无冲突的操作可继续。") + "\n" +
                            localizedDescription(e);
            if (raw) issue.knownPaths = knownPathsOf(*raw);
            inventory.issues.push_back(std::move(issue));
        }
    }
    // Records created at the same moment stay in file name order, so the list does not shift
    // between calls.
    std::stable_sort(inventory.records.begin(), inventory.records.end(),
                     [](const AppTransferRecord& a, const AppTransferRecord& b) { return a.createdAt < b.createdAt; });
    return inventory;
}

namespace app_transfer_journal_integrity {

// Gathers each manifest name once, so a cleanup item that uses "source" adds no second read.
// Completed cleanup items no longer need theirs. Each manifest is read and parsed in full, so
// damage is noticed as well as absence.
bool missingManifests(const AppTransferRecord& record, AppTransferStore& store, bool onlyConfirmedMissing) {
    std::vector<std::string> names;
    auto add = [&](const std::string& n) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    };
    if (record.hasCandidateBaseline) add("candidate");
    if (record.hasSourceBaseline) add("source");
    if (record.hasExistingDestinationBaseline) add("existing");
    for (const auto& item : record.cleanupItems) {
        if (!item.completed) add(item.baselineName);
    }
    for (const auto& name : names) {
        try {
            store.readBaseline(record.operationID, name);
        } catch (const Error& e) {
            // With onlyConfirmedMissing false, any reading error counts as missing. With true,
            // only errors that say the file does not exist count, and a damaged or unreadable
            // manifest is passed over.
            if (!onlyConfirmedMissing) return true;
            if (e.isCocoa(cocoa_code::fileReadNoSuchFile) || e.isCocoa(cocoa_code::fileNoSuchFile) || e.isPosix(ENOENT))
                return true;
        }
    }
    return false;
}

void requireVerifiedManifests(const AppTransferRecord& record, AppTransferStore& store) {
    // Passes false, so a manifest that is present but cannot be read or parsed stops the operation
    // just like an absent one.
    if (missingManifests(record, store, false))
        throw AppTransferError(std::vector<std::string>{textKey("这条记录缺少校验清单，无法再次验证副本。"),
                                textKey("已保留的内容需要你确认；可以结束这条记录并保留所有副本，再重新发起操作。")},
                               record.activationPath());
}

}  // namespace app_transfer_journal_integrity

}  // namespace moorwick
