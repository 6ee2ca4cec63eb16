/*
 * Converts tree snapshots between their in-memory form and a keyed property-list record, and works
 * out ownership and byte totals from them. Writing has two routes: encoded() builds the whole
 * record as one value, while binaryPropertyList() has writeBinary() stream the entries one at a
 * time through writeEntry(). Reading mirrors this: fromPropertyList() hands binary input to
 * fromBinary() and other input to decoded(), and both turn entry records into entries with
 * decodeEntry(). Checks that fail here end in corrupt(), which names the key at fault. encode(),
 * writeEntry() and decodeEntry() must agree on key names and on which keys are optional.
 */
#include "core/treecopy/TreeCopySnapshot.hpp"

#include "core/fs/ResourceForkStream.hpp"
#include "platform/plist/BinaryPropertyList.hpp"

#include <limits>

namespace moorwick {
namespace {

using Entry = TreeCopySnapshot::Entry;
using plist::Value;

// Being noreturn, it lets the readers below dereference straight after their type check: a failed
// check leaves by exception, so no fallback value is needed.
[[noreturn]] void corrupt(const std::string& key, const std::string& description) {
    throw TreeCopySnapshotDecodingError(key, description);
}

// The result refers into the record and is valid only while that record lives. A record that is
// not a dictionary is reported under the key being looked up, so a malformed "identity" value
// shows up as an error on "device".
const Value& required(const Value& record, const std::string& key) {
    if (!record.isDictionary()) corrupt(key, "Expected a keyed record");
    const Value* v = record.find(key);
    if (!v) corrupt(key, "Missing required key");
    return *v;
}

// Null means only that the key is absent. A record of the wrong shape still throws, and callers
// check the type of a value that is present, so an optional key with a bad value is an error and
// is not treated as missing.
const Value* optionalKey(const Value& record, const std::string& key) {
    if (!record.isDictionary()) corrupt(key, "Expected a keyed record");
    return record.find(key);
}

// Integers are read only from property-list integers (a real is a type error).
int64_t integer(const Value& v, const std::string& key) {
    if (!v.isInteger()) corrupt(key, "Expected an integer");
    return *v.integerValue();
}

// Narrows a stored 64-bit integer to the field's own type and throws where a plain cast would
// wrap. Read as uint16_t, 65535 passes and 65536 is refused.
template <typename T>
T ranged(const Value& v, const std::string& key) {
    int64_t n = integer(v, key);
    if constexpr (std::is_signed_v<T>) {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
            corrupt(key, "Integer out of range");
    } else {
        // The sign is tested before the cast to unsigned, so a stored -1 for a uid is refused
        // instead of turning into 4294967295.
        if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) corrupt(key, "Integer out of range");
    }
    return static_cast<T>(n);
}

// The property-list integer holds 64 signed bits; an inode beyond that range
// is stored in the same 64 bits (two's complement) and read back unchanged.
uint64_t inodeValue(const Value& v, const std::string& key) { return static_cast<uint64_t>(integer(v, key)); }

bool boolean(const Value& v, const std::string& key) {
    if (!v.isBool()) corrupt(key, "Expected a boolean");
    return *v.boolValue();
}

// Returns a reference into the value, not a copy; callers that keep the string assign it to a
// field of their own.
const std::string& text(const Value& v, const std::string& key) {
    if (!v.isString()) corrupt(key, "Expected a string");
    return *v.stringValue();
}

const plist::Data& data(const Value& v, const std::string& key) {
    if (!v.isData()) corrupt(key, "Expected data");
    return *v.dataValue();
}

// The ids are widened to 64 bits before they are stored, so a uid such as 4294967294 stays
// positive and passes the unsigned range check in decodeOwnership().
Value encode(const TreeCopySnapshot::Ownership& o) {
    Value v;
    v.set("uid", static_cast<int64_t>(o.uid));
    v.set("gid", static_cast<int64_t>(o.gid));
    return v;
}

TreeCopySnapshot::Ownership decodeOwnership(const Value& v) {
    return {ranged<uint32_t>(required(v, "uid"), "uid"), ranged<uint32_t>(required(v, "gid"), "gid")};
}

Value encode(const TreeCopySnapshot::Timestamp& t) {
    Value v;
    v.set("seconds", t.seconds);
    v.set("nanoseconds", t.nanoseconds);
    return v;
}

TreeCopySnapshot::Timestamp decodeTimestamp(const Value& v) {
    return {integer(required(v, "seconds"), "seconds"), integer(required(v, "nanoseconds"), "nanoseconds")};
}

// Optional fields get a key only when they are set, and decodeEntry() takes a missing key as
// unset. The other keys are written even for zero or empty values, because decodeEntry() requires
// them. A field added here also has to be added to writeEntry(), at its place in key order.
Value encode(const Entry& e) {
    Value v;
    v.set("path", e.path);
    v.set("kind", Entry::rawValue(e.kind));
    Value identity;
    identity.set("device", static_cast<int64_t>(e.identity.device));
    // An inode above the signed range becomes negative here: 18446744073709551615 is stored as -1,
    // and inodeValue() casts it back to the same number.
    identity.set("inode", static_cast<int64_t>(e.identity.inode));
    v.set("identity", identity);
    v.set("mode", static_cast<int64_t>(e.mode));
    v.set("uid", static_cast<int64_t>(e.uid));
    v.set("gid", static_cast<int64_t>(e.gid));
    v.set("flags", static_cast<int64_t>(e.flags));
    v.set("birthTime", encode(e.birthTime));
    v.set("modificationTime", encode(e.modificationTime));
    plist::Dictionary attributes;
    for (const auto& [name, bytes] : e.extendedAttributes) attributes[name] = Value(plist::Data(bytes));
    // Written even when there are no attributes, since the decoder treats a missing dictionary as
    // corruption.
    v.set("extendedAttributes", Value(std::move(attributes)));
    if (e.resourceFork) {
        Value fork;
        fork.set("size", e.resourceFork->size);
        fork.set("digest", Value(plist::Data(e.resourceFork->digest)));
        v.set("resourceFork", fork);
    }
    if (e.acl) v.set("acl", *e.acl);
    v.set("size", e.size);
    if (e.digest) v.set("digest", Value(plist::Data(*e.digest)));
    if (e.linkTarget) v.set("linkTarget", *e.linkTarget);
    if (e.hardlinkGroup) v.set("hardlinkGroup", *e.hardlinkGroup);
    return v;
}

// encode(e) written straight into a stream, member by member in the order
// of its keyed record (which is the order of its keys), with no value made
// on the way: the same objects in the same order, so the same bytes.
using plist::binary::ObjectRef;
using Members = std::vector<std::pair<ObjectRef, ObjectRef>>;

ObjectRef writeTimestamp(plist::binary::StreamWriter& w, const TreeCopySnapshot::Timestamp& t) {
    Members m;
    m.reserve(2);
    // The key is written in a statement of its own. Written as two arguments of one call, key and
    // value could reach the stream in either order, because C++ leaves the evaluation order of
    // function arguments open.
    ObjectRef key = w.string("nanoseconds");
    m.emplace_back(key, w.integer(t.nanoseconds));
    key = w.string("seconds");
    m.emplace_back(key, w.integer(t.seconds));
    return w.dictionary(m);
}

// The calls to member() follow the sorted order of the key names, optional ones included: "mode"
// comes before "modificationTime" because 'e' sorts before 'i'. Moving a call changes the order of
// the objects and so the bytes, even though the record would still hold the same members.
ObjectRef writeEntry(plist::binary::StreamWriter& w, const Entry& e) {
    Members m;
    m.reserve(16);
    // Takes the value as a callable so that it is written after its key. A nested record writes
    // its own members inside that callable and returns the reference of the finished dictionary,
    // which is then paired with the key.
    auto member = [&](const char* key, auto&& write) {
        const ObjectRef k = w.string(key);
        m.emplace_back(k, write());
    };
    if (e.acl) member("acl", [&] { return w.string(*e.acl); });
    member("birthTime", [&] { return writeTimestamp(w, e.birthTime); });
    if (e.digest) member("digest", [&] { return w.data(e.digest->data(), e.digest->size()); });
    // The attribute names and values go into the stream first, and the dictionary that refers to
    // them is written last, once all their references are known.
    member("extendedAttributes", [&] {
        Members attributes;
        attributes.reserve(e.extendedAttributes.size());
        for (const auto& [name, bytes] : e.extendedAttributes) {
            const ObjectRef k = w.string(name);
            attributes.emplace_back(k, w.data(bytes.data(), bytes.size()));
        }
        return w.dictionary(attributes);
    });
    member("flags", [&] { return w.integer(static_cast<int64_t>(e.flags)); });
    member("gid", [&] { return w.integer(static_cast<int64_t>(e.gid)); });
    if (e.hardlinkGroup) member("hardlinkGroup", [&] { return w.string(*e.hardlinkGroup); });
    member("identity", [&] {
        Members identity;
        identity.reserve(2);
        ObjectRef k = w.string("device");
        identity.emplace_back(k, w.integer(static_cast<int64_t>(e.identity.device)));
        k = w.string("inode");
        identity.emplace_back(k, w.integer(static_cast<int64_t>(e.identity.inode)));
        return w.dictionary(identity);
    });
    member("kind", [&] { return w.string(Entry::rawValue(e.kind)); });
    if (e.linkTarget) member("linkTarget", [&] { return w.string(*e.linkTarget); });
    member("mode", [&] { return w.integer(static_cast<int64_t>(e.mode)); });
    member("modificationTime", [&] { return writeTimestamp(w, e.modificationTime); });
    member("path", [&] { return w.string(e.path); });
    if (e.resourceFork)
        member("resourceFork", [&] {
            Members fork;
            fork.reserve(2);
            ObjectRef k = w.string("digest");
            fork.emplace_back(k, w.data(e.resourceFork->digest.data(), e.resourceFork->digest.size()));
            k = w.string("size");
            fork.emplace_back(k, w.integer(e.resourceFork->size));
            return w.dictionary(fork);
        });
    member("size", [&] { return w.integer(e.size); });
    member("uid", [&] { return w.integer(static_cast<int64_t>(e.uid)); });
    return w.dictionary(m);
}

// Rebuilds one entry and throws at the first key that is missing, mistyped or out of range, so a
// caller never receives a partly filled entry. Keys it does not ask for are ignored.
Entry decodeEntry(const Value& v) {
    Entry e;
    e.path = text(required(v, "path"), "path");
    auto kind = Entry::kindFromRawValue(text(required(v, "kind"), "kind"));
    // An unknown kind is refused and not mapped to a default, unlike rawValue(), which falls back
    // to "file".
    if (!kind) corrupt("kind", "Unrecognized entry kind");
    e.kind = *kind;
    const Value& identity = required(v, "identity");
    e.identity.device = ranged<int32_t>(required(identity, "device"), "device");
    e.identity.inode = inodeValue(required(identity, "inode"), "inode");
    e.mode = ranged<uint16_t>(required(v, "mode"), "mode");
    e.uid = ranged<uint32_t>(required(v, "uid"), "uid");
    e.gid = ranged<uint32_t>(required(v, "gid"), "gid");
    e.flags = ranged<uint32_t>(required(v, "flags"), "flags");
    e.birthTime = decodeTimestamp(required(v, "birthTime"));
    e.modificationTime = decodeTimestamp(required(v, "modificationTime"));
    const Value& attributes = required(v, "extendedAttributes");
    if (!attributes.isDictionary()) corrupt("extendedAttributes", "Expected a dictionary");
    for (const auto& [name, value] : *attributes.dictionaryValue())
        e.extendedAttributes[name] = data(value, "extendedAttributes");
    if (const Value* fork = optionalKey(v, "resourceFork")) {
        e.resourceFork = TreeCopySnapshot::ResourceFork{integer(required(*fork, "size"), "size"),
                                                        data(required(*fork, "digest"), "digest")};
    }
    // Older records kept the raw fork as an attribute: it becomes the summary,
    // and a summary stored beside it must agree with it.
    if (auto raw = e.extendedAttributes.find(kResourceForkAttribute); raw != e.extendedAttributes.end()) {
        // Size and digest are taken from the raw bytes before the attribute is erased, as erasing
        // it invalidates the iterator. Afterwards the fork exists only as a summary, so it is not
        // also kept as an ordinary attribute.
        TreeCopySnapshot::ResourceFork summary{static_cast<int64_t>(raw->second.size()),
                                               ResourceForkStream::digest(raw->second)};
        e.extendedAttributes.erase(raw);
        if (e.resourceFork && !(*e.resourceFork == summary))
            corrupt("resourceFork", "Resource fork summary disagrees with the historical raw value");
        e.resourceFork = std::move(summary);
    }
    // Runs after the historical attribute has been folded in, so it covers a summary from either
    // source. The digest must be exactly 32 bytes long and the size must not be negative; an empty
    // fork of size 0 is accepted.
    if (e.resourceFork && (e.resourceFork->size < 0 || e.resourceFork->digest.size() != 32))
        corrupt("resourceFork", "Invalid resource fork summary");
    if (const Value* acl = optionalKey(v, "acl")) e.acl = text(*acl, "acl");
    e.size = integer(required(v, "size"), "size");
    if (const Value* digest = optionalKey(v, "digest")) e.digest = data(*digest, "digest");
    if (const Value* target = optionalKey(v, "linkTarget")) e.linkTarget = text(*target, "linkTarget");
    if (const Value* group = optionalKey(v, "hardlinkGroup")) e.hardlinkGroup = text(*group, "hardlinkGroup");
    return e;
}

}  // namespace

