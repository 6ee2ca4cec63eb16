/*
 * Converts clock times to and from seconds counted from 2001 and reads cache files through
 * store_file with an upper size limit.
 */
#include "apps/lists/CacheFileCoding.hpp"

#include "apps/model/JSONCoding.hpp"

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
// 256 shifted left by 20 is 268,435,456 bytes, or 256 MiB.
constexpr size_t fileLimit = 256u << 20;

}  // namespace

std::string directory() { return user_paths::caches(); }

double encodedDate(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    // One day after the reference date is 978,393,600 - 978,307,200 = 86,400. Earlier dates come
    // out negative.
    return duration_cast<duration<double>>(date.time_since_epoch()).count() - referenceDate;
}

std::chrono::system_clock::time_point decodedDate(double secondsSince2001) {
    using namespace std::chrono;
    // The cast cuts off whatever is finer than the system clock's tick.
    return system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double>(secondsSince2001 + referenceDate)));
}

std::optional<std::string> read(const std::string& path) {
    store_file::ReadOptions bounded;
    bounded.maxBytes = fileLimit;
    return store_file::read(path, bounded);
}

}  // namespace moorwick::cache_file
