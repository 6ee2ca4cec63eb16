#include "core/l10n/AppLanguageCatalog.hpp"

// The lists are never destroyed: the log's queue may still format texts
// while the process exits and static objects are torn down.

namespace moorwick {

const std::vector<AppLanguageOption>& AppLanguageCatalog::primaryLanguages() {
    static const auto& list = *new const std::vector<AppLanguageOption>{
        {"en", "English", "🇺🇸", false, '1'},
        {"zh-Hans", "简体中文", "🇨🇳", false, '2'},
        {"zh-Hant", "繁體中文", "🇭🇰", false, '3'},
    };
    return list;
}

const std::vector<AppLanguageOption>& AppLanguageCatalog::aiTranslatedLanguages() {
    static const auto& list = *new const std::vector<AppLanguageOption>{
        {"es", "Español", "🇪🇸", true, std::nullopt},
        {"fr", "Français", "🇫🇷", true, std::nullopt},
        {"pt", "Português", "🇵🇹", true, std::nullopt},
        {"it", "Italiano", "🇮🇹", true, std::nullopt},
        {"de", "Deutsch", "🇩🇪", true, std::nullopt},
        {"ja", "日本語", "🇯🇵", true, std::nullopt},
        {"ko", "한국어", "🇰🇷", true, std::nullopt},
        {"ru", "Русский", "🇷🇺", true, std::nullopt},
        {"ar", "العربية", "🇸🇦", true, std::nullopt},
        {"hi", "हिन्दी", "🇮🇳", true, std::nullopt},
        {"vi", "Tiếng Việt", "🇻🇳", true, std::nullopt},
        {"th", "ไทย", "🇹🇭", true, std::nullopt},
        {"tr", "Türkçe", "🇹🇷", true, std::nullopt},
        {"nl", "Nederlands", "🇳🇱", true, std::nullopt},
        {"pl", "Polski", "🇵🇱", true, std::nullopt},
        {"id", "Indonesia", "🇮🇩", true, std::nullopt},
        {"eo", "Esperanto", "🏁", true, std::nullopt},
        // Braille and Martian Chinese are renderings of our own, not machine translations.
        {"br", "Braille", "⠃⠗", false, std::nullopt},
        {"zh-martian", "煋仌呅", "👽", false, std::nullopt},
    };
    return list;
}

const std::vector<AppLanguageOption>& AppLanguageCatalog::selectableLanguages() {
    static const auto& list = *new const std::vector<AppLanguageOption>([] {
        auto all = primaryLanguages();
        const auto& more = aiTranslatedLanguages();
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }());
    return list;
}

std::optional<AppLanguageOption> AppLanguageCatalog::option(const std::string& code) {
    for (const auto& o : selectableLanguages())
        if (o.code == code) return o;
    return std::nullopt;
}

}  // namespace moorwick
