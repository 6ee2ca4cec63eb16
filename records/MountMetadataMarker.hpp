#pragma once
// The marker at the root of a data volume that names the volume and the folder
// it serves: ".moorwick-mount-metadata.plist", an XML property list.
#include "platform/plist/PropertyList.hpp"

#include <string>

namespace moorwick {

struct MountMetadataMarker {
    static constexpr const char* fileName = ".moorwick-mount-metadata.plist";
    static constexpr const char* programIdentifier = "com.quorlen.Moorwick";

    int64_t schemaVersion = 1;
    std::string managedBy = programIdentifier;
    std::string mountPointPath;
    std::string volumeUUID;
    std::string dataDirType;
    std::string appName;
    plist::Date createdAt{};

    bool operator==(const MountMetadataMarker&) const = default;

    // The file's bytes (XML form).
    std::string serialized() const;
    // All seven keys are required; other keys are ignored.
    static MountMetadataMarker decode(const plist::Value& value);
};

}  // namespace moorwick
