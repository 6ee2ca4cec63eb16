#pragma once
// A chain of folders, each named "d" inside the one before, made through
// descriptors: some two thousand levels down its paths are longer than a
// path may be.
#include "platform/portable/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {

// Adds `levels` folders below the folder `top` and a file "f" holding
// `content` in the last one (in `top` itself for no levels).
inline void addFolderChain(const std::string& top, size_t levels, const std::string& content = "") {
    UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.fd, 0) << top;
    for (size_t level = 0; level < levels; ++level) {
        ASSERT_EQ(::mkdirat(folder.fd, "d", 0755), 0) << level;
        folder = UniqueFd(::openat(folder.fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(folder.fd, 0) << level;
    }
    UniqueFd file(::openat(folder.fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_GE(file.fd, 0);
    ASSERT_EQ(::write(file.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

}  // namespace moorwick::test
