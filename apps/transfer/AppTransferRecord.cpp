/*
 * Converts the transfer journal and its nested parts to property list dictionaries and back, and
 * works out from a record which follow-up steps are still open. Encoding leaves an unset optional
 * out of the dictionary, and decoding reads that absence back as unset, while a bad required key
 * raises a corrupt-file error instead of falling back to the member's default. Both directions
 * share the key strings and the enum name tables, so a new field or enum value has to be added to
 * each side together. The pending work is never stored with the record: it is derived from its
 * flags on request, and a result later folds such tasks and its warnings into one text.
 */
#include "apps/transfer/AppTransferRecord.hpp"

#include "core/l10n/Localization.hpp"
#include "records/RecordCoding.hpp"

#include <set>

namespace moorwick {

namespace rc = record_coding;

namespace {

// These tables serve both directions: rc::rawText looks up the text for a value, rc::enumeration
// the value for a text. The strings are part of the stored format, so altering one breaks the
// match with records already written.
const std::pair<AppTransferRecord::Direction, const char*> kDirections[] = {
    {AppTransferRecord::Direction::migrate, "migrate"},
    {AppTransferRecord::Direction::restore, "restore"},
};
const std::pair<AppTransferRecord::Phase, const char*> kPhases[] = {
    {AppTransferRecord::Phase::preparing, "preparing"}, {AppTransferRecord::Phase::copying, "copying"},
    {AppTransferRecord::Phase::verified, "verified"},   {AppTransferRecord::Phase::switching, "switching"},
    {AppTransferRecord::Phase::committed, "committed"}, {AppTransferRecord::Phase::cancelled, "cancelled"},
};
const std::pair<AppTransferCleanupItem::Role, const char*> kRoles[] = {
    {AppTransferCleanupItem::Role::source, "source"},
    {AppTransferCleanupItem::Role::replacedDestination, "replacedDestination"},
    {AppTransferCleanupItem::Role::originalPortal, "originalPortal"},
};
// The text here is also the first half of AppTransferPendingTask::id(), so renaming an entry
// changes task ids as well as the stored form.
const std::pair<AppTransferPendingTask::Kind, const char*> kKinds[] = {
    {AppTransferPendingTask::Kind::prepare, "prepare"},
    {AppTransferPendingTask::Kind::recordCommit, "recordCommit"},
    {AppTransferPendingTask::Kind::signatureFacts, "signatureFacts"},
    {AppTransferPendingTask::Kind::updateProtection, "updateProtection"},
    {AppTransferPendingTask::Kind::dock, "dock"},
    {AppTransferPendingTask::Kind::oldCopy, "oldCopy"},
    {AppTransferPendingTask::Kind::portal, "portal"},
    {AppTransferPendingTask::Kind::staging, "staging"},
    {AppTransferPendingTask::Kind::unclaimedArtifact, "unclaimedArtifact"},
};

// The test asks whether a boolean is there, not whether it is true: a stored false passes and is
// returned, while a value of another type raises an error naming the key.
bool requiredBool(const plist::Value& v, const char* key) {
    auto b = rc::require(v, key).boolValue();
    if (!b) throw rc::corrupt(key);
    return *b;
}

// Hands back a reference rather than a copy, so v must stay alive while the caller walks the
// array.
const plist::Array& requiredArray(const plist::Value& v, const char* key) {
    const auto* a = rc::require(v, key).arrayValue();
    if (!a) throw rc::corrupt(key);
    return *a;
}

// Once this returns, a caller may dereference dictionaryValue() without a test of its own, as the
// signatureChecks loop in decode does.
const plist::Value& requiredDictionary(const plist::Value& v, const char* key) {
    const auto& d = rc::require(v, key);
    if (!d.isDictionary()) throw rc::corrupt(key);
    return d;
}

DataPathIdentity decodeIdentity(const plist::Value& v, const char* key) { return DataPathIdentity::decode(rc::require(v, key)); }

// Only absence gives nullopt. A value that is present goes to DataPathIdentity::decode whatever
// its type, so a malformed identity is not mistaken here for an unset one.
std::optional<DataPathIdentity> optionalIdentity(const plist::Value& v, const char* key) {
    const auto* found = v.find(key);
    if (!found) return std::nullopt;
    return DataPathIdentity::decode(*found);
}

plist::Array strings(const std::vector<std::string>& list) {
    plist::Array out;
    for (const auto& s : list) out.emplace_back(s);
    return out;
}

// decodeCleanupItem demands every key written here except lastError, so dropping one makes the
// whole record undecodable, not just this item.
plist::Value encodeCleanupItem(const AppTransferCleanupItem& item) {
    plist::Value v{plist::Dictionary{}};
    v.set("id", item.id);
    v.set("role", AppTransferRecord::rawValue(item.role));
    v.set("path", item.path);
    v.set("originalPath", item.originalPath);
    v.set("identity", item.identity.encoded());
    v.set("parentIdentity", item.parentIdentity.encoded());
    v.set("baselineName", item.baselineName);
    v.set("deletionStarted", item.deletionStarted);
    v.set("completed", item.completed);
    if (item.lastError) v.set("lastError", *item.lastError);
    return v;
}

AppTransferCleanupItem decodeCleanupItem(const plist::Value& v) {
    // An array element has no key of its own, so the error names the array that holds it. Failures
    // further down name the inner key instead.
    if (!v.isDictionary()) throw rc::corrupt("cleanupItems");
    AppTransferCleanupItem item;
    item.id = rc::uuid(v, "id");
    item.role = rc::enumeration(v, "role", kRoles);
    item.path = rc::string(v, "path");
    item.originalPath = rc::string(v, "originalPath");
    item.identity = decodeIdentity(v, "identity");
    item.parentIdentity = decodeIdentity(v, "parentIdentity");
    item.baselineName = rc::string(v, "baselineName");
    // Progress flags are required rather than defaulted: reading a missing deletionStarted as
    // false would claim that a deletion had not begun.
    item.deletionStarted = requiredBool(v, "deletionStarted");
    item.completed = requiredBool(v, "completed");
    item.lastError = rc::optionalString(v, "lastError");
    return item;
}

// Follows the same contract as the cleanup items, with one more nested level: baseline is a
// dictionary with its own coding, stored beside the plain string baselineName.
plist::Value encodeLegacyPortal(const AppTransferLegacyPortal& p) {
    plist::Value v{plist::Dictionary{}};
    v.set("path", p.path);
    v.set("externalPath", p.externalPath);
    v.set("identity", p.identity.encoded());
    v.set("parentIdentity", p.parentIdentity.encoded());
    v.set("baselineName", p.baselineName);
    v.set("baseline", p.baseline.encoded());
    v.set("removalID", p.removalID);
    v.set("deletionStarted", p.deletionStarted);
    v.set("retired", p.retired);
    v.set("dockSynchronized", p.dockSynchronized);
    if (p.lastError) v.set("lastError", *p.lastError);
    return v;
}

AppTransferLegacyPortal decodeLegacyPortal(const plist::Value& v) {
    if (!v.isDictionary()) throw rc::corrupt("legacyPortals");
    AppTransferLegacyPortal p;
    p.path = rc::string(v, "path");
    p.externalPath = rc::string(v, "externalPath");
    p.identity = decodeIdentity(v, "identity");
    p.parentIdentity = decodeIdentity(v, "parentIdentity");
    p.baselineName = rc::string(v, "baselineName");
    p.baseline = AppTransferBaseline::decode(requiredDictionary(v, "baseline"));
    p.removalID = rc::uuid(v, "removalID");
    p.deletionStarted = requiredBool(v, "deletionStarted");
    p.retired = requiredBool(v, "retired");
    p.dockSynchronized = requiredBool(v, "dockSynchronized");
    p.lastError = rc::optionalString(v, "lastError");
    return p;
}

}  // namespace

plist::Value AppTransferActivation::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("operationID", operationID);
    v.set("path", path);
    v.set("identity", identity.encoded());
    v.set("parentIdentity", parentIdentity.encoded());
    return v;
}

