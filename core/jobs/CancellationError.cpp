#include "core/jobs/CancellationError.hpp"

namespace moorwick {

CancellationError::CancellationError() : Error(error_domain::cocoa, cocoa_code::userCancelled, "操作已取消。") {}

bool CancellationError::matches(const Error& error) { return error.isCocoa(cocoa_code::userCancelled); }

bool CancellationError::matches(const std::exception& error) {
    if (auto* e = dynamic_cast<const Error*>(&error)) return matches(*e);
    return false;
}

bool CancellationError::matches(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return matches(e);
    } catch (...) {
        return false;
    }
}

}  // namespace moorwick
