#include "apps/transfer/AppTransferError.hpp"

#include "apps/model/AppItem.hpp"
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
    try {
        std::rethrow_exception(error);
    } catch (const AppTransferError& e) {
        return e.userText();
    } catch (const BrackwellError& e) {
        return e.errorDescription();
    } catch (const Error& e) {
        return localizedDescription(e);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace moorwick