// The base class gets the description while it is still intact: bases are initialised before
// members, so the move into reason_ comes later.
TreeCopySnapshotDecodingError::TreeCopySnapshotDecodingError(std::string key, std::string description)
    : Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, description),
      key_(std::move(key)),
      reason_(std::move(description)) {
    // Reads key_ and not the parameter, whose contents have already been moved out.
    withUserInfo("codingKey", key_);
}

// These strings are part of the stored form. Changing one makes snapshots already written with it
// fail to decode with "Unrecognized entry kind".
std::string TreeCopyEntry::rawValue(Kind kind) {
    switch (kind) {
        case Kind::directory: return "directory";
        case Kind::file: return "file";
        case Kind::symbolicLink: return "symbolicLink";
        case Kind::namedPipe: return "namedPipe";
    }
    // Reached only by a value outside the enumeration, since each listed case returns.
    return "file";
}

// Searches by comparing against rawValue(), so the spellings are kept in one place. A new kind
// must be added to this list as well, or its entries could be written but not read back. The match
// is exact, including case.
std::optional<TreeCopyEntry::Kind> TreeCopyEntry::kindFromRawValue(const std::string& raw) {
    for (Kind k : {Kind::directory, Kind::file, Kind::symbolicLink, Kind::namedPipe})
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

// Counts content bytes for plain files only, then adds the resource fork for an entry of whatever
// kind. A file of 100 bytes with a 40-byte fork gives 140; a directory with the same fork gives
// 40, whatever its size field says.
int64_t TreeCopyEntry::logicalBytes() const {
    int64_t bytes = kind == Kind::file ? size : 0;
    // The summary takes precedence and returns at once, so a fork present both as a summary and as
    // a raw attribute is counted once.
    if (resourceFork) return bytes + resourceFork->size;
    if (auto raw = extendedAttributes.find(kResourceForkAttribute); raw != extendedAttributes.end())
        return bytes + static_cast<int64_t>(raw->second.size());
    return bytes;
}

// For the root, a restored ownership wins over the projected one; if none was recorded, the root
// falls through to the same rule as the other entries. An empty result means that no override
// applies and the entry keeps its own uid and gid.
std::optional<TreeCopySnapshot::Ownership> TreeCopySnapshot::destinationOwner(bool isRoot) const {
    if (isRoot && restoredRootOwnership) return restoredRootOwnership;
    if (ownershipCompatibility && ownershipCompatibility->projectedSourceOwner)
        return ownershipCompatibility->projectedSourceOwner;
    return std::nullopt;
}

Entry TreeCopySnapshot::destinationEntry(const Entry& entry) const {
    Entry out = entry;
    // An empty path marks the root of the tree. Only uid and gid are replaced in the copy; the
    // stored entry stays as it was.
    if (auto owner = destinationOwner(entry.path.empty())) {
        out.uid = owner->uid;
        out.gid = owner->gid;
    }
    return out;
}

int64_t TreeCopySnapshot::logicalBytes() const {
    int64_t total = 0;
    for (size_t i = 0; i < entries.size(); ++i) total += entries.logicalBytes(i);
    return total;
}

// Builds the complete record, including a value for each entry, before returning. "entries" and
// "excludedRootEntries" are written even when empty because decoded() requires both, while the
// optional members appear only when set.
plist::Value TreeCopySnapshot::encoded() const {
    Value v;
    if (restoredRootOwnership) v.set("restoredRootOwnership", encode(*restoredRootOwnership));
    if (ownershipCompatibility) {
        Value c;
        c.set("sourceIgnoresOwnership", ownershipCompatibility->sourceIgnoresOwnership);
        c.set("destinationIgnoresOwnership", ownershipCompatibility->destinationIgnoresOwnership);
        if (ownershipCompatibility->projectedSourceOwner)
            c.set("projectedSourceOwner", encode(*ownershipCompatibility->projectedSourceOwner));
        v.set("ownershipCompatibility", c);
    }
    // Set but empty differs from unset: an empty map is written as an empty dictionary and reads
    // back as a map with no links, whereas a missing key reads back as no map at all.
    if (externalFileHardlinks) {
        plist::Dictionary links;
        for (const auto& [path, count] : *externalFileHardlinks) links[path] = Value(count);
        v.set("externalFileHardlinks", Value(std::move(links)));
    }
    plist::Array entryRecords;
    entryRecords.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) entryRecords.push_back(encode(entries.entry(i)));
    v.set("entries", Value(std::move(entryRecords)));
    plist::Array excluded;
    for (const auto& name : excludedRootEntries) excluded.emplace_back(name);
    v.set("excludedRootEntries", Value(std::move(excluded)));
    // Only when set: every snapshot stored before it existed holds its digests.
    if (contentDigestsPending) v.set("contentDigestsPending", true);
    return v;
}

