#include "core/l10n/LanguageManager.hpp"

#include "core/l10n/SystemLanguages.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include <unicode/locid.h>

#include <atomic>
#include <vector>

namespace moorwick {
namespace {

std::atomic<LanguageManager*> sharedOverride{nullptr};

// The two renderings of our own format and lay out like the languages they are written in.
std::string formattingStandIn(const std::string& code) {
    if (code == "br") return "en";
    if (code == "zh-martian") return "zh-Hans";
    return code;
}

}  // namespace

LanguageManager& LanguageManager::shared() {
    if (auto* o = sharedOverride.load()) return *o;
    static LanguageManager* instance = new LanguageManager(UserDefaults::standard());
    return *instance;
}

void LanguageManager::setSharedOverride(LanguageManager* manager) { sharedOverride.store(manager); }

LanguageManager::LanguageManager(UserDefaults& defaults) : defaults_(defaults), language_(systemLanguage) {
    // Settings that cannot be read leave the interface in the system's
    // language; the log and the settings window report the failure.
    ignoreFailure([&] {
        if (auto stored = defaults_.string(selectedLanguageKey)) language_ = *stored;
    });
}

std::string LanguageManager::language() const {
    std::lock_guard lock(mutex_);
    return language_;
}

void LanguageManager::setLanguage(const std::string& language) {
    std::vector<Observer> toCall;
    {
        std::lock_guard lock(observersMutex_);
        for (auto& [token, observer] : observers_) toCall.push_back(observer);
    }
    for (auto& observer : toCall) observer(language);
    {
        std::lock_guard lock(mutex_);
        language_ = language;
    }
    defaults_.set(selectedLanguageKey, language);
}

std::string LanguageManager::localeIdentifier() const {
    auto code = language();
    return code == systemLanguage ? SystemLanguages::currentLocaleIdentifier() : code;
}

std::string LanguageManager::formattingLocale() const {
    return formattingLocale(language(), LocalizationBundle::main());
}

LayoutDirection LanguageManager::layoutDirection() const {
    return layoutDirection(language(), LocalizationBundle::main());
}

std::string LanguageManager::effectiveLanguageCode(const std::string& code, const LocalizationBundle& bundle) {
    if (code == systemLanguage) {
        auto chosen = bundle.preferredLocalizationsForSystem();
        return chosen.empty() ? SystemLanguages::currentLocaleIdentifier() : chosen.front();
    }
    if (bundle.hasLocalization(code)) return code;
    auto chosen = bundle.preferredLocalizations({code});
    return chosen.empty() ? code : chosen.front();
}

std::string LanguageManager::formattingLocale(const std::string& code, const LocalizationBundle& bundle) {
    // The two renderings of our own are checked by their own code too: without
    // a folder of their own the platform's choice could name another language,
    // and "br" alone would be read as Breton.
    if (code == "br" || code == "zh-martian") return formattingStandIn(code);
    auto e = effectiveLanguageCode(code, bundle);
    if (e == "br") return "en";
    if (e == "zh-martian") return "zh-Hans";
    if (code == systemLanguage) return SystemLanguages::currentLocaleIdentifier();
    return code;
}

LayoutDirection LanguageManager::layoutDirection(const std::string& code, const LocalizationBundle& bundle) {
    std::string e = code == "br" || code == "zh-martian" ? formattingStandIn(code)
                                                         : formattingStandIn(effectiveLanguageCode(code, bundle));
    for (char& c : e)
        if (c == '_') c = '-';
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(e, status);
    if (U_FAILURE(status)) return LayoutDirection::leftToRight;
    // The platform asks for the character direction of the language itself,
    // which ICU answers from the likely script (ar → Arab → right to left).
    return locale.isRightToLeft() ? LayoutDirection::rightToLeft : LayoutDirection::leftToRight;
}

int LanguageManager::addWillChangeObserver(Observer observer) {
    std::lock_guard lock(observersMutex_);
    int token = nextToken_++;
    observers_[token] = std::move(observer);
    return token;
}

void LanguageManager::removeObserver(int token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

}  // namespace moorwick
