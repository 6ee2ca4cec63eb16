#include "platform/portable/JsonShape.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace moorwick;

TEST(JsonShape, CountsOnlyTheBracketsOutsideStrings) {
    struct Case {
        std::string text;
        int nesting;
        size_t values;
    } cases[] = {
        {"", 0, 1},
        {"42", 0, 1},
        {"[]", 1, 2},
        {R"({"a":[1,2,{"b":{}}]})", 4, 9},
        // Brackets, colons and commas inside strings are text.
        {R"(["[[[{{{", ":,:,"])", 1, 3},
        // An escaped quote does not end its string; an escaped backslash does not escape the quote after it.
        {R"(["\"[[[", "\\", [[]]])", 3, 6},
        // A closer with nothing open is no level below the top: what follows counts from there.
        {"]]]][[", 2, 3},
        // Cut short: measured as far as it goes.
        {"[[[[\"", 4, 5},
    };
    for (const auto& c : cases) {
        const auto shape = json_shape::of(c.text);
        EXPECT_EQ(shape.nesting, c.nesting) << c.text;
        EXPECT_EQ(shape.values, c.values) << c.text;
    }
}

TEST(JsonShape, RefusesOnlyPastTheLimit) {
    const std::string eight = std::string(8, '[') + std::string(8, ']');
    EXPECT_FALSE(json_shape::nestsDeeperThan(eight, 8));
    EXPECT_TRUE(json_shape::nestsDeeperThan(eight, 7));
    // Deep text inside a string is no nesting at all.
    EXPECT_FALSE(json_shape::nestsDeeperThan("[\"" + std::string(100000, '[') + "\"]", 1));
}