AppTransferActivation AppTransferActivation::decode(const plist::Value& v) {
    if (!v.isDictionary()) throw rc::corrupt("activation");
    // The values fill the struct by position, so their order must follow the member declarations.
    // Swapping the two identities would still compile and silently mix them up. Braced
    // initialisation also runs left to right, so operationID is the first key to be reported when
    // several are bad.
    return {rc::uuid(v, "operationID"), rc::string(v, "path"), decodeIdentity(v, "identity"), decodeIdentity(v, "parentIdentity")};
}

const char* AppTransferPendingTask::rawValue(Kind kind) { return rc::rawText(kind, kKinds); }

// A dock task for /Applications/Foo.app gets "dock:/Applications/Foo.app", and a task without a
// path ends at the colon, as in "prepare:". The message plays no part, so an id survives a change
// of error text, but two tasks of equal kind and path share one id.
std::string AppTransferPendingTask::id() const { return std::string(rawValue(kind)) + ":" + path.value_or(""); }

plist::Value AppTransferPendingTask::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("kind", rawValue(kind));
    if (path) v.set("path", *path);
    v.set("message", message);
    return v;
}

AppTransferPendingTask AppTransferPendingTask::decode(const plist::Value& v) {
    if (!v.isDictionary()) throw rc::corrupt("pendingTask");
    // Positional as well: kind, path, message, in the order the struct declares them.
    return {rc::enumeration(v, "kind", kKinds), rc::optionalString(v, "path"), rc::string(v, "message")};
}

