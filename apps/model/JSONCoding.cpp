/*
 * Reads typed values out of JSON objects and stores file names that may not be UTF-8. The typed
 * readers fetch a value through require or optional, then test its type before converting it, so a
 * mismatch surfaces as JSONDecodingError with the key in its text and not as the JSON library's
 * own exception. For text, putText writes one or two keys, and text and optionalText read them
 * back, trying the exact bytes first.
 */
#include "apps/model/JSONCoding.hpp"

#include "platform/portable/Utf8Text.hpp"

#include "platform/files/FileURLText.hpp"

#include <limits>

namespace moorwick {

JSONDecodingError::JSONDecodingError(std::string description)
    : Error(domain, code, std::move(description)) {}

namespace json_coding {
namespace {

// Being noreturn lets a reader end with this call instead of a return, as unsignedInteger does.
[[noreturn]] void typeMismatch(const char* key, const char* expected) {
    throw JSONDecodingError(std::string("Expected ") + expected + " for key \"" + key + "\".");
}

}  // namespace

// Hands back the same reference it was given, so the value must outlive the result.
const json& requireObject(const json& value, const std::string& what) {
    if (!value.is_object()) throw JSONDecodingError("Expected an object for " + what + ".");
    return value;
}

// A key holding null counts as present: the null is returned, and it is the caller's type test
// that rejects it.
const json& require(const json& object, const char* key) {
    if (!object.is_object()) throw JSONDecodingError(std::string("Expected an object holding \"") + key + "\".");
    auto it = object.find(key);
    if (it == object.end()) throw JSONDecodingError(std::string("No value associated with key \"") + key + "\".");
    return *it;
}

// The pointer leads into the object itself and must not be used once that entry is gone. A value
// that is not an object still throws.
const json* optional(const json& object, const char* key) {
    if (!object.is_object()) throw JSONDecodingError(std::string("Expected an object holding \"") + key + "\".");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string string(const json& object, const char* key) {
    const json& v = require(object, key);
    if (!v.is_string()) typeMismatch(key, "a string");
    return v.get<std::string>();
}

// Only absence and null are forgiven; a number under the key throws.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* v = optional(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) typeMismatch(key, "a string");
    return v->get<std::string>();
}

bool boolean(const json& object, const char* key) {
    const json& v = require(object, key);
    if (!v.is_boolean()) typeMismatch(key, "a Boolean");
    return v.get<bool>();
}

int64_t integerInRange(const json& object, const char* key, int64_t minimum, int64_t maximum) {
    const json& v = require(object, key);
    int64_t value = 0;
    // Tested first because the library also reports unsigned numbers as integers, and the signed
    // branch would then take them.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // Without this test the cast would wrap: 9223372036854775808 would turn into a negative
        // number and might pass a low minimum.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) typeMismatch(key, "an integer in range");
        value = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
        value = v.get<int64_t>();
    } else if (v.is_number_float()) {
        // A whole number written with a fraction part still reads, as the
        // platform's decoder accepts it.
        double d = v.get<double>();
        if (d != static_cast<double>(static_cast<int64_t>(d))) typeMismatch(key, "an integer");
        value = static_cast<int64_t>(d);
    } else {
        typeMismatch(key, "an integer");
    }
    // Both bounds are included: with 0 and 10, 10 passes and 11 fails.
    if (value < minimum || value > maximum) typeMismatch(key, "an integer in range");
    return value;
}

int64_t integer(const json& object, const char* key) {
    return integerInRange(object, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

uint64_t unsignedInteger(const json& object, const char* key) {
    const json& v = require(object, key);
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // A non-negative number put into the document from a signed C++ integer is kept as signed, so
    // it needs this second branch. -1 fails, and so does 3.0, which integerInRange would accept.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    typeMismatch(key, "an unsigned integer");
}

// Integers are accepted too; beyond 2^53 in size they may be rounded.
double number(const json& object, const char* key) {
    const json& v = require(object, key);
    if (!v.is_number()) typeMismatch(key, "a number");
    return v.get<double>();
}

std::optional<double> optionalNumber(const json& object, const char* key) {
    const json* v = optional(object, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) typeMismatch(key, "a number");
    return v->get<double>();
}

std::string fileURL(const json& object, const char* key) {
    const json& v = require(object, key);
    if (!v.is_string()) typeMismatch(key, "a URL");
    auto path = file_url_text::toPath(v.get<std::string>());
    if (!path) throw JSONDecodingError(std::string("Invalid URL string for key \"") + key + "\".");
    return *path;
}

// The first lookup only settles absence. A present value goes through fileURL, so a bad URL throws
// instead of reading as absent.
std::optional<std::string> optionalFileURL(const json& object, const char* key) {
    if (!optional(object, key)) return std::nullopt;
    return fileURL(object, key);
}

std::optional<std::string> hexIfNotUtf8(const std::string& bytes) {
    if (utf8_text::isValid(bytes)) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would shift to a negative index. Byte 0xFF gives
    // 15 and 15, hence "ff".
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string fromHex(const std::string& hex) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw JSONDecodingError("Expected hexadecimal bytes.");
    };
    // The loop below reads digits in pairs, so an odd length would reach past the last digit.
    if (hex.size() % 2 != 0) throw JSONDecodingError("Expected hexadecimal bytes.");
    std::string out;
    out.reserve(hex.size() / 2);
    // "4a" gives 4 * 16 + 10 = 74, the letter J.
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

void putText(nlohmann::json& object, const std::string& key, const std::string& bytes) {
    if (auto hex = hexIfNotUtf8(bytes)) {
        // The raw bytes cannot be stored as they are, since the JSON library by default refuses to
        // serialize invalid UTF-8.
        object[key] = utf8_text::repaired(bytes);
        object[key + "Bytes"] = *hex;
    } else {
        object[key] = bytes;
    }
}

std::optional<std::string> optionalText(const nlohmann::json& object, const std::string& key) {
    // The exact form wins because the plain one may have been repaired: bytes 61 ff are stored
    // with "61ff" beside the readable text, and only the hexadecimal gives ff back.
    if (auto exact = optionalString(object, (key + "Bytes").c_str())) return fromHex(*exact);
    return optionalString(object, key.c_str());
}

std::string text(const nlohmann::json& object, const std::string& key) {
    // The plain key is required only when there is no exact form.
    if (auto exact = optionalString(object, (key + "Bytes").c_str())) return fromHex(*exact);
    return string(object, key.c_str());
}

}  // namespace json_coding
}  // namespace moorwick
