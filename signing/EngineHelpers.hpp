#pragma once
// Small helpers the signing, commit and engine steps share.
#include "platform/portable/Error.hpp"

#include <cerrno>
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

}  // namespace moorwick::signing::engine
