#pragma once
// What the two list caches share: their folder, dates in the stored form of
// the platform's JSON encoder (seconds since 1 January 2001), and reading a
// cache file whole.
#include "apps/model/JSONCoding.hpp"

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

// Names and paths are stored losslessly (see JSONCoding).
using json_coding::fromHex;
using json_coding::hexIfNotUtf8;
using json_coding::optionalText;
using json_coding::putText;
using json_coding::text;

}  // namespace moorwick::cache_file
