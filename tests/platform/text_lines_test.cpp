#include "platform/portable/Whitespace.hpp"

#include <gtest/gtest.h>

namespace moorwick {
namespace {

using Lines = std::vector<std::string>;

// Commands' output is read line by line: every newline character ends a
// line, a CR LF pair is one break, and bytes that only look like the start
// of a separator are kept.
TEST(TextLinesTest, EveryNewlineCharacterEndsALine) {
    struct Case {
        std::string text;
        Lines lines;
        Lines nonEmpty;
    };
    const Case cases[] = {
        {"", {""}, {}},
        {"one", {"one"}, {"one"}},
        {"a\nb\n", {"a", "b", ""}, {"a", "b"}},
        {"a\r\nb", {"a", "b"}, {"a", "b"}},
        {"a\n\r\nb", {"a", "", "b"}, {"a", "b"}},
        {"a\rb\vc\fd", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
        {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
        {"a\xE2\x80\xA7" "b\xC2\x84", {"a\xE2\x80\xA7" "b\xC2\x84"}, {"a\xE2\x80\xA7" "b\xC2\x84"}},
        {"a\xE2\x80", {"a\xE2\x80"}, {"a\xE2\x80"}},
        {"\n\n", {"", "", ""}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whitespace::lines(c.text), c.lines) << testing::PrintToString(c.text);
        EXPECT_EQ(whitespace::nonEmptyLines(c.text), c.nonEmpty) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace moorwick