const char* AppTransferRecord::rawValue(Direction d) { return rc::rawText(d, kDirections); }
const char* AppTransferRecord::rawValue(Phase p) { return rc::rawText(p, kPhases); }
const char* AppTransferRecord::rawValue(AppTransferCleanupItem::Role r) { return rc::rawText(r, kRoles); }

std::optional<std::string> AppTransferRecord::stagedPortalPath() const {
    if (!portalStagePath) return std::nullopt;
    // With a stage of /Applications/.stage and a source of /Applications/Foo.app this gives
    // /Applications/.stage/Foo.app. If sourcePath has no slash, npos + 1 wraps to 0 and the whole
    // string is taken as the name.
    return *portalStagePath + "/" + sourcePath.substr(sourcePath.find_last_of('/') + 1);
}

// Returns a reference into the record, so it must not outlive the record or a change to
// successorActivation.
const std::string& AppTransferRecord::activationPath() const {
    return successorActivation ? successorActivation->path : destinationPath;
}

// Sorts the record into one of three states: cancelled, not yet switched, or switched. The order
// of these tests matters, since a cancelled record without committedAt would otherwise be reported
// as a transfer that can be continued. For example, a record with committedAt set, phase committed
// and all else at its defaults yields three tasks: signatureFacts, dock and staging.
std::vector<AppTransferPendingTask> AppTransferRecord::pendingTasks() const {
    using Kind = AppTransferPendingTask::Kind;
    std::vector<AppTransferPendingTask> tasks;
    auto add = [&](Kind kind, std::optional<std::string> path, std::string message) {
        tasks.push_back({kind, std::move(path), std::move(message)});
    };
    if (phase == Phase::cancelled) {
        for (const auto& p : unclaimedPaths) add(Kind::unclaimedArtifact, p, localized("暂存对象归属无法确认，已保留；此尝试已结束。"));
        return tasks;
    }
    // The switch is judged by committedAt, not by phase. Until it is set, a single prepare task
    // stands for everything, because flags such as dockSynchronized are still false simply for not
    // having been reached.
    if (!isSwitchComplete()) {
        add(Kind::prepare, sourcePath, recoverableReason.value_or(localized("应用转移尚未切换，可以继续或取消。")));
        return tasks;
    }
    const std::string& entry = activationPath();
    // committedAt can be set while phase still says switching, and that gap is what this task
    // reports. A non-empty predecessor list keeps it open even in phase committed; an absent list
    // and an empty one both count as settled.
    if (phase != Phase::committed || (predecessorActivations && !predecessorActivations->empty()))
        add(Kind::recordCommit, entry, localized("应用位置已切换，完成记录待写入。"));
    if (!signatureFactsCommitted) add(Kind::signatureFacts, entry, localized("应用签名状态关联待更新。"));
    // This needs a request for protection, no completion yet and no successor. With no successor,
    // destinationPath and entry are the same path.
    if (protectDestination && !destinationProtected && !successorActivation)
        add(Kind::updateProtection, destinationPath, localized("本次选择的应用更新保护待完成。"));
    if (!dockSynchronized) add(Kind::dock, entry, localized("Dock 入口待更新。"));
    for (const auto& item : cleanupItems) {
        // Only completed closes an item, so one whose deletion has started is still listed. A
        // recorded lastError replaces the general message.
        if (!item.completed) add(Kind::oldCopy, item.path, item.lastError.value_or(localized("应用位置已切换，旧副本待清理。")));
    }
    for (const auto& portal : legacyPortals) {
        // Both flags must hold: a portal that is retired but whose own dockSynchronized is false
        // still yields a task. That flag is separate from the record's flag of the same name
        // tested above.
        if (!(portal.retired && portal.dockSynchronized))
            add(Kind::portal, portal.path, portal.lastError.value_or(localized("旧应用入口待清理或更新。")));
    }
    for (const auto& p : unclaimedPaths) add(Kind::unclaimedArtifact, p, localized("暂存对象归属无法确认，已保留。"));
    if (!stagingCleanupComplete) add(Kind::staging, stagePath, localized("应用暂存目录待清理。"));
    return tasks;
}

