#pragma once
// The interface languages the program offers, in menu order.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// How a language's table was made: written, generated from another table
// (Traditional Chinese from Simplified), translated by a language model, or
// a rendering of another table in other characters (Braille, Martian).
enum class LanguageOrigin { written, derived, aiTranslated, rendering };

struct AppLanguageOption {
    std::string code;        // name of the .lproj folder and the stored selection
    std::string nativeName;  // the language's name in that language
    std::string flag;
    LanguageOrigin origin = LanguageOrigin::written;
    std::optional<char> keyboardShortcut;

    bool isAITranslated() const { return origin == LanguageOrigin::aiTranslated; }
    // The name the language menus show: the native name with a note on how
    // its table was made, where it was not written by hand.
    std::string menuName() const;
    bool operator==(const AppLanguageOption&) const = default;
};

class AppLanguageCatalog {
public:
    static const std::vector<AppLanguageOption>& primaryLanguages();
    static const std::vector<AppLanguageOption>& aiTranslatedLanguages();
    // The renderings of our own, listed apart from the translations.
    static const std::vector<AppLanguageOption>& renderedLanguages();
    static const std::vector<AppLanguageOption>& selectableLanguages();
    // Exact, case-sensitive match on the code.
    static std::optional<AppLanguageOption> option(const std::string& code);
};

}  // namespace moorwick
