#pragma once
// The interface language the user chose ("system" follows the system's
// languages), with the locale and layout direction that go with it.
#include "core/l10n/LocalizationBundle.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace moorwick {

class UserDefaults;

enum class LayoutDirection { leftToRight, rightToLeft };

class LanguageManager {
public:
    static constexpr const char* selectedLanguageKey = "selectedLanguage";
    static constexpr const char* systemLanguage = "system";

    static LanguageManager& shared();
    // Tests run the program's lookups against a manager of their own.
    static void setSharedOverride(LanguageManager* manager);

    explicit LanguageManager(UserDefaults& defaults);

    // A copy of the selection; safe from any thread.
    std::string language() const;
    // Tells observers first, then stores the value and writes it to the
    // user defaults. No check against the catalog: an unknown code falls
    // through the lookup to the system's languages.
    void setLanguage(const std::string& language);

    std::string localeIdentifier() const;
    std::string formattingLocale() const;
    LayoutDirection layoutDirection() const;

    static std::string formattingLocale(const std::string& code, const LocalizationBundle& bundle);
    static LayoutDirection layoutDirection(const std::string& code, const LocalizationBundle& bundle);
    static std::string effectiveLanguageCode(const std::string& code, const LocalizationBundle& bundle);

    // Observers run on the thread that changes the language, before the change.
    using Observer = std::function<void(const std::string& newLanguage)>;
    int addWillChangeObserver(Observer observer);
    void removeObserver(int token);

private:
    UserDefaults& defaults_;
    mutable std::mutex mutex_;
    std::string language_;
    std::mutex observersMutex_;
    std::map<int, Observer> observers_;
    int nextToken_ = 1;
};

}  // namespace moorwick
