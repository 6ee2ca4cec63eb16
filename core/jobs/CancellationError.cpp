/*
 * Builds cancellations as Error values marked by one Cocoa code, so matches needs the code alone,
 * not the CancellationError type, and still recognises one copied into a plain Error.
 */
#include "core/jobs/CancellationError.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/TextKey.hpp"

namespace moorwick {

namespace {
constexpr const char* plainCancel = textKey("操作已取消。");
}  // namespace

CancellationError::CancellationError() : CancellationError(plainCancel) {}

CancellationError::CancellationError(std::string sourceText, std::vector<std::string> arguments)
    : Error(error_domain::cocoa, cocoa_code::userCancelled, std::move(sourceText), std::move(arguments)) {}

CancellationError CancellationError::administratorDeclined() {
    return CancellationError(textKey("没有输入管理员密码，任务已取消。需要时可以重新开始，届时再输入密码。"));
}

CancellationError CancellationError::partway(std::string sourceText, std::vector<std::string> arguments) {
    return CancellationError(std::move(sourceText), std::move(arguments));
}

std::string CancellationError::reason(const Error& error) {
    // The source text is compared before translation, so telling a plain cancel from one with a
    // reason does not depend on the language.
    if (!matches(error) || error.sourceText() == plainCancel) return {};
    return localizedDescription(error);
}

bool CancellationError::matches(const Error& error) { return error.isCocoa(cocoa_code::userCancelled); }

bool CancellationError::matches(const std::exception& error) {
    if (auto* e = dynamic_cast<const Error*>(&error)) return matches(*e);
    return false;
}

bool CancellationError::matches(const std::exception_ptr& error) {
    try {
        // The pointer must not be null, since rethrowing a null one is undefined. Exceptions not
        // derived from std::exception end in the catch-all as no match.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return matches(e);
    } catch (...) {
        return false;
    }
}

}  // namespace moorwick
