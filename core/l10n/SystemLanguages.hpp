#pragma once
// The languages and locale of the user's system, as the localization lookup
// and the formatters see them. Tests replace them with fixed values.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class SystemLanguages {
public:
    // Preferred languages, most preferred first, as BCP 47 tags ("de-DE").
    static std::vector<std::string> preferredLanguages();
    // Identifier of the user's current locale ("de_DE").
    static std::string currentLocaleIdentifier();
    // Identifier of the current time zone ("Europe/Berlin").
    static std::string currentTimeZoneIdentifier();

    struct Override {
        std::vector<std::string> preferredLanguages;
        std::string localeIdentifier;
    };
    static void setOverride(std::optional<Override> value);
};

}  // namespace moorwick
