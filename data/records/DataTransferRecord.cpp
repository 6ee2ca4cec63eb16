/*
 * Turns one journal entry into a property list dictionary and back. Both directions share the
 * tables that pair each enumerator with its stored text, so what encoded() writes is looked up by
 * decode() under the same word. Decoding fills a default record key by key, and a value that is no
 * dictionary or lacks a readable source identity ends in an error instead of a partly filled
 * record.
 */
#include "data/records/DataTransferRecord.hpp"

#include "data/records/RecordCoding.hpp"

namespace moorwick {
namespace {
using namespace record_coding;
using R = DataTransferRecord;
// Stored entries hold these texts, so rewording one leaves older entries without a match. A new
// enumerator needs its pair here too.
constexpr std::pair<R::Mode, const char*> modes[] = {{R::Mode::mount, "mount"}, {R::Mode::symlink, "symlink"}};
constexpr std::pair<R::Direction, const char*> directions[] = {{R::Direction::migrate, "migrate"},
                                                                {R::Direction::restore, "restore"}};
constexpr std::pair<R::Phase, const char*> phases[] = {
    {R::Phase::preparing, "preparing"},
    {R::Phase::copying, "copying"},
    {R::Phase::verified, "verified"},
    {R::Phase::switching, "switching"},
    {R::Phase::awaitingUserVerification, "awaitingUserVerification"},
    {R::Phase::cleanupRequested, "cleanupRequested"},
    {R::Phase::needsRecovery, "needsRecovery"}};

// Keeps absence and damage apart: a missing key gives nullopt, while a key whose value does not
// decode throws an error made from that key.
std::optional<DataPathIdentity> optionalIdentity(const plist::Value& value, const char* key) {
    const plist::Value* v = value.find(key);
    if (!v) return std::nullopt;
    try {
        return DataPathIdentity::decode(*v);
    } catch (const Error&) {
        throw corrupt(key);
    }
}
}  // namespace

// Optional fields are written just when they are set, so a missing key stands for an unset field
// when the entry is decoded.
plist::Value DataTransferRecord::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("operationID", operationID);
    v.set("mode", rawText(mode, modes));
    v.set("direction", rawText(direction, directions));
    v.set("originalPath", originalPath);
    if (backupPath) v.set("backupPath", *backupPath);
    if (stagingPath) v.set("stagingPath", *stagingPath);
    v.set("sourceIdentity", sourceIdentity.encoded());
    if (destinationIdentity) v.set("destinationIdentity", destinationIdentity->encoded());
    if (createdVolumeUUID) v.set("createdVolumeUUID", *createdVolumeUUID);
    v.set("phase", rawText(phase, phases));
    if (preparationPath) v.set("preparationPath", *preparationPath);
    if (recoveryMountRecord) v.set("recoveryMountRecord", recoveryMountRecord->encoded());
    if (rollbackCompletedAt) v.set("rollbackCompletedAt", *rollbackCompletedAt);
    return v;
}

DataTransferRecord DataTransferRecord::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw corrupt("transfer");
    DataTransferRecord r;
    r.operationID = uuid(value, "operationID");
    r.mode = enumeration(value, "mode", modes);
    r.direction = enumeration(value, "direction", directions);
    r.originalPath = string(value, "originalPath");
    r.backupPath = optionalString(value, "backupPath");
    r.stagingPath = optionalString(value, "stagingPath");
    // Read through the optional helper for its error handling, but this identity is required, so a
    // missing key counts as corrupt as well.
    auto source = optionalIdentity(value, "sourceIdentity");
    if (!source) throw corrupt("sourceIdentity");
    r.sourceIdentity = *source;
    r.destinationIdentity = optionalIdentity(value, "destinationIdentity");
    r.createdVolumeUUID = optionalString(value, "createdVolumeUUID");
    r.phase = enumeration(value, "phase", phases);
    r.preparationPath = optionalString(value, "preparationPath");
    if (const plist::Value* m = value.find("recoveryMountRecord")) r.recoveryMountRecord = ContainerMountRecord::decode(*m);
    r.rollbackCompletedAt = optionalDate(value, "rollbackCompletedAt");
    return r;
}

}  // namespace moorwick
