/*
 * Turns a failure of any kind into log details whose keys start with the prefix, or into a text
 * for display.
 */
#include "updates/UpdateLogging.hpp"

#include "core/l10n/FailureText.hpp"

#include <typeinfo>

namespace moorwick {

LogDetails updateErrorDetails(const std::exception& error, const std::string& prefix) {
    if (const auto* e = dynamic_cast<const Error*>(&error)) return AppLogger::errorDetails(*e, prefix);
    return {{prefix + "_description", error.what()}, {prefix + "_type", typeid(error).name()}};
}

// Rethrowing is the only standard way to look inside an exception_ptr. It must not be null for
// that, so null is answered first, like a thrown value that is no std::exception.
LogDetails updateErrorDetails(const std::exception_ptr& error, const std::string& prefix) {
    if (!error) return {{prefix + "_description", "unknown"}};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return updateErrorDetails(e, prefix);
    } catch (...) {
        return {{prefix + "_description", "unknown"}};
    }
}

std::string updateErrorDescription(const std::exception& error) { return failureText(error); }

}  // namespace moorwick
