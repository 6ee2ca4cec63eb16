/*
 * Answers questions about the tree snapshots held in transfer records, and throws an invalid-state
 * error when a record contradicts its own snapshot. Each question starts from a content key and
 * looks in its own cache map; on a miss the snapshot is read once, entry by entry where its form
 * allows, and the small answer is stored under that key. Three of the questions draw on one shared
 * slot, `parsed_`, which holds the facts of the last snapshot read, while root and decodability
 * checks go through `lookAt`. A key passed in is taken at its word, so it must belong to the bytes
 * passed with it.
 */
#include "data/journal/BaselineValidation.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/journal/BaselineFile.hpp"
#include "platform/plist/BinaryPropertyList.hpp"
#include "platform/portable/Sha256.hpp"

#include <cstring>
#include <unistd.h>

namespace moorwick {
namespace {

// The volume ignores file ownership (the platform's mount flag).
constexpr uint32_t ignoreOwnershipFlag = 0x200000;

// Takes a null pointer, so a failed `find` can be passed straight in. Accepts 0 through
// 4294967295; -1 and 4294967296 both give nullopt instead of wrapping into another owner's number.
std::optional<uint32_t> uint32Value(const plist::Value* v) {
    if (!v || !v->isInteger()) return std::nullopt;
    int64_t n = *v->integerValue();
    if (n < 0 || n > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(n);
}

// An ownership dictionary of two 32-bit owner numbers; nullopt when malformed.
std::optional<DataTransferRecord::Ownership> ownership(const plist::Value& v) {
    // Both numbers must be present and in range; other keys in the dictionary are ignored.
    if (!v.isDictionary()) return std::nullopt;
    auto uid = uint32Value(v.find("uid"));
    auto gid = uint32Value(v.find("gid"));
    if (!uid || !gid) return std::nullopt;
    return DataTransferRecord::Ownership{*uid, *gid};
}

// Both flags are required and must be booleans. The projected owner may be absent, but one that is
// present and malformed spoils the whole summary.
bool isOwnershipCompatibility(const plist::Value& v) {
    if (!v.isDictionary()) return false;
    const plist::Value* source = v.find("sourceIgnoresOwnership");
    const plist::Value* destination = v.find("destinationIgnoresOwnership");
    if (!source || !source->isBool() || !destination || !destination->isBool()) return false;
    if (const plist::Value* owner = v.find("projectedSourceOwner"); owner && !ownership(*owner)) return false;
    return true;
}

// What one entry summary says of resource forks, added to what the entries
// before it said.
struct ForkReading {
    // Starts true and can only fall, while the other three start false and can only rise, so the
    // order of the entries does not change the result. An empty list therefore ends as all
    // records, no fork.
    bool allRecords = true;
    bool namesFork = false;
    bool malformedFork = false;
    bool uses = false;

    void add(const plist::Value& entry) {
        if (!entry.isDictionary()) {
            allRecords = false;
            return;
        }
        if (const plist::Value* fork = entry.find("resourceFork")) {
            namesFork = true;
            // A fork that is not a dictionary leaves both pointers null and so counts as
            // malformed, just as one with a negative size or a digest of other than 32 bytes does.
            const plist::Value* size = fork->isDictionary() ? fork->find("size") : nullptr;
            const plist::Value* digest = fork->isDictionary() ? fork->find("digest") : nullptr;
            if (!size || !size->isInteger() || *size->integerValue() < 0 || !digest || !digest->isData() ||
                digest->dataValue()->size() != 32)
                malformedFork = true;
            else
                uses = true;
        }
        // A fork may also be kept as a plain extended attribute. That sets `uses` but not
        // `namesFork`, which speaks only of the `resourceFork` member.
        if (const plist::Value* attributes = entry.find("extendedAttributes"); attributes && attributes->isDictionary())
            uses = uses || attributes->find(kResourceForkAttribute) != nullptr;
    }
};

// The facts of a snapshot's top-level record, its entries handed to
// `eachEntry` one at a time.
template <typename Parsed, typename EachEntry>
void readFacts(Parsed& facts, const std::optional<plist::Value>& restoredRootOwnership,
               const std::optional<plist::Value>& ownershipCompatibility, std::optional<bool> entriesAreList,
               const EachEntry& eachEntry) {
    // Set before the entries are read, so a caller whose `eachEntry` can throw has to discard
    // `facts` itself.
    facts.readable = true;
    facts.dictionary = true;
    facts.restoredRootOwnership = restoredRootOwnership;
    facts.ownershipCompatibility = ownershipCompatibility;
    // With no entries, or entries that are not a list, the fork marker stays empty and
    // `entriesAllRecords` false. `eachEntry` is not called then, which lets callers dereference
    // their list inside it without a test.
    if (!entriesAreList || !*entriesAreList) return;
    ForkReading forks;
    eachEntry([&](const plist::Value& entry) { forks.add(entry); });
    facts.entriesAllRecords = forks.allRecords;
    facts.entriesNameFork = forks.namesFork;
    // The marker is left empty when one entry is not a record or one fork is malformed;
    // `hasResourceForkContract` tells the two apart by the two flags set above.
    if (forks.allRecords && !forks.malformedFork) facts.resourceForkMarker = forks.uses;
}
ContainerMountStoreError legacyRootMismatch() {
    return ContainerMountStoreError::invalidState("Legacy source-root metadata is missing or inconsistent");
}

// Returns the answer by value and stores it only after `compute` has returned, so a computation
// that throws leaves no entry and is tried again at the next call.
template <typename Map, typename Compute>
auto cached(Map& map, const BaselineKey& key, Compute&& compute) -> typename Map::mapped_type {
    if (auto it = map.find(key); it != map.end()) return it->second;
    auto value = compute();
    map.emplace(key, value);
    return value;
}

}  // namespace

namespace {

// Expects hex digits of either case: "3f" gives 3 << 4 | 15 = 63, and `c | 0x20` turns 'F' into
// 'f' first. A string shorter than 64 characters fills only the leading bytes and leaves the rest
// of `out` as it was.
void fromHex(const std::string& hex, std::array<uint8_t, 32>& out) {
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    for (size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
        out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
}

}  // namespace

// Compact bytes that prove themselves are keyed by the digest their trailer
// holds, as the file beside the journal holding them is: a record that names
// the file hits the answers found while it held the bytes. The trailer's
// digest covers all that precedes it, so the key still names the bytes alone.
BaselineKey::BaselineKey(const plist::Data& bytes) : byteCount(static_cast<int64_t>(bytes.size())) {
    // The trailer's digest is used only once it has been checked against the content. Bytes that
    // merely look compact fall through to a hash of the whole, so a damaged copy does not share
    // the key, and the cached answers, of the intact snapshot.
    if (const auto compact = baseline_file::describe(bytes);
        compact && baseline_file::provesItself(
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), compact->digest)) {
        fromHex(compact->digest, digest);
        return;
    }
    // For property lists and for compact bytes that fail their proof, the digest covers every
    // byte.
    auto d = Sha256::digest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::memcpy(digest.data(), d.data(), digest.size());
}

// Bytes held in memory go through the constructor above; bytes named beside the journal take size
// and digest from their name, so making a key opens no file.
BaselineKey::BaselineKey(const SharedSnapshotBytes& bytes) {
    const std::string* named = bytes.referredDigest();
    if (!named) {
        *this = BaselineKey(*bytes.load());
        return;
    }
    // Proven against this digest by every reading of the file.
    byteCount = static_cast<int64_t>(bytes.size());
    fromHex(*named, digest);
}

// Takes the leading bytes of the digest, which are already evenly spread, and mixes in the size.
// Keys that collide here are still told apart by `operator==`, which compares all 32 bytes.
size_t BaselineKey::Hash::operator()(const BaselineKey& key) const {
    size_t h = static_cast<size_t>(key.byteCount);
    std::memcpy(&h, key.digest.data(), sizeof h < key.digest.size() ? sizeof h : key.digest.size());
    return h ^ static_cast<size_t>(key.byteCount);
}

// A snapshot the record lacks leaves its key empty, which `allKeys` skips.
TransferBaselineKeys::TransferBaselineKeys(const DataTransferRecord& record) {
    if (record.baseline) baseline = BaselineKey(*record.baseline);
    if (record.sourceBaseline) sourceBaseline = BaselineKey(*record.sourceBaseline);
    if (record.preparationRemovalBaseline) preparationRemovalBaseline = BaselineKey(*record.preparationRemovalBaseline);
}

// Snapshots with the same content yield the same key, and it is then listed once for each of them.
std::vector<BaselineKey> TransferBaselineKeys::allKeys() const {
    std::vector<BaselineKey> out;
    for (const auto* key : {&baseline, &sourceBaseline, &preparationRemovalBaseline})
        if (*key) out.push_back(**key);
    return out;
}

// Shared by bytes in memory and bytes named beside the journal; the caller does the caching.
// Malformed bytes become an answer, `decodes` false, while cancellation and store errors leave as
// exceptions.
template <class Bytes>
BaselineValidation::SnapshotValidation BaselineValidation::lookAt(const Bytes& bytes) {
    SnapshotValidation result;
    try {
        // The compact form is read one entry at a time: a folder of a
        // million files is never held whole to be looked at.
        size_t roots = 0;
        // Only the very first entry can become the root, but empty paths are counted throughout.
        // Paths "", "a" give a root; "", "a", "" count two roots and give none; "a", "" count one
        // but give none, since it did not come first.
        size_t count = 0;
        std::optional<SnapshotValidation::Root> firstRoot;
        const auto look = [&](const TreeCopySnapshot::Entry& e) {
            if (count++ == 0 && e.path.empty() && e.kind == TreeCopySnapshot::Entry::Kind::directory)
                firstRoot = SnapshotValidation::Root{e.uid, e.identity.device, e.identity.inode};
            roots += e.path.empty() ? 1 : 0;
        };
        if (baseline_file::isCompact(bytes)) {
            (void)baseline_file::decodeEach(bytes, look);
        } else {
            const TreeCopySnapshot snapshot = baseline_file::decode(bytes);
            for (const auto& e : snapshot.entries) look(e);
        }
        // Reached only when the whole form has been read. The compact form is proven by its
        // trailer at the end, so what `look` gathered must not enter `result` any earlier.
        result.decodes = true;
        if (firstRoot && roots == 1) result.legacyRoot = firstRoot;
    } catch (const CancellationError&) {
        throw;  // not an answer about the bytes: nothing is cached
    } catch (const ContainerMountStoreError&) {
        throw;  // a file beside the journal that changed since its load: no answer either
    } catch (const std::exception&) {
        result = SnapshotValidation{};
    }
    return result;
}

// Undecodable snapshots are cached like others, so they are not read again. An exception from
// `lookAt` passes before the `emplace` and leaves nothing behind.
BaselineValidation::SnapshotValidation BaselineValidation::snapshotValidation(const plist::Data& bytes,
                                                                              const std::optional<BaselineKey>& key) {
    const BaselineKey k = key ? *key : BaselineKey(bytes);
    if (auto it = snapshots_.find(k); it != snapshots_.end()) return it->second;
    const SnapshotValidation result = lookAt(bytes);
    snapshots_.emplace(k, result);
    return result;
}

// Needs the record alone, no snapshot. The owner must be the effective user and group of the
// running process, so the same record can pass under one account and fail under another. Mount
// flags may be absent, but when present must have the ignore-ownership bit: 0x200001 passes, 0x1
// does not.
void BaselineValidation::validateLegacyOwnershipIntent(const DataTransferRecord& r) {
    using R = DataTransferRecord;
    const auto& uuid = r.sourceIdentity.volumeUUID;
    bool valid = r.mode == R::Mode::mount && r.direction == R::Direction::restore && uuid && !uuid->empty() &&
                 r.destinationPath == r.originalPath && r.backupPath && r.stagingPath && r.legacyRootOwnership &&
                 r.legacyRootOwnership->uid == ::geteuid() && r.legacyRootOwnership->gid == ::getegid() &&
                 (!r.legacyMountFlags || (*r.legacyMountFlags & ignoreOwnershipFlag));
    if (!valid) throw ContainerMountStoreError::invalidState("Invalid legacy restore ownership intent");
}

// Works in three steps: the ownership in the record and in the baseline must agree, the record
// must pass the intent check, and the baseline's root must be the folder the record names as its
// source. A record with no legacy evidence on either side returns early and is accepted.
void BaselineValidation::validateLegacyOwnership(const DataTransferRecord& r, const std::optional<BaselineKey>& key) {
    bool requireRootOwner;
    if (r.baseline) {
        const BaselineKey k = key ? *key : BaselineKey(*r.baseline);
        // The marker read from the baseline is cached, not the verdict: two records can share a
        // baseline yet carry different ownership, so the comparison below runs on each call. A
        // malformed ownership dictionary reads as no marker.
        LegacyOwnershipMarker marker = cached(legacyOwnership_, k, [&] {
            LegacyOwnershipMarker m;
            const Parsed& top = parsed(*r.baseline, k);
            if (top.restoredRootOwnership) m.restoredRootOwnership = ownership(*top.restoredRootOwnership);
            return m;
        });
        if (marker.restoredRootOwnership) {
            if (!r.legacyRootOwnership || !(*r.legacyRootOwnership == *marker.restoredRootOwnership))
                throw ContainerMountStoreError::invalidState(
                    "Legacy restored-root ownership does not match the verified baseline");
            requireRootOwner = true;
        } else {
            if (r.legacyRootOwnership)
                throw ContainerMountStoreError::invalidState(
                    "Legacy restored-root ownership does not match the verified baseline");
            // No ownership on either side and no mount flags means this is not a legacy restore.
            // Flags without ownership go on to the intent check, which demands
            // `legacyRootOwnership` and so refuses them.
            if (!r.legacyMountFlags) return;
            requireRootOwner = false;
        }
    } else if (r.legacyRootOwnership) {
        requireRootOwner = true;
    } else if (r.legacyMountFlags) {
        requireRootOwner = false;
    } else {
        return;
    }
    validateLegacyOwnershipIntent(r);
    // Before a baseline exists there is no root to compare, and the intent check is the whole
    // validation.
    if (!r.baseline) return;
    // `legacyRoot` is empty both for a snapshot that does not decode and for one without a single
    // leading root folder; either is refused here.
    SnapshotValidation snapshot = snapshotValidation(*r.baseline, key);
    if (!snapshot.legacyRoot || !requireRootOwner) throw legacyRootMismatch();
    const auto& root = *snapshot.legacyRoot;
    // A root owned by the superuser is what a copy by the privileged helper
    // records, whoever owned the folder before.
    if (root.uid != 0 && root.uid != r.legacyRootOwnership->uid) throw legacyRootMismatch();
    // The snapshot keeps the device as a signed 32-bit number and the record as a wider one. Going
    // through `uint32_t` first makes a device of -1 compare as 4294967295; a direct widening would
    // extend the sign and never match that.
    const auto& source = r.sourceIdentity;
    if (!source.inode || *source.inode != root.inode || !source.device ||
        *source.device != static_cast<uint64_t>(static_cast<uint32_t>(root.device)))
        throw legacyRootMismatch();
}

// An unreadable baseline counts as carrying no summary, and that answer is cached. A malformed
// summary throws before the `emplace`, so each later call throws again.
bool BaselineValidation::hasOwnershipCompatibility(const DataTransferRecord& r, const std::optional<BaselineKey>& key) {
    if (!r.baseline) return false;
    const BaselineKey k = key ? *key : BaselineKey(*r.baseline);
    if (auto it = ownershipCompatibility_.find(k); it != ownershipCompatibility_.end()) return it->second;
    bool present = false;
    if (const Parsed& top = parsed(*r.baseline, k); top.dictionary) {
        if (const auto& c = top.ownershipCompatibility) {
            if (!isOwnershipCompatibility(*c))
                throw ContainerMountStoreError::invalidState("Invalid ownership compatibility baseline");
            present = true;
        }
    }
    ownershipCompatibility_.emplace(k, present);
    return present;
}

// Passes over the baselines the record lacks; a record with none of the three answers false.
bool BaselineValidation::hasResourceForkContract(const DataTransferRecord& r,
                                                 const std::optional<TransferBaselineKeys>& keys) {
    const std::pair<const std::optional<DataTransferRecord::Bytes>*, std::optional<BaselineKey>> baselines[] = {
        {&r.baseline, keys ? keys->baseline : std::nullopt},
        {&r.sourceBaseline, keys ? keys->sourceBaseline : std::nullopt},
        {&r.preparationRemovalBaseline, keys ? keys->preparationRemovalBaseline : std::nullopt}};
    bool any = false;
    // Every snapshot is read, also after one answered yes, so an invalid
    // later one still refuses the record.
    for (const auto& [bytes, key] : baselines) {
        if (!*bytes) continue;
        const BaselineKey k = key ? *key : BaselineKey(**bytes);
        bool uses;
        if (auto it = resourceForks_.find(k); it != resourceForks_.end()) {
            uses = it->second;
        } else {
            const Parsed& top = parsed(**bytes, k);
            // Bytes that cannot be read at all count as without a fork here; whether they decode
            // is the business of `snapshotValidation`.
            std::optional<bool> marker = top.readable ? top.resourceForkMarker : std::optional<bool>(false);
            // The marker is empty when the entries are missing, are not a list, include something
            // other than a record, or hold a malformed fork. Only the last, among entries that are
            // all records, throws; the others read as no fork.
            if (!marker) {
                // Entries that name a resource fork the reader cannot take in
                // would let a copy lose the fork unnoticed.
                if (top.entriesAllRecords && top.entriesNameFork)
                    throw ContainerMountStoreError::invalidState("Invalid resource fork baseline");
                marker = false;
            }
            uses = *marker;
            resourceForks_.emplace(k, uses);
        }
        any = any || uses;
    }
    return any;
}

// Each map is named here by hand, so a map added to the class has to be added here too, or copies
// start without its answers.
BaselineValidation::BaselineValidation(const BaselineValidation& other)
    : legacyOwnership_(other.legacyOwnership_), ownershipCompatibility_(other.ownershipCompatibility_),
      resourceForks_(other.resourceForks_), snapshots_(other.snapshots_) {}

BaselineValidation::SnapshotValidation BaselineValidation::snapshotValidation(const SharedSnapshotBytes& bytes,
                                                                              const std::optional<BaselineKey>& key) {
    // The cache is asked before `load`, so a hit costs no reading. The key is handed on below so
    // that it is not worked out a second time.
    const BaselineKey k = key ? *key : BaselineKey(bytes);
    if (auto it = snapshots_.find(k); it != snapshots_.end()) return it->second;
    if (!bytes.referredDigest()) return snapshotValidation(*bytes.load(), k);
    // Read from its file an entry at a time, the bytes never held.
    const SnapshotValidation result = lookAt(bytes);
    snapshots_.emplace(k, result);
    return result;
}

// Fills `facts` just as the property-list readings in `parsed` do, so the validations need not
// know which form a snapshot had. Entries arrive already decoded, so none can be a non-record and
// the fork marker is always set on success.
template <class Bytes>
void BaselineValidation::readCompactFacts(const Bytes& bytes, Parsed& facts) {
    // The compact form holds a snapshot it proved whole: its tree-wide
    // facts are read in their own stored form, its entries one at a time.
    try {
        bool namesFork = false;
        bool uses = false;
        const TreeCopySnapshot snapshot = baseline_file::decodeEach(bytes, [&](const TreeCopySnapshot::Entry& entry) {
            namesFork = namesFork || entry.resourceFork.has_value();
            uses = uses || entry.resourceFork.has_value() ||
                   entry.extendedAttributes.count(kResourceForkAttribute) != 0;
        });
        // An otherwise empty snapshot carries just the two tree-wide facts through `encoded`,
        // which puts them in the property-list shape that `ownership` and
        // `isOwnershipCompatibility` expect, without encoding any entry.
        TreeCopySnapshot rest;
        rest.restoredRootOwnership = snapshot.restoredRootOwnership;
        rest.ownershipCompatibility = snapshot.ownershipCompatibility;
        const plist::Value top = rest.encoded();
        auto member = [&](const char* name) {
            const plist::Value* v = top.find(name);
            return v ? std::optional<plist::Value>(*v) : std::nullopt;
        };
        facts.readable = true;
        facts.dictionary = true;
        facts.restoredRootOwnership = member("restoredRootOwnership");
        facts.ownershipCompatibility = member("ownershipCompatibility");
        facts.entriesAllRecords = true;
        facts.entriesNameFork = namesFork;
        facts.resourceForkMarker = uses;
    } catch (const CancellationError&) {
        throw;
    } catch (const ContainerMountStoreError&) {
        throw;
    } catch (const std::exception&) {
        // Drops whatever was filled in but keeps the key, so the failure itself is remembered as
        // an unreadable snapshot.
        facts = Parsed{facts.key};
    }
}

// The reference returned points into the single slot `parsed_`: it lasts until a snapshot with
// another key is read or the slot is cleared, so callers copy what they need to keep.
const BaselineValidation::Parsed& BaselineValidation::parsed(const SharedSnapshotBytes& bytes, const BaselineKey& key) {
    if (parsed_ && parsed_->key == key) return *parsed_;
    if (!bytes.referredDigest()) return parsed(*bytes.load(), key);
    // Always the compact form: read from its file an entry at a time.
    parsed_.reset();
    Parsed facts{key};
    readCompactFacts(bytes, facts);
    parsed_ = std::move(facts);
    return *parsed_;
}

// Tries the compact form, then the binary property list, then `tryParse` on the rest. Bytes that
// fit none are kept as unreadable facts, so further questions under the same key do not read them
// again.
const BaselineValidation::Parsed& BaselineValidation::parsed(const plist::Data& bytes, const BaselineKey& key) {
    if (parsed_ && parsed_->key == key) return *parsed_;
    // Emptied before reading, so two snapshots' facts are not held together and an exception
    // leaves no facts of an earlier snapshot behind.
    parsed_.reset();
    Parsed facts{key};
    if (baseline_file::isCompact(bytes)) {
        readCompactFacts(bytes, facts);
    } else if (plist::binary::looksBinary(bytes.data(), bytes.size())) {
        // Read object by object: every object is still decoded, so a list
        // malformed anywhere reads as no list at all, as a whole reading
        // would have it.
        try {
            plist::binary::Document document(bytes.data(), bytes.size());
            const auto top = document.top();
            if (document.isDictionary(top)) {
                std::optional<plist::Value> owner, compatibility;
                std::optional<plist::binary::ObjectRef> entries;
                std::optional<bool> entriesAreList;
                for (const auto& [name, ref] : document.dictionaryMembers(top)) {
                    if (name == "entries" && document.isArray(ref)) {
                        // Only the reference is kept; the items are decoded one by one further
                        // down, so the list is never in memory whole.
                        entries = ref;
                        entriesAreList = true;
                        continue;
                    }
                    // Members nobody asks about are decoded too, because one malformed value must
                    // make the whole snapshot unreadable.
                    plist::Value value = document.value(ref);
                    if (name == "entries") entriesAreList = false;
                    if (name == "restoredRootOwnership") owner = std::move(value);
                    if (name == "ownershipCompatibility") compatibility = std::move(value);
                }
                readFacts(facts, owner, compatibility, entriesAreList, [&](const auto& add) {
                    for (const auto ref : document.arrayItems(*entries)) add(document.value(ref));
                });
            } else {
                (void)document.value(top);
                facts.readable = true;
            }
        } catch (const std::exception&) {
            // An entry may fail after `readFacts` has already marked the facts readable, so they
            // are replaced entirely.
            facts = Parsed{key};
        }
    } else if (auto top = plist::Value::tryParse(std::string(bytes.begin(), bytes.end()))) {
        if (top->isDictionary()) {
            auto member = [&](const char* name) {
                const plist::Value* v = top->find(name);
                return v ? std::optional<plist::Value>(*v) : std::nullopt;
            };
            const plist::Value* entries = top->find("entries");
            readFacts(facts, member("restoredRootOwnership"), member("ownershipCompatibility"),
                      entries ? std::optional<bool>(entries->isArray()) : std::nullopt, [&](const auto& add) {
                          for (const auto& entry : *entries->arrayValue()) add(entry);
                      });
        } else {
            // Valid, but not a keyed record: `dictionary` stays false and the other facts stay
            // empty.
            facts.readable = true;
        }
    }
    parsed_ = std::move(facts);
    return *parsed_;
}

void BaselineValidation::clearIfNonEmpty() {
    // Comes before the early return because `entryCount` does not count this slot.
    parsed_.reset();
    if (entryCount() == 0) return;
    legacyOwnership_.clear();
    ownershipCompatibility_.clear();
    resourceForks_.clear();
    snapshots_.clear();
}

// Keeps answers whose key is in `keys`, in all four maps alike. An empty set takes the full clear,
// which drops the last snapshot read as well; trimming leaves that slot alone.
void BaselineValidation::retainOnly(const std::set<BaselineKey>& keys) {
    if (entryCount() == 0) return;
    if (keys.empty()) return clearIfNonEmpty();
    auto trim = [&](auto& map) {
        // `erase` returns the iterator after the removed element, so the loop has no increment of
        // its own; advancing an erased iterator would be undefined.
        for (auto it = map.begin(); it != map.end();) it = keys.count(it->first) ? std::next(it) : map.erase(it);
    };
    trim(legacyOwnership_);
    trim(ownershipCompatibility_);
    trim(resourceForks_);
    trim(snapshots_);
}

// Drops the last snapshot's facts on every call, but the maps only past the bound: 32 entries in a
// map stay, and a 33rd in any one of them empties all four.
void BaselineValidation::boundMemory() {
    parsed_.reset();
    if (legacyOwnership_.size() > memoryBound || ownershipCompatibility_.size() > memoryBound ||
        resourceForks_.size() > memoryBound || snapshots_.size() > memoryBound)
        clearIfNonEmpty();
}

// Counts answers, not snapshots: one baseline asked all four questions counts as four.
size_t BaselineValidation::entryCount() const {
    return legacyOwnership_.size() + ownershipCompatibility_.size() + resourceForks_.size() + snapshots_.size();
}

}  // namespace moorwick
