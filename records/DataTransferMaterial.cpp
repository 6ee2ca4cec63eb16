/*
 * Makes a record of the material a transfer leaves behind, and codes it for the journal.
 * fromTransfer() copies what identifies the transfer and its volume, gathers the paths concerned
 * and keeps the whole transfer record inside, so that recovery still has every detail. encoded()
 * and decode() then carry the material to the property list and back through the same keys and
 * text tables.
 */
#include "records/DataTransferMaterial.hpp"

#include "records/RecordCoding.hpp"

#include <algorithm>

namespace moorwick {
namespace {
using namespace record_coding;
using R = DataTransferRecord;
// Used for writing and for reading, so a text changed here no longer fits the materials already
// stored.
constexpr std::pair<R::Mode, const char*> materialModes[] = {{R::Mode::mount, "mount"}, {R::Mode::symlink, "symlink"}};
constexpr std::pair<R::Direction, const char*> materialDirections[] = {{R::Direction::migrate, "migrate"},
                                                                        {R::Direction::restore, "restore"}};
}  // namespace

DataTransferMaterial DataTransferMaterial::fromTransfer(const DataTransferRecord& t, const std::string& reason,
                                                       const std::vector<std::string>& additionalPaths) {
    DataTransferMaterial m;
    // The material takes over the identifier of the operation, which ties it to its transfer
    // without a further field.
    m.id = t.operationID;
    m.appName = t.appName;
    m.mode = t.mode;
    m.direction = t.direction;
    m.originalPath = t.originalPath;
    m.createdAt = t.createdAt;
    m.paths = t.materialPaths();
    m.paths.insert(m.paths.end(), additionalPaths.begin(), additionalPaths.end());
    // std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b
    // becomes a, b, b and then a, b. A path named both by the transfer and by the caller is thus
    // kept once, and the order does not depend on who named it.
    std::sort(m.paths.begin(), m.paths.end());
    m.paths.erase(std::unique(m.paths.begin(), m.paths.end()), m.paths.end());
    m.volumeUUID = t.createdVolumeUUID;
    m.containerUUID = t.volumeCreationContainerUUID;
    // The name recorded for the volume's creation comes first; the name in the recovery mount
    // record serves only when there is none. With neither, the name stays unset.
    if (t.volumeCreationName) m.volumeName = t.volumeCreationName;
    else if (t.recoveryMountRecord) m.volumeName = t.recoveryMountRecord->volumeName;
    m.reason = reason;
    m.recoveryRecord = t;
    // The retry state is copied beside the embedded record, so the material carries on with the
    // count and the next date the transfer had reached. From here on the two copies are separate,
    // and a change to one does not reach the other.
    m.retryFailureCount = t.retryFailureCount;
    m.nextAutomaticRetryAt = t.nextAutomaticRetryAt;
    return m;
}

plist::Value DataTransferMaterial::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("id", id);
    v.set("appName", appName);
    v.set("mode", rawText(mode, materialModes));
    v.set("direction", rawText(direction, materialDirections));
    v.set("originalPath", originalPath);
    plist::Array list;
    for (const auto& p : paths) list.emplace_back(p);
    // Written even when the list is empty, unlike the optional fields below, which leave out their
    // key.
    v.set("paths", list);
    if (volumeUUID) v.set("volumeUUID", *volumeUUID);
    if (volumeName) v.set("volumeName", *volumeName);
    if (containerUUID) v.set("containerUUID", *containerUUID);
    v.set("reason", reason);
    v.set("createdAt", createdAt);
    if (recoveryRecord) v.set("recoveryRecord", recoveryRecord->encoded());
    if (retryFailureCount) v.set("retryFailureCount", *retryFailureCount);
    if (nextAutomaticRetryAt) v.set("nextAutomaticRetryAt", *nextAutomaticRetryAt);
    return v;
}

DataTransferMaterial DataTransferMaterial::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw corrupt("material");
    DataTransferMaterial m;
    m.id = uuid(value, "id");
    m.appName = string(value, "appName");
    m.mode = enumeration(value, "mode", materialModes);
    m.direction = enumeration(value, "direction", materialDirections);
    m.originalPath = string(value, "originalPath");
    // Kept in the stored order; sorting and removal of duplicates happen only in fromTransfer().
    m.paths = stringArray(value, "paths");
    m.volumeUUID = optionalString(value, "volumeUUID");
    m.volumeName = optionalString(value, "volumeName");
    m.containerUUID = optionalString(value, "containerUUID");
    m.reason = string(value, "reason");
    m.createdAt = date(value, "createdAt");
    // The embedded record may be missing, but one that is there has to decode: an exception from
    // it leaves this function too, and no material without its record is returned.
    if (const plist::Value* r = value.find("recoveryRecord")) m.recoveryRecord = DataTransferRecord::decode(*r);
    m.retryFailureCount = optionalInteger(value, "retryFailureCount");
    m.nextAutomaticRetryAt = optionalDate(value, "nextAutomaticRetryAt");
    return m;
}

}  // namespace moorwick
