#pragma once
// Cutting a text at every separator and putting it together again, as the
// redaction rules take lines, lists and paths apart.
#include <string>
#include <vector>

namespace moorwick::text_pieces {

// The pieces between the separators; a text without one is one piece, an
// empty text one empty piece.
inline std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        auto pos = text.find(separator, start);
        out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + separator.size();
    }
    return out;
}

inline std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

}  // namespace moorwick::text_pieces
