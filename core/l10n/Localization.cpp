#include "core/l10n/Localization.hpp"

#include "core/l10n/IsolatedValue.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "core/l10n/IcuLocale.hpp"
#include "core/l10n/SystemErrorText.hpp"
#include "platform/portable/TextTemplate.hpp"

#include <unicode/numsys.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

namespace moorwick {
namespace {

// Steps shared by `localized` and `localizedTemplate`: the chosen language's
// folder, then the folder the platform picks for that code; nullopt sends the
// lookup on to the system's languages.
std::optional<std::string> lookupInSelection(const std::string& key, const std::string& language,
                                             const LocalizationBundle& bundle) {
    if (language == LanguageManager::systemLanguage) return std::nullopt;
    if (auto v = bundle.lookup(language, key)) return v;
    auto chosen = bundle.preferredLocalizations({language});
    if (!chosen.empty() && chosen.front() != language)
        if (auto v = bundle.lookup(chosen.front(), key)) return v;
    return std::nullopt;
}

// The ten digits of the locale's default numbering system; empty when they
// are the ASCII ones (or the system is not one of plain digits).
std::string numberingDigits(const std::string& locale) {
    thread_local std::map<std::string, std::string> known;
    if (auto found = known.find(locale); found != known.end()) return found->second;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberingSystem> system(icu::NumberingSystem::createInstance(icuLocale(locale), status));
    std::string digits;
    if (U_SUCCESS(status) && system && !system->isAlgorithmic() && system->getRadix() == 10) {
        system->getDescription().toUTF8String(digits);
        if (digits == "0123456789") digits.clear();
    }
    return known.emplace(locale, digits).first->second;
}

// Digits with a sign before them, a percent sign after them and single
// points or commas between them: "3", "-12", "10.5", "1,234", "50%".
bool isSingleNumber(const std::string& text) {
    size_t at = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    const size_t end = !text.empty() && text.back() == '%' ? text.size() - 1 : text.size();
    bool digitBefore = false;
    if (at >= end) return false;
    for (; at < end; ++at) {
        const char c = text[at];
        if (c >= '0' && c <= '9') digitBefore = true;
        else if ((c == '.' || c == ',') && digitBefore && at + 1 < end) digitBefore = false;
        else return false;
    }
    return digitBefore;
}

// A value filled into a right-to-left sentence keeps its own direction: a
// path reads from its first slash to its last name ("/Applications", never
// "Applications/"), and a name or a nested sentence takes the direction of
// its first letter, whatever the sentence around it is written in. A single
// number needs nothing: its digits keep their order in either direction. A
// date, a time or a range of such numbers does: after Arabic words its
// numbers count as Arabic ones, which a hyphen or a space does not join, so
// "2026-12-29" would read "29-12-2026".
std::string isolatedArgument(const std::string& argument) {
    // Plain characters, not objects: a thread that logs while the process
    // ends may still fill a template.
    static constexpr const char* leftToRight = "\u2066";
    static constexpr const char* firstStrong = "\u2068";
    static constexpr const char* popIsolate = "\u2069";
    if (argument.empty() || isSingleNumber(argument)) return argument;
    if (argument.find_first_not_of("0123456789 .,:+-%/") == std::string::npos)
        return leftToRight + argument + popIsolate;
    // A relative path or a name with a slash in it finds its direction from
    // its first letter like any other value; an absolute path is left to
    // right even when its first folder has a right-to-left name.
    const bool pathLike = argument.front() == '/' || argument.front() == '~' || argument.rfind("\u200E/", 0) == 0;
    return (pathLike ? leftToRight : firstStrong) + argument + popIsolate;
}

// A whole number written with ASCII digits, in the digits of the locale's
// own numbering system ("4" is "٤" in Arabic); anything else as it is.
std::string localeDigits(const std::string& number, const std::string& locale) {
    const bool integer = !number.empty() && number.find_first_not_of("-0123456789") == std::string::npos;
    if (!integer) return number;
    const std::string digits = numberingDigits(locale);
    if (digits.empty()) return number;
    icu::UnicodeString forms = icu::UnicodeString::fromUTF8(digits);
    icu::UnicodeString converted;
    for (char c : number) {
        if (c >= '0' && c <= '9') converted.append(forms.char32At(forms.moveIndex32(0, c - '0')));
        else converted.append(static_cast<char16_t>(c));
    }
    std::string out;
    converted.toUTF8String(out);
    return out;
}

// The numbers a translation writes into its own text ("1 GB", "30 minutes"),
// in the locale's digits as the counts filled in beside them are. A number
// that belongs to a name stays as the name writes it: one after a word in
// Latin letters ("macOS 27", "Tool Suite 4"), one joined to letters or to a
// dot and more digits ("0x", "UTF-8", "15.1").
std::string numbersInText(const std::string& text, const std::string& locale) {
    if (text.find_first_of("0123456789") == std::string::npos) return text;
    const std::string digits = numberingDigits(locale);
    if (digits.empty()) return text;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isLatin = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto joins = [&](char c) { return isLatin(c) || isDigit(c) || c == '.' || c == '_' || c == '-' || c == '/' ||
                                            c == '\\' || c == '%' || c == '$' || c == '#' || c == '<' || c == ':'; };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (!isDigit(text[i])) {
            out += text[i++];
            continue;
        }
        size_t end = i;
        while (end < text.size() && isDigit(text[end])) ++end;
        size_t before = i;
        while (before > 0 && text[before - 1] == ' ') --before;
        const bool afterName = before > 0 && (before < i ? isLatin(text[before - 1]) || isDigit(text[before - 1])
                                                         : joins(text[before - 1]));
        const bool joined = end < text.size() && (isLatin(text[end]) || text[end] == '_' || text[end] == '-' ||
                                                  (text[end] == '.' && end + 1 < text.size() && isDigit(text[end + 1])));
        const std::string number = text.substr(i, end - i);
        out += afterName || joined ? number : localeDigits(number, locale);
        i = end;
    }
    return out;
}

}  // namespace

