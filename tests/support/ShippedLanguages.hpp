#pragma once
// Every language table the program ships, in place of the test's own, and a
// language manager over them to switch between, for the life of the guard.
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/processes/ExecutablePath.hpp"

#include <string>

namespace moorwick::test {

class ShippedLanguages {
public:
    // The manager keeps its choice in the preferences file at `preferencesPath`.
    explicit ShippedLanguages(const std::string& preferencesPath)
        : shipped_(besideTheProgram()), installed_(install(shipped_)), defaults_(preferencesPath), languages_(defaults_) {
        LanguageManager::setSharedOverride(&languages_);
    }
    ~ShippedLanguages() {
        LanguageManager::setSharedOverride(nullptr);
        LocalizationBundle::setMainOverride(nullptr);
    }
    ShippedLanguages(const ShippedLanguages&) = delete;
    ShippedLanguages& operator=(const ShippedLanguages&) = delete;

    void setLanguage(const std::string& code) { languages_.setLanguage(code); }

private:
    static std::string besideTheProgram() {
        const std::string exe = currentExecutablePath();
        return exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources";
    }
    // The tables are in place before the manager is made, as the program has them.
    static bool install(LocalizationBundle& bundle) {
        LocalizationBundle::setMainOverride(&bundle);
        return true;
    }

    LocalizationBundle shipped_;
    bool installed_;
    UserDefaults defaults_;
    LanguageManager languages_;
};

}  // namespace moorwick::test
