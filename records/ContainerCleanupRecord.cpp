/*
 * Turns a pending cleanup into a property list dictionary and back. encoded() and decode() share
 * their keys and the table of kind texts, so a key or text changed on one side alone would leave
 * stored entries unreadable. The mount record sits as a dictionary of its own under one key and is
 * coded by ContainerMountRecord.
 */
#include "records/ContainerCleanupRecord.hpp"

#include "records/RecordCoding.hpp"

namespace moorwick {
namespace {
using namespace record_coding;
constexpr std::pair<ContainerCleanupRecord::Kind, const char*> kinds[] = {
    {ContainerCleanupRecord::Kind::migrationBackup, "migrationBackup"},
    {ContainerCleanupRecord::Kind::restoredVolume, "restoredVolume"}};
}  // namespace

plist::Value ContainerCleanupRecord::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("id", id);
    v.set("kind", rawText(kind, kinds));
    v.set("mountRecord", mountRecord.encoded());
    v.set("localPath", localPath);
    // An unset optional leaves its key out, so a failure count of 0 is written and stays distinct
    // from no count.
    if (restoreStagingPath) v.set("restoreStagingPath", *restoreStagingPath);
    if (retryFailureCount) v.set("retryFailureCount", *retryFailureCount);
    if (nextAutomaticRetryAt) v.set("nextAutomaticRetryAt", *nextAutomaticRetryAt);
    return v;
}

ContainerCleanupRecord ContainerCleanupRecord::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw corrupt("cleanup");
    ContainerCleanupRecord r;
    r.id = uuid(value, "id");
    r.kind = enumeration(value, "kind", kinds);
    r.mountRecord = ContainerMountRecord::decode(require(value, "mountRecord"));
    r.localPath = string(value, "localPath");
    r.restoreStagingPath = optionalString(value, "restoreStagingPath");
    r.retryFailureCount = optionalInteger(value, "retryFailureCount");
    r.nextAutomaticRetryAt = optionalDate(value, "nextAutomaticRetryAt");
    return r;
}

}  // namespace moorwick
