#pragma once
// Interface texts are written in Chinese; the Chinese text is also the key of
// its translations.
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace moorwick {

class LocalizationBundle;

// The key's text in the selected interface language (the key itself when no
// translation exists).
std::string localized(const std::string& key);

// The localized template filled with the arguments; a translated template
// whose placeholders do not match falls back to the Chinese one.
std::string localizedFormat(const std::string& key, const std::vector<std::string>& arguments);
// The same in a given language and bundle.
std::string localizedFormat(const std::string& key, const std::vector<std::string>& arguments,
                            const std::string& language, const LocalizationBundle& bundle);

// A whole number (a count) in the digits of the interface language's
// formatting locale, as the sizes beside it are written ("4", in Arabic "٤").
std::string localizedCount(int64_t count);

// The template text of a key in a language (the key itself when no table has it).
std::string localizedTemplate(const std::string& key, const std::string& language, const LocalizationBundle& bundle);

// The key is a text of the program's translation tables.
bool isTranslatedText(const std::string& key);

// An error's text for the person reading it.
std::string localizedDescription(const Error& error);

}  // namespace moorwick
