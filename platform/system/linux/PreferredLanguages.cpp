/*
 * Turns the locale variables into language tags in order of preference. The list is never empty:
 * with nothing set, the locale stays "C" and gives "en".
 */
#include "platform/system/PreferredLanguages.hpp"

#include <algorithm>
#include <cstdlib>

namespace moorwick::preferred_languages {

std::string tagFromPosixLocale(std::string s) {
    if (auto p = s.find_first_of(".@"); p != std::string::npos) s.resize(p);
    if (s.empty() || s == "C" || s == "POSIX") return "en";
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

std::vector<std::string> fromEnvironment() {
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string s = list;
        size_t start = 0;
        while (start <= s.size()) {
            auto end = s.find(':', start);
            std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // Empty entries, as in "de::fr", are dropped here; tagFromPosixLocale would turn them
            // into "en".
            if (!part.empty()) out.push_back(tagFromPosixLocale(part));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    std::string locale = "C";
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v) {
            locale = v;
            break;
        }
    std::string fromLocale = tagFromPosixLocale(locale);
    // Compares whole tags: LANGUAGE "de:en" with LANG "de_DE.UTF-8" gives "de", "en", "de-DE".
    if (std::find(out.begin(), out.end(), fromLocale) == out.end()) out.push_back(fromLocale);
    return out;
}

}  // namespace moorwick::preferred_languages
