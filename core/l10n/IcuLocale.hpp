#pragma once
// The formatting locale's identifier ("ar_SA", "zh-Hans") as the locale the
// number formats take; English when the identifier names none.
#include <unicode/locid.h>

#include <string>

namespace moorwick {

inline icu::Locale icuLocale(std::string identifier) {
    for (char& c : identifier)
        if (c == '_') c = '-';
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(identifier, status);
    if (U_FAILURE(status) || locale.isBogus()) return icu::Locale("en");
    return locale;
}

}  // namespace moorwick
