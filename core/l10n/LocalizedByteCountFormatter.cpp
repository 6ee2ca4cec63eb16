#include "core/l10n/LocalizedByteCountFormatter.hpp"

#include "core/l10n/IcuLocale.hpp"
#include "core/l10n/LanguageManager.hpp"

#include <unicode/locid.h>
#include <unicode/measunit.h>
#include <unicode/numberformatter.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace moorwick {
namespace {

struct Unit {
    unsigned flag;
    double scale;
    int fractionDigits;
    icu::MeasureUnit (*make)();
};

const Unit units[] = {
    {byte_units::bytes, 1.0, 0, [] { return icu::MeasureUnit::getByte(); }},
    {byte_units::kb, 1e3, 0, [] { return icu::MeasureUnit::getKilobyte(); }},
    {byte_units::mb, 1e6, 1, [] { return icu::MeasureUnit::getMegabyte(); }},
    {byte_units::gb, 1e9, 2, [] { return icu::MeasureUnit::getGigabyte(); }},
    {byte_units::tb, 1e12, 2, [] { return icu::MeasureUnit::getTerabyte(); }},
    {byte_units::pb, 1e15, 2, [] { return icu::MeasureUnit::getPetabyte(); }},
};


// The spaces between the number in `text` and the unit after it; nullopt
// when no unit follows the number.
std::optional<std::string> spaceAfterNumber(const std::string& text, const std::string& number) {
    const size_t at = text.find(number);
    if (at == std::string::npos || at + number.size() == text.size()) return std::nullopt;
    std::string spaces;
    for (size_t i = at + number.size(); i < text.size();) {
        size_t length = 0;
        for (const char* space : {" ", "\u00A0", "\u202F"})
            if (text.compare(i, std::strlen(space), space) == 0) length = std::strlen(space);
        if (!length) break;
        spaces += text.substr(i, length);
        i += length;
    }
    return spaces;
}

std::string formatted(const icu::number::LocalizedNumberFormatter& formatter, double value) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text = formatter.formatDouble(value, status).toString(status);
    std::string out;
    if (U_SUCCESS(status)) text.toUTF8String(out);
    return out;
}

// A count of bytes spells its unit out ("78 bytes"), where some locales join
// the word to the number ("78字节") though they space their other units
// ("78 kB"): the byte count takes the other units' spacing, so every size in
// one list reads alike.
struct ByteSpacing {
    icu::number::LocalizedNumberFormatter number;
    std::string missing;  // the spaces the byte count lacks; empty when it has the others' spacing
};

const ByteSpacing& byteSpacing(const std::string& localeIdentifier) {
    thread_local std::map<std::string, ByteSpacing> known;
    if (auto found = known.find(localeIdentifier); found != known.end()) return found->second;
    namespace nf = icu::number;
    const icu::Locale locale = icuLocale(localeIdentifier);
    ByteSpacing spacing{nf::NumberFormatter::withLocale(locale).precision(nf::Precision::integer()), {}};
    const double sample = 78;
    const std::string number = formatted(spacing.number, sample);
    const auto had = spaceAfterNumber(
        formatted(nf::NumberFormatter::withLocale(locale).unit(icu::MeasureUnit::getByte()).unitWidth(UNUM_UNIT_WIDTH_FULL_NAME),
                  sample),
        number);
    const auto wanted = spaceAfterNumber(
        formatted(nf::NumberFormatter::withLocale(locale).unit(icu::MeasureUnit::getKilobyte()).unitWidth(UNUM_UNIT_WIDTH_SHORT),
                  sample),
        number);
    if (had && wanted && had->empty()) spacing.missing = *wanted;
    return known.emplace(localeIdentifier, std::move(spacing)).first->second;
}

std::string spacedAsOtherUnits(std::string text, double value, const std::string& localeIdentifier) {
    const ByteSpacing& spacing = byteSpacing(localeIdentifier);
    if (spacing.missing.empty()) return text;
    const std::string number = formatted(spacing.number, value);
    if (auto at = text.find(number); !number.empty() && at != std::string::npos && at + number.size() < text.size())
        text.insert(at + number.size(), spacing.missing);
    return text;
}

}  // namespace

std::string LocalizedByteCountFormatter::string(int64_t byteCount, unsigned allowedUnits) {
    return string(byteCount, allowedUnits, LanguageManager::shared().formattingLocale());
}

std::string LocalizedByteCountFormatter::string(int64_t byteCount, unsigned allowedUnits,
                                                const std::string& localeIdentifier) {
    if ((allowedUnits & byte_units::all) == 0) allowedUnits = byte_units::all;
    double magnitude = std::fabs(static_cast<double>(byteCount));
    const Unit* chosen = nullptr;
    for (const auto& u : units) {
        if (!(allowedUnits & u.flag)) continue;
        if (!chosen) chosen = &u;  // the smallest allowed unit carries values below it
        if (magnitude >= u.scale) chosen = &u;
    }
    double value = static_cast<double>(byteCount) / chosen->scale;

    namespace nf = icu::number;
    UErrorCode status = U_ZERO_ERROR;
    // Building a formatter reads the locale's data each time; sizes are
    // formatted for every row and header the window draws, so each thread
    // keeps the formatters it made, one per locale and unit.
    thread_local std::map<std::pair<std::string, unsigned>, nf::LocalizedNumberFormatter> byteFormatters;
    auto key = std::make_pair(localeIdentifier, chosen->flag);
    auto found = byteFormatters.find(key);
    if (found == byteFormatters.end()) {
        auto made = nf::NumberFormatter::withLocale(icuLocale(localeIdentifier))
                        .unit(chosen->make())
                        .precision(nf::Precision::maxFraction(chosen->fractionDigits))
                        .roundingMode(UNUM_ROUND_HALFUP)
                        .unitWidth(chosen->flag == byte_units::bytes ? UNUM_UNIT_WIDTH_FULL_NAME
                                                                      : UNUM_UNIT_WIDTH_SHORT);
        found = byteFormatters.emplace(std::move(key), std::move(made)).first;
    }
    icu::UnicodeString text = found->second.formatDouble(value, status).toString(status);
    if (U_FAILURE(status)) return std::to_string(byteCount) + " bytes";
    std::string out;
    text.toUTF8String(out);
    if (chosen->flag == byte_units::bytes) out = spacedAsOtherUnits(std::move(out), value, localeIdentifier);
    // The platform writes the decimal kilobyte as "KB".
    if (auto p = out.find("kB"); p != std::string::npos) out.replace(p, 2, "KB");
    return out;
}

}  // namespace moorwick
