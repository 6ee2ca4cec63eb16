/*
 * Rewrites text so that line breaks, controls and invisible format characters can be seen. Both
 * public filters run the same pass over the UTF-8 code points and differ only in whether a line
 * feed stays a break or becomes a mark. The restoring function reverses just the "<U+...>" form;
 * pictures and line marks stay as they are.
 */
#include "core/l10n/OneLineText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace moorwick {
namespace {

constexpr const char* lineMark = "\u23CE";       // ⏎
constexpr const char* paragraphMark = "\u00B6";  // ¶

void appendScalar(std::string& out, UChar32 c) {
    // Four bytes hold the longest UTF-8 form. The macro checks nothing, so c must be a valid
    // scalar value.
    char bytes[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    out.append(bytes, static_cast<size_t>(length));
}

void appendCodePoint(std::string& out, UChar32 c) {
    // The longest result, "<U+10FFFF>", takes ten characters and the terminator. Short values are
    // padded: U+00AD gives "<U+00AD>".
    char text[16];
    std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(c));
    out += text;
}

bool isTag(UChar32 c) { return c >= 0xE0020 && c <= 0xE007F; }

std::string shown(const std::string& text, bool keepLineFeeds) {
    bool plain = true;
    for (unsigned char c : text) plain = plain && c >= 0x20 && c < 0x7F;
    if (plain) return text;
    std::string out;
    out.reserve(text.size() + 8);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    UChar32 previous = 0;
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT has already moved i past the malformed bytes, so the loop goes on after them.
        if (c < 0) {
            appendScalar(out, 0xFFFD);  // a byte that starts no character
            previous = 0xFFFD;
            continue;
        }
        if (c == '\r' && i < length && bytes[i] == '\n') {
            ++i;  // one break, written in two characters
            c = '\n';
        }
        // With line feeds kept, "a\r\nb" becomes "a\nb", while a lone carriage return still turns
        // into the line mark.
        if (c == '\n' && keepLineFeeds) {
            out += '\n';
        } else if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028) {
            out += lineMark;
        } else if (c == 0x2029) {
            out += paragraphMark;
        } else if (c == '\t') {
            out += '\t';  // a gap on the line, no more
        } else if (c < 0x20) {
            // Escape, 0x1B, becomes U+241B.
            appendScalar(out, 0x2400 + c);  // the control's picture: ␀, ␁, …
        } else if (c == 0x7F) {
            out += "\u2421";  // ␡
        } else if (u_charType(c) == U_CONTROL_CHAR) {
            appendCodePoint(out, c);
        } else if (u_charType(c) == U_FORMAT_CHAR && c != 0x200C && c != 0x200D &&
                   !(isTag(c) && (previous == 0x1F3F4 || isTag(previous)))) {
            // U+202E, which reverses the display order, is spelled out here. The two joiners
            // U+200C and U+200D pass because scripts and emoji need them, and tags after the black
            // flag U+1F3F4 pass because they spell a regional flag.
            appendCodePoint(out, c);
        } else {
            out.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
        }
        previous = c;
    }
    return out;
}

}  // namespace

std::string oneLineText(const std::string& text) { return shown(text, false); }

std::string visibleControls(const std::string& text) { return shown(text, true); }

std::string withShownCodePointsRestored(const std::string& text) {
    if (text.find("<U+") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t end = text.compare(i, 3, "<U+") == 0 ? text.find('>', i + 3) : std::string::npos;
        // Four to six digits is what appendCodePoint writes; the limit also keeps the number
        // within range for stoul.
        if (end != std::string::npos && end - i - 3 >= 4 && end - i - 3 <= 6) {
            const std::string digits = text.substr(i + 3, end - i - 3);
            bool hex = true;
            for (char c : digits) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
            // The digits are checked first because stoul throws when it finds no number.
            const UChar32 c = hex ? static_cast<UChar32>(std::stoul(digits, nullptr, 16)) : -1;
            const int8_t type = c >= 0 && c <= 0x10FFFF ? u_charType(c) : U_UNASSIGNED;
            // Only the kinds that shown() spells out are turned back: "<U+200B>" becomes the
            // character, while "<U+0041>", a letter, stays as written.
            if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) {
                appendScalar(out, c);
                i = end + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace moorwick
