#include "core/l10n/FailureText.hpp"

#include "core/l10n/Localization.hpp"

namespace moorwick {

std::string failureText(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return localizedDescription(error);
    } catch (const std::exception& other) {
        return other.what();
    }
}

}  // namespace moorwick
