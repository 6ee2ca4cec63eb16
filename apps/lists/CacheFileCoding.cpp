#include "apps/lists/CacheFileCoding.hpp"

#include "apps/model/JSONCoding.hpp"
#include "platform/portable/Utf8Text.hpp"

#include <nlohmann/json.hpp>

#include "platform/portable/Error.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"

#include <cerrno>
#include <cmath>
#include <sys/stat.h>

namespace moorwick::cache_file {
namespace {

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr double referenceDate = 978307200.0;
constexpr size_t fileLimit = 256u << 20;

}  // namespace

std::string directory() { return user_paths::caches(); }

double encodedDate(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    return duration_cast<duration<double>>(date.time_since_epoch()).count() - referenceDate;
}

std::chrono::system_clock::time_point decodedDate(double secondsSince2001) {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double>(secondsSince2001 + referenceDate)));
}

std::optional<std::string> read(const std::string& path) {
    store_file::ReadOptions bounded;
    bounded.maxBytes = fileLimit;
    return store_file::read(path, bounded);
}

std::optional<std::string> hexIfNotUtf8(const std::string& bytes) {
    if (utf8_text::isValid(bytes)) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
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
    if (hex.size() % 2 != 0) throw JSONDecodingError("Expected hexadecimal bytes.");
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

void putText(nlohmann::json& object, const std::string& key, const std::string& bytes) {
    if (auto hex = hexIfNotUtf8(bytes)) {
        object[key] = utf8_text::repaired(bytes);
        object[key + "Bytes"] = *hex;
    } else {
        object[key] = bytes;
    }
}

std::optional<std::string> optionalText(const nlohmann::json& object, const std::string& key) {
    if (auto exact = json_coding::optionalString(object, (key + "Bytes").c_str())) return fromHex(*exact);
    return json_coding::optionalString(object, key.c_str());
}

std::string text(const nlohmann::json& object, const std::string& key) {
    if (auto exact = json_coding::optionalString(object, (key + "Bytes").c_str())) return fromHex(*exact);
    return json_coding::string(object, key.c_str());
}

}  // namespace moorwick::cache_file
