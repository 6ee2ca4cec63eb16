#include "data/journal/ContainerMountStore.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"
#include "records/RecordCoding.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

// The per-file lock of one journal, shared by every store on that file in
// this process. It is not re-entrant: a transition (or a check it runs) that
// calls the store again is refused instead of deadlocking.
struct ContainerMountStore::FileLock {
    std::mutex mutex;
};

namespace {

using StoreError = ContainerMountStoreError;

thread_local std::set<const void*> locksHeldByThisThread;

// Holds the per-file lock for one operation of the store.
class HeldFileLock {
public:
    explicit HeldFileLock(std::mutex& mutex, const void* identity) : mutex_(mutex), identity_(identity) {
        if (locksHeldByThisThread.count(identity_))
            throw StoreError::invalidState("Migration records are already being used on this thread");
        mutex_.lock();
        locksHeldByThisThread.insert(identity_);
    }
    ~HeldFileLock() {
        locksHeldByThisThread.erase(identity_);
        mutex_.unlock();
    }
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;

private:
    std::mutex& mutex_;
    const void* identity_;
};

std::map<std::string, std::string> stringMap(const plist::Value& document, const char* key) {
    std::map<std::string, std::string> out;
    const plist::Value* v = document.find(key);
    if (!v) return out;
    if (!v->isDictionary()) throw record_coding::corrupt(key);
    for (const auto& [k, value] : *v->dictionaryValue()) {
        if (!value.isString()) throw record_coding::corrupt(key);
        out[k] = *value.stringValue();
    }
    return out;
}

template <typename Record>
std::vector<Record> recordArray(const plist::Value& document, const char* key, bool required) {
    const plist::Value* v = document.find(key);
    if (!v) {
        if (required) throw record_coding::corrupt(key);
        return {};
    }
    if (!v->isArray()) throw record_coding::corrupt(key);
    std::vector<Record> out;
    for (const auto& item : *v->arrayValue()) out.push_back(Record::decode(item));
    return out;
}

template <typename Record>
plist::Value array(const std::vector<Record>& records) {
    plist::Array out;
    for (const auto& r : records) out.push_back(r.encoded());
    return plist::Value(std::move(out));
}

plist::Value dictionary(const std::map<std::string, std::string>& map) {
    plist::Dictionary out;
    for (const auto& [k, v] : map) out[k] = plist::Value(v);
    return plist::Value(std::move(out));
}

std::string journalFolder(const std::string& filePath) { return path_components::parent(filePath); }

// The list of the stored journal that holds the entries of `kind`.
const char* entryListKey(JournalEntryKind kind) {
    switch (kind) {
    case JournalEntryKind::transfer: return "transfers";
    case JournalEntryKind::mount: return "mounts";
    case JournalEntryKind::cleanup: return "cleanups";
    case JournalEntryKind::link: return "managedLinks";
    case JournalEntryKind::material: return "preservedMaterials";
    case JournalEntryKind::remountIntervention: return "remountInterventions";
    case JournalEntryKind::manualMountPause: return "manualMountPauses";
    }
    return "transfers";
}

// A stored list taken from its entries decoded one by one: it must still be
// there as a list (when required), its entries are not decoded again.
template <typename Record>
std::vector<Record> decodedArray(const plist::Value& document, const char* key, bool required,
                                 std::vector<Record>& decoded) {
    const plist::Value* v = document.find(key);
    if (!v) {
        if (required) throw record_coding::corrupt(key);
        return {};
    }
    if (!v->isArray()) throw record_coding::corrupt(key);
    return std::move(decoded);
}

}  // namespace

// --- The document ---------------------------------------------------------------

plist::Value ContainerMountStore::Document::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("schemaVersion", schemaVersion);
    v.set("mounts", array(mounts));
    v.set("cleanups", array(cleanups));
    v.set("transfers", array(transfers));
    v.set("managedLinks", array(managedLinks));
    v.set("remountInterventions", dictionary(remountInterventions));
    v.set("manualMountPauses", dictionary(manualMountPauses));
    v.set("preservedMaterials", array(preservedMaterials));
    for (const auto& u : unreadableTransfers) {
        plist::Value& list = v.mutableDictionary()->at(entryListKey(u.kind));
        // A map's value goes back under its own key, which no readable value
        // of the map takes while it is kept (see requireClearOfUnreadable).
        if (plist::Dictionary* notes = list.mutableDictionary()) {
            if (const plist::Dictionary* own = u.stored.dictionaryValue())
                for (const auto& [key, value] : *own) notes->emplace(key, value);
        } else {
            list.mutableArray()->push_back(u.stored);
        }
    }
    return v;
}

ContainerMountStore::Document ContainerMountStore::Document::decode(const plist::Value& value) {
    return decode(value, std::nullopt);
}

ContainerMountStore::Document ContainerMountStore::Document::decode(const plist::Value& value,
                                                                    std::optional<Entries> entries) {
    Document d;
    if (const plist::Array* flat = value.arrayValue()) {
        // The form of the earliest journals: a bare list of mount records.
        if (entries) {
            d.mounts = std::move(entries->mounts);
            return d;
        }
        for (const auto& item : *flat) d.mounts.push_back(ContainerMountRecord::decode(item));
        return d;
    }
    if (!value.isDictionary()) throw record_coding::corrupt("document");
    d.schemaVersion = record_coding::integer(value, "schemaVersion");
    if (d.schemaVersion < oldestReadableSchema || d.schemaVersion > newestReadableSchema)
        throw StoreError::unsupportedSchema(d.schemaVersion);
    d.manualMountPauses = stringMap(value, "manualMountPauses");
    auto take = [&]<typename Record>(const char* key, bool required, std::vector<Record> Entries::*list) {
        return entries ? decodedArray<Record>(value, key, required, (*entries).*list)
                       : recordArray<Record>(value, key, required);
    };
    d.mounts = take("mounts", true, &Entries::mounts);
    d.cleanups = take("cleanups", true, &Entries::cleanups);
    if (d.schemaVersion != 2) {
        // Version 2 journals kept an earlier, incompatible form of these three.
        d.transfers = take("transfers", true, &Entries::transfers);
        d.managedLinks = take("managedLinks", false, &Entries::managedLinks);
        d.remountInterventions = stringMap(value, "remountInterventions");
    }
    d.preservedMaterials = take("preservedMaterials", false, &Entries::preservedMaterials);
    return d;
}

