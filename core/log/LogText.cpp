/*
 * Builds texts as lists of typed parts, and composes translated templates and error texts without
 * losing the kind of each value filled in. Every part enters through append, and rendered joins
 * the parts in order. localizedFormat cuts a template into pieces and puts the arguments in as
 * they are, so a path stays a path. error first decides whether the wording belongs to the
 * program, then classifies its arguments one by one.
 */
#include "core/log/LogText.hpp"

#include "core/l10n/PluralText.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/TextTemplate.hpp"

#include <cstring>

namespace moorwick {

LogText LogText::part(LogPartKind kind, std::string text) {
    LogText out;
    out.append(kind, std::move(text));
    return out;
}

// An empty text adds no part, so part(kind, "") yields a LogText whose empty() is true.
void LogText::append(LogPartKind kind, std::string text) {
    // Parts stay as they were given, also neighbouring words: a detail's
    // key is a part of its own, which a reader finds again.
    if (!text.empty()) parts_.push_back({kind, std::move(text)});
}

LogText& LogText::operator+=(const LogText& other) {
    for (const auto& p : other.parts_) append(p.kind, p.text);
    return *this;
}

std::string LogText::rendered() const {
    std::string out;
    for (const auto& p : parts_) out += p.text;
    return out;
}

namespace log_text {

LogText localized(const std::string& key) { return LogText::own(moorwick::localized(key)); }

// Falls back in steps: the translation, then the key itself as template, and last the bare key as
// own words with the arguments left out.
LogText localizedFormat(const std::string& key, const std::vector<LogText>& arguments) {
    const std::string language = LanguageManager::shared().language();
    std::string translated = localizedTemplate(key, language, LocalizationBundle::main());
    if (hasPluralBlock(translated)) {
        std::vector<std::string> values;
        for (const auto& argument : arguments) values.push_back(argument.rendered());
        // The rendered values only serve to choose the plural forms; the result is still cut at
        // its placeholders below, where the original arguments go in with their kinds.
        translated = withPluralForms(translated, values,
                                     LanguageManager::effectiveLanguageCode(language, LocalizationBundle::main()))
                         .value_or(key);
    }
    auto pieces = templatePieces(translated, arguments.size());
    if (!pieces) pieces = templatePieces(key, arguments.size());
    if (!pieces) return LogText::own(key);
    LogText out;
    for (const auto& piece : *pieces) out += piece.argument ? arguments[*piece.argument] : LogText::own(piece.text);
    return out;
}

namespace {

bool isProgramTemplate(const Error& error) {
    if (error.domain() == error_domain::posix && error.sourceText() == std::strerror(error.code())) return true;
    return isTranslatedText(error.sourceText());
}

// "/dev/disk4" and "~/Library" pass; "~name" and a text with a line break do not.
bool looksLikePath(const std::string& text) {
    return (text.rfind("/", 0) == 0 || text.rfind("~/", 0) == 0) && text.find('\n') == std::string::npos;
}

}  // namespace

LogText error(const Error& error) {
    if (std::string composed = error.errorDescription(); !composed.empty()) return outside(composed);
    if (!isProgramTemplate(error)) return outside(localizedDescription(error));
    std::vector<LogText> arguments;
    for (size_t i = 0; i < error.arguments().size(); ++i) {
        const std::string& argument = error.arguments()[i];
        // A localizable argument counts as the program's words only if the tables hold it;
        // otherwise its localized text is still marked outside.
        if (error.isLocalizableArgument(i))
            arguments.push_back(isTranslatedText(argument) ? localized(argument) : outside(moorwick::localized(argument)));
        else
            arguments.push_back(looksLikePath(argument) ? path(argument) : outside(argument));
    }
    if (arguments.empty()) return localized(error.sourceText());
    return localizedFormat(error.sourceText(), arguments);
}

}  // namespace log_text
}  // namespace moorwick
