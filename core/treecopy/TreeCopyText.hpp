#pragma once
// Text checks of the tree copier: names and link targets are recorded as
// UTF-8 text, so bytes that are not valid UTF-8 cannot be recorded faithfully.
#include <cstdint>
#include <cstdio>
#include <string>

namespace moorwick::tree_copy {

inline bool isValidUTF8(const std::string& s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) length = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) length = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) length = 4, cp = c & 0x07;
        else return false;
        if (i + length > n) return false;
        for (size_t k = 1; k < length; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

inline std::string octalText(unsigned long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lo", value);
    return buffer;
}

inline std::string hexText(unsigned long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lx", value);
    return buffer;
}

}  // namespace moorwick::tree_copy
