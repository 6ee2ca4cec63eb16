/*
 * Reads a strings table into a sorted map and writes one back. The parser is a single cursor that
 * moves forward over the text: run() loops over entries and calls token() for keys and values,
 * with skipSpaceAndComments() between them. Any failure ends the whole parse with nullopt, so no
 * partial table gets out. What serialize() writes, parse() reads back as the same entries.
 */
#include "core/l10n/StringsTable.hpp"

#include "platform/portable/Utf8.hpp"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace moorwick {
namespace {

// Good for one run: the cursor is not set back. It holds the text by reference, so the text must
// outlive it.
class Parser {
public:
    explicit Parser(const std::string& t) : t_(t) {
        // Steps over a UTF-8 byte order mark, which would otherwise be refused as the start of the
        // first key.
        if (t_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;
    }

    std::optional<StringsTable::Entries> run(std::vector<std::string>* duplicates) {
        StringsTable::Entries out;
        for (;;) {
            if (!skipSpaceAndComments()) return std::nullopt;
            // The end of the text is accepted only here, between entries; anywhere later in an
            // entry it is a failure.
            if (i_ >= t_.size()) return out;
            auto key = token();
            if (!key) return std::nullopt;
            if (!skipSpaceAndComments()) return std::nullopt;
            std::string value = *key;  // `"key";` stands for key = key
            if (peek() == '=') {
                ++i_;
                if (!skipSpaceAndComments()) return std::nullopt;
                auto v = token();
                if (!v) return std::nullopt;
                value = *v;
                if (!skipSpaceAndComments()) return std::nullopt;
            }
            // Required after the last entry as well, so a table cut off just before its final
            // semicolon is refused.
            if (peek() != ';') return std::nullopt;
            ++i_;
            // insert_or_assign reports false when it replaced a value. A key given three times is
            // therefore collected twice. The list is appended to, not cleared, and keeps what it
            // collected even if the parse fails further on.
            if (!out.insert_or_assign(*key, value).second && duplicates) duplicates->push_back(*key);
        }
    }

private:
    // At the end it gives a NUL, which matches none of the characters the callers test for, so
    // they need no bounds check of their own.
    char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }

    // Fails only on an unclosed block comment. A line comment may end with the text instead of a
    // line feed.
    bool skipSpaceAndComments() {
        while (i_ < t_.size()) {
            char c = t_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i_;
            } else if (t_.compare(i_, 2, "/*") == 0) {
                auto end = t_.find("*/", i_ + 2);
                if (end == std::string::npos) return false;
                i_ = end + 2;
            } else if (t_.compare(i_, 2, "//") == 0) {
                auto end = t_.find('\n', i_);
                i_ = end == std::string::npos ? t_.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    std::optional<std::string> token() {
        if (peek() != '"') {
            // Unquoted words are allowed for plain ASCII identifiers.
            size_t start = i_;
            while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_' ||
                                      t_[i_] == '.' || t_[i_] == '-'))
                ++i_;
            // No word character at the cursor, for example a value left out as in `"a" = ;`.
            if (i_ == start) return std::nullopt;
            return t_.substr(start, i_ - start);
        }
        ++i_;
        std::string out;
        // Line breaks inside quotes are taken as they are; only an unescaped quote ends the token.
        while (i_ < t_.size()) {
            char c = t_[i_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= t_.size()) return std::nullopt;
            char e = t_[i_++];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case '0': out.push_back('\0'); break;
                case 'U':
                case 'u': {
                    // Exactly four hexadecimal digits are needed, after either letter.
                    if (i_ + 4 > t_.size()) return std::nullopt;
                    uint32_t cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        char h = t_[i_++];
                        if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
                        cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                                 ? h - '0'
                                                                 : (std::tolower(h) - 'a' + 10));
                    }
                    utf8::append(out, cp);
                    break;
                }
                default: out.push_back(e); break;  // \" \\ \' and anything else: the character itself
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    const std::string& t_;
    size_t i_ = 0;
};

}  // namespace

std::optional<StringsTable::Entries> StringsTable::parse(const std::string& text, std::vector<std::string>* duplicates) {
    return Parser(text).run(duplicates);
}

// Read in binary so that the parser sees the bytes unchanged. An empty file is a valid table
// without entries, not a failure.
std::optional<StringsTable::Entries> StringsTable::readFile(const std::string& path, std::vector<std::string>* duplicates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse(ss.str(), duplicates);
}

// Escapes just what token() would misread or what would break the one-line form; other bytes,
// UTF-8 included, pass through as they are.
std::string StringsTable::quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out + "\"";
}

std::string StringsTable::serialize(const Entries& entries) {
    std::string out;
    // Both sides are quoted even where a bare word would do, so any key or value can be written.
    for (const auto& [k, v] : entries) out += quote(k) + " = " + quote(v) + ";\n";
    return out;
}

}  // namespace moorwick