// Optionals are written only when set, but lists such as cleanupItems and unclaimedPaths are
// written even when empty, because decode requires their keys.
plist::Value AppTransferRecord::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("operationID", operationID);
    v.set("appName", appName);
    v.set("direction", rawValue(direction));
    v.set("usesFolderOperation", usesFolderOperation);
    v.set("sourcePath", sourcePath);
    v.set("destinationPath", destinationPath);
    v.set("sourceIdentity", sourceIdentity.encoded());
    v.set("sourceParentIdentity", sourceParentIdentity.encoded());
    v.set("destinationParentIdentity", destinationParentIdentity.encoded());
    v.set("createdAt", createdAt);
    v.set("stagePath", stagePath);
    if (portalStagePath) v.set("portalStagePath", *portalStagePath);
    if (portalKind) v.set("portalKind", *portalKind);
    v.set("protectDestination", protectDestination);
    v.set("applicationPaths", strings(applicationPaths));
    plist::Dictionary checks;
    // A failed check is stored as an explicit false, which keeps it distinct from a path that has
    // no entry.
    for (const auto& [path, valid] : signatureChecks) checks[path] = valid;
    v.set("signatureChecks", std::move(checks));
    plist::Array relocations;
    for (const auto& r : signatureRelocations) {
        relocations.emplace_back(plist::Dictionary{{"relativePath", r.relativePath}, {"relocation", r.relocation.stored}});
    }
    v.set("signatureRelocations", std::move(relocations));
    if (successorActivation) v.set("successorActivation", successorActivation->encoded());
    // Absent and empty are different states here: nullopt writes no key, an empty list writes an
    // empty array, and decode restores each as it was, so the record still compares equal.
    if (predecessorActivations) {
        plist::Array list;
        for (const auto& p : *predecessorActivations) {
            list.emplace_back(plist::Dictionary{{"operationID", p.operationID}, {"activation", p.activation.encoded()}});
        }
        v.set("predecessorActivations", std::move(list));
    }
    if (stageIdentity) v.set("stageIdentity", stageIdentity->encoded());
    if (candidateIdentity) v.set("candidateIdentity", candidateIdentity->encoded());
    if (portalStageIdentity) v.set("portalStageIdentity", portalStageIdentity->encoded());
    if (portalIdentity) v.set("portalIdentity", portalIdentity->encoded());
    if (existingDestinationIdentity) v.set("existingDestinationIdentity", existingDestinationIdentity->encoded());
    // The dictionary is written even if neither member is set, so a present but empty recovery
    // does not come back as nullopt.
    if (protectionRecovery) {
        plist::Value r{plist::Dictionary{}};
        if (protectionRecovery->source) r.set("source", protectionRecovery->source->encoded());
        if (protectionRecovery->existingDestination)
            r.set("existingDestination", protectionRecovery->existingDestination->encoded());
        v.set("protectionRecovery", std::move(r));
    }
    v.set("sourceProtectionSuspended", sourceProtectionSuspended);
    v.set("hasSourceBaseline", hasSourceBaseline);
    v.set("hasCandidateBaseline", hasCandidateBaseline);
    v.set("hasExistingDestinationBaseline", hasExistingDestinationBaseline);
    v.set("phase", rawValue(phase));
    v.set("switchIntentRecorded", switchIntentRecorded);
    if (committedAt) v.set("committedAt", *committedAt);
    v.set("signatureFactsCommitted", signatureFactsCommitted);
    v.set("destinationProtected", destinationProtected);
    // Three states are kept: true, false and, with no key at all, unset.
    if (homebrewRoutingFinished) v.set("homebrewRoutingFinished", *homebrewRoutingFinished);
    v.set("dockSynchronized", dockSynchronized);
    v.set("stagingCleanupComplete", stagingCleanupComplete);
    plist::Array items;
    for (const auto& item : cleanupItems) items.push_back(encodeCleanupItem(item));
    v.set("cleanupItems", std::move(items));
    plist::Array portals;
    for (const auto& p : legacyPortals) portals.push_back(encodeLegacyPortal(p));
    v.set("legacyPortals", std::move(portals));
    v.set("unclaimedPaths", strings(unclaimedPaths));
    if (recoverableReason) v.set("recoverableReason", *recoverableReason);
    // The count governs both keys: without it the list of paths is not written, and decode looks
    // for the list only when the count is present.
    if (ownershipNotRestoredCount) {
        v.set("ownershipNotRestoredCount", *ownershipNotRestoredCount);
        v.set("ownershipNotRestored", strings(ownershipNotRestored));
    }
    return v;
}

