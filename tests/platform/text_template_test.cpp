/*
 * Runs fillTemplate over a table of templates, where nullopt as the expected value means the whole
 * template is refused.
 */
#include "platform/portable/TextTemplate.hpp"

#include <gtest/gtest.h>

using moorwick::fillTemplate;

TEST(TextTemplate, FillsOrRefuses) {
    struct Case {
        std::string tmpl;
        // Arguments are text whatever the specifier, so %d and %lld take "1" and "2" as they
        // stand. A surplus argument is ignored, but a missing one refuses the template.
        std::vector<std::string> args;
        std::optional<std::string> expected;
    } cases[] = {
        {"上级目录 %@ 是符号链接", {"/a"}, "上级目录 /a 是符号链接"},
        {"%d of %lld: %@", {"1", "2", "x"}, "1 of 2: x"},
        {"%2$@ before %1$@", {"a", "b"}, "b before a"},
        {"100%% done", {}, "100% done"},
        {"no args", {"extra"}, "no args"},
        {"%@ and %@", {"only one"}, std::nullopt},       // too few arguments
        {"%1$@ and %@", {"a", "b"}, std::nullopt},        // mixed forms
        {"dangling %", {}, std::nullopt},
        {"%0$@", {"a"}, std::nullopt},
        {"%99999999999$@", {"a"}, std::nullopt},           // a position no number holds
        {"%k", {"a"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fillTemplate(c.tmpl, c.args), c.expected) << c.tmpl;
}