std::string localized(const std::string& key) {
    const auto& bundle = LocalizationBundle::main();
    const std::string& language = LanguageManager::shared().language();
    if (auto v = lookupInSelection(key, language, bundle))
        return numbersInText(*v, LanguageManager::formattingLocale(language, bundle));
    return bundle.standardLookup(key);
}

std::string localizedCount(int64_t count) {
    return localeDigits(std::to_string(count), LanguageManager::shared().formattingLocale());
}

std::string localizedTemplate(const std::string& key, const std::string& language, const LocalizationBundle& bundle) {
    if (auto v = lookupInSelection(key, language, bundle)) return *v;
    return bundle.standardLookup(key);
}

std::string localizedFormat(const std::string& key, const std::vector<std::string>& arguments) {
    return localizedFormat(key, arguments, LanguageManager::shared().language(), LocalizationBundle::main());
}

std::string localizedFormat(const std::string& key, const std::vector<std::string>& arguments,
                            const std::string& language, const LocalizationBundle& bundle) {
    // Arguments arrive as finished texts; only a whole number's digits take
    // the formatting locale's forms, so a count reads like the sizes beside
    // it. A translated template is outside input: when its placeholders do
    // not fit the arguments the Chinese template is used.
    const bool rightToLeft = LanguageManager::layoutDirection(language, bundle) == LayoutDirection::rightToLeft;
    auto pieces = templatePieces(localizedTemplate(key, language, bundle), arguments.size());
    if (!pieces) pieces = templatePieces(key, arguments.size());
    if (!pieces) return key;
    const std::string locale = LanguageManager::formattingLocale(language, bundle);
    std::string out;
    for (const auto& piece : *pieces) {
        if (!piece.argument) {
            out += numbersInText(piece.text, locale);
            continue;
        }
        std::string argument = rightToLeft ? isolatedArgument(arguments[*piece.argument]) : arguments[*piece.argument];
        out += piece.integer ? localeDigits(argument, locale) : argument;
    }
    return out;
}

std::string isolatedValue(const std::string& value) {
    return isolatedValue(value, LanguageManager::shared().language(), LocalizationBundle::main());
}

std::string isolatedValue(const std::string& value, const std::string& language, const LocalizationBundle& bundle) {
    if (value.empty() || LanguageManager::layoutDirection(language, bundle) != LayoutDirection::rightToLeft) return value;
    return isolatedArgument(value);
}

bool isTranslatedText(const std::string& key) {
    const auto& bundle = LocalizationBundle::main();
    return bundle.lookup(bundle.developmentLocalization(), key) || bundle.lookup("en", key);
}

std::string localizedDescription(const Error& error) {
    // The system's own words are for the log; the person reads a sentence.
    if (auto plain = system_error_text::plainText(error)) return *plain;
    if (std::string composed = error.errorDescription(); !composed.empty()) return composed;
    if (error.arguments().empty()) return localized(error.sourceText());
    std::vector<std::string> arguments = error.arguments();
    for (size_t i = 0; i < arguments.size(); ++i)
        if (error.isLocalizableArgument(i)) arguments[i] = localized(arguments[i]);
    return localizedFormat(error.sourceText(), arguments);
}

}  // namespace moorwick
