#include "platform/portable/PathComponents.hpp"

#include <gtest/gtest.h>

namespace moorwick {

// Update locations are compared after this: two spellings of one place must
// meet, and ".." must never climb above the root.
TEST(PathComponents, StandardizedResolvesDotsAndSlashesTextually) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/Applications/Moorwick.app", "/Applications/Moorwick.app"},
        {"/Applications//./Moorwick.app/", "/Applications/Moorwick.app"},
        {"/Applications/Other/../Moorwick.app", "/Applications/Moorwick.app"},
        {"/../../etc", "/etc"},
        {"relative/./a", "/relative/a"},
        {"", "/"},
        {"/", "/"},
        {"/a/..", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(path_components::standardized(c.in), c.out) << c.in;
}

}  // namespace moorwick