// --- The store ----------------------------------------------------------------

ContainerMountStore::ContainerMountStore(std::optional<std::string> filePath, WriteData writeData)
    : filePath_(filePath ? *filePath : defaultFilePath()),
      lock_(lock(filePath_)),
      writeData_(writeData ? std::move(writeData) : WriteData([](const std::string& bytes, const std::string& path) {
          DurableFileIO::write(bytes, path);
      })) {}

ContainerMountStore& ContainerMountStore::shared() {
    static ContainerMountStore* store = new ContainerMountStore();
    return *store;
}

std::string ContainerMountStore::defaultFilePath() { return user_paths::applicationSupport() + "/container-mounts.plist"; }

std::shared_ptr<ContainerMountStore::FileLock> ContainerMountStore::lock(const std::string& filePath) {
    static std::mutex registryLock;
    static std::map<std::string, std::shared_ptr<FileLock>>* fileLocks = new std::map<std::string, std::shared_ptr<FileLock>>();
    // Stores made with different spellings of one journal (a linked parent
    // folder) must exclude one another.
    const std::string key = path_components::resolvingExistingSymlinks(filePath);
    std::lock_guard guard(registryLock);
    auto& slot = (*fileLocks)[key];
    if (!slot) slot = std::make_shared<FileLock>();
    return slot;
}

bool ContainerMountStore::unchangedSinceLeased() const {
    return parsed_ && leased_ && leased_->stillNamedBy(filePath_) && besideUnchanged(parsed_->besideDigests);
}

ContainerMountStore::Document ContainerMountStore::load(bool validateState, BaselineValidation& cache) const {
    Document unkept;
    const Document& loaded = loadKept(validateState, cache, unkept);
    if (&loaded == &unkept) return unkept;
    return loaded;
}

const ContainerMountStore::Document& ContainerMountStore::validatedDocument(BaselineValidation& cache) const {
    Document unkept;
    const Document& loaded = loadKept(true, cache, unkept);
    if (&loaded != &unkept) return loaded;
    // Only a missing journal is not kept: it reads as an empty one.
    static const Document* const none = new Document();
    return *none;
}

