#include "records/ManagedDataLinkRecord.hpp"

#include "records/RecordCoding.hpp"

namespace moorwick {

std::vector<DataPathTopology::Entry> ManagedDataLinkRecord::topologyEntries() const {
    using Origin = DataPathTopology::Origin;
    return {{originalPath, Origin::link, operationID, destinationIdentity.volumeUUID},
            {destinationPath, Origin::link, operationID, destinationIdentity.volumeUUID}};
}

plist::Value ManagedDataLinkRecord::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("operationID", operationID);
    if (sourceID) v.set("sourceID", *sourceID);
    v.set("originalPath", originalPath);
    v.set("destinationPath", destinationPath);
    v.set("destinationIdentity", destinationIdentity.encoded());
    v.set("appName", appName);
    if (bundleIdentifier) v.set("bundleIdentifier", *bundleIdentifier);
    v.set("dataDirType", dataDirType);
    v.set("createdAt", createdAt);
    return v;
}

ManagedDataLinkRecord ManagedDataLinkRecord::decode(const plist::Value& value) {
    using namespace record_coding;
    if (!value.isDictionary()) throw corrupt("managedLink");
    ManagedDataLinkRecord r;
    r.operationID = uuid(value, "operationID");
    r.sourceID = optionalString(value, "sourceID");
    r.originalPath = string(value, "originalPath");
    r.destinationPath = string(value, "destinationPath");
    try {
        r.destinationIdentity = DataPathIdentity::decode(require(value, "destinationIdentity"));
    } catch (const Error&) {
        throw corrupt("destinationIdentity");
    }
    r.appName = string(value, "appName");
    r.bundleIdentifier = optionalString(value, "bundleIdentifier");
    r.dataDirType = string(value, "dataDirType");
    r.createdAt = date(value, "createdAt");
    return r;
}

}  // namespace moorwick
