/*
 * Copies characters up to the closing quote, and moves the caller's position only on success.
 */
#include "tools/standins/osascript/ScriptString.hpp"

namespace moorwick::standin {

std::optional<std::string> quotedScriptString(const std::string& s, size_t& pos) {
    if (pos >= s.size() || s[pos] != '"') return std::nullopt;
    std::string out;
    for (size_t i = pos + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            // A backslash at the very end, or before another character such as n, rejects the
            // whole string.
            if (i + 1 >= s.size() || (s[i + 1] != '"' && s[i + 1] != '\\')) return std::nullopt;
            out += s[++i];
        } else if (s[i] == '"') {
            // For "a\"b" read from 0, the result is a"b and `pos` becomes 6.
            pos = i + 1;
            return out;
        } else {
            out += s[i];
        }
    }
    return std::nullopt;
}

}  // namespace moorwick::standin
