// The stored forms of the records shared by the backup records and the
// journals: locations, removal manifests, clean-up and relocation plans.
// Every decoder is strict: a record that lacks a field or carries one of the
// wrong kind is refused whole rather than half-trusted.
#include "core/signing/SignatureCoding.hpp"
#include "core/signing/SignatureMaterialTypes.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace moorwick {

namespace rc = record_coding;

namespace signature_coding {

bool boolean(const plist::Value& record, const char* key) {
    auto value = rc::optionalBool(record, key);
    if (!value) throw rc::corrupt(key);
    return *value;
}

void setOptional(plist::Value& v, const char* key, const std::optional<std::string>& s) {
    if (s) v.set(key, *s);
    else v.erase(key);
}

void setOptional(plist::Value& v, const char* key, const std::optional<bool>& b) {
    if (b) v.set(key, *b);
    else v.erase(key);
}

void setOptional(plist::Value& v, const char* key, const std::optional<int64_t>& n) {
    if (n) v.set(key, *n);
    else v.erase(key);
}

void setOptional(plist::Value& v, const char* key, const std::optional<plist::Value>& value) {
    if (value) v.set(key, *value);
    else v.erase(key);
}

plist::Value stringArray(const std::vector<std::string>& strings) {
    plist::Array array;
    for (const auto& s : strings) array.emplace_back(s);
    return plist::Value(std::move(array));
}

std::optional<std::vector<std::string>> optionalStringArray(const plist::Value& record, const char* key) {
    if (!record.find(key)) return std::nullopt;
    return rc::stringArray(record, key);
}

DataPathIdentity identity(const plist::Value& record, const char* key) {
    return DataPathIdentity::decode(rc::require(record, key));
}

std::optional<DataPathIdentity> optionalIdentity(const plist::Value& record, const char* key) {
    const plist::Value* v = record.find(key);
    if (!v) return std::nullopt;
    return DataPathIdentity::decode(*v);
}

std::optional<SignatureRemovalManifest> optionalManifest(const plist::Value& record, const char* key) {
    const plist::Value* v = record.find(key);
    if (!v) return std::nullopt;
    return SignatureRemovalManifest::decode(*v);
}

std::optional<SignatureDirectoryLocation> optionalLocation(const plist::Value& record, const char* key) {
    const plist::Value* v = record.find(key);
    if (!v) return std::nullopt;
    return SignatureDirectoryLocation::decode(*v);
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

void prepareRecordFolder(const std::string& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) throw lastPosixError(folder);
        user_paths::createDirectories(folder, 0700);
        // The new folder's own entry must survive a power cut as well as the record inside it.
        DurableFileIO::syncDirectory(path_components::parent(folder));
        if (::lstat(folder.c_str(), &st) != 0) throw lastPosixError(folder);
    }
    if (!S_ISDIR(st.st_mode)) throw posixError(ENOTDIR, folder);
}

bool recordFolderExists(const std::string& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw lastPosixError(folder);
    }
    if (!S_ISDIR(st.st_mode)) throw posixError(ENOTDIR, folder);
    return true;
}

}  // namespace signature_coding

namespace sc = signature_coding;

plist::Value SignatureDirectoryLocation::encoded() const {
    return plist::Value{plist::Dictionary{{"path", path},
                                          {"volumeUUID", volumeUUID},
                                          {"relativePath", relativePath},
                                          {"identity", identity.encoded()}}};
}

SignatureDirectoryLocation SignatureDirectoryLocation::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("location");
    return {rc::string(value, "path"), rc::string(value, "volumeUUID"), rc::string(value, "relativePath"),
            sc::identity(value, "identity")};
}

plist::Value SignatureRemovalManifest::encoded() const {
    plist::Array list;
    list.reserve(entries.size());
    for (const auto& e : entries) {
        plist::Value v{plist::Dictionary{{"path", e.path},
                                         {"inode", static_cast<int64_t>(e.inode)},
                                         {"kind", e.kind},
                                         {"mode", e.mode},
                                         {"flags", e.flags},
                                         {"birthSeconds", e.birthSeconds},
                                         {"birthNanoseconds", e.birthNanoseconds}}};
        if (e.fingerprint) v.set("fingerprint", *e.fingerprint);
        list.push_back(std::move(v));
    }
    return plist::Value{plist::Dictionary{{"rootIdentity", rootIdentity.encoded()}, {"entries", std::move(list)}}};
}

