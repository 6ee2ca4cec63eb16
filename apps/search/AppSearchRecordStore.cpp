/*
 * Keeps a JSON file of records that tie a local portal path to its application on an external
 * volume. Reads go through loadRecords() and changes through mutate(), which loads the list, lets
 * a callback edit a copy and writes the file only if the copy differs. Both hold a mutex shared by
 * the stores of one path; it is not recursive, so a callback must not call the store's public
 * reading or changing methods. Decoding is strict: one bad field makes the load throw, which stops
 * a change before it can overwrite the file.
 */
#include "apps/search/AppSearchRecordStore.hpp"

#include "platform/portable/FolderNames.hpp"
#include "apps/model/JSONCoding.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <filesystem>
#include <map>

namespace moorwick {
namespace {

using json_coding::json;

constexpr const char* kStubSuffix = ".moorwick.stub";

using volume_facts::standardized;

// The composed forms are compared because one accented letter can be stored as a single code point
// or as a letter plus a combining mark. Plain equality comes first and spares that work.
bool samePath(const std::string& a, const std::string& b) {
    return a == b || utf8_text::composed(a) == utf8_text::composed(b);
}

const char* lifecycleText(AppSearchLifecycle l) { return l == AppSearchLifecycle::migrated ? "migrated" : "restored"; }

// The bundle identifier a portal declares for its real application: the
// stub's own key, else a stub identifier without its suffix. Links are
// followed, as any reader of the portal would.
std::optional<std::string> targetBundleIdentifier(const std::string& localPortalPath) {
    auto bytes = small_file::read(localPortalPath + "/Contents/Info.plist");
    if (!bytes) return std::nullopt;
    auto info = plist::Value::tryParse(*bytes);
    if (!info || !info->isDictionary()) return std::nullopt;
    // The explicit key wins over the identifier, whatever the identifier looks like.
    if (auto named = info->string("MoorwickTargetBundleIdentifier")) return named;
    if (auto own = info->string("CFBundleIdentifier")) {
        // For example, "org.example.Foo.moorwick.stub" gives "org.example.Foo". The size is tested
        // first so that the subtraction cannot wrap for an identifier shorter than the suffix.
        const std::string suffix = kStubSuffix;
        if (own->size() >= suffix.size() && own->compare(own->size() - suffix.size(), suffix.size(), suffix) == 0)
            return own->substr(0, own->size() - suffix.size());
    }
    // An ordinary bundle ends here: its identifier has no stub suffix, so it declares no target.
    return std::nullopt;
}

// The pointer leads into the vector and is good only until the vector grows or is replaced. Only
// the argument is standardized, not the recorded path, so records have to be stored in standard
// form to be found. With duplicates, the first one is used.
AppSearchRecord* firstRecord(std::vector<AppSearchRecord>& records, const std::string& localPortalPath) {
    const std::string path = standardized(localPortalPath);
    for (auto& r : records)
        if (samePath(r.localPath, path)) return &r;
    return nullptr;
}

// The names of a folder, or the errno of a failed listing.
std::optional<std::vector<std::string>> listNames(const std::string& folder, int& error) {
    auto names = folder_names::list(folder);
    // errno means something only after a failure, and it is read at once, before another call can
    // change it.
    error = names ? 0 : errno;
    return names;
}

}  // namespace

AppSearchRecordStore& AppSearchRecordStore::shared() {
    static AppSearchRecordStore store;
    return store;
}

// lock_ is built from filePath_, so the class must declare filePath_ before lock_: members are
// initialized in the order of their declaration, not of this list.
AppSearchRecordStore::AppSearchRecordStore(std::optional<std::string> filePath)
    : filePath_(filePath ? *filePath : path_components::appending(user_paths::applicationSupport(), fileName)),
      lock_(lockFor(filePath_)) {}

// The key is the standardized path, so two spellings of one file share a mutex. The map keeps its
// entries for the life of the process, and the registry mutex guards only the map. These locks
// order the threads of this process, not other processes.
std::shared_ptr<std::mutex> AppSearchRecordStore::lockFor(const std::string& path) {
    static std::mutex registry;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    const std::string key = standardized(path);
    std::lock_guard guard(registry);
    auto& lock = locks[key];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

// --- Coding --------------------------------------------------------------------------

namespace {

// The largest value of 32 bits, 4294967295, so the casts in decodeOwner() cannot drop bits.
constexpr int64_t kMaxId = 0xFFFFFFFFLL;

AppBundleOwnership::Owner decodeOwner(const json& value, const std::string& what) {
    json_coding::requireObject(value, what);
    return {static_cast<uint32_t>(json_coding::integerInRange(value, "uid", 0, kMaxId)),
            static_cast<uint32_t>(json_coding::integerInRange(value, "gid", 0, kMaxId))};
}

nlohmann::ordered_json encodeOwner(const AppBundleOwnership::Owner& owner) {
    nlohmann::ordered_json o;
    o["uid"] = owner.uid;
    o["gid"] = owner.gid;
    return o;
}

// Whether a recorded item's path descends from the bundle root.
bool descendsFromRoot(const std::string& path) {
    bool descends = !path.empty() && path.front() != '/' && path.find('\0') == std::string::npos;
    // Checks one component per turn. "Contents/MacOS" passes; "Contents/../x" fails on "..", and
    // "a//b" and "a/" fail on an empty component. For "a/", start equals the length, where substr
    // still returns an empty string rather than throwing.
    for (size_t start = 0; descends;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        descends = !part.empty() && part != "." && part != "..";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return descends;
}

// A missing key reads as false, which matches the encoders: they write "truncated" only when it is
// true.
bool optionalBoolean(const json& value, const char* key) {
    const json* found = json_coding::optional(value, key);
    if (!found) return false;
    if (!found->is_boolean()) throw JSONDecodingError(std::string("Expected a Boolean for key \"") + key + "\".");
    return found->get<bool>();
}

// A damaged list is refused as a whole, like every other field: the store
// never repairs a file. Paths must descend from the bundle root.
AppBundleOwnership decodeOwnership(const json& value) {
    AppBundleOwnership ownership;
    // The root's uid and gid stand directly in the ownership object, beside "truncated" and
    // "differing", just as encodeOwnership() lays them out.
    ownership.root = decodeOwner(value, "an ownership");
    ownership.truncated = optionalBoolean(value, "truncated");
    if (const json* differing = json_coding::optional(value, "differing")) {
        json_coding::requireObject(*differing, "the differing owners");
        // The count is checked before the loop, so an oversized list is refused without being
        // copied.
        if (differing->size() > AppBundleOwnership::maxDiffering)
            throw JSONDecodingError("Too many differing owners.");
        for (const auto& [path, owner] : differing->items()) {
            if (!descendsFromRoot(path)) throw JSONDecodingError("An owner's path leaves the application: " + path);
            ownership.differing.emplace(path, decodeOwner(owner, "an owner"));
        }
    }
    return ownership;
}

nlohmann::ordered_json encodeOwnership(const AppBundleOwnership& ownership) {
    nlohmann::ordered_json o = encodeOwner(ownership.root);
    if (ownership.truncated) o["truncated"] = true;
    if (!ownership.differing.empty()) {
        nlohmann::ordered_json differing = nlohmann::ordered_json::object();
        for (const auto& [path, owner] : ownership.differing) differing[path] = encodeOwner(owner);
        o["differing"] = std::move(differing);
    }
    return o;
}

// The upper bound 07777 covers the nine permission bits plus set-user-ID, set-group-ID and sticky.
// File type bits are out of range and make the record unreadable.
uint16_t decodeMode(const json& value, const char* key) {
    return static_cast<uint16_t>(json_coding::integerInRange(value, key, 0, 07777));
}

AppBundleModes decodeModes(const json& value) {
    json_coding::requireObject(value, "the modes");
    AppBundleModes modes;
    modes.root = decodeMode(value, "root");
    modes.folders = decodeMode(value, "folders");
    modes.others = decodeMode(value, "others");
    modes.truncated = optionalBoolean(value, "truncated");
    modes.itemsDigest = json_coding::string(value, "itemsDigest");
    if (const json* differing = json_coding::optional(value, "differing")) {
        json_coding::requireObject(*differing, "the differing modes");
        if (differing->size() > AppBundleModes::maxDiffering) throw JSONDecodingError("Too many differing modes.");
        for (const auto& [path, mode] : differing->items()) {
            if (!descendsFromRoot(path)) throw JSONDecodingError("A mode's path leaves the application: " + path);
            // The integer test comes first because get() would cut a fraction, turning 493.5 into
            // 493 (0755), and would throw the JSON library's own error for a text. An unsigned
            // number too large for int64_t turns negative and is refused by the lower bound.
            if (!mode.is_number_integer() || mode.get<int64_t>() < 0 || mode.get<int64_t>() > 07777)
                throw JSONDecodingError("A mode out of range: " + path);
            modes.differing.emplace(path, static_cast<uint16_t>(mode.get<int64_t>()));
        }
    }
    // Eight hexadecimal digits an item; records kept before times were
    // kept have none.
    if (auto lost = json_coding::optionalString(value, "lostTimes")) {
        if (lost->size() % 8 != 0 || lost->size() / 8 > AppBundleModes::maxLostTimes)
            throw JSONDecodingError("The lost times are damaged.");
        modes.lostTimes.reserve(lost->size() / 8);
        for (size_t at = 0; at < lost->size(); at += 8) {
            uint32_t nanoseconds = 0;
            // Each digit moves the value up four bits, so "0000000a" gives 10 and eight digits
            // exactly fill the 32 bits. Capital letters are refused, since encodeModes() writes
            // small ones.
            for (size_t i = at; i < at + 8; ++i) {
                const char c = (*lost)[i];
                const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (digit < 0) throw JSONDecodingError("The lost times are damaged.");
                nanoseconds = nanoseconds << 4 | static_cast<uint32_t>(digit);
            }
            modes.lostTimes.push_back(nanoseconds);
        }
        // Required as soon as "lostTimes" is there; encodeModes() writes the two keys together or
        // not at all.
        modes.shownTimesDigest = json_coding::string(value, "shownTimesDigest");
    }
    return modes;
}

nlohmann::ordered_json encodeModes(const AppBundleModes& modes) {
    nlohmann::ordered_json o;
    o["root"] = modes.root;
    o["folders"] = modes.folders;
    o["others"] = modes.others;
    if (modes.truncated) o["truncated"] = true;
    o["itemsDigest"] = modes.itemsDigest;
    if (!modes.differing.empty()) {
        nlohmann::ordered_json differing = nlohmann::ordered_json::object();
        for (const auto& [path, mode] : modes.differing) differing[path] = mode;
        o["differing"] = std::move(differing);
    }
    if (!modes.lostTimes.empty()) {
        static const char digits[] = "0123456789abcdef";
        std::string lost;
        lost.reserve(modes.lostTimes.size() * 8);
        // Goes from the highest four bits to the lowest, so every number takes exactly eight
        // digits, leading zeros included: 10 becomes "0000000a". decodeModes() splits the text by
        // that fixed width, without separators.
        for (const uint32_t nanoseconds : modes.lostTimes)
            for (int shift = 28; shift >= 0; shift -= 4) lost.push_back(digits[(nanoseconds >> shift) & 0xf]);
        o["lostTimes"] = std::move(lost);
        o["shownTimesDigest"] = modes.shownTimesDigest;
    }
    return o;
}

}  // namespace

// All or nothing: the list is returned only when each record decodes. A field added here also
// needs a place in encode(), or the next write drops it.
std::vector<AppSearchRecord> AppSearchRecordStore::decode(const std::string& bytes) {
    json document;
    try {
        document = json::parse(bytes);
    } catch (const json::exception& e) {
        // The JSON library's parse error is turned into JSONDecodingError, the type this decoder
        // throws for its other refusals.
        throw JSONDecodingError(std::string("The records are not valid JSON: ") + e.what());
    }
    if (!document.is_array()) throw JSONDecodingError("Expected an array of records.");
    std::vector<AppSearchRecord> records;
    for (const json& item : document) {
        json_coding::requireObject(item, "a record");
        AppSearchRecord r;
        r.name = json_coding::string(item, "name");
        r.localPath = json_coding::string(item, "localPath");
        r.externalPath = json_coding::string(item, "externalPath");
        r.volumeUUID = json_coding::optionalString(item, "volumeUUID");
        r.expectsLocalEntry = json_coding::boolean(item, "expectsLocalEntry");
        if (auto lifecycle = json_coding::optionalString(item, "lifecycle")) {
            if (*lifecycle == "migrated") r.lifecycle = AppSearchLifecycle::migrated;
            else if (*lifecycle == "restored") r.lifecycle = AppSearchLifecycle::restored;
            else throw JSONDecodingError("Cannot initialize AppSearchLifecycle from invalid String value " + *lifecycle);
        }
        // Not read with optionalBoolean(), because a missing value has to stay distinct from
        // false: encode() writes the key whenever a value is set, even false.
        if (const json* remaining = json_coding::optional(item, "remainingExternal")) {
            if (!remaining->is_boolean()) throw JSONDecodingError("Expected a Boolean for key \"remainingExternal\".");
            r.remainingExternal = remaining->get<bool>();
        }
        r.targetBundleIdentifier = json_coding::optionalString(item, "targetBundleIdentifier");
        if (const json* ownership = json_coding::optional(item, "ownership")) r.ownership = decodeOwnership(*ownership);
        if (const json* modes = json_coding::optional(item, "modes")) r.modes = decodeModes(*modes);
        records.push_back(std::move(r));
    }
    return records;
}

std::string AppSearchRecordStore::encode(const std::vector<AppSearchRecord>& records) {
    // The ordered variant keeps keys as they are inserted, so the assignments below fix the layout
    // of the file. Optional fields without a value get no key, and decode() reads them back as
    // empty.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& r : records) {
        nlohmann::ordered_json o;
        o["name"] = r.name;
        o["localPath"] = r.localPath;
        o["externalPath"] = r.externalPath;
        if (r.volumeUUID) o["volumeUUID"] = *r.volumeUUID;
        o["expectsLocalEntry"] = r.expectsLocalEntry;
        if (r.lifecycle) o["lifecycle"] = lifecycleText(*r.lifecycle);
        if (r.remainingExternal) o["remainingExternal"] = *r.remainingExternal;
        if (r.targetBundleIdentifier) o["targetBundleIdentifier"] = *r.targetBundleIdentifier;
        if (r.ownership) o["ownership"] = encodeOwnership(*r.ownership);
        if (r.modes) o["modes"] = encodeModes(*r.modes);
        array.push_back(std::move(o));
    }
    // Names are stored as they stand: a damaged (non UTF-8) name must not
    // make the whole file unwritable.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// --- Reading and the one way of writing ------------------------------------------------

// Far more than the records of every application a Mac holds: a larger
// file is refused by its size, before it is read, and never taken for none.
constexpr size_t maximumRecordBytes = 16u << 20;

// The caller must already hold lock_. If the read yields nothing, the list is empty, which lets
// the first change start a new file. Errors from reading or decoding pass through to the caller.
std::vector<AppSearchRecord> AppSearchRecordStore::loadRecordsLocked() const {
    auto bytes = store_file::read(filePath_, {.maxBytes = maximumRecordBytes});
    if (!bytes) return {};
    return decode(*bytes);
}

std::vector<AppSearchRecord> AppSearchRecordStore::loadRecords() const {
    std::lock_guard guard(*lock_);
    return loadRecordsLocked();
}

// The lock is held from the load to the write, so changes made by two threads cannot overwrite
// each other. If the callback throws, nothing has been written; retarget() relies on this to
// refuse a change.
void AppSearchRecordStore::mutate(const std::function<void(std::vector<AppSearchRecord>&)>& change) const {
    std::lock_guard guard(*lock_);
    const std::string folder = path_components::parent(filePath_);
    WriterAdmission::recheck(folder);
    const std::vector<AppSearchRecord> before = loadRecordsLocked();
    std::vector<AppSearchRecord> records = before;
    change(records);
    // An edit that changes nothing leaves the file alone and does not create its folder.
    if (records == before) return;
    // Asked a second time because loading and the callback took place since the first check; this
    // is the last point before the disk is changed.
    WriterAdmission::recheck(folder);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw posixError(error.value(), folder);
    DurableFile::write(encode(records), filePath_, 0600);
}

// --- Changes ---------------------------------------------------------------------------

void AppSearchRecordStore::record(const std::string& name, const std::string& localPortalPath, const std::string& externalAppPath,
                                  bool expectsLocalEntry, bool explicitOperation) const {
    mutate([&](std::vector<AppSearchRecord>& records) {
        // Both paths are stored in standard form, which firstRecord() and recordOfPair() count on.
        // The bundle identifier and the volume are read through the paths as given.
        const std::string localPath = standardized(localPortalPath);
        const std::string externalPath = standardized(externalAppPath);
        const auto target = targetBundleIdentifier(localPortalPath);
        const auto volume = volume_facts::volumeUUID(externalAppPath);
        AppSearchRecord* found = firstRecord(records, localPath);
        if (!found) {
            records.push_back(AppSearchRecord{name, localPath, externalPath, volume, expectsLocalEntry, std::nullopt,
                                              std::nullopt, target});
            return;
        }
        found->name = name;
        // An unknown volume on either side does not count as a difference: with equal paths, a
        // record without a UUID still matches and can receive one below.
        const bool sameCopy = found->externalPath == externalPath &&
                              (!found->volumeUUID || !volume || *found->volumeUUID == *volume);
        // Without an explicit operation, a record that points to another copy keeps its place and
        // takes only the new name set above.
        if (!explicitOperation && !sameCopy) return;
        found->externalPath = externalPath;
        found->expectsLocalEntry = expectsLocalEntry;
        if (volume) found->volumeUUID = volume;
        if (explicitOperation) {
            found->lifecycle = AppSearchLifecycle::migrated;
            // An explicit operation starts the cycle anew, so the value left by an earlier
            // markRestored() is cleared. The target identifier is replaced as well, even by
            // nothing; otherwise it is only filled in when missing.
            found->remainingExternal.reset();
            found->targetBundleIdentifier = target;
        } else if (!found->targetBundleIdentifier) {
            found->targetBundleIdentifier = target;
        }
    });
}

void AppSearchRecordStore::setExpectedPresence(const std::string& localPortalPath, bool present) const {
    mutate([&](std::vector<AppSearchRecord>& records) {
        if (AppSearchRecord* found = firstRecord(records, localPortalPath)) found->expectsLocalEntry = present;
    });
}

// The record stays in the list after a restore, marked as such. A later explicit record() for the
// same portal turns it back to migrated. A path without a record changes nothing.
void AppSearchRecordStore::markRestored(const std::string& localPortalPath, bool remainingExternal) const {
    mutate([&](std::vector<AppSearchRecord>& records) {
        if (AppSearchRecord* found = firstRecord(records, localPortalPath)) {
            found->expectsLocalEntry = true;
            found->lifecycle = AppSearchLifecycle::restored;
            found->remainingExternal = remainingExternal;
        }
    });
}

void AppSearchRecordStore::rememberFor(const std::string& name, const std::string& localPortalPath,
                                       const std::string& externalAppPath,
                                       const std::function<void(AppSearchRecord&)>& keep) const {
    // Makes sure the pair has a record before anything is attached to it. This call takes and
    // releases the lock by itself, so it cannot be moved into the callback below.
    record(name, localPortalPath, externalAppPath, true, true);
    mutate([&](std::vector<AppSearchRecord>& records) {
        // The lock was free between the two steps, and another thread may have pointed the record
        // elsewhere. The external path is therefore checked again, and on a mismatch the value is
        // dropped without an error.
        if (AppSearchRecord* found = firstRecord(records, standardized(localPortalPath));
            found && found->externalPath == standardized(externalAppPath))
            keep(*found);
    });
}

std::optional<AppSearchRecord> AppSearchRecordStore::recordOfPair(const std::string& localPortalPath,
                                                                  const std::string& externalAppPath) const {
    const std::string local = standardized(localPortalPath);
    const std::string external = standardized(externalAppPath);
    // The loop owns the list that loadRecords() returned, so the match can be moved out instead of
    // copied.
    for (auto& r : loadRecords())
        if (samePath(r.localPath, local) && samePath(r.externalPath, external)) return std::move(r);
    return std::nullopt;
}

void AppSearchRecordStore::rememberOwnership(const std::string& name, const std::string& localPortalPath,
                                             const std::string& externalAppPath, const AppBundleOwnership& ownership) const {
    rememberFor(name, localPortalPath, externalAppPath, [&](AppSearchRecord& found) { found.ownership = ownership; });
}

std::optional<AppBundleOwnership> AppSearchRecordStore::rememberedOwnership(const std::string& localPortalPath,
                                                                            const std::string& externalAppPath) const {
    auto found = recordOfPair(localPortalPath, externalAppPath);
    // The answer is empty both when the pair has no record and when its record holds no ownership;
    // a caller cannot tell the two apart.
    return found ? found->ownership : std::nullopt;
}

void AppSearchRecordStore::rememberModes(const std::string& name, const std::string& localPortalPath,
                                         const std::string& externalAppPath,
                                         const std::optional<AppBundleModes>& modes) const {
    // The argument is optional: passing nothing clears modes remembered earlier for this pair.
    rememberFor(name, localPortalPath, externalAppPath, [&](AppSearchRecord& found) { found.modes = modes; });
}

std::optional<AppBundleModes> AppSearchRecordStore::rememberedModes(const std::string& localPortalPath,
                                                                    const std::string& externalAppPath) const {
    auto found = recordOfPair(localPortalPath, externalAppPath);
    return found ? found->modes : std::nullopt;
}

// Moves the records of one external path to another, provided they are still those the caller saw.
// `from` is compared byte for byte, so it must be spelled as stored. `to` is stored as given and
// should be in standard form, because recordOfPair() standardizes only its own arguments.
void AppSearchRecordStore::retarget(const std::string& from, const std::string& to,
                                    const std::vector<AppSearchRecord>& snapshots) const {
    mutate([&](std::vector<AppSearchRecord>& records) {
        std::vector<AppSearchRecord> current;
        for (const auto& r : records)
            if (r.externalPath == from) current.push_back(r);
        // Order and number count too: if the caller saw one record and a second now points to the
        // same path, the lists differ and nothing is changed.
        if (current != snapshots)
            throw AppSearchExclusionService::failure(localized("应用记录已改变，请重新扫描后重试。"));
        for (auto& r : records)
            if (r.externalPath == from) r.externalPath = to;
    });
}

// Looks for the name in its parent's listing and climbs one level while the parent itself is
// missing. For /Applications/Sub/Foo.app without Sub, the first listing fails, then /Applications
// is listed without "Sub", and the answer is absent.
AppSearchRecordStore::Presence AppSearchRecordStore::observedLocalPresence(const std::string& url) {
    const std::string start = standardized(url);
    std::string current = start;
    for (;;) {
        if (current == "/" || current.empty()) return Presence::undetermined;
        const std::string parent = path_components::parent(current);
        // A direct child of /Volumes is where a volume is mounted. When it is missing, the volume
        // may just be disconnected, which says nothing about the application on it.
        if (parent == "/Volumes") return Presence::undetermined;
        int error = 0;
        auto names = listNames(parent, error);
        if (names) {
            const std::string last = utf8_text::composed(path_components::lastComponent(current));
            // A match higher up than the start is undetermined: the folder is listed by name
            // although listing its contents has just failed as missing.
            for (const auto& n : *names)
                if (n == last || utf8_text::composed(n) == last)
                    return current == start ? Presence::present : Presence::undetermined;
            return Presence::absent;
        }
        // Other errors, such as a denied permission, do not show that the item is gone, so only a
        // missing or non-folder parent lets the search climb.
        if (error != ENOENT && error != ENOTDIR) return Presence::undetermined;
        current = parent;
    }
}

void AppSearchRecordStore::reconcileLocalPresence() const {
    mutate([](std::vector<AppSearchRecord>& records) {
        for (auto& r : records) {
            const Presence seen = observedLocalPresence(r.localPath);
            // Without a clear answer the earlier expectation stands, so a disconnected volume does
            // not turn its records to absent.
            if (seen == Presence::undetermined) continue;
            r.expectsLocalEntry = seen == Presence::present;
        }
    });
}

}  // namespace moorwick
