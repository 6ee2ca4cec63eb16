/*
 * Turns operation summaries and application inventory entries into JSON objects and back. Decoding
 * is all or nothing: the helpers throw on the first field that does not fit, so no half-filled
 * record reaches the caller. Keys the decoders do not ask for are ignored.
 */
#include "core/log/LogRecordCoding.hpp"

#include <stdexcept>

namespace moorwick::log_coding {
namespace {

// A missing key and a null both count as absent, but a value of the wrong type throws from get
// instead of being treated as absent.
template <typename T>
std::optional<T> optionalField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

// A null counts as present here and is left to the caller's type check. The returned reference
// points into j and must not outlive it.
const nlohmann::json& required(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) throw std::invalid_argument(std::string("missing key ") + key);
    return *it;
}

std::string requiredString(const nlohmann::json& j, const char* key) {
    const auto& v = required(j, key);
    if (!v.is_string()) throw std::invalid_argument(std::string("not a string: ") + key);
    return v.get<std::string>();
}

bool requiredBool(const nlohmann::json& j, const char* key) {
    const auto& v = required(j, key);
    if (!v.is_boolean()) throw std::invalid_argument(std::string("not a boolean: ") + key);
    return v.get<bool>();
}

}  // namespace

nlohmann::json encode(const OperationSummaryRecord& r) {
    nlohmann::json j;
    j["operationID"] = r.operationID;
    j["category"] = r.category;
    j["result"] = r.result;
    if (r.errorCode) j["errorCode"] = *r.errorCode;
    if (r.startedAt) j["startedAt"] = *r.startedAt;
    j["endedAt"] = r.endedAt;
    if (r.durationMs) j["durationMs"] = *r.durationMs;
    j["sessionID"] = r.sessionID;
    // Set even when there are no details: decodeSummary requires the key, and the loop alone would
    // leave it out for an empty map.
    j["details"] = nlohmann::json::object();
    for (const auto& [k, v] : r.details) j["details"][k] = v;
    return j;
}

OperationSummaryRecord decodeSummary(const nlohmann::json& j) {
    if (!j.is_object()) throw std::invalid_argument("record is not an object");
    OperationSummaryRecord r;
    r.operationID = requiredString(j, "operationID");
    r.category = requiredString(j, "category");
    r.result = requiredString(j, "result");
    r.errorCode = optionalField<std::string>(j, "errorCode");
    r.startedAt = optionalField<std::string>(j, "startedAt");
    r.endedAt = requiredString(j, "endedAt");
    if (auto it = j.find("durationMs"); it != j.end() && !it->is_null()) {
        // Checked by hand because get<int64_t> would accept a fraction and cut it, reading 12.7 as
        // 12.
        if (!it->is_number_integer()) throw std::invalid_argument("durationMs is not an integer");
        r.durationMs = it->get<int64_t>();
    }
    r.sessionID = requiredString(j, "sessionID");
    const auto& details = required(j, "details");
    if (!details.is_object()) throw std::invalid_argument("details is not an object");
    // A detail whose value is not a string throws and so refuses the whole record.
    for (auto& [k, v] : details.items()) r.details[k] = v.get<std::string>();
    return r;
}

// "[]" gives an empty list, while empty or malformed text throws from the parser. A single bad
// record fails the whole list, so the caller gets no partial result.
std::vector<OperationSummaryRecord> decodeSummaryList(const std::string& text) {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) throw std::invalid_argument("not an array");
    std::vector<OperationSummaryRecord> out;
    for (const auto& item : j) out.push_back(decodeSummary(item));
    return out;
}

nlohmann::json encode(const AppInventoryEntry& e) {
    nlohmann::json j;
    j["scope"] = e.scope;
    j["name"] = e.name;
    j["status"] = e.status;
    if (e.version) j["version"] = *e.version;
    j["containerKind"] = e.containerKind;
    j["isSystemApp"] = e.isSystemApp;
    j["isAppStoreApp"] = e.isAppStoreApp;
    j["isRunning"] = e.isRunning;
    return j;
}

// Needs no object check of its own: find on any other JSON value gives end, so the first required
// key is reported as missing.
AppInventoryEntry decodeInventoryEntry(const nlohmann::json& j) {
    AppInventoryEntry e;
    e.scope = requiredString(j, "scope");
    e.name = requiredString(j, "name");
    e.status = requiredString(j, "status");
    e.version = optionalField<std::string>(j, "version");
    e.containerKind = requiredString(j, "containerKind");
    e.isSystemApp = requiredBool(j, "isSystemApp");
    e.isAppStoreApp = requiredBool(j, "isAppStoreApp");
    e.isRunning = requiredBool(j, "isRunning");
    return e;
}

}  // namespace moorwick::log_coding
