/*
 * Holds the table of interface languages as three separate lists, joined on demand into the one
 * list that lookups by code search. Each list is built on the first call that needs it and is
 * shared, unchanged, by later callers. The order of the entries, and of the lists within the
 * joined one, is the order callers see.
 */
#include "core/l10n/AppLanguageCatalog.hpp"

// The lists are never destroyed: the log's queue may still format texts
// while the process exits and static objects are torn down.

namespace moorwick {

// Gives "Deutsch (AI)" for a translated table and the bare native name for a written one or a
// rendering. The note is part of the returned text only; `nativeName` stays as it was.
std::string AppLanguageOption::menuName() const {
    switch (origin) {
        case LanguageOrigin::aiTranslated: return nativeName + " (AI)";
        // Said in the language itself, as its name is.
        case LanguageOrigin::derived: return nativeName + " (由簡體轉換)";
        case LanguageOrigin::written:
        case LanguageOrigin::rendering: break;
    }
    return nativeName;
}

const std::vector<AppLanguageOption>& AppLanguageCatalog::primaryLanguages() {
    // Initialised once even when several threads make the first call together, so the returned
    // reference stays valid for the life of the process.
    static const auto& list = *new const std::vector<AppLanguageOption>{
        {"en", "English", "🇺🇸", LanguageOrigin::written, '1'},
        {"zh-Hans", "简体中文", "🇨🇳", LanguageOrigin::written, '2'},
        // Generated from the Simplified table by scripts/l10n-derive.
        {"zh-Hant", "繁體中文", "🇭🇰", LanguageOrigin::derived, '3'},
    };
    return list;
}

const std::vector<AppLanguageOption>& AppLanguageCatalog::aiTranslatedLanguages() {
    // No entry here has a shortcut: the digits 1 to 3 belong to the primary languages.
    static const auto& list = *new const std::vector<AppLanguageOption>{
        {"es", "Español", "🇪🇸", LanguageOrigin::aiTranslated, std::nullopt},
        {"fr", "Français", "🇫🇷", LanguageOrigin::aiTranslated, std::nullopt},
        {"pt", "Português", "🇵🇹", LanguageOrigin::aiTranslated, std::nullopt},
        {"it", "Italiano", "🇮🇹", LanguageOrigin::aiTranslated, std::nullopt},
        {"de", "Deutsch", "🇩🇪", LanguageOrigin::aiTranslated, std::nullopt},
        {"ja", "日本語", "🇯🇵", LanguageOrigin::aiTranslated, std::nullopt},
        {"ko", "한국어", "🇰🇷", LanguageOrigin::aiTranslated, std::nullopt},
        {"ru", "Русский", "🇷🇺", LanguageOrigin::aiTranslated, std::nullopt},
        {"ar", "العربية", "🇸🇦", LanguageOrigin::aiTranslated, std::nullopt},
        {"hi", "हिन्दी", "🇮🇳", LanguageOrigin::aiTranslated, std::nullopt},
        {"vi", "Tiếng Việt", "🇻🇳", LanguageOrigin::aiTranslated, std::nullopt},
        {"th", "ไทย", "🇹🇭", LanguageOrigin::aiTranslated, std::nullopt},
        {"tr", "Türkçe", "🇹🇷", LanguageOrigin::aiTranslated, std::nullopt},
        {"nl", "Nederlands", "🇳🇱", LanguageOrigin::aiTranslated, std::nullopt},
        {"pl", "Polski", "🇵🇱", LanguageOrigin::aiTranslated, std::nullopt},
        {"id", "Indonesia", "🇮🇩", LanguageOrigin::aiTranslated, std::nullopt},
        {"eo", "Esperanto", "🏁", LanguageOrigin::aiTranslated, std::nullopt},
    };
    return list;
}

// LanguageManager tests for both of these codes by name to choose their formatting locale, so a
// code changed here must change there as well.
const std::vector<AppLanguageOption>& AppLanguageCatalog::renderedLanguages() {
    // Braille and Martian Chinese are renderings of our own, not translations.
    static const auto& list = *new const std::vector<AppLanguageOption>{
        {"br", "Braille", "⠃⠗", LanguageOrigin::rendering, std::nullopt},
        {"zh-martian", "煋仌呅", "👽", LanguageOrigin::rendering, std::nullopt},
    };
    return list;
}

const std::vector<AppLanguageOption>& AppLanguageCatalog::selectableLanguages() {
    static const auto& list = *new const std::vector<AppLanguageOption>([] {
        // `auto` makes a copy here, so the appending below leaves the primary list itself
        // untouched.
        auto all = primaryLanguages();
        for (const auto* more : {&aiTranslatedLanguages(), &renderedLanguages()})
            all.insert(all.end(), more->begin(), more->end());
        return all;
    }());
    return list;
}

// Returns a copy of the entry, or nothing for a code outside the list: "zh-Hant" is found,
// "zh-hant" and the "system" selection are not.
std::optional<AppLanguageOption> AppLanguageCatalog::option(const std::string& code) {
    for (const auto& o : selectableLanguages())
        if (o.code == code) return o;
    return std::nullopt;
}

}  // namespace moorwick
