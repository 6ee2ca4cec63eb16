/*
 * Codes a mount record as a property list dictionary and reads it back, for use on its own or
 * nested in another record such as a cleanup. Both directions work from the same keys and the same
 * table of policy texts, which together are the stored format. Fields without a value are left out
 * when written and stay unset when read.
 */
#include "records/ContainerMountRecord.hpp"

#include "records/RecordCoding.hpp"

namespace moorwick {
namespace {
using namespace record_coding;
constexpr std::pair<ContainerMountRecord::OwnershipPolicy, const char*> policies[] = {
    {ContainerMountRecord::OwnershipPolicy::owners, "owners"}};
}  // namespace

plist::Value ContainerMountRecord::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("schemaVersion", schemaVersion);
    v.set("appName", appName);
    if (bundleIdentifier) v.set("bundleIdentifier", *bundleIdentifier);
    v.set("dataDirType", dataDirType);
    v.set("mountPointPath", mountPointPath);
    v.set("volumeUUID", volumeUUID);
    v.set("volumeName", volumeName);
    v.set("externalRootPath", externalRootPath);
    v.set("createdAt", createdAt);
    if (ownershipPolicy) v.set("ownershipPolicy", rawText(*ownershipPolicy, policies));
    // Three states survive storage: true, false and not known. The default operator== tells a
    // missing value from false, so false is written too.
    if (isEncrypted) v.set("isEncrypted", *isEncrypted);
    return v;
}

ContainerMountRecord ContainerMountRecord::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw corrupt("mountRecord");
    ContainerMountRecord r;
    // Taken as stored and not compared with a known version here; the check of the number is left
    // to the caller.
    r.schemaVersion = integer(value, "schemaVersion");
    r.appName = string(value, "appName");
    r.bundleIdentifier = optionalString(value, "bundleIdentifier");
    r.dataDirType = string(value, "dataDirType");
    r.mountPointPath = string(value, "mountPointPath");
    r.volumeUUID = string(value, "volumeUUID");
    r.volumeName = string(value, "volumeName");
    r.externalRootPath = string(value, "externalRootPath");
    r.createdAt = date(value, "createdAt");
    // The key is looked for first because enumeration() reads a policy that has to be there;
    // without the key the policy stays unset.
    if (value.find("ownershipPolicy")) r.ownershipPolicy = enumeration(value, "ownershipPolicy", policies);
    r.isEncrypted = optionalBool(value, "isEncrypted");
    return r;
}

}  // namespace moorwick
