#pragma once
// Whether anything is at a path, a dangling link included: the one check the
// transfer fixtures of several folders share.
#include <string>

#include <sys/stat.h>

namespace moorwick::test {

inline bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace moorwick::test
