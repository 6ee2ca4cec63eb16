#pragma once
// Percent-encoding of bytes for URL texts: letters, digits and "-._~" stay as
// they are, with whatever else the caller's part of the URL may keep; and
// the decoding of such a text, which refuses a broken escape instead of
// guessing at it.

#include <optional>
#include <string>
#include <string_view>

namespace moorwick::percent_encoding {

// What a URI path keeps as it is besides the unreserved characters.
inline constexpr std::string_view pathCharacters = "!$&'()*+,;=:@/";

// The value of one hexadecimal digit of an escape; -1 for any other character.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline std::string encoded(std::string_view text, std::string_view alsoPlain = {}) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos ||
                           alsoPlain.find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The bytes a percent-encoded text stands for; none when a "%" is not
// followed by two hexadecimal digits. Every other byte stands for itself.
inline std::optional<std::string> decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace moorwick::percent_encoding