const ContainerMountStore::Document& ContainerMountStore::loadKept(bool validateState, BaselineValidation& cache,
                                                                  Document& unkept) const {
    if (unchangedSinceLeased()) return parsed_->document;
    leased_.reset();
    // A writer elsewhere may replace the journal, and remove a snapshot the
    // one read here named, between the two reads: the new one is read then.
    for (int attempt = 1;; ++attempt) {
        std::optional<Leased> lease;
        struct stat opened {};
        std::optional<std::string> bytes;
        try {
            bytes = readLeased(filePath_, lease, opened);
        } catch (const Error& e) {
            throw StoreError::unreadable(filePath_, e);
        }
        if (!bytes) {
            // A missing journal is an empty one only when its folder chain ends
            // at a real folder; a dangling or redirected folder is a fault to
            // report, not a reason to show every mounted volume as local.
            std::string examined = journalFolder(filePath_);
            while (true) {
                struct stat st {};
                if (files::lstat(examined.c_str(), &st) == 0) {
                    if (!S_ISDIR(st.st_mode)) throw StoreError::unreadable(examined, posixError(ENOTDIR, examined));
                    unkept = Document{};
                    return unkept;
                }
                if (errno != ENOENT || examined == "/") throw StoreError::unreadable(examined, lastPosixError(examined));
                examined = path_components::parent(examined);
            }
        }
        // The very bytes decoded and validated before (or written here)
        // decode and validate alike; a reading that does not validate takes
        // them too rather than decoding every snapshot of a large folder
        // again, twice over while the stored form is turned into records.
        if (parsed_ && parsed_->bytes == *bytes && besideUnchanged(parsed_->besideDigests)) {
            leased_ = std::move(lease);
            return parsed_->document;
        }
        plist::Value stored;
        try {
            stored = plist::Value::parse(*bytes);
        } catch (const Error& e) {
            throw StoreError::unreadable(filePath_, e);
        } catch (const std::exception&) {
            throw StoreError::unreadable(filePath_, posixError(EBADMSG, filePath_));
        }
        std::set<std::string> digests;
        std::map<std::string, KeptSnapshot> read;
        std::string besideRead = filePath_;
        const ReadBeside reading = [&](const BesideReference& reference) -> std::optional<SharedSnapshotBytes> {
            besideRead = besidePath(reference.digest);
            return readBesideFile(reference, read);
        };
        auto replacedSinceOpened = [&] {
            struct stat named {};
            return files::lstat(filePath_.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
                   named.st_ino != opened.st_ino;
        };
        // An entry that cannot be decoded, or whose snapshot cannot be read,
        // is that entry's problem alone: it is set aside as stored, and the
        // others are read. Version 2 kept its transfers and links in an
        // earlier form that is not read at all.
        std::vector<UnreadableDataTransfer> unreadable;
        Document::Entries entries;
        StoredForms forms;
        const auto version = stored.isDictionary() ? stored.integer("schemaVersion") : std::nullopt;
        const bool readsAll = version && *version != 2;
        bool retry = false;
        // Reads the entries of `items` one by one into `decoded` (when they
        // are read at all): false when the journal must be read again.
        auto readEntries = [&]<typename Record>(plist::Array& items, JournalEntryKind kind, bool decodes,
                                                std::vector<Record>& decoded) {
            for (auto item = items.begin(); item != items.end();) {
                std::set<std::string> named;
                plist::Value candidate = *item;
                auto setAside = [&](const std::string& failingPath, const Error& failure) {
                    unreadable.push_back(unreadableEntry(kind, std::move(*item), failingPath, failure));
                    item = items.erase(item);
                };
                besideRead = filePath_;
                try {
                    readBeside(candidate, reading, named, decodes && std::is_same_v<Record, DataTransferRecord>);
                } catch (const Error& e) {
                    if (replacedSinceOpened() && attempt < 3) return false;
                    setAside(besideRead, e);
                    continue;
                }
                if (decodes) {
                    try {
                        decoded.push_back(Record::decode(std::move(candidate)));
                        if constexpr (std::is_same_v<Record, DataTransferRecord>)
                            shareKeptSnapshots(decoded.back(), read);
                    } catch (const Error& e) {
                        setAside(filePath_, e);
                        continue;
                    } catch (const std::exception&) {
                        setAside(filePath_, posixError(EBADMSG, filePath_));
                        continue;
                    }
                    // Decoded once: its snapshots need not stay in the stored form
                    // too; the form as stored is kept for validation to set aside.
                    forms[kind].push_back(std::move(*item));
                    candidate = plist::Value(plist::Dictionary{});
                }
                *item = std::move(candidate);
                digests.merge(named);
                ++item;
            }
            return true;
        };
        auto listOf = [&](const char* key) -> plist::Array* {
            plist::Dictionary* top = stored.mutableDictionary();
            if (!top) return nullptr;
            auto found = top->find(key);
            return found == top->end() ? nullptr : found->second.mutableArray();
        };
        const bool keyed = stored.isDictionary();
        // A list that is missing or of another type is the journal's own
        // damage: it is left for the document's decoding to refuse whole.
        auto readList = [&]<typename Record>(const char* key, JournalEntryKind kind, bool decodes,
                                             std::vector<Record> Document::Entries::*list) {
            plist::Array* items = keyed ? listOf(key) : nullptr;
            return !items || readEntries(*items, kind, decodes, entries.*list);
        };
        if (plist::Array* flat = stored.mutableArray()) {
            retry = !readEntries(*flat, JournalEntryKind::mount, true, entries.mounts);
        } else {
            retry = !readList("transfers", JournalEntryKind::transfer, readsAll, &Document::Entries::transfers) ||
                    !readList("mounts", JournalEntryKind::mount, keyed, &Document::Entries::mounts) ||
                    !readList("cleanups", JournalEntryKind::cleanup, keyed, &Document::Entries::cleanups) ||
                    !readList("managedLinks", JournalEntryKind::link, readsAll, &Document::Entries::managedLinks) ||
                    !readList("preservedMaterials", JournalEntryKind::material, keyed,
                              &Document::Entries::preservedMaterials);
        }
        if (retry) continue;
        // A value of the maps beside the mount records that is no text is
        // set aside on its own, as a dictionary of its one key. A map that
        // is missing or of another type is left for the decoding as above.
        auto readNotes = [&](const char* key, JournalEntryKind kind) {
            plist::Dictionary* top = stored.mutableDictionary();
            const auto found = top ? top->find(key) : plist::Dictionary::iterator();
            plist::Dictionary* notes = top && found != top->end() ? found->second.mutableDictionary() : nullptr;
            if (!notes) return;
            for (auto note = notes->begin(); note != notes->end();) {
                if (note->second.isString()) {
                    ++note;
                    continue;
                }
                plist::Value entry{plist::Dictionary{}};
                entry.mutableDictionary()->emplace(note->first, std::move(note->second));
                unreadable.push_back(unreadableEntry(kind, std::move(entry), filePath_, record_coding::corrupt(key)));
                note = notes->erase(note);
            }
        };
        if (keyed) {
            readNotes("manualMountPauses", JournalEntryKind::manualMountPause);
            if (readsAll) readNotes("remountInterventions", JournalEntryKind::remountIntervention);
        }
        try {
            readBeside(stored, reading, digests);
        } catch (const Error& e) {
            if (replacedSinceOpened() && attempt < 3) continue;
            throw StoreError::unreadable(besideRead, e);
        }
        for (auto& [digest, kept] : read) besideSnapshots_[digest] = std::move(kept);
        Document document;
        try {
            document = Document::decode(stored, keyed || stored.isArray() ? std::optional(std::move(entries)) : std::nullopt);
            document.unreadableTransfers = std::move(unreadable);
            nameNotesFolders(document);
        } catch (const StoreError&) {
            throw;
        } catch (const Error& e) {
            throw StoreError::unreadable(filePath_, e);
        } catch (const std::exception&) {
            throw StoreError::unreadable(filePath_, posixError(EBADMSG, filePath_));
        }
        // An entry that breaks a rule is, like one that does not decode, set
        // aside on its own. Without validation, a rule that names no entry is
        // the caller's to report.
        try {
            setAsideBrokenEntries(document, forms, cache, digests);
        } catch (const StoreError&) {
            if (validateState) throw;
        }
        if (validateState) {
            parsed_ = Parsed{std::move(*bytes), std::move(document), std::move(digests)};
            leased_ = std::move(lease);
            return parsed_->document;
        }
        unkept = std::move(document);
        return unkept;
    }
}

namespace {

// What a record's large compact snapshot is encoded as while a journal is
// written, before it is named beside the journal: never stored. Its prefix
// is drawn once a process, so that no record's own bytes can pass for one.
const plist::Data& heldMarkPrefix() {
    static const plist::Data prefix = [] {
        plist::Data p{'M', 'W', 'B', 'H', 'E', 'L', 'D', 0};
        std::random_device random;
        for (int i = 0; i < 16; ++i) p.push_back(static_cast<uint8_t>(random()));
        return p;
    }();
    return prefix;
}

plist::Data heldMark(const std::string& digest) {
    plist::Data mark = heldMarkPrefix();
    mark.insert(mark.end(), digest.begin(), digest.end());
    return mark;
}

std::optional<std::string> markedDigest(const plist::Data& data) {
    const plist::Data& prefix = heldMarkPrefix();
    if (data.size() != prefix.size() + 64 || !std::equal(prefix.begin(), prefix.end(), data.begin()))
        return std::nullopt;
    return std::string(data.begin() + static_cast<std::ptrdiff_t>(prefix.size()), data.end());
}

// A record's snapshot kept in the compact file at `path`: read again, and
// proven again, by each reader that finds no other reader holding it. A file
// changed, gone, of another kind or too large since is refused as the
// journal's load refuses it, naming the file.
SharedSnapshotBytes besideReferring(const std::string& path, const baseline_file::Written& written,
                                    const SharedSnapshotBytes::Held& known = {}) {
    auto opened = [path](const SharedSnapshotBytes::FileReader& read) {
        try {
            std::optional<UniqueFd> fd = store_file::openForReading(path);
            if (!fd) throw posixError(ENOENT, path);
            read(fd->fd, path);
        } catch (const ContainerMountStoreError&) {
            throw;
        } catch (const CancellationError&) {
            throw;
        } catch (const Error& e) {
            throw ContainerMountStoreError::unreadable(path, e);
        }
    };
    return SharedSnapshotBytes::referring(
        written.digest, written.byteCount,
        [opened, written] {
            plist::Data bytes;
            opened([&](int fd, const std::string& path) { baseline_file::readProven(fd, path, written, &bytes); });
            return bytes;
        },
        opened, known);
}

}  // namespace

void ContainerMountStore::save(const Document& document) const {
    user_paths::createDirectories(journalFolder(filePath_));
    // Forgotten first: a write that fails halfway leaves no bytes to trust.
    parsed_.reset();
    leased_.reset();
    // A large compact snapshot is encoded as a mark naming it, never copied
    // into the encoded journal: it is kept beside the journal as it is.
    HeldSnapshots held;
    Document marked = document;
    for (auto& t : marked.transfers)
        for (auto* snapshot : {&t.baseline, &t.sourceBaseline, &t.preparationRemovalBaseline})
            if (*snapshot && (*snapshot)->size() >= keptBesideBytes)
                if (const auto compact = baseline_file::describe(**snapshot)) {
                    held.emplace(compact->digest, **snapshot);
                    *snapshot = SharedSnapshotBytes(heldMark(compact->digest));
                }
    plist::Value encoded = marked.encoded();
    marked = Document();
    std::set<std::string> digests;
    keepSnapshotsBeside(encoded, digests, held);
    std::string bytes = encoded.serialize(plist::Format::binary);
    writeData_(bytes, filePath_);
    // An entry set aside for a rule between entries may read again once the
    // other is gone: such a journal is read again, not taken as kept.
    if (std::none_of(document.unreadableTransfers.begin(), document.unreadableTransfers.end(),
                     [](const UnreadableDataTransfer& u) { return u.failure.domain() == brokenRuleDomain; })) {
        parsed_ = Parsed{std::move(bytes), document, digests};
        // The kept document names what it wrote beside the journal instead of
        // holding the bytes: they live while some reader holds them.
        for (auto& t : parsed_->document.transfers)
            for (auto* snapshot : {&t.baseline, &t.sourceBaseline, &t.preparationRemovalBaseline})
                if (*snapshot && !(*snapshot)->referredDigest() && (*snapshot)->size() >= keptBesideBytes)
                    if (const auto compact = baseline_file::describe(**snapshot))
                        if (auto kept = besideSnapshots_.find(compact->digest);
                            kept != besideSnapshots_.end() && kept->second.compact == compact &&
                            kept->second.bytes.referredDigest())
                            *snapshot = kept->second.bytes;
    }
    // What a record that cannot be read names beside the journal stays with it.
    for (const auto& u : document.unreadableTransfers) digests.merge(besideDigests(u.stored));
    removeSnapshotsBesideBut(digests);
}

UniqueFd ContainerMountStore::acquireWriterLock() const {
    user_paths::createDirectories(journalFolder(filePath_));
    const std::string path = lockFilePath();
    UniqueFd fd(files::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.fd < 0) throw StoreError::unreadable(path, lastPosixError(path));
    struct stat st {};
    if (files::fstat(fd.fd, &st) != 0) throw StoreError::unreadable(path, lastPosixError(path));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_nlink != 1)
        throw StoreError::conflict("Another process is updating migration records");
    int locked;
    while ((locked = files::flock(fd.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (locked != 0) {
        // Only a lock held elsewhere is a conflict; any other failure names the lock file.
        if (errno == EWOULDBLOCK) throw StoreError::conflict("Another process is updating migration records");
        throw StoreError::unreadable(path, lastPosixError(path));
    }
    struct stat named {};
    const bool gone = files::lstat(path.c_str(), &named) != 0;
    if (gone && errno != ENOENT) {
        Error failure = lastPosixError(path);
        files::flock(fd.fd, LOCK_UN);
        throw StoreError::unreadable(path, failure);
    }
    if (gone || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
        files::flock(fd.fd, LOCK_UN);
        throw StoreError::conflict("The migration-record lock was replaced");
    }
    return fd;
}

void ContainerMountStore::mutate(const std::function<void(Document&)>& transition) {
    mutate(Transition([&](Document& d, BaselineValidation&) { transition(d); }));
}

void ContainerMountStore::mutate(const Transition& transition) {
    WriterAdmission::recheck(journalFolder(filePath_));
    bool saved = false;
    {
        HeldFileLock held(lock_->mutex, lock_.get());
        // Released in reverse order of taking, on every way out.
        struct WriterLock {
            UniqueFd file;
            BaselineValidation& cache;
            ~WriterLock() {
                if (file.fd >= 0) files::flock(file.fd, LOCK_UN);
                cache.boundMemory();
            }
        } writer{UniqueFd(), baselineValidation_};
        writer.file = acquireWriterLock();
        // Kept by the store until the save below: compared with, copied once.
        const Document& loaded = validatedDocument(baselineValidation_);
        Document document = loaded;
        transition(document, baselineValidation_);
        // A record that cannot be read still holds what it names.
        requireClearOfUnreadable(loaded, document);
        std::vector<TransferBaselineKeys> keys;
        keys.reserve(document.transfers.size());
        for (const auto& t : document.transfers) keys.emplace_back(t);
        document.schemaVersion = std::max(document.schemaVersion, requiredSchemaVersion(document, keys, baselineValidation_));
        std::set<std::string> mountedVolumes;
        for (const auto& m : document.mounts) mountedVolumes.insert(ascii_case::uppercased(m.volumeUUID));
        // What a mount record that cannot be read says of its volume stays with it.
        std::set<std::pair<std::string, std::string>> unreadableMounts;
        for (const auto& u : document.unreadableTransfers)
            if (u.kind == JournalEntryKind::mount && !u.volumeUUID.empty()) {
                mountedVolumes.insert(ascii_case::uppercased(u.volumeUUID));
                unreadableMounts.emplace(ascii_case::uppercased(u.volumeUUID), u.originalPath);
            }
        std::erase_if(document.remountInterventions, [&](const auto& e) { return !mountedVolumes.count(e.first); });
        std::erase_if(document.manualMountPauses, [&](const auto& e) {
            return !unreadableMounts.count(e) &&
                   std::none_of(document.mounts.begin(), document.mounts.end(), [&](const ContainerMountRecord& m) {
                       return ascii_case::uppercased(m.volumeUUID) == e.first && m.mountPointPath == e.second;
                   });
        });
        validate(document, baselineValidation_, &keys);
        if (document == loaded) return;
        save(document);
        saved = true;
    }
    // Observers may read the journal again: announce only after every lock is free.
    if (saved) NotificationCenter::defaultCenter().post(recordsDidChangeNotification);
}

int64_t ContainerMountStore::requiredSchemaVersion(const Document& d, const std::vector<TransferBaselineKeys>& keys,
                                                   BaselineValidation& cache) const {
    auto anyTransfer = [&](auto&& condition) { return std::any_of(d.transfers.begin(), d.transfers.end(), condition); };
    auto anyRecovery = [&](auto&& condition) {
        return std::any_of(d.preservedMaterials.begin(), d.preservedMaterials.end(),
                           [&](const DataTransferMaterial& m) { return m.recoveryRecord && condition(*m.recoveryRecord); });
    };
    // Both snapshot-dependent conditions are always evaluated, so a snapshot
    // the engine cannot read stops the write here like a validation refusal.
    bool ownershipMarker = false;
    for (size_t i = 0; i < d.transfers.size() && !ownershipMarker; ++i)
        ownershipMarker = cache.hasOwnershipCompatibility(d.transfers[i], keys[i].baseline);
    bool forkContract = false;
    for (size_t i = 0; i < d.transfers.size() && !forkContract; ++i)
        forkContract = cache.hasResourceForkContract(d.transfers[i], keys[i]);

    if (!d.manualMountPauses.empty()) return 13;
    auto candidate = [](const DataTransferRecord& t) {
        return t.candidateActivationAttempted.has_value() || t.candidateRemovalMountPointIdentity.has_value();
    };
    if (anyTransfer(candidate) || anyRecovery(candidate)) return 12;
    auto retry = [](const auto& r) { return r.retryFailureCount.has_value() || r.nextAutomaticRetryAt.has_value(); };
    if (anyTransfer(retry) || anyRecovery(retry) ||
        std::any_of(d.cleanups.begin(), d.cleanups.end(), retry) ||
        std::any_of(d.preservedMaterials.begin(), d.preservedMaterials.end(), retry))
        return 11;
    if (anyTransfer([](const DataTransferRecord& t) { return t.cleanupDisposition.has_value(); })) return 10;
    if (anyTransfer([](const DataTransferRecord& t) { return t.rollbackCompletedAt.has_value(); })) return 9;
    bool followsRestore = anyTransfer([&](const DataTransferRecord& t) {
        return t.priorOperationID && std::any_of(d.transfers.begin(), d.transfers.end(), [&](const DataTransferRecord& p) {
                   return p.operationID == *t.priorOperationID && p.direction == DataTransferRecord::Direction::restore;
               });
    });
    if (anyTransfer([](const DataTransferRecord& t) { return t.retainedCopyRemovedAt.has_value(); }) ||
        followsRestore || forkContract)
        return 8;
    if (!d.preservedMaterials.empty() || anyTransfer([](const DataTransferRecord& t) {
            return t.preparationPath || t.sourceBaseline || t.stagingParentIdentity || t.stagingIdentity ||
                   t.volumeCreationContainerUUID;
        }))
        return 7;
    if (anyTransfer([](const DataTransferRecord& t) { return t.cleanupParentIdentity || t.recoveryMountRecord; }))
        return 6;
    if (ownershipMarker) return 5;
    bool ownershipPolicy =
        std::any_of(d.mounts.begin(), d.mounts.end(), [](const auto& m) { return m.ownershipPolicy.has_value(); }) ||
        std::any_of(d.cleanups.begin(), d.cleanups.end(),
                    [](const auto& c) { return c.mountRecord.ownershipPolicy.has_value(); });
    if (ownershipPolicy ||
        anyTransfer([](const DataTransferRecord& t) { return t.legacyRootOwnership || t.legacyMountFlags; }))
        return 4;
    return 3;
}

// --- Reads ----------------------------------------------------------------------

void ContainerMountStore::readDocument(const std::function<void(const Document&)>& body) const {
    HeldFileLock held(lock_->mutex, lock_.get());
    struct Bound {
        BaselineValidation& cache;
        ~Bound() { cache.boundMemory(); }
    } bound{baselineValidation_};
    body(validatedDocument(baselineValidation_));
}

std::optional<DataTransferRecord> ContainerMountStore::transfer(const std::string& operationID) const {
    return read<std::optional<DataTransferRecord>>([&](const Document& d) -> std::optional<DataTransferRecord> {
        for (const auto& t : d.transfers)
            if (t.operationID == operationID) return t;
        return std::nullopt;
    });
}

std::vector<DataTransferRecord> ContainerMountStore::transfers() const {
    return read<std::vector<DataTransferRecord>>([](const Document& d) {
        auto out = d.transfers;
        std::sort(out.begin(), out.end(), [](const DataTransferRecord& a, const DataTransferRecord& b) {
            return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.operationID < b.operationID;
        });
        return out;
    });
}

std::vector<ContainerMountRecord> ContainerMountStore::recordsStrict() const {
    return read<std::vector<ContainerMountRecord>>([](const Document& d) {
        auto out = d.mounts;
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
        return out;
    });
}

std::vector<ContainerCleanupRecord> ContainerMountStore::legacyCleanups() const {
    return read<std::vector<ContainerCleanupRecord>>([](const Document& d) { return d.cleanups; });
}

std::vector<ContainerMountRecord> ContainerMountStore::records() const {
    try {
        return recordsStrict();
    } catch (const std::exception& e) {
        auto& logger = AppLogger::shared();
        LogDetails details{{"error_code", "CONTAINER-MOUNT-STORE-CORRUPT"}};
        const Error* error = dynamic_cast<const Error*>(&e);
        Error generic("Moorwick.ContainerMountStore", 0, e.what());
        for (auto& d : AppLogger::errorDetails(error ? *error : generic, "error")) details.push_back(std::move(d));
        logger.logContext("挂载记录无法读取，保留原文件", details, LogLevel::error);
        logger.logContext("路径状态[file]", logger.pathStateDetails(filePath_), LogLevel::error);
        return {};
    }
}

ContainerMountStore::Inspection ContainerMountStore::recordsForInspection() const {
    HeldFileLock held(lock_->mutex, lock_.get());
    struct Bound {
        BaselineValidation& cache;
        ~Bound() { cache.boundMemory(); }
    } bound{baselineValidation_};
    Document d = load(false, baselineValidation_);
    Inspection inspection{d.mounts, d.cleanups, d.transfers, d.managedLinks, d.remountInterventions,
                          d.preservedMaterials, std::nullopt, d.unreadableTransfers};
    try {
        validate(d, baselineValidation_, nullptr);
    } catch (const StoreError& refusal) {
        inspection.validationError = refusal;
    }
    return inspection;
}

void ContainerMountStore::validateDocument(const Document& document) const {
    HeldFileLock held(lock_->mutex, lock_.get());
    validate(document, baselineValidation_, nullptr);
}


// --- Snapshots kept beside the journal ------------------------------------------

namespace {

// The journal's entry in place of a snapshot kept beside it.
constexpr const char* besideKey = "keptBeside";
constexpr const char* byteCountKey = "byteCount";
// Beside those two when the file holds the compact form and the journal
// names it by its property-list form, as the version before held snapshots;
// with the name alone when a record holds the compact form itself, which
// the file is, named by its own digest.
constexpr const char* compactByteCountKey = "compactByteCount";
constexpr const char* compactDigestKey = "compactDigest";
constexpr size_t digestLength = 64;

bool isDigestName(const std::string& text) {
    return text.size() == digestLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string digestOf(std::string_view bytes) { return Sha256::toHex(Sha256::digest(bytes)); }

// Every value of a stored tree, the members of a collection before itself.
template <typename Visit>
void eachValue(plist::Value& value, const Visit& visit) {
    if (auto* items = value.mutableArray()) {
        for (auto& item : *items) eachValue(item, visit);
    } else if (auto* members = value.mutableDictionary()) {
        for (auto& [key, member] : *members) eachValue(member, visit);
    }
    visit(value);
}

}  // namespace

std::string ContainerMountStore::besideName(const std::string& journalName, const std::string& digest) {
    return journalName + "." + digest;
}

std::string ContainerMountStore::besidePath(const std::string& digest) const {
    return path_components::appending(path_components::parent(filePath_),
                                      besideName(path_components::lastComponent(filePath_), digest));
}

namespace {

// The reference `value` holds, when it is one; throws for a malformed one.
std::optional<ContainerMountStore::BesideReference> besideReference(const plist::Value& value) {
    const plist::Value* named = value.find(besideKey);
    if (!named) return std::nullopt;
    const std::string* digest = named->stringValue();
    const size_t members = value.dictionaryValue()->size();
    if (members == 3) {
        const plist::Value* fileDigest = value.find(compactDigestKey);
        const auto fileSize = value.integer(compactByteCountKey);
        if (!digest || !isDigestName(*digest) || !fileDigest || fileDigest->stringValue() == nullptr ||
            *fileDigest->stringValue() != *digest || !fileSize || *fileSize < 0)
            throw record_coding::corrupt(besideKey);
        return ContainerMountStore::BesideReference{*digest, *fileSize, baseline_file::Written{*fileSize, *digest},
                                                    true};
    }
    const auto size = value.integer(byteCountKey);
    if (!digest || !isDigestName(*digest) || !size || *size < 0) throw record_coding::corrupt(besideKey);
    ContainerMountStore::BesideReference reference{*digest, *size, std::nullopt};
    if (members == 4) {
        const plist::Value* fileDigest = value.find(compactDigestKey);
        const auto fileSize = value.integer(compactByteCountKey);
        if (!fileDigest || !fileDigest->stringValue() || !isDigestName(*fileDigest->stringValue()) || !fileSize ||
            *fileSize < 0)
            throw record_coding::corrupt(besideKey);
        reference.compact = baseline_file::Written{*fileSize, *fileDigest->stringValue()};
    } else if (members != 2) {
        throw record_coding::corrupt(besideKey);
    }
    return reference;
}

}  // namespace

std::set<std::string> ContainerMountStore::besideDigests(const plist::Value& stored) {
    std::set<std::string> out;
    plist::Value copy = stored;
    eachValue(copy, [&](plist::Value& value) {
        if (const plist::Value* named = value.find(besideKey); named && named->stringValue() &&
                                                               isDigestName(*named->stringValue()))
            out.insert(*named->stringValue());
    });
    return out;
}

std::string ContainerMountStore::compactSnapshotBytes(int fd, const std::string& path,
                                                      const BesideReference& reference) {
    if (!reference.holdsCompact) return baseline_file::read(fd, path, *reference.compact).binaryPropertyList();
    struct stat st {};
    if (files::fstat(fd, &st) != 0) throw lastPosixError(path);
    if (!S_ISREG(st.st_mode)) throw store_file::notRegularFile(path);
    if (st.st_size > baseline_file::maximumBytes) throw posixError(EFBIG, path);
    if (st.st_size != reference.compact->byteCount) throw posixError(EBADMSG, path);
    std::string bytes = store_file::readFrom(fd, 0, path);
    if (static_cast<int64_t>(bytes.size()) != reference.compact->byteCount) throw posixError(EBADMSG, path);
    return bytes;
}

void ContainerMountStore::readBeside(plist::Value& stored, const ReadBeside& read, std::set<std::string>& digests,
                                     bool marks) {
    eachValue(stored, [&](plist::Value& value) {
        const auto reference = besideReference(value);
        if (!reference) return;
        const std::string* digest = &reference->digest;
        const int64_t* size = &reference->byteCount;
        const auto named = read(*reference);
        if (!named) throw posixError(ENOENT, *digest);
        if (named->referredDigest()) {
            // Proven by its reader as it read: the record names it by a mark
            // its decoding trades for the reference, or holds its bytes.
            digests.insert(*digest);
            value = marks ? plist::Value(heldMark(*named->referredDigest())) : plist::Value(*named->load());
            return;
        }
        const SharedSnapshotBytes::Held bytes = named->load();
        const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // Its name and size are what the journal holds of it: any other
        // content (cut short, changed, another snapshot's) is refused. A
        // compact file a record held as it is proves itself by its own
        // digest, which the journal names.
        if (reference->holdsCompact) {
            if (static_cast<int64_t>(bytes->size()) != reference->compact->byteCount ||
                !baseline_file::provesItself(content, reference->compact->digest))
                throw posixError(EBADMSG, *digest);
        } else if (static_cast<int64_t>(bytes->size()) != *size || digestOf(content) != *digest) {
            throw posixError(EBADMSG, *digest);
        }
        digests.insert(*digest);
        value = plist::Value(*bytes);
    });
}

bool ContainerMountStore::Leased::stillNamedBy(const std::string& path) const {
    if (!lease.holds()) return false;
    struct stat named {};
    if (files::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != device ||
        named.st_ino != inode || named.st_size != size)
        return false;
    // Still holding after the path was looked at: the file it names was not
    // opened for writing from the reading until now.
    return lease.holds();
}

std::optional<std::string> ContainerMountStore::readLeased(const std::string& path, std::optional<Leased>& leased,
                                                           struct stat& opened) const {
    leased.reset();
    std::optional<content_digest_memo::HeldLease> lease;
    // A journal is a property list: one larger than any is refused by its
    // size, before it is read; so is a snapshot kept beside it.
    auto bytes = store_file::read(path, {.maxBytes = plist::maximumFileBytes, .beforeReading = [&](int fd) {
                                             lease = content_digest_memo::HeldLease::take(fd);
                                             if (files::fstat(fd, &opened) != 0) lease.reset();
                                         }});
    if (bytes && lease && lease->holds() && static_cast<off_t>(bytes->size()) == opened.st_size)
        leased = Leased{std::move(*lease), opened.st_dev, opened.st_ino, opened.st_size};
    return bytes;
}

std::optional<SharedSnapshotBytes> ContainerMountStore::readBesideFile(const BesideReference& reference,
                                                                      std::map<std::string, KeptSnapshot>& read) const {
    if (const KeptSnapshot* kept = provenBeside(reference.digest); kept && kept->compact == reference.compact)
        return kept->bytes;
    const std::string path = besidePath(reference.digest);
    std::optional<Leased> leased;
    struct stat opened {};
    std::optional<std::string> content;
    if (!reference.compact) {
        content = readLeased(path, leased, opened);
    } else {
        // Read a buffer at a time: its size is bounded by the compact form's
        // own limit, not by a property list's.
        std::optional<UniqueFd> fd = store_file::openForReading(path);
        if (!fd) return std::nullopt;
        std::optional<content_digest_memo::HeldLease> lease = content_digest_memo::HeldLease::take(fd->fd);
        if (files::fstat(fd->fd, &opened) != 0) lease.reset();
        if (reference.holdsCompact) {
            // Proven as it streams past, never held: a reader that needs the
            // bytes reads the file again and proves it again.
            baseline_file::readProven(fd->fd, path, *reference.compact, nullptr);
            if (lease && lease->holds()) leased = Leased{std::move(*lease), opened.st_dev, opened.st_ino, opened.st_size};
            auto kept = besideSnapshots_.find(reference.digest);
            SharedSnapshotBytes named = kept != besideSnapshots_.end() && kept->second.bytes.referredDigest() &&
                                                kept->second.compact == reference.compact
                                            ? kept->second.bytes
                                            : besideReferring(path, *reference.compact);
            read[reference.digest] = KeptSnapshot{named, std::move(leased), reference.compact};
            return named;
        }
        content = compactSnapshotBytes(fd->fd, path, reference);
        if (lease && lease->holds()) leased = Leased{std::move(*lease), opened.st_dev, opened.st_ino, opened.st_size};
    }
    if (!content) return std::nullopt;
    SharedSnapshotBytes bytes(content->begin(), content->end());
    content.reset();
    // The same bytes read again (its lease lost, say) are the ones the
    // records already share, not a second copy.
    if (auto kept = besideSnapshots_.find(reference.digest);
        kept != besideSnapshots_.end() && !kept->second.bytes.referredDigest() && kept->second.bytes == bytes)
        bytes = kept->second.bytes;
    read[reference.digest] = KeptSnapshot{bytes, std::move(leased), reference.compact};
    return bytes;
}

const ContainerMountStore::KeptSnapshot* ContainerMountStore::provenBeside(const std::string& digest) const {
    auto kept = besideSnapshots_.find(digest);
    if (kept == besideSnapshots_.end() || !kept->second.leased || !kept->second.leased->stillNamedBy(besidePath(digest)))
        return nullptr;
    return &kept->second;
}

bool ContainerMountStore::besideUnchanged(const std::set<std::string>& digests) const {
    return std::all_of(digests.begin(), digests.end(),
                       [&](const std::string& digest) { return provenBeside(digest) != nullptr; });
}

std::optional<ContainerMountStore::Leased> ContainerMountStore::leasedAsWritten(const std::string& path,
                                                                              off_t expected) const {
    std::optional<Leased> leased;
    if (auto fd = store_file::openForReading(path)) {
        auto lease = content_digest_memo::HeldLease::take(fd->fd);
        struct stat written {};
        if (lease && files::fstat(fd->fd, &written) == 0 && written.st_size == expected && lease->holds())
            leased = Leased{std::move(*lease), written.st_dev, written.st_ino, written.st_size};
    }
    return leased;
}

void ContainerMountStore::shareKeptSnapshots(DataTransferRecord& record,
                                             const std::map<std::string, KeptSnapshot>& read) const {
    const std::map<std::string, KeptSnapshot>* places[] = {&read, &besideSnapshots_};
    for (auto* snapshot : {&record.baseline, &record.sourceBaseline, &record.preparationRemovalBaseline}) {
        if (!*snapshot || (*snapshot)->referredDigest()) continue;
        const SharedSnapshotBytes::Held held = (*snapshot)->load();
        if (const auto named = markedDigest(*held)) {
            // The mark its reading put in place of a file it proved.
            const KeptSnapshot* found = nullptr;
            for (const auto* kept : places)
                if (auto at = kept->find(*named); !found && at != kept->end() && at->second.bytes.referredDigest())
                    found = &at->second;
            if (!found) throw posixError(EBADMSG, besidePath(*named));
            *snapshot = found->bytes;
            continue;
        }
        const auto compact = baseline_file::describe(*held);
        if (!compact) continue;
        for (const auto* kept : places)
            if (auto found = kept->find(compact->digest); found != kept->end() &&
                                                          !found->second.bytes.referredDigest() &&
                                                          found->second.bytes == **snapshot) {
                *snapshot = found->second.bytes;
                break;
            }
    }
}

void ContainerMountStore::keepSnapshotsBeside(plist::Value& encoded, std::set<std::string>& digests,
                                              const HeldSnapshots& held) const {
    eachValue(encoded, [&](plist::Value& value) {
        const plist::Data* data = value.dataValue();
        if (!data) return;
        const SharedSnapshotBytes* own = nullptr;
        if (const auto named = markedDigest(*data))
            if (auto found = held.find(*named); found != held.end()) own = &found->second;
        if ((own ? own->size() : data->size()) < keptBesideBytes) return;
        if (const auto compact = own ? baseline_file::describe(*own) : baseline_file::describe(*data)) {
            // A record's compact snapshot is the very file kept beside the
            // journal, named by the digest its trailer holds.
            const std::string& digest = compact->digest;
            if (!digests.count(digest) && !provenBeside(digest)) {
                besideSnapshots_.erase(digest);
                // The record's own bytes are written, not the encoded copy;
                // bytes it names beside the journal are read back (and proven).
                const SharedSnapshotBytes::Held content =
                    own ? own->load() : std::make_shared<const plist::Data>(*data);
                value = plist::Value();
                const std::string_view written(reinterpret_cast<const char*>(content->data()), content->size());
                if (!baseline_file::provesItself(written, digest))
                    throw StoreError::invalidState("A compact snapshot that does not prove itself");
                const std::string path = besidePath(digest);
                DurableFile::writeStreamed(path, [&](const DurableFile::Sink& sink) {
                    constexpr size_t piece = 1u << 20;
                    for (size_t at = 0; at < written.size(); at += piece) {
                        sink(written.substr(at, piece));
                        if (at == 0) faultPoint("journal-baseline.streaming");
                    }
                });
                // Kept as a reference that shares the writer's bytes while
                // the writer holds them, and reads the file once it lets go.
                besideSnapshots_[digest] =
                    KeptSnapshot{besideReferring(path, *compact, content), leasedAsWritten(path, compact->byteCount), compact};
            }
            digests.insert(digest);
            plist::Value named{plist::Dictionary{}};
            named.set(besideKey, digest);
            named.set(compactByteCountKey, compact->byteCount);
            named.set(compactDigestKey, digest);
            value = std::move(named);
            return;
        }
        if (own) data = own->load().get();  // a record's own bytes: held by `held` meanwhile
        const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
        // Most writes change a few fields beside snapshots the store already
        // holds: their bytes give the digest without hashing megabytes again.
        std::string digest;
        for (const auto& [known, kept] : besideSnapshots_)
            if (!kept.bytes.referredDigest() && kept.bytes.size() == bytes.size() && *kept.bytes.load() == *data) {
                digest = known;
                break;
            }
        if (digest.empty()) digest = digestOf(bytes);
        const int64_t byteCount = static_cast<int64_t>(data->size());
        if (!digests.count(digest) && !provenBeside(digest)) {
            // Forgotten first: a write that fails halfway leaves nothing to trust.
            besideSnapshots_.erase(digest);
            std::string content(bytes);
            // The encoded copy goes at once: a large folder's snapshot is
            // otherwise held once more while its compact form is proven.
            value = plist::Value();
            // A snapshot whose stored form its compact one gives back exactly
            // is kept compact; any other (an older form, other data) as it is.
            std::optional<TreeCopySnapshot> snapshot;
            try {
                snapshot = TreeCopySnapshot::fromPropertyList(content);
                if (snapshot->binaryPropertyList() != content) snapshot.reset();
            } catch (const std::exception&) {
                snapshot.reset();
            }
            // Never a record it could not read back.
            if (!snapshot && content.size() > plist::maximumFileBytes)
                throw StoreError::invalidState("A snapshot too large to be kept");
            std::optional<baseline_file::Written> compact;
            if (snapshot) {
                DurableFile::writeStreamed(besidePath(digest), [&](const DurableFile::Sink& sink) {
                    compact = baseline_file::write(*snapshot, sink);
                });
            } else {
                writeData_(content, besidePath(digest));
            }
            // Leased at once, under the writer lock that kept every other
            // writer out since the write: the next load takes it as written
            // instead of reading it back.
            const off_t expected = compact ? compact->byteCount : static_cast<off_t>(content.size());
            std::optional<Leased> leased = leasedAsWritten(besidePath(digest), expected);
            besideSnapshots_[digest] = KeptSnapshot{SharedSnapshotBytes(content.begin(), content.end()), std::move(leased), compact};
        }
        digests.insert(digest);
        plist::Value named{plist::Dictionary{}};
        named.set(besideKey, digest);
        named.set(byteCountKey, byteCount);
        if (const auto& compact = besideSnapshots_.at(digest).compact) {
            named.set(compactByteCountKey, compact->byteCount);
            named.set(compactDigestKey, compact->digest);
        }
        value = std::move(named);
    });
}

void ContainerMountStore::removeSnapshotsBesideBut(const std::set<std::string>& digests) const {
    std::erase_if(besideSnapshots_, [&](const auto& kept) { return !digests.count(kept.first); });
    const std::string folder = path_components::parent(filePath_);
    const std::string prefix = besideName(path_components::lastComponent(filePath_), "");
    std::optional<std::vector<std::string>> names;
    try {
        names = folder_names::list(folder);
    } catch (const Error&) {
        return;  // left for the next write, which names them no more than this one
    }
    if (!names) return;
    for (const auto& name : *names) {
        if (name.size() != prefix.size() + digestLength || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digest = name.substr(prefix.size());
        if (!isDigestName(digest) || digests.count(digest)) continue;
        // A folder at such a name is not one of these files, and stays.
        files::unlinkat(AT_FDCWD, (folder + "/" + name).c_str(), 0);
    }
}

}  // namespace moorwick