// Fields are checked one by one and the first failure throws, so a caller never receives a
// half-filled record. Relations between fields are not checked: phase and committedAt, for
// instance, are read independently.
AppTransferRecord AppTransferRecord::decode(const plist::Value& v) {
    if (!v.isDictionary()) throw rc::corrupt("record");
    AppTransferRecord r;
    r.operationID = rc::uuid(v, "operationID");
    r.appName = rc::string(v, "appName");
    r.direction = rc::enumeration(v, "direction", kDirections);
    r.usesFolderOperation = requiredBool(v, "usesFolderOperation");
    r.sourcePath = rc::string(v, "sourcePath");
    r.destinationPath = rc::string(v, "destinationPath");
    r.sourceIdentity = decodeIdentity(v, "sourceIdentity");
    r.sourceParentIdentity = decodeIdentity(v, "sourceParentIdentity");
    r.destinationParentIdentity = decodeIdentity(v, "destinationParentIdentity");
    r.createdAt = rc::date(v, "createdAt");
    r.stagePath = rc::string(v, "stagePath");
    r.portalStagePath = rc::optionalString(v, "portalStagePath");
    r.portalKind = rc::optionalString(v, "portalKind");
    r.protectDestination = requiredBool(v, "protectDestination");
    r.applicationPaths = rc::stringArray(v, "applicationPaths");
    for (const auto& [path, valid] : *requiredDictionary(v, "signatureChecks").dictionaryValue()) {
        if (!valid.boolValue()) throw rc::corrupt("signatureChecks");
        r.signatureChecks[path] = *valid.boolValue();
    }
    for (const auto& item : requiredArray(v, "signatureRelocations")) {
        if (!item.isDictionary()) throw rc::corrupt("signatureRelocations");
        r.signatureRelocations.push_back(
            {rc::string(item, "relativePath"), SignatureFactRelocation{requiredDictionary(item, "relocation")}});
    }
    if (const auto* a = v.find("successorActivation")) r.successorActivation = AppTransferActivation::decode(*a);
    if (v.find("predecessorActivations")) {
        // Created before the loop so that a stored empty array becomes an empty list rather than
        // nullopt.
        r.predecessorActivations.emplace();
        for (const auto& item : requiredArray(v, "predecessorActivations")) {
            if (!item.isDictionary()) throw rc::corrupt("predecessorActivations");
            // The outer operationID and the one inside the activation are separate values, and
            // neither is checked against the other.
            r.predecessorActivations->push_back(
                {rc::uuid(item, "operationID"), AppTransferActivation::decode(rc::require(item, "activation"))});
        }
    }
    r.stageIdentity = optionalIdentity(v, "stageIdentity");
    r.candidateIdentity = optionalIdentity(v, "candidateIdentity");
    r.portalStageIdentity = optionalIdentity(v, "portalStageIdentity");
    r.portalIdentity = optionalIdentity(v, "portalIdentity");
    r.existingDestinationIdentity = optionalIdentity(v, "existingDestinationIdentity");
    // find settles only whether the key exists; requiredDictionary then rejects a value of the
    // wrong type instead of treating it as unset.
    if (v.find("protectionRecovery")) {
        const auto& pr = requiredDictionary(v, "protectionRecovery");
        AppTransferProtectionRecovery recovery;
        if (const auto* s = pr.find("source")) recovery.source = AppUpdateProtectionRelocation::decode(*s);
        if (const auto* d = pr.find("existingDestination"))
            recovery.existingDestination = AppUpdateProtectionRelocation::decode(*d);
        r.protectionRecovery = std::move(recovery);
    }
    r.sourceProtectionSuspended = requiredBool(v, "sourceProtectionSuspended");
    r.hasSourceBaseline = requiredBool(v, "hasSourceBaseline");
    r.hasCandidateBaseline = requiredBool(v, "hasCandidateBaseline");
    r.hasExistingDestinationBaseline = requiredBool(v, "hasExistingDestinationBaseline");
    r.phase = rc::enumeration(v, "phase", kPhases);
    r.switchIntentRecorded = requiredBool(v, "switchIntentRecorded");
    // isSwitchComplete() rests on this value alone, so a record without it is treated as not yet
    // switched, whatever its phase.
    r.committedAt = rc::optionalDate(v, "committedAt");
    r.signatureFactsCommitted = requiredBool(v, "signatureFactsCommitted");
    r.destinationProtected = requiredBool(v, "destinationProtected");
    r.homebrewRoutingFinished = rc::optionalBool(v, "homebrewRoutingFinished");
    r.dockSynchronized = requiredBool(v, "dockSynchronized");
    r.stagingCleanupComplete = requiredBool(v, "stagingCleanupComplete");
    for (const auto& item : requiredArray(v, "cleanupItems")) r.cleanupItems.push_back(decodeCleanupItem(item));
    for (const auto& item : requiredArray(v, "legacyPortals")) r.legacyPortals.push_back(decodeLegacyPortal(item));
    r.unclaimedPaths = rc::stringArray(v, "unclaimedPaths");
    r.recoverableReason = rc::optionalString(v, "recoverableReason");
    if (v.find("ownershipNotRestoredCount")) {
        r.ownershipNotRestoredCount = rc::integer(v, "ownershipNotRestoredCount");
        r.ownershipNotRestored = rc::stringArray(v, "ownershipNotRestored");
    }
    return r;
}

// Joins the texts in the order first met, tasks before warnings. Tasks saying A and B with
// warnings A and C give A, B and C on three lines. The vector keeps the order, while the set only
// detects repeats.
std::optional<std::string> AppTransferResult::pendingMessage() const {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    auto keep = [&](const std::string& text) {
        if (!text.empty() && seen.insert(text).second) kept.push_back(text);
    };
    for (const auto& task : pendingTasks) keep(task.message);
    for (const auto& warning : warnings) keep(warning);
    // Must come before front(), which is undefined on an empty vector. Starting from the first
    // text then puts line breaks only between entries, with none at the end.
    if (kept.empty()) return std::nullopt;
    std::string joined = kept.front();
    for (size_t i = 1; i < kept.size(); ++i) joined += "\n" + kept[i];
    return joined;
}

}  // namespace moorwick