SignatureRemovalManifest SignatureRemovalManifest::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("manifest");
    SignatureRemovalManifest m;
    m.rootIdentity = sc::identity(value, "rootIdentity");
    const plist::Array* list = rc::require(value, "entries").arrayValue();
    if (!list) throw rc::corrupt("entries");
    m.entries.reserve(list->size());
    for (const auto& item : *list) {
        if (!item.isDictionary()) throw rc::corrupt("entries");
        Entry e;
        e.path = rc::string(item, "path");
        const int64_t inode = rc::integer(item, "inode");
        // An inode is never negative; a negative number is a damaged or forged record.
        if (inode < 0) throw rc::corrupt("inode");
        e.inode = static_cast<uint64_t>(inode);
        e.kind = rc::integer(item, "kind");
        e.mode = rc::integer(item, "mode");
        e.flags = rc::integer(item, "flags");
        e.birthSeconds = rc::integer(item, "birthSeconds");
        e.birthNanoseconds = rc::integer(item, "birthNanoseconds");
        e.fingerprint = rc::optionalString(item, "fingerprint");
        m.entries.push_back(std::move(e));
    }
    return m;
}

plist::Value SignatureBackupCleanup::encoded() const {
    plist::Value v{plist::Dictionary{{"parentIdentity", parentIdentity.encoded()},
                                     {"applicationFingerprint", applicationFingerprint}}};
    if (snapshotIdentity) v.set("snapshotIdentity", snapshotIdentity->encoded());
    if (removalManifest) v.set("removalManifest", removalManifest->encoded());
    sc::setOptional(v, "actualDeletionStarted", actualDeletionStarted);
    return v;
}

SignatureBackupCleanup SignatureBackupCleanup::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("cleanup");
    SignatureBackupCleanup c;
    c.parentIdentity = sc::identity(value, "parentIdentity");
    c.snapshotIdentity = sc::optionalIdentity(value, "snapshotIdentity");
    c.applicationFingerprint = rc::string(value, "applicationFingerprint");
    c.removalManifest = sc::optionalManifest(value, "removalManifest");
    c.actualDeletionStarted = rc::optionalBool(value, "actualDeletionStarted");
    return c;
}

plist::Value SignatureBackupRelocation::encoded() const {
    plist::Value v{plist::Dictionary{{"sourceName", sourceName},
                                     {"sourceIdentity", sourceIdentity.encoded()},
                                     {"sourceParentIdentity", sourceParentIdentity.encoded()},
                                     {"destination", destination.encoded()},
                                     {"destinationName", destinationName},
                                     {"sourceRemoval", sourceRemoval.encoded()},
                                     {"published", published},
                                     {"sourceRemovalStarted", sourceRemovalStarted}}};
    if (destinationIdentity) v.set("destinationIdentity", destinationIdentity->encoded());
    if (partialRemoval) v.set("partialRemoval", partialRemoval->encoded());
    return v;
}

SignatureBackupRelocation SignatureBackupRelocation::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("relocation");
    SignatureBackupRelocation r;
    r.sourceName = rc::string(value, "sourceName");
    r.sourceIdentity = sc::identity(value, "sourceIdentity");
    r.sourceParentIdentity = sc::identity(value, "sourceParentIdentity");
    r.destination = SignatureDirectoryLocation::decode(rc::require(value, "destination"));
    r.destinationName = rc::string(value, "destinationName");
    r.destinationIdentity = sc::optionalIdentity(value, "destinationIdentity");
    r.partialRemoval = sc::optionalManifest(value, "partialRemoval");
    r.sourceRemoval = SignatureRemovalManifest::decode(rc::require(value, "sourceRemoval"));
    r.published = sc::boolean(value, "published");
    r.sourceRemovalStarted = sc::boolean(value, "sourceRemovalStarted");
    return r;
}

}  // namespace moorwick
