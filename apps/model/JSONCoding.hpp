#pragma once
// Keyed reading of the JSON documents the application lists keep: a missing
// required key or a value of the wrong type fails the whole document, an
// optional key that is absent or null reads as absent, unknown keys are
// ignored. Failures are one error type whose description names the key.
#include "platform/portable/Error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

class JSONDecodingError : public Error {
public:
    static constexpr const char* domain = error_domain::cocoa;
    static constexpr int code = 4864;  // the platform's "data corrupted" coder error
    explicit JSONDecodingError(std::string description);
};

namespace json_coding {

using nlohmann::json;

const json& require(const json& object, const char* key);
// Null or absent: nullptr.
const json* optional(const json& object, const char* key);

std::string string(const json& object, const char* key);
std::optional<std::string> optionalString(const json& object, const char* key);
bool boolean(const json& object, const char* key);
int64_t integer(const json& object, const char* key);
// Integers within [minimum, maximum]; anything else fails.
int64_t integerInRange(const json& object, const char* key, int64_t minimum, int64_t maximum);
uint64_t unsignedInteger(const json& object, const char* key);
double number(const json& object, const char* key);
std::optional<double> optionalNumber(const json& object, const char* key);
// A file URL (or absolute path) as a standardized path.
std::string fileURL(const json& object, const char* key);
std::optional<std::string> optionalFileURL(const json& object, const char* key);

const json& requireObject(const json& value, const std::string& what);

// A name or path is stored losslessly whatever bytes the file system holds:
// UTF-8 as itself; other bytes under `key` repaired (U+FFFD for what is not
// UTF-8, readable by any reader) and exactly, in hexadecimal, under
// `key` + "Bytes", which a reader prefers.
void putText(json& object, const std::string& key, const std::string& bytes);
std::optional<std::string> optionalText(const json& object, const std::string& key);
std::string text(const json& object, const std::string& key);

// The same for a text used as an object key: nothing for UTF-8, else the
// hexadecimal form of its bytes, and back.
std::optional<std::string> hexIfNotUtf8(const std::string& bytes);
std::string fromHex(const std::string& hex);

}  // namespace json_coding
}  // namespace moorwick
