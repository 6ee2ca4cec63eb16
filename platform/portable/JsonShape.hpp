#pragma once
// How a JSON text nests, read without parsing it. A parser, and any copy or
// write of what it returns, recurses once per level of arrays and objects, so
// a reader refuses a text nested far deeper than its writer ever nests before
// a parser spends its stack on it. Brackets inside strings do not count; a
// text that is no JSON at all is measured as far as it goes, and left to the
// parser to refuse.
#include <cstddef>
#include <string_view>

namespace moorwick::json_shape {

struct Shape {
    int nesting = 0;     // the most arrays and objects open inside one another
    // A bound on the values it holds: one, and one more for each array or
    // object opened and each comma or colon.
    size_t values = 1;
};

Shape of(std::string_view text);

// Whether the text opens more than `limit` arrays and objects inside one another.
inline bool nestsDeeperThan(std::string_view text, int limit) { return of(text).nesting > limit; }

}  // namespace moorwick::json_shape
