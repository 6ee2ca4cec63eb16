#include "core/l10n/Localization.hpp"

#include "platform/TextTemplate.hpp"

// Interim lookup: the language catalog and translation tables replace it.
namespace moorwick {

std::string localized(const std::string& key) { return key; }

std::string localizedFormat(const std::string& key, const std::vector<std::string>& arguments) {
    return fillTemplate(localized(key), arguments).value_or(fillTemplate(key, arguments).value_or(key));
}

std::string localizedDescription(const Error& error) {
    return error.arguments().empty() ? localized(error.sourceText())
                                     : localizedFormat(error.sourceText(), error.arguments());
}

}  // namespace moorwick
