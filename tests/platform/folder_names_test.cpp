#include "platform/portable/FolderNames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace moorwick {

// "Holds only our entries" decisions rest on this listing: hidden names must
// be in it, and a place that cannot be listed must never read as empty.
TEST(FolderNames, ListsHiddenNamesAndNeverMistakesAnUnlistablePlaceForAnEmptyFolder) {
    const auto root = std::filesystem::temp_directory_path() / ("folder-names-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "sub");
    std::ofstream(root / ".hidden") << "x";
    std::ofstream(root / "file") << "x";

    auto names = folder_names::list(root.string());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "file", "sub"}));

    EXPECT_EQ(folder_names::list((root / "sub").string()), std::vector<std::string>{});
    errno = 0;
    EXPECT_FALSE(folder_names::list((root / "missing").string()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(folder_names::list((root / "file").string()));
    EXPECT_EQ(errno, ENOTDIR);
    std::filesystem::remove_all(root);
}

}  // namespace moorwick
