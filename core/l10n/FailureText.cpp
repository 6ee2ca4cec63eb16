#include "core/l10n/FailureText.hpp"

#include "core/l10n/Localization.hpp"

namespace moorwick {

std::string failureText(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& caught) {
        return failureText(caught);
    }
}

std::string failureText(const std::exception& failure) {
    const auto* error = dynamic_cast<const Error*>(&failure);
    if (!error) return failure.what();
    // A text no table translates to anything still says what failed.
    std::string text = localizedDescription(*error);
    return text.empty() ? error->description() : text;
}

}  // namespace moorwick
