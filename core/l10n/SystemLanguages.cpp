/*
 * Answers from the override while one is set, and otherwise from the environment, read afresh on
 * each call. The override covers languages and locale together; the time zone comes from ICU
 * regardless.
 */
#include "core/l10n/SystemLanguages.hpp"

#include "platform/system/PreferredLanguages.hpp"

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace moorwick {
namespace {

// Guards overrideValue, which is shared by the whole process.
std::mutex overrideMutex;
std::optional<SystemLanguages::Override> overrideValue;

std::string environmentLocale() {
    // The first variable that is set and not empty wins, so an empty LC_ALL does not hide LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "C";
}

}  // namespace

// nullopt removes the override.
void SystemLanguages::setOverride(std::optional<Override> value) {
    std::lock_guard lock(overrideMutex);
    overrideValue = std::move(value);
}

std::vector<std::string> SystemLanguages::preferredLanguages() {
    {
        // The inner scope releases the lock before the environment is read.
        std::lock_guard lock(overrideMutex);
        if (overrideValue) return overrideValue->preferredLanguages;
    }
    return preferred_languages::fromEnvironment();
}

std::string SystemLanguages::currentLocaleIdentifier() {
    {
        std::lock_guard lock(overrideMutex);
        if (overrideValue) return overrideValue->localeIdentifier;
    }
    std::string s = environmentLocale();
    // "de_DE.UTF-8@euro" becomes "de_DE", and "C.UTF-8" becomes "C", which the next test then
    // recognizes.
    if (auto p = s.find_first_of(".@"); p != std::string::npos) s.resize(p);
    if (s.empty() || s == "C" || s == "POSIX") return "en_US_POSIX";
    return s;
}

std::string SystemLanguages::currentTimeZoneIdentifier() {
    // createDefault hands over ownership of the zone.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

}  // namespace moorwick
