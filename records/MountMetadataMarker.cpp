#include "records/MountMetadataMarker.hpp"

#include "records/RecordCoding.hpp"

namespace moorwick {

std::string MountMetadataMarker::serialized() const {
    plist::Value v{plist::Dictionary{}};
    v.set("schemaVersion", schemaVersion);
    v.set("managedBy", managedBy);
    v.set("mountPointPath", mountPointPath);
    v.set("volumeUUID", volumeUUID);
    v.set("dataDirType", dataDirType);
    v.set("appName", appName);
    v.set("createdAt", createdAt);
    return v.serialize(plist::Format::xml);
}

MountMetadataMarker MountMetadataMarker::decode(const plist::Value& value) {
    using namespace record_coding;
    if (!value.isDictionary()) throw corrupt("marker");
    MountMetadataMarker m;
    m.schemaVersion = integer(value, "schemaVersion");
    m.managedBy = string(value, "managedBy");
    m.mountPointPath = string(value, "mountPointPath");
    m.volumeUUID = string(value, "volumeUUID");
    m.dataDirType = string(value, "dataDirType");
    m.appName = string(value, "appName");
    m.createdAt = date(value, "createdAt");
    return m;
}

}  // namespace moorwick
