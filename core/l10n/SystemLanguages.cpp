#include "core/l10n/SystemLanguages.hpp"

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace moorwick {
namespace {

std::mutex overrideMutex;
std::optional<SystemLanguages::Override> overrideValue;

// "de_DE.UTF-8@euro" → "de-DE"; "C"/"POSIX" → "en".
std::string tagFromPosixLocale(std::string s) {
    if (auto p = s.find_first_of(".@"); p != std::string::npos) s.resize(p);
    if (s.empty() || s == "C" || s == "POSIX") return "en";
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

std::string environmentLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "C";
}

}  // namespace

void SystemLanguages::setOverride(std::optional<Override> value) {
    std::lock_guard lock(overrideMutex);
    overrideValue = std::move(value);
}

std::vector<std::string> SystemLanguages::preferredLanguages() {
    {
        std::lock_guard lock(overrideMutex);
        if (overrideValue) return overrideValue->preferredLanguages;
    }
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string s = list;
        size_t start = 0;
        while (start <= s.size()) {
            auto end = s.find(':', start);
            std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!part.empty()) out.push_back(tagFromPosixLocale(part));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    std::string fromLocale = tagFromPosixLocale(environmentLocale());
    bool present = false;
    for (const auto& t : out) present = present || t == fromLocale;
    if (!present) out.push_back(fromLocale);
    return out;
}

std::string SystemLanguages::currentLocaleIdentifier() {
    {
        std::lock_guard lock(overrideMutex);
        if (overrideValue) return overrideValue->localeIdentifier;
    }
    std::string s = environmentLocale();
    if (auto p = s.find_first_of(".@"); p != std::string::npos) s.resize(p);
    if (s.empty() || s == "C" || s == "POSIX") return "en_US_POSIX";
    return s;
}

std::string SystemLanguages::currentTimeZoneIdentifier() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

}  // namespace moorwick
