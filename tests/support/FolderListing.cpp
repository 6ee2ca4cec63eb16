/*
 * Lists a folder through folder_names::list and turns a failed listing into a test failure plus an
 * empty result; the prefix filter builds on the plain listing, so it reports failures the same
 * way.
 */
#include "tests/support/FolderListing.hpp"

#include "platform/portable/FolderNames.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace moorwick::test {

std::vector<std::string> listedNames(const std::string& folder) {
    auto names = folder_names::list(folder);
    if (!names) {
        // Saved before the message is built, since streaming into it could change errno.
        const int error = errno;
        ADD_FAILURE() << "cannot list " << folder << ": " << std::strerror(error);
        return {};
    }
    return std::move(*names);
}

std::vector<std::string> listedNamesStartingWith(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& name : listedNames(folder))
        if (std::string_view(name).substr(0, prefix.size()) == prefix) out.push_back(std::move(name));
    return out;
}

}  // namespace moorwick::test
