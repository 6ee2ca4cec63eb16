#include "updates/shipit/ShipItRecoveryCoding.hpp"

#include "apps/model/JSONCoding.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/portable/Base64.hpp"
#include "platform/portable/JsonShape.hpp"

namespace moorwick::shipit_coding {
namespace {

using nlohmann::json;
using Candidate = ShipItUpdateRecovery::Candidate;
using Receipt = ShipItUpdateRecovery::Receipt;
using Rollback = ShipItUpdateRecovery::Rollback;
using Request = ShipItUpdateRecovery::Request;
using OwnedPath = ShipItUpdateRecovery::OwnedPath;

std::string fileURL(const std::string& path) { return file_url_text::fromPath(path); }

// A URL kept as its text: any non-empty string (the reader of the field
// decides whether it is a file URL).
std::string urlText(const json& object, const char* key) {
    std::string text = json_coding::string(object, key);
    if (text.empty()) throw JSONDecodingError(std::string("Invalid URL string for key \"") + key + "\".");
    return text;
}

std::optional<bool> optionalBoolean(const json& object, const char* key) {
    const json* v = json_coding::optional(object, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) throw JSONDecodingError(std::string("Expected a Boolean for key \"") + key + "\".");
    return v->get<bool>();
}

std::optional<DataPathIdentity> optionalIdentity(const json& object, const char* key) {
    const json* v = json_coding::optional(object, key);
    if (!v) return std::nullopt;
    return decodeIdentity(*v, key);
}

ordered_json encodeRecord(const AppSearchRecord& record) {
    return ordered_json::parse(AppSearchRecordStore::encode({record})).at(0);
}

AppSearchRecord decodeRecord(const json& value) {
    json_coding::requireObject(value, "record");
    json array = json::array();
    array.push_back(value);
    return AppSearchRecordStore::decode(array.dump()).at(0);
}

ordered_json encodeRequest(const Request& request) {
    ordered_json o;
    o["updateBundleURL"] = request.updateBundleURL;
    o["targetBundleURL"] = request.targetBundleURL;
    o["bundleIdentifier"] = request.bundleIdentifier;
    o["launchAfterInstallation"] = request.launchAfterInstallation;
    return o;
}

Request decodeRequestObject(const json& value) {
    json_coding::requireObject(value, "request");
    Request r;
    r.updateBundleURL = urlText(value, "updateBundleURL");
    r.targetBundleURL = urlText(value, "targetBundleURL");
    r.bundleIdentifier = json_coding::string(value, "bundleIdentifier");
    r.launchAfterInstallation = json_coding::boolean(value, "launchAfterInstallation");
    return r;
}

ordered_json encodeOwnedPath(const OwnedPath& owned) {
    ordered_json o;
    o["url"] = fileURL(owned.url);
    o["identity"] = encodeIdentity(owned.identity);
    return o;
}

OwnedPath decodeOwnedPath(const json& value) {
    json_coding::requireObject(value, "owned path");
    OwnedPath p;
    p.url = json_coding::fileURL(value, "url");
    p.identity = decodeIdentity(json_coding::require(value, "identity"), "identity");
    return p;
}

}  // namespace

// Every record of the takeover is a flat document a few levels deep; a
// deeper one is refused before parsing, since writing a nested value back
// out (as a candidate's record is) recurses once per level.
constexpr int maximumDepth = 32;

void requireShallow(const std::string& bytes) {
    if (json_shape::nestsDeeperThan(bytes, maximumDepth)) throw JSONDecodingError("The data is nested too deeply.");
}

json parse(const std::string& bytes) {
    requireShallow(bytes);
    try {
        return json::parse(bytes);
    } catch (const json::exception& e) {
        throw JSONDecodingError(std::string("The data is not valid JSON: ") + e.what());
    }
}

std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json encodeIdentity(const DataPathIdentity& identity) {
    ordered_json o = ordered_json::object();
    if (identity.device) o["device"] = *identity.device;
    if (identity.inode) o["inode"] = *identity.inode;
    if (identity.volumeUUID) o["volumeUUID"] = *identity.volumeUUID;
    return o;
}

DataPathIdentity decodeIdentity(const json& value, const std::string& what) {
    json_coding::requireObject(value, what);
    DataPathIdentity identity;
    if (json_coding::optional(value, "device")) identity.device = json_coding::unsignedInteger(value, "device");
    if (json_coding::optional(value, "inode")) identity.inode = json_coding::unsignedInteger(value, "inode");
    identity.volumeUUID = json_coding::optionalString(value, "volumeUUID");
    return identity;
}

ordered_json encodeVersion(const SignatureAppVersion& version) {
    ordered_json o;
    o["bundleIdentifier"] = version.bundleIdentifier;
    if (version.buildVersion) o["buildVersion"] = *version.buildVersion;
    if (version.shortVersion) o["shortVersion"] = *version.shortVersion;
    return o;
}

SignatureAppVersion decodeVersion(const json& value) {
    json_coding::requireObject(value, "version");
    SignatureAppVersion v;
    v.bundleIdentifier = json_coding::string(value, "bundleIdentifier");
    v.buildVersion = json_coding::optionalString(value, "buildVersion");
    v.shortVersion = json_coding::optionalString(value, "shortVersion");
    return v;
}

ordered_json encodeCandidate(const Candidate& candidate) {
    ordered_json o;
    o["record"] = encodeRecord(candidate.record);
    o["request"] = encodeRequest(candidate.request);
    o["requestBytes"] = base64::encoded(candidate.requestBytes);
    o["stateURL"] = fileURL(candidate.statePath);
    if (candidate.recoveryNumber) o["recoveryNumber"] = *candidate.recoveryNumber;
    return o;
}

Candidate decodeCandidate(const json& value) {
    json_coding::requireObject(value, "candidate");
    Candidate c;
    c.record = decodeRecord(json_coding::require(value, "record"));
    c.request = decodeRequestObject(json_coding::require(value, "request"));
    auto bytes = base64::decoded(json_coding::string(value, "requestBytes"));
    if (!bytes) throw JSONDecodingError("Encountered Data is not valid Base64 for key \"requestBytes\".");
    c.requestBytes = std::move(*bytes);
    c.statePath = json_coding::fileURL(value, "stateURL");
    if (json_coding::optional(value, "recoveryNumber")) c.recoveryNumber = json_coding::integer(value, "recoveryNumber");
    return c;
}

Request decodeRequest(const std::string& bytes) { return decodeRequestObject(parse(bytes)); }

std::string encodeReceipt(const Receipt& receipt) {
    ordered_json o;
    o["candidate"] = encodeCandidate(receipt.candidate);
    o["parentIdentity"] = encodeIdentity(receipt.parentIdentity);
    o["stage"] = fileURL(receipt.stage);
    if (receipt.stageIdentity) o["stageIdentity"] = encodeIdentity(*receipt.stageIdentity);
    o["ready"] = receipt.ready;
    o["complete"] = receipt.complete;
    if (receipt.replacement) {
        ordered_json r;
        r["identity"] = encodeIdentity(receipt.replacement->identity);
        r["backup"] = fileURL(receipt.replacement->backup);
        o["replacement"] = std::move(r);
    }
    if (receipt.quitRequested) o["quitRequested"] = *receipt.quitRequested;
    if (receipt.installerStateCleaned) o["installerStateCleaned"] = *receipt.installerStateCleaned;
    if (receipt.handledInstallStart) o["handledInstallStart"] = *receipt.handledInstallStart;
    if (receipt.refusal) o["refusal"] = *receipt.refusal == Receipt::Refusal::ended ? "ended" : "recorded";
    return dump(o);
}

Receipt decodeReceipt(const std::string& bytes) {
    json value = parse(bytes);
    json_coding::requireObject(value, "receipt");
    Receipt r;
    r.candidate = decodeCandidate(json_coding::require(value, "candidate"));
    r.parentIdentity = decodeIdentity(json_coding::require(value, "parentIdentity"), "parentIdentity");
    r.stage = json_coding::fileURL(value, "stage");
    r.stageIdentity = optionalIdentity(value, "stageIdentity");
    r.ready = json_coding::boolean(value, "ready");
    r.complete = json_coding::boolean(value, "complete");
    if (const json* replacement = json_coding::optional(value, "replacement")) {
        json_coding::requireObject(*replacement, "replacement");
        Receipt::Replacement p;
        p.identity = decodeIdentity(json_coding::require(*replacement, "identity"), "identity");
        p.backup = json_coding::fileURL(*replacement, "backup");
        r.replacement = std::move(p);
    }
    r.quitRequested = optionalBoolean(value, "quitRequested");
    r.installerStateCleaned = optionalBoolean(value, "installerStateCleaned");
    r.handledInstallStart = json_coding::optionalString(value, "handledInstallStart");
    if (const auto refusal = json_coding::optionalString(value, "refusal")) {
        if (*refusal == "ended") r.refusal = Receipt::Refusal::ended;
        else if (*refusal == "recorded") r.refusal = Receipt::Refusal::recorded;
        else throw JSONDecodingError("Cannot initialize Refusal from invalid String value " + *refusal);
    }
    return r;
}

std::string encodeRollback(const Rollback& rollback) {
    ordered_json o;
    o["candidate"] = encodeCandidate(rollback.candidate);
    o["parentIdentity"] = encodeIdentity(rollback.parentIdentity);
    o["source"] = encodeOwnedPath(rollback.source);
    o["version"] = encodeVersion(rollback.version);
    o["stage"] = fileURL(rollback.stage);
    if (rollback.targetBefore) o["targetBefore"] = encodeIdentity(*rollback.targetBefore);
    if (rollback.stageIdentity) o["stageIdentity"] = encodeIdentity(*rollback.stageIdentity);
    if (rollback.installedIdentity) o["installedIdentity"] = encodeIdentity(*rollback.installedIdentity);
    if (rollback.cleanup) {
        ordered_json list = ordered_json::array();
        for (const auto& owned : *rollback.cleanup) list.push_back(encodeOwnedPath(owned));
        o["cleanup"] = std::move(list);
    }
    if (rollback.cleanupComplete) o["cleanupComplete"] = *rollback.cleanupComplete;
    if (rollback.rejectedUpdate) o["rejectedUpdate"] = encodeIdentity(*rollback.rejectedUpdate);
    return dump(o);
}

Rollback decodeRollback(const std::string& bytes) {
    json value = parse(bytes);
    json_coding::requireObject(value, "rollback");
    Rollback r;
    r.candidate = decodeCandidate(json_coding::require(value, "candidate"));
    r.parentIdentity = decodeIdentity(json_coding::require(value, "parentIdentity"), "parentIdentity");
    r.source = decodeOwnedPath(json_coding::require(value, "source"));
    r.version = decodeVersion(json_coding::require(value, "version"));
    r.stage = json_coding::fileURL(value, "stage");
    r.targetBefore = optionalIdentity(value, "targetBefore");
    r.stageIdentity = optionalIdentity(value, "stageIdentity");
    r.installedIdentity = optionalIdentity(value, "installedIdentity");
    if (const json* cleanup = json_coding::optional(value, "cleanup")) {
        if (!cleanup->is_array()) throw JSONDecodingError("Expected an array for key \"cleanup\".");
        std::vector<OwnedPath> list;
        for (const json& item : *cleanup) list.push_back(decodeOwnedPath(item));
        r.cleanup = std::move(list);
    }
    r.cleanupComplete = optionalBoolean(value, "cleanupComplete");
    r.rejectedUpdate = optionalIdentity(value, "rejectedUpdate");
    return r;
}

std::string encodeCandidateDocument(const Candidate& candidate) { return dump(encodeCandidate(candidate)); }

Candidate decodeCandidateDocument(const std::string& bytes) { return decodeCandidate(parse(bytes)); }

}  // namespace moorwick::shipit_coding
