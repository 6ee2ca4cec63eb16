/*
 * Carries a refusal as untranslated source texts plus a path, translates them only when the user
 * text is asked for, and turns any caught exception into readable text.
 */
#include "apps/transfer/AppTransferError.hpp"

#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"

namespace moorwick {

AppTransferError::AppTransferError(std::vector<std::string> texts, std::string path)
    : Error(domain, code, texts.empty() ? std::string() : texts.front()), texts_(std::move(texts)), path_(std::move(path)) {
    withPath(path_);
}

std::string AppTransferError::userText() const {
    std::string out;
    for (const auto& text : texts_) out += localized(text) + "\n";
    return out + path_;
}

std::string describeError(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so it yields empty text instead.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const AppTransferError& refusal) {
        return refusal.userText();
    } catch (...) {
        return failureText(error);
    }
}

}  // namespace moorwick
