#pragma once
// Addresses of the product's documentation site in the language the user
// reads the interface in: the site root holds simplified Chinese, "en/" and
// "zh-Hant/" the other two sections; every other language reads English.
#include <optional>
#include <string>

namespace moorwick::DocumentationLink {

// The site's root address, ending with "/". The host is a setting of the product.
const std::string& baseURL();
// The interface language's code: the chosen one, or for "system" the first
// language the program's bundle offers for the system ("en" when none).
std::string currentLanguage();
// The site section of a language code: "", "zh-Hant/" or "en/".
std::string sitePrefix(const std::string& languageCode);
std::string homeURL(const std::string& languageCode);
// A documentation page ("faststart") in the current language, with an
// optional fragment.
std::string pageURL(const std::string& page, const std::optional<std::string>& fragment = std::nullopt);

}  // namespace moorwick::DocumentationLink
