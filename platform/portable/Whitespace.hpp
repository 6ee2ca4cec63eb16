#pragma once
// Trimming what commands print around the values the program reads.
#include <string>
#include <vector>

namespace moorwick::whitespace {

// `s` without leading and trailing blanks, tabs and line breaks.
inline std::string trimmed(const std::string& s) {
    const char* blanks = " \t\n\r\v\f";
    auto start = s.find_first_not_of(blanks);
    if (start == std::string::npos) return {};
    return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

// The lines of `text`, cut at every newline character: line feed, vertical
// tab, form feed, carriage return (a carriage return followed by a line feed
// is one break), and the UTF-8 forms of next line (U+0085), line separator
// (U+2028) and paragraph separator (U+2029). A break at the very end leaves
// an empty last line, as a text without any break is one line.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t begin = 0, i = 0;
    auto cut = [&](size_t breakLength) {
        out.push_back(text.substr(begin, i - begin));
        i += breakLength;
        begin = i;
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (c == '\r' && next == '\n')
            cut(2);
        else if (c >= '\n' && c <= '\r')
            cut(1);
        else if (c == 0xC2 && next == 0x85)
            cut(2);
        else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9))
            cut(3);
        else
            ++i;
    }
    out.push_back(text.substr(begin));
    return out;
}

// The lines of `text` that hold anything, cut as `lines` cuts them.
inline std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : lines(text))
        if (!line.empty()) out.push_back(std::move(line));
    return out;
}

}  // namespace moorwick::whitespace
