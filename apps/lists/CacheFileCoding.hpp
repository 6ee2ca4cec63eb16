#pragma once
// What the two list caches share: their folder, dates in the stored form of
// the platform's JSON encoder (seconds since 1 January 2001), and reading a
// cache file whole.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace moorwick::cache_file {

// ~/Library/Caches/Moorwick
std::string directory();

double encodedDate(std::chrono::system_clock::time_point date);
std::chrono::system_clock::time_point decodedDate(double secondsSince2001);

// The bytes of a cache file; nullopt when there is none. Throws
// moorwick::Error when it exists but cannot be read as a regular file.
std::optional<std::string> read(const std::string& path);

// A name or path is stored losslessly whatever bytes the file system holds:
// UTF-8 as itself; other bytes under `key` repaired (U+FFFD for what is not
// UTF-8, readable by any reader) and exactly, in hexadecimal, under
// `key` + "Bytes", which a reader prefers.
void putText(nlohmann::json& object, const std::string& key, const std::string& bytes);
std::optional<std::string> optionalText(const nlohmann::json& object, const std::string& key);
std::string text(const nlohmann::json& object, const std::string& key);

// The same for a text used as an object key: nothing for UTF-8, else the
// hexadecimal form of its bytes, and back.
std::optional<std::string> hexIfNotUtf8(const std::string& bytes);
std::string fromHex(const std::string& hex);

}  // namespace moorwick::cache_file
