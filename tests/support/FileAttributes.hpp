#pragma once
// Reading and setting one extended attribute in a test, with the failure
// reported against the file.
#include "platform/metadata/ExtendedAttributes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace moorwick::test {

inline void setAttribute(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(xattr::set(path, name, value.data(), value.size()), 0) << name << " on " << path << ": " << errno;
}

// The attribute's value, or "<none>" when the file has no such attribute.
inline std::string attribute(const std::string& path, const std::string& name) {
    ssize_t n = xattr::get(path, name, nullptr, 0);
    if (n < 0) return "<none>";
    std::string value(static_cast<size_t>(n), '\0');
    n = xattr::get(path, name, value.data(), value.size());
    if (n < 0) return "<none>";
    value.resize(static_cast<size_t>(n));
    return value;
}

}  // namespace moorwick::test
