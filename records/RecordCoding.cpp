#include "records/RecordCoding.hpp"

#include <cctype>
#include <cstdint>

namespace moorwick::record_coding {

Error corrupt(const std::string& key) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "无法读取记录中的字段：%@", {key});
}

bool isUUIDText(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

const plist::Value& require(const plist::Value& record, const char* key) {
    const plist::Value* v = record.find(key);
    if (!v) throw corrupt(key);
    return *v;
}

std::string string(const plist::Value& record, const char* key) {
    const std::string* s = require(record, key).stringValue();
    if (!s) throw corrupt(key);
    return *s;
}

std::optional<std::string> optionalString(const plist::Value& record, const char* key) {
    if (!record.find(key)) return std::nullopt;
    return string(record, key);
}

std::string uuid(const plist::Value& record, const char* key) {
    std::string text = string(record, key);
    if (!isUUIDText(text)) throw corrupt(key);
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> optionalUUID(const plist::Value& record, const char* key) {
    if (!record.find(key)) return std::nullopt;
    return uuid(record, key);
}

plist::Date date(const plist::Value& record, const char* key) {
    auto d = require(record, key).dateValue();
    if (!d) throw corrupt(key);
    return *d;
}

std::optional<plist::Date> optionalDate(const plist::Value& record, const char* key) {
    if (!record.find(key)) return std::nullopt;
    return date(record, key);
}

int64_t integer(const plist::Value& record, const char* key) {
    const plist::Value& v = require(record, key);
    if (!v.isInteger()) throw corrupt(key);
    return *v.integerValue();
}

std::optional<int64_t> optionalInteger(const plist::Value& record, const char* key) {
    if (!record.find(key)) return std::nullopt;
    return integer(record, key);
}

std::optional<uint32_t> optionalUInt32(const plist::Value& record, const char* key) {
    auto n = optionalInteger(record, key);
    if (!n) return std::nullopt;
    if (*n < 0 || *n > UINT32_MAX) throw corrupt(key);
    return static_cast<uint32_t>(*n);
}

std::optional<bool> optionalBool(const plist::Value& record, const char* key) {
    const plist::Value* v = record.find(key);
    if (!v) return std::nullopt;
    if (!v->isBool()) throw corrupt(key);
    return *v->boolValue();
}

std::vector<std::string> stringArray(const plist::Value& record, const char* key) {
    const plist::Array* array = require(record, key).arrayValue();
    if (!array) throw corrupt(key);
    std::vector<std::string> out;
    for (const auto& item : *array) {
        if (!item.isString()) throw corrupt(key);
        out.push_back(*item.stringValue());
    }
    return out;
}

std::optional<plist::Data> optionalData(const plist::Value& record, const char* key) {
    const plist::Value* v = record.find(key);
    if (!v) return std::nullopt;
    if (!v->isData()) throw corrupt(key);
    return *v->dataValue();
}

}  // namespace moorwick::record_coding