// Accepts the record as encoded() lays it out and keeps the entries in array order. Optional keys
// that are absent leave their fields at their initial state, which is how records written without
// those keys remain readable.
TreeCopySnapshot TreeCopySnapshot::decoded(const plist::Value& record) {
    if (!record.isDictionary()) corrupt("", "Expected a keyed record");
    TreeCopySnapshot s;
    if (const Value* o = optionalKey(record, "restoredRootOwnership")) s.restoredRootOwnership = decodeOwnership(*o);
    if (const Value* c = optionalKey(record, "ownershipCompatibility")) {
        OwnershipCompatibility compatibility;
        compatibility.sourceIgnoresOwnership = boolean(required(*c, "sourceIgnoresOwnership"), "sourceIgnoresOwnership");
        compatibility.destinationIgnoresOwnership =
            boolean(required(*c, "destinationIgnoresOwnership"), "destinationIgnoresOwnership");
        if (const Value* owner = optionalKey(*c, "projectedSourceOwner"))
            compatibility.projectedSourceOwner = decodeOwnership(*owner);
        s.ownershipCompatibility = compatibility;
    }
    if (const Value* links = optionalKey(record, "externalFileHardlinks")) {
        if (!links->isDictionary()) corrupt("externalFileHardlinks", "Expected a dictionary");
        std::map<std::string, int64_t> counts;
        for (const auto& [path, count] : *links->dictionaryValue()) counts[path] = integer(count, "externalFileHardlinks");
        s.externalFileHardlinks = std::move(counts);
    }
    const Value& entryRecords = required(record, "entries");
    if (!entryRecords.isArray()) corrupt("entries", "Expected an array");
    for (const auto& e : *entryRecords.arrayValue()) s.entries.push_back(decodeEntry(e));
    const Value& excluded = required(record, "excludedRootEntries");
    if (!excluded.isArray()) corrupt("excludedRootEntries", "Expected an array");
    for (const auto& name : *excluded.arrayValue()) s.excludedRootEntries.insert(text(name, "excludedRootEntries"));
    if (const Value* pending = optionalKey(record, "contentDigestsPending"))
        s.contentDigestsPending = boolean(*pending, "contentDigestsPending");
    return s;
}

