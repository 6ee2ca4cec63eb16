#pragma once
// The interface languages the program offers, in menu order.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppLanguageOption {
    std::string code;        // name of the .lproj folder and the stored selection
    std::string nativeName;  // the language's name in that language
    std::string flag;
    bool isAITranslated = false;
    std::optional<char> keyboardShortcut;

    bool operator==(const AppLanguageOption&) const = default;
};

class AppLanguageCatalog {
public:
    static const std::vector<AppLanguageOption>& primaryLanguages();
    static const std::vector<AppLanguageOption>& aiTranslatedLanguages();
    static const std::vector<AppLanguageOption>& selectableLanguages();
    // Exact, case-sensitive match on the code.
    static std::optional<AppLanguageOption> option(const std::string& code);
};

}  // namespace moorwick
