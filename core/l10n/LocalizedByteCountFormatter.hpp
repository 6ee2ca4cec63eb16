#pragma once
// Byte counts in the file style of the platform (decimal units), written in
// the interface language's formatting locale.
#include <cstdint>
#include <string>

namespace moorwick {

namespace byte_units {
inline constexpr unsigned bytes = 1u << 0;
inline constexpr unsigned kb = 1u << 1;
inline constexpr unsigned mb = 1u << 2;
inline constexpr unsigned gb = 1u << 3;
inline constexpr unsigned tb = 1u << 4;
inline constexpr unsigned pb = 1u << 5;
inline constexpr unsigned all = 0xFFFFu;
}  // namespace byte_units

class LocalizedByteCountFormatter {
public:
    // In LanguageManager::shared()'s formatting locale.
    static std::string string(int64_t byteCount, unsigned allowedUnits = byte_units::all);
    // In a given locale identifier ("de", "en_US").
    static std::string string(int64_t byteCount, unsigned allowedUnits, const std::string& localeIdentifier);
};

}  // namespace moorwick
