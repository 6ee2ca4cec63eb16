#pragma once
// Reading and writing the keyed fields of journal records: a missing required
// key or a value of the wrong kind fails the whole record, keys that are not
// fields are ignored, nothing is defaulted or converted beyond its type.
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick::record_coding {

Error corrupt(const std::string& key);

bool isUUIDText(const std::string& text);

const plist::Value& require(const plist::Value& record, const char* key);

std::string string(const plist::Value& record, const char* key);
std::optional<std::string> optionalString(const plist::Value& record, const char* key);
// UUID text in the platform's upper-case hyphenated form (any case accepted on reading).
std::string uuid(const plist::Value& record, const char* key);
std::optional<std::string> optionalUUID(const plist::Value& record, const char* key);
plist::Date date(const plist::Value& record, const char* key);
std::optional<plist::Date> optionalDate(const plist::Value& record, const char* key);
int64_t integer(const plist::Value& record, const char* key);
std::optional<int64_t> optionalInteger(const plist::Value& record, const char* key);
std::optional<uint32_t> optionalUInt32(const plist::Value& record, const char* key);
std::optional<bool> optionalBool(const plist::Value& record, const char* key);
std::vector<std::string> stringArray(const plist::Value& record, const char* key);
std::optional<plist::Data> optionalData(const plist::Value& record, const char* key);

// Reads an enumeration stored as its exact raw text.
template <typename E, size_t N>
E enumeration(const plist::Value& record, const char* key, const std::pair<E, const char*> (&cases)[N]) {
    std::string raw = string(record, key);
    for (const auto& [value, text] : cases)
        if (raw == text) return value;
    throw corrupt(key);
}

template <typename E, size_t N>
const char* rawText(E value, const std::pair<E, const char*> (&cases)[N]) {
    for (const auto& [v, text] : cases)
        if (v == value) return text;
    return "";
}

}  // namespace moorwick::record_coding