// Gives an upper limit on the number of objects, not an exact count. A full entry without
// attributes has 1 record, 16 keys, 16 values and 4 objects inside each of its 4 small records, 49
// in all, which fits in 64. The first 64 covers the top-level members in the same way, at most 27
// objects besides the names and links counted separately. New keys use up this margin.
uint64_t TreeCopySnapshot::binaryObjectBound() const {
    // Objects of one entry record: the record, 16 keys and their values
    // (three small records of two members each, at most one resource-fork
    // record) and a key and value per attribute; 64 leaves room.
    uint64_t bound = 64 + 2 * excludedRootEntries.size();
    if (externalFileHardlinks) bound += 2 * externalFileHardlinks->size();
    for (size_t i = 0; i < entries.size(); ++i) bound += 64 + 2 * entries.extendedAttributes(i).size();
    return bound;
}

// Writes the entries first, then the remaining members, and returns the reference of the record's
// dictionary, which binaryPropertyList() passes to finish() as the top object.
uint64_t TreeCopySnapshot::writeBinary(plist::binary::StreamWriter& writer) const {
    // Everything but the entries, as encoded() gives it.
    TreeCopySnapshot rest;
    // Each snapshot field other than the entries has to be copied here. One left out would be
    // missing from the binary form although encoded() on the full snapshot still writes it.
    rest.restoredRootOwnership = restoredRootOwnership;
    rest.ownershipCompatibility = ownershipCompatibility;
    rest.externalFileHardlinks = externalFileHardlinks;
    rest.excludedRootEntries = excludedRootEntries;
    rest.contentDigestsPending = contentDigestsPending;
    // As rest has no entries, this record holds an empty "entries" array. That placeholder
    // matters: it makes the key turn up in the loop below, where the list already written takes
    // its place.
    const Value others = rest.encoded();

    std::vector<plist::binary::ObjectRef> records;
    records.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) records.push_back(writeEntry(writer, entries.entry(i)));
    const plist::binary::ObjectRef entryList = writer.array(records);
    records = {};

    std::vector<std::pair<plist::binary::ObjectRef, plist::binary::ObjectRef>> members;
    for (const auto& [key, value] : *others.dictionaryValue()) {
        const plist::binary::ObjectRef keyRef = writer.string(key);
        members.emplace_back(keyRef, key == "entries" ? entryList : writer.value(value));
    }
    return writer.dictionary(members);
}

