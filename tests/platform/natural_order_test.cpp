#include "platform/portable/NaturalOrder.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using natural_order::Letters;

TEST(NaturalOrder, DigitRunsByValueTheRestByCharacter) {
    struct Case {
        const char* a;
        const char* b;
        Letters letters;
        int expected;
    } cases[] = {
        {"disk9s1", "disk10s1", Letters::asWritten, -1},
        {"disk10s2", "disk10s10", Letters::asWritten, -1},
        {"1.9", "1.10", Letters::asWritten, -1},
        {"1.10.0", "1.10", Letters::asWritten, 1},
        {"007", "7", Letters::asWritten, 0},
        {"0", "00", Letters::asWritten, 0},
        {"x08", "x7", Letters::asWritten, 1},
        // A value past any integer type still compares by its digits.
        {"v99999999999999999999", "v100000000000000000000", Letters::asWritten, -1},
        {"", "", Letters::asWritten, 0},
        {"", "a", Letters::asWritten, -1},
        {"a1", "a", Letters::asWritten, 1},
        // A digit meets a letter or a sign as the character it is.
        {"App 2", "App2", Letters::asWritten, -1},
        {"a1", "ab", Letters::asWritten, -1},
        {"B", "a", Letters::asWritten, -1},
        {"B", "a", Letters::ignoringCase, 1},
        {"Notes 10", "notes 9", Letters::ignoringCase, 1},
        {"ÉCRAN", "écran", Letters::ignoringCase, 0},
        // Bytes past ASCII are unsigned: "é" after "z".
        {"é", "z", Letters::asWritten, 1},
        {"Ärger 2", "ärger 10", Letters::ignoringCase, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(natural_order::compare(c.a, c.b, c.letters), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(natural_order::compare(c.b, c.a, c.letters), -c.expected) << c.b << " vs " << c.a;
    }
}
