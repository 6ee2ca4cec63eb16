/*
 * Scans a JSON text once, tracking strings and escapes, to find its deepest nesting and a bound on
 * its values.
 */
#include "platform/portable/JsonShape.hpp"

#include <algorithm>

namespace moorwick::json_shape {

// The text [1,{"a":2}] gives nesting 2 and values 5: the initial one, two openings, a comma and a
// colon.
Shape of(std::string_view text) {
    Shape shape;
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            shape.nesting = std::max(shape.nesting, ++depth);
            ++shape.values;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ',' || c == ':') {
            ++shape.values;
        }
    }
    return shape;
}

}  // namespace moorwick::json_shape
