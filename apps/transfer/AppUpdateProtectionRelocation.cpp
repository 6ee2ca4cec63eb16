/*
 * Converts the protection record to a property-list dictionary and back, so a key renamed in one
 * direction has to change in the other. Decoding looks at the shape of the data;
 * AppUpdateProtectionStore::decode adds the rules on file name, path and entries.
 */
#include "apps/transfer/AppUpdateProtectionRelocation.hpp"

#include "records/RecordCoding.hpp"

namespace moorwick {

namespace rc = record_coding;

plist::Value AppUpdateProtectionRelocation::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("id", id);
    v.set("path", path);
    v.set("identity", identity.encoded());
    plist::Array list;
    for (const auto& e : entries) {
        list.emplace_back(plist::Dictionary{{"relativePath", e.relativePath}, {"identity", e.identity.encoded()}});
    }
    v.set("entries", std::move(list));
    // Left out when unset, because unset and false are different values and the store compares
    // whole records to tell whether one has changed.
    if (adoptedLegacyLock) v.set("adoptedLegacyLock", *adoptedLegacyLock);
    return v;
}

AppUpdateProtectionRelocation AppUpdateProtectionRelocation::decode(const plist::Value& v) {
    if (!v.isDictionary()) throw rc::corrupt("protection");
    AppUpdateProtectionRelocation r;
    r.id = rc::uuid(v, "id");
    r.path = rc::string(v, "path");
    r.identity = DataPathIdentity::decode(rc::require(v, "identity"));
    const auto* list = rc::require(v, "entries").arrayValue();
    if (!list) throw rc::corrupt("entries");
    for (const auto& e : *list) {
        if (!e.isDictionary()) throw rc::corrupt("entries");
        r.entries.push_back({rc::string(e, "relativePath"), DataPathIdentity::decode(rc::require(e, "identity"))});
    }
    r.adoptedLegacyLock = rc::optionalBool(v, "adoptedLegacyLock");
    return r;
}

}  // namespace moorwick
