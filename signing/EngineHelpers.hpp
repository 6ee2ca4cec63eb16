#pragma once
// Small helpers the signing, commit and engine steps share.
#include "core/l10n/Localization.hpp"
#include "platform/portable/Error.hpp"

#include <cerrno>
#include <exception>
#include <string>
#include <sys/stat.h>

namespace moorwick::signing::engine {

inline std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Whether anything stands at a path; only a missing entry answers no, every
// other failure is raised rather than taken for absence.
inline bool exists(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw lastPosixError(path);
}

// The text a warning or journal entry keeps of a failure.
inline std::string failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        std::string text = localizedDescription(error);
        return text.empty() ? error.description() : text;
    } catch (const std::exception& error) {
        return error.what();
    }
}

}  // namespace moorwick::signing::engine
