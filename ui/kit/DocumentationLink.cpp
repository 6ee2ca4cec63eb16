/*
 * Turns a language code into a section of the site and joins it with the root address. pageURL
 * takes its language from currentLanguage, homeURL from its caller, and both go through
 * sitePrefix. A prefix is empty or carries its own trailing slash, so it can be joined without a
 * separator.
 */
#include "ui/kit/DocumentationLink.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/LocalizationBundle.hpp"

#include <map>

namespace moorwick::DocumentationLink {
namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

const std::map<std::string, std::string>& sitePrefixes() {
    static const std::map<std::string, std::string> table{{"zh-Hans", ""}, {"zh-Hant", "zh-Hant/"}, {"en", "en/"}};
    return table;
}

// The root without its trailing slash ("https://host").
std::string origin() {
    // Cuts the last character without looking at it, so baseURL must keep its closing slash.
    const std::string& base = baseURL();
    return base.substr(0, base.size() - 1);
}

}  // namespace

const std::string& baseURL() {
    static const std::string url = "https://moorwick.quorlen.com/";
    return url;
}

std::string currentLanguage() {
    const std::string chosen = LanguageManager::shared().language();
    if (chosen != LanguageManager::systemLanguage) return chosen;
    auto preferred = LocalizationBundle::main().preferredLocalizationsForSystem();
    return preferred.empty() ? "en" : preferred.front();
}

std::string sitePrefix(const std::string& code) {
    if (auto it = sitePrefixes().find(code); it != sitePrefixes().end()) return it->second;
    const std::string l = lower(code);
    // Tested before the plain "zh" case, which would otherwise claim these codes: "zh-TW" becomes
    // "zh-tw" and gives "zh-Hant/", while "zh-CN" falls through to the root section.
    for (const char* traditional : {"zh-hant", "zh-tw", "zh-hk", "zh-mo"})
        if (startsWith(l, traditional)) return "zh-Hant/";
    if (startsWith(l, "zh")) return "";
    const std::string base = l.substr(0, l.find_first_of("-_"));
    if (auto it = sitePrefixes().find(base); it != sitePrefixes().end()) return it->second;
    return "en/";
}

std::string homeURL(const std::string& code) {
    const std::string prefix = sitePrefix(code);
    // The section's slash is cut: "zh-Hant/" ends the address as "/zh-Hant", and the empty prefix
    // leaves "/".
    return origin() + (prefix.empty() ? "/" : "/" + prefix.substr(0, prefix.size() - 1));
}

std::string pageURL(const std::string& page, const std::optional<std::string>& fragment) {
    std::string url = origin() + "/" + sitePrefix(currentLanguage()) + "docs/" + page;
    if (fragment) url += "#" + *fragment;
    return url;
}

}  // namespace moorwick::DocumentationLink
