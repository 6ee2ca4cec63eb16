#include "platform/portable/PathComponents.hpp"

#include <gtest/gtest.h>

namespace moorwick {
namespace {

// A place in the home is written from "~" on, matched component by
// component: a neighbour whose name begins with the home's, a path that
// only holds the home's text further on, and an empty or root home stay
// as they are.
TEST(PathComponentsTest, AbbreviatesOnlyPlacesInsideTheHome) {
    struct Case {
        std::string path, home, shown;
    };
    const Case cases[] = {
        {"/Users/tester/Library/Logs/Inkwell", "/Users/tester", "~/Library/Logs/Inkwell"},
        {"/Users/tester", "/Users/tester", "~"},
        {"/Users/tester/", "/Users/tester", "~"},
        {"/Users/tester/Documents", "/Users/tester/", "~/Documents"},
        {"/Users/tester2/Documents", "/Users/tester", "/Users/tester2/Documents"},
        {"/Volumes/Drive/Users/tester/Library", "/Users/tester", "/Volumes/Drive/Users/tester/Library"},
        {"/Applications/TextPad.app", "/Users/tester", "/Applications/TextPad.app"},
        {"/Users/tester/Library", "", "/Users/tester/Library"},
        {"/Library/Caches", "/", "/Library/Caches"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_components::abbreviatingHome(c.path, c.home), c.shown) << c.path << " in " << c.home;
}

}  // namespace
}  // namespace moorwick