// The stored form is written entry by entry: only one entry's record is held
// as a value at a time, never the record of the whole tree. The bytes are the
// same keyed record encoded() gives, in another order of objects.
std::string TreeCopySnapshot::binaryPropertyList() const {
    // The bound is handed over before anything is written, so it has to come from element counts
    // alone and must not fall below what writeBinary() goes on to produce.
    plist::binary::StreamWriter writer(binaryObjectBound());
    return writer.finish(writeBinary(writer));
}

// Reads the small members as one value through decoded() and then adds the entries one by one, so
// the whole tree is never held as a value. The record is given by its reference within the
// document and need not be the top object.
TreeCopySnapshot TreeCopySnapshot::fromBinary(const plist::binary::Document& document, uint64_t record) {
    if (!document.isDictionary(record)) corrupt("", "Expected a keyed record");
    // Starts as an explicit dictionary, so a record without members passes the first check in
    // decoded() and fails on the missing "entries" key instead.
    Value others = plist::Dictionary{};
    std::optional<plist::binary::ObjectRef> entryList;
    for (const auto& [key, ref] : document.dictionaryMembers(record)) {
        if (key == "entries" && document.isArray(ref)) {
            entryList = ref;
            // The empty array satisfies the required key in decoded(), which then adds no entries;
            // the real ones follow below. If "entries" is not an array, it takes the other branch
            // and decoded() rejects it with "Expected an array".
            others.set(key, plist::Array{});
        } else {
            others.set(key, document.value(ref));
        }
    }
    TreeCopySnapshot snapshot = decoded(others);
    if (entryList)
        for (plist::binary::ObjectRef ref : document.arrayItems(*entryList))
            snapshot.entries.push_back(decodeEntry(document.value(ref)));
    return snapshot;
}

// A binary stored form is read entry by entry as well; any other form (and
// every older one) through the whole value.
TreeCopySnapshot TreeCopySnapshot::fromPropertyList(const std::string& bytes) {
    if (!plist::binary::looksBinary(bytes.data(), bytes.size())) return decoded(plist::Value::parse(bytes));
    plist::binary::Document document(bytes.data(), bytes.size());
    return fromBinary(document, document.top());
}

// Picks between the two routes by the same test as the string overload; a change to the choice of
// route belongs in both, or the same bytes could be read differently depending on their container.
TreeCopySnapshot TreeCopySnapshot::fromPropertyList(const plist::Data& bytes) {
    if (!plist::binary::looksBinary(bytes.data(), bytes.size()))
        return decoded(plist::Value::parse(bytes.data(), bytes.size()));
    plist::binary::Document document(bytes.data(), bytes.size());
    return fromBinary(document, document.top());
}

}  // namespace moorwick
