#pragma once
// The JSON forms of the takeover's records: ShipIt's request, the candidate,
// the receipt, the rollback record and the values inside them. Writers leave
// optional fields out (never null); readers require every other key with its
// type, accept missing optional ones and ignore unknown keys. URLs are file
// URL texts, the request's bytes Base64.
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace moorwick::shipit_coding {

using nlohmann::ordered_json;

ordered_json encodeIdentity(const DataPathIdentity& identity);
DataPathIdentity decodeIdentity(const nlohmann::json& value, const std::string& what);

ordered_json encodeVersion(const SignatureAppVersion& version);
SignatureAppVersion decodeVersion(const nlohmann::json& value);

ordered_json encodeCandidate(const ShipItUpdateRecovery::Candidate& candidate);
ShipItUpdateRecovery::Candidate decodeCandidate(const nlohmann::json& value);

// The state file's JSON object; throws JSONDecodingError when it is none.
ShipItUpdateRecovery::Request decodeRequest(const std::string& bytes);

std::string encodeReceipt(const ShipItUpdateRecovery::Receipt& receipt);
ShipItUpdateRecovery::Receipt decodeReceipt(const std::string& bytes);

std::string encodeRollback(const ShipItUpdateRecovery::Rollback& rollback);
ShipItUpdateRecovery::Rollback decodeRollback(const std::string& bytes);

std::string encodeCandidateDocument(const ShipItUpdateRecovery::Candidate& candidate);
ShipItUpdateRecovery::Candidate decodeCandidateDocument(const std::string& bytes);

// Parses a whole document; JSONDecodingError when it is not JSON.
nlohmann::json parse(const std::string& bytes);
std::string dump(const ordered_json& value);

}  // namespace moorwick::shipit_coding
